// The main window and the preview window driven through their real widgets: the layout, the limits of
// the fields, the open command, the help, a conversion started and stopped, and the preview.
// libvips (through GLib) first: Qt's "signals" keyword would break its headers.
#include "tests/loader/image_files.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/halftone_palette.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/application.hpp"
#include "ui/error_box.hpp"

namespace {

using tessaro::testsupport::TempDir;
using namespace tessaro::ui;
namespace fs = std::filesystem;

constexpr tessaro::platform::Colour red = tessaro::platform::makeColour(255, 0, 0);

struct Box {
    BoxKind kind;
    QString text;
};

// Source files shared by the tests: a 4000 x 3000 one (five levels, 37 x 28 cells of 110 on level 1), a
// 1000 x 800 one (three levels), a 200 x 200 one (one level) and a 1000 x 800 8-bit one.
class Sources {
public:
    static const Sources& get()
    {
        static Sources sources;
        return sources;
    }
    std::string large() const { return dir_.file("large.bmp"); }
    std::string medium() const { return dir_.file("medium.bmp"); }
    std::string small() const { return dir_.file("small.bmp"); }
    std::string eightBit() const { return dir_.file("eight.bmp"); }

private:
    Sources()
    {
        const auto pattern = [](int x, int y) { return tessaro::platform::makeColour(x & 255, y & 255, (x ^ y) & 255); };
        tessaro::testsupport::writeBmp(large(), 4000, 3000, 24, pattern);
        tessaro::testsupport::writeBmp(medium(), 1000, 800, 24, pattern);
        tessaro::testsupport::writeBmp(small(), 200, 200, 24, pattern);
        tessaro::testsupport::writeBmp(eightBit(), 1000, 800, 8, [](int x, int y) { return static_cast<std::uint32_t>((x / 7 + y / 5) & 255); },
                                       tessaro::platform::halftonePalette());
    }
    TempDir dir_;
};

class MainWindow : public testing::Test {
protected:
    void SetUp() override
    {
        Sources::get();  // made before TMPDIR points into this test's folder
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        setMessageBoxHook([this](BoxKind kind, const QString& text) { boxes_.push_back({kind, text}); });
        setQuestionHook([this](const QString& text) {
            questions_.push_back(text);
            return answer_;
        });
        windows_ = std::make_unique<Windows>();
        form().show();
        form().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
    }
    void TearDown() override
    {
        windows_.reset();
        setMessageBoxHook({});
        setQuestionHook({});
        ::unsetenv("TMPDIR");
    }

    TForm1& form() { return windows_->form1(); }
    TForm4& preview() { return windows_->form4(); }
    tessaro::engine::ConversionState& state() { return form().state(); }

    // Types the text in place of the field's text, as a user does after selecting it.
    static void type(QLineEdit* edit, const QString& text)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    // Leaves the field for the next control.
    static void leave(QLineEdit* edit) { QTest::keyClick(edit, Qt::Key_Tab); }

    // The open command's steps after the dialog; an error goes to the error box as from the button.
    void open(const std::string& path)
    {
        runHandler(&form(), [&] { form().openSource(QString::fromStdString(path)); });
    }

    // The open command as a user gives it: the button, then the path in the dialog.
    void openWithTheButton(const std::string& path)
    {
        form().setOpenDialog([path] { return QString::fromStdString(path); });
        QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
    }

    // A good source opened, converted completely and previewed, so that every fact, counter and the
    // estimate show something.
    void openConvertAndPreview(const std::string& path)
    {
        openWithTheButton(path);
        const TempDir out;
        form().Edit3->setText(QString::fromStdString(out.path().string()));
        QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
        ASSERT_TRUE(form().Label2->isVisible());
        QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
        ASSERT_TRUE(preview().isVisible());
        ASSERT_NE(form().Label21->text(), "0");
        ASSERT_NE(form().Label9->text(), "0");
        ASSERT_TRUE(boxes_.empty());
    }

    // The window as it shows no source: facts, estimate and counters "0", the levels field as at start.
    void expectNoFactShown()
    {
        for (QLabel* label : {form().Label14, form().Label15, form().Label17, form().Label23, form().Label21,
                              form().Label9, form().Label6})
            EXPECT_EQ(label->text(), "0") << label->objectName().toStdString();
        EXPECT_EQ(form().Edit5->text(), "1");
        EXPECT_FALSE(form().Label2->isVisible());
        EXPECT_EQ(state().Source.Width, 0);
    }

    bool noTemporaryFileLeft() const { return fs::is_empty(tmp_.path()); }

    // The preview pictures as a blank preview shows them.
    bool previewPicturesBlank() const
    {
        for (const tessaro::platform::Raster* r : {&windows_->form1().state().OverviewRaster, &windows_->form1().state().DetailRaster})
            for (int y = 0; y < r->height(); ++y)
                for (int x = 0; x < r->width(); ++x)
                    if (r->pixel(x, y) != tessaro::platform::White) return false;
        return true;
    }

    TempDir tmp_;
    TempDir out_;
    std::vector<Box> boxes_;
    QStringList questions_;
    bool answer_ = true;  // to every question the window asks
    std::unique_ptr<Windows> windows_;
};

TEST_F(MainWindow, StartsWithTheControlsOfTheLayout)
{
    struct Row {
        const char* name;
        int left, top, width, height;  // width -1: sized to the caption
        QString text;
    };
    const Row rows[] = {
        {"BitBtn1", 21, 16, 25, 25, ""},
        {"Edit2", 64, 16, 241, 21, ""},
        {"SpeedButton2", 20, 48, 25, 25, ""},
        {"Edit3", 64, 48, 241, 21, ""},
        {"Button2", 275, 78, 28, 25, "?"},
        {"CheckBox2", 24, 83, 185, 17, "Предварительный просмотр"},
        {"Label11", 96, 107, -1, -1, "Параметры BMP"},
        {"Label12", 16, 124, -1, -1, "Ширина"},
        {"Label14", 65, 124, -1, -1, "0"},
        {"Label13", 112, 124, -1, -1, "Высота"},
        {"Label15", 160, 124, -1, -1, "0"},
        {"Label16", 208, 124, -1, -1, "Палитра (бит)"},
        {"Label17", 288, 124, -1, -1, "0"},
        {"Label22", 16, 144, -1, -1, "Размер файла(байт)"},
        {"Label23", 123, 143, -1, -1, "0"},
        {"Label18", 96, 163, -1, -1, "Параметры TSR"},
        {"Label1", 4, 189, -1, -1, "размер ячейки"},
        {"Edit1", 86, 181, 33, 21, "110"},
        {"Label3", 141, 189, -1, -1, "кол. масштабных блоков"},
        {"Edit5", 280, 181, 25, 21, "1"},
        {"Label4", 4, 221, -1, -1, "метод сжатия"},
        {"ComboBox1", 85, 213, 57, 21, "jpeg"},
        {"CheckBox1", 146, 218, 57, 17, "серый"},
        {"Label5", 215, 219, -1, -1, "качество %"},
        {"Edit4", 279, 212, 27, 21, "50"},
        {"Label20", 6, 245, -1, -1, "Ожидаемый размер(байт)"},
        {"Label21", 144, 245, -1, -1, "0"},
        {"Label19", 104, 262, -1, -1, "Конвертирование"},
        {"Label8", 141, 279, -1, -1, "текущий блок"},
        {"Label9", 241, 279, -1, -1, "0"},
        {"SpeedButton3", 48, 281, 23, 22, ""},
        {"Button1", 76, 281, 45, 22, "СТОП"},
        {"Label7", 8, 289, -1, -1, "ПУСК"},
        {"Label10", 140, 293, -1, -1, "обработано ячеек"},
        {"Label6", 241, 293, -1, -1, "0"},
        {"Label2", 128, 303, 63, 24, "готово"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* w = form().findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->pos(), QPoint(row.left, row.top));
        if (row.width >= 0) {
            EXPECT_EQ(w->size(), QSize(row.width, row.height));
        }
        QString text;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text();
            // A caption fits its label and ends before the window's edge.
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(text));
            EXPECT_LE(w->geometry().right(), 319);
        }
        if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(w)) text = edit->text();
        if (auto* combo = qobject_cast<QComboBox*>(w)) text = combo->currentText();
        EXPECT_EQ(text, row.text);
    }

    EXPECT_EQ(QApplication::applicationName(), "Tessaro04");
    EXPECT_EQ(form().windowTitle(), "Tessaro");
    EXPECT_EQ(form().size(), QSize(319, 326));
    EXPECT_EQ(form().ComboBox1->currentIndex(), -1);
    EXPECT_FALSE(form().Label2->isVisible());
    EXPECT_FALSE(form().CheckBox2->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), form().BitBtn1);
    EXPECT_TRUE(form().Button2->font().bold());
    EXPECT_EQ(form().Button2->font().pixelSize(), 19);
    EXPECT_EQ(form().Button2->palette().color(QPalette::ButtonText), QColor(0, 0, 128));
    EXPECT_EQ(form().Button1->palette().color(QPalette::ButtonText), QColor(128, 0, 0));
    EXPECT_EQ(form().Label7->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    EXPECT_EQ(form().Label2->palette().color(QPalette::WindowText), QColor(128, 0, 0));
    EXPECT_EQ(form().Label2->font().pixelSize(), 19);
    EXPECT_TRUE(form().Label11->font().bold());
    EXPECT_EQ(form().font().pixelSize(), 11);

    // Only the main window is shown; the other three wait hidden.
    EXPECT_EQ(windows_->form2().windowTitle(), "Сохранить");
    EXPECT_EQ(windows_->form3().windowTitle(), "help");
    EXPECT_EQ(preview().windowTitle(), "Просмотр");
    EXPECT_FALSE(windows_->form2().isVisible());
    EXPECT_FALSE(windows_->form3().isVisible());
    EXPECT_FALSE(preview().isVisible());

    // The state starts empty: no source, JPEG.
    EXPECT_TRUE(state().SourcePath.empty());
    EXPECT_EQ(state().Method, tessaro::engine::Method::Jpeg);
    EXPECT_EQ(state().Source.Width, 0);
}

TEST_F(MainWindow, TabWalksTheControlsInTheirFocusOrder)
{
    const std::vector<QWidget*> order{form().Edit1, form().Edit2,  form().Edit3,   form().ComboBox1,
                                      form().Edit4, form().CheckBox1, form().Edit5, form().BitBtn1,
                                      form().Button1, form().Button2, form().CheckBox2, form().Edit1};
    form().Edit1->setFocus();
    for (std::size_t i = 1; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        // The method list's text field stands for the list.
        if (focus && focus->parentWidget() == form().ComboBox1) focus = form().ComboBox1;
        EXPECT_EQ(focus, order[i]);
    }
}

TEST_F(MainWindow, CellSizeIsLimitedOnlyWhenTheFieldIsLeft)
{
    struct Row {
        QString typed, onExit;
        int cellSize;
    };
    for (const Row& row : {Row{"300", "250", 250}, Row{"20", "50", 50}, Row{"abc", "50", 50}, Row{"100x", "100x", 100},
                           Row{"180", "180", 180}}) {
        SCOPED_TRACE(row.typed.toStdString());
        form().Edit1->setText("110");
        state().CellSize = 110;
        type(form().Edit1, row.typed);
        if (row.onExit != row.typed) {
            EXPECT_EQ(state().CellSize, 110);  // out of range while typing: kept
        }
        leave(form().Edit1);
        EXPECT_EQ(form().Edit1->text(), row.onExit);
        EXPECT_EQ(state().CellSize, row.cellSize);
    }
}

TEST_F(MainWindow, CellSizeChangeWithASourceOpenResetsTheLevels)
{
    open(Sources::get().large());
    ASSERT_EQ(form().Edit5->text(), "5");
    type(form().Edit5, "3");
    leave(form().Edit5);
    ASSERT_EQ(form().Edit5->text(), "3");
    type(form().Edit1, "120");
    EXPECT_EQ(state().CellSize, 120);
    EXPECT_EQ(form().Edit5->text(), "5");
}

TEST_F(MainWindow, CellSizeTextWithALetterFailsAtTheNextHeaderRead)
{
    // Another source first, with a run: its level count and counters must not stay beside the new file.
    open(Sources::get().large());
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    type(form().Edit5, "1");
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    ASSERT_EQ(form().Label9->text(), "1");
    type(form().Edit1, "100x");
    leave(form().Edit1);
    EXPECT_EQ(form().Edit1->text(), "100x");
    EXPECT_EQ(state().CellSize, 100);
    form().setOpenDialog([] { return QString::fromStdString(Sources::get().medium()); });
    QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes_[0].text, "'100x' is not a valid integer value.");
    // What the command did before the error stays done, and the program goes on; the window shows the
    // new file's facts and its own number of levels, and no counter of the earlier run.
    EXPECT_EQ(form().Edit2->text(), QString::fromStdString(Sources::get().medium()));
    EXPECT_EQ(form().Label14->text(), "1000");
    EXPECT_EQ(form().Label15->text(), "800");
    EXPECT_EQ(form().Edit5->text(), "3");
    EXPECT_EQ(state().Source.MaxLevels, 3);
    EXPECT_EQ(form().Label9->text(), "0");
    EXPECT_EQ(form().Label6->text(), "0");
    EXPECT_FALSE(form().Label2->isVisible());
}

// Each kind of refusal, after a good source was converted and previewed: the error box, then a window
// that shows the new path and nothing of the earlier file.
TEST_F(MainWindow, RefusedSourceAfterAGoodOneLeavesNoFactOfIt)
{
    using tessaro::testsupport::Bytes;
    const auto patched = [](std::size_t at, std::uint64_t value, int size) {
        Bytes b = tessaro::testsupport::makeBmp(8, 8, 24, [](int, int) { return 0x123456u; });
        tessaro::testsupport::putLe(b, at, value, size);
        return b;
    };
    Bytes truncated = tessaro::testsupport::makeBmp(300, 320, 24, [](int x, int) { return static_cast<std::uint32_t>(x); });
    truncated.resize(truncated.size() / 2);
    struct Row {
        const char* name;
        std::optional<Bytes> bytes;  // none: the file does not exist
    };
    const Row rows[] = {
        {"missing", std::nullopt},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"thirty-two bits", patched(28, 32, 2)},
        {"compressed", patched(30, 1, 4)},
        {"top-down", patched(22, 0xFFFFFFF8u, 4)},
        {"truncated", truncated},
    };
    const TempDir files;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = files.file(std::string(row.name) + ".bmp");
        if (row.bytes) {
            ASSERT_TRUE(tessaro::testsupport::writeFile(path, *row.bytes));
        }
        openConvertAndPreview(Sources::get().medium());

        openWithTheButton(path);
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
        EXPECT_TRUE(boxes_[0].text.contains(QString::fromStdString(path))) << boxes_[0].text.toStdString();
        EXPECT_EQ(form().Edit2->text().toStdString(), path);
        expectNoFactShown();
        EXPECT_FALSE(preview().isVisible());
        boxes_.clear();
    }
}

// A source read once and gone by the time a command reads it again is forgotten by that command.
TEST_F(MainWindow, SourceGoneAfterOpeningIsForgottenByTheCommandThatFindsIt)
{
    for (const char* command : {"start", "preview"}) {
        SCOPED_TRACE(command);
        const TempDir files;
        const fs::path source = files.path() / "gone.bmp";
        fs::copy_file(Sources::get().medium(), source);
        openWithTheButton(source.string());
        ASSERT_EQ(form().Label14->text(), "1000");
        fs::remove(source);

        form().Edit3->setText(QString::fromStdString(out_.path().string()));
        QTest::mouseClick(std::string(command) == "start" ? static_cast<QWidget*>(form().SpeedButton3) : form().CheckBox2,
                          Qt::LeftButton);
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
        EXPECT_TRUE(boxes_[0].text.contains(QString::fromStdString(source.string()))) << boxes_[0].text.toStdString();
        expectNoFactShown();
        EXPECT_FALSE(fs::exists(out_.path() / "1.tsr"));
        boxes_.clear();
    }
}

// The start and the preview with no source read, before any or after a refused one, say so in the error
// box: the start never ends with "готово", the preview switch goes back off.
TEST_F(MainWindow, CommandsThatNeedASourceSayThatNoneHasBeenRead)
{
    const QString noSource = withFullStop(QString::fromUtf8(message::NoSourceRead.data(), message::NoSourceRead.size()));
    for (const bool refusedFirst : {false, true}) {
        for (const char* command : {"start", "preview"}) {
            SCOPED_TRACE(std::string(command) + (refusedFirst ? " after a refused source" : " before any source"));
            windows_ = std::make_unique<Windows>();
            form().show();
            if (refusedFirst) {
                openConvertAndPreview(Sources::get().medium());
                openWithTheButton(out_.file("missing.bmp"));
                ASSERT_EQ(boxes_.size(), 1u);
                boxes_.clear();
            }
            form().Edit3->setText(QString::fromStdString(out_.path().string()));
            const bool start = std::string(command) == "start";
            QTest::mouseClick(start ? static_cast<QWidget*>(form().SpeedButton3) : form().CheckBox2, Qt::LeftButton);
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
            EXPECT_EQ(boxes_[0].text, noSource);
            EXPECT_FALSE(form().Label2->isVisible());
            EXPECT_TRUE(fs::is_empty(out_.path()));
            EXPECT_FALSE(form().CheckBox2->isChecked());
            EXPECT_FALSE(state().PreviewMode);
            EXPECT_FALSE(preview().isVisible());
            boxes_.clear();
        }
    }
}

TEST_F(MainWindow, LevelsFieldFollowsItsRulesOnExit)
{
    struct Row {
        std::string source;  // "" = no source opened
        QString typed, onExit;
        int levelsToWrite;
    };
    const Sources& s = Sources::get();
    for (const Row& row : {Row{s.large(), "7", "5", 5}, Row{s.large(), "0", "2", 2}, Row{s.large(), "1", "2", 2},
                           Row{s.large(), "3", "3", 3}, Row{s.large(), "4z", "4", 4}, Row{s.small(), "1", "2", 2},
                           Row{"", "1", "2", 2}}) {
        SCOPED_TRACE(row.source + " " + row.typed.toStdString());
        windows_ = std::make_unique<Windows>();
        form().show();
        form().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
        if (!row.source.empty()) open(row.source);
        type(form().Edit5, row.typed);
        leave(form().Edit5);
        EXPECT_EQ(form().Edit5->text(), row.onExit);
        EXPECT_EQ(state().LevelsToWrite, row.levelsToWrite);
    }
}

TEST_F(MainWindow, StartWritesTheLimitedLevelsBackBeforeTheRun)
{
    open(Sources::get().small());
    type(form().Edit5, "1");
    leave(form().Edit5);
    ASSERT_EQ(form().Edit5->text(), "2");
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    EXPECT_EQ(form().Edit5->text(), "1");
    EXPECT_TRUE(fs::exists(out_.path() / "1.tsr"));
    EXPECT_FALSE(fs::exists(out_.path() / "2.tsr"));
    EXPECT_TRUE(form().Label2->isVisible());
}

// The start button takes no focus, so a levels text typed just before it is read as typed: the
// field's exit rules do not run first.
TEST_F(MainWindow, StartReadsTheLevelsTextStillBeingTyped)
{
    struct Row {
        QString typed;
        std::vector<std::string> written;
        bool done;
    };
    for (const Row& row : {Row{"1", {"1.tsr"}, true}, Row{"0", {}, true}, Row{"7", {"1.tsr", "2.tsr", "3.tsr"}, true}}) {
        SCOPED_TRACE(row.typed.toStdString());
        const TempDir out;
        open(Sources::get().medium());
        form().Edit3->setText(QString::fromStdString(out.path().string()));
        type(form().Edit5, row.typed);
        ASSERT_EQ(QApplication::focusWidget(), form().Edit5);
        QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
        std::vector<std::string> written;
        for (const auto& entry : fs::directory_iterator(out.path())) written.push_back(entry.path().filename().string());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, row.written);
        EXPECT_EQ(form().Label2->isVisible(), row.done);
        EXPECT_EQ(form().Edit5->text(), row.typed == "7" ? QString("3") : row.typed);
    }
}

TEST_F(MainWindow, MethodOtherThanJpegGreysOutTheJpegControls)
{
    const auto jpegControlsEnabled = [this] {
        const bool a = form().CheckBox1->isEnabled(), b = form().Label5->isEnabled(), c = form().Edit4->isEnabled();
        EXPECT_EQ(a, b);
        EXPECT_EQ(b, c);
        return a;
    };
    EXPECT_TRUE(jpegControlsEnabled());
    form().ComboBox1->setCurrentIndex(1);
    EXPECT_EQ(form().ComboBox1->currentText(), "png");
    EXPECT_FALSE(jpegControlsEnabled());
    form().ComboBox1->setCurrentIndex(0);
    EXPECT_TRUE(jpegControlsEnabled());
    form().ComboBox1->lineEdit()->selectAll();
    QTest::keyClicks(form().ComboBox1->lineEdit(), "jpg");
    EXPECT_FALSE(jpegControlsEnabled());
    QTest::keyClicks(form().ComboBox1->lineEdit(), QString());
    form().ComboBox1->lineEdit()->selectAll();
    QTest::keyClicks(form().ComboBox1->lineEdit(), "jpeg");
    EXPECT_TRUE(jpegControlsEnabled());

    // The method itself comes from the selected item at the next header read, not from the text; a
    // method typed in full selects its item.
    form().ComboBox1->setCurrentIndex(1);
    open(Sources::get().medium());
    EXPECT_EQ(state().Method, tessaro::engine::Method::Png);
    form().ComboBox1->lineEdit()->selectAll();
    QTest::keyClicks(form().ComboBox1->lineEdit(), "jpeg");
    EXPECT_EQ(form().ComboBox1->currentIndex(), 0);
    form().ComboBox1->lineEdit()->selectAll();
    QTest::keyClicks(form().ComboBox1->lineEdit(), "pn");
    EXPECT_EQ(form().ComboBox1->currentIndex(), 0);
    QTest::keyClicks(form().ComboBox1->lineEdit(), "g");
    EXPECT_EQ(form().ComboBox1->currentIndex(), 1);
    EXPECT_EQ(form().ComboBox1->lineEdit()->cursorPosition(), 3);
}

// A method text that is neither of the two stops the start and the preview with a word, rather than
// writing JPEG cells at a quality the greyed field hides; a method typed in full is the one written.
TEST_F(MainWindow, StartAndPreviewRefuseAMethodTheyDoNotKnowAndWriteATypedOne)
{
    const auto methodByte = [](const fs::path& level) {
        std::ifstream in(level, std::ios::binary);
        char header[22] = {};
        in.read(header, sizeof header);
        return static_cast<int>(header[16]);
    };
    open(Sources::get().small());
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    const auto typeMethod = [&](const QString& text) {
        form().ComboBox1->lineEdit()->setFocus();
        form().ComboBox1->lineEdit()->selectAll();
        QTest::keyClick(form().ComboBox1->lineEdit(), Qt::Key_Delete);
        QTest::keyClicks(form().ComboBox1->lineEdit(), text);
    };
    for (const QString& typed : {QStringLiteral("jpg"), QStringLiteral("png "), QStringLiteral("")}) {
        SCOPED_TRACE(typed.toStdString());
        boxes_.clear();
        typeMethod(typed);
        const QString refusal = withFullStop(QStringLiteral("Неизвестный метод сжатия \"%1\": выберите в списке jpeg или png").arg(typed));
        QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
        QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
        ASSERT_EQ(boxes_.size(), 2u);
        for (const Box& box : boxes_) {
            EXPECT_EQ(box.kind, BoxKind::Error);
            EXPECT_EQ(box.text, refusal);
        }
        EXPECT_TRUE(fs::is_empty(out_.path()));
        EXPECT_FALSE(form().Label2->isVisible());
        EXPECT_FALSE(form().CheckBox2->isChecked());
        EXPECT_FALSE(preview().isVisible());
    }
    boxes_.clear();
    for (const auto& [typed, code] : {std::pair{QStringLiteral("png"), 1}, std::pair{QStringLiteral("jpeg"), 0},
                                      std::pair{QStringLiteral("PNG"), 1}, std::pair{QStringLiteral("Jpeg"), 0}}) {
        SCOPED_TRACE(typed.toStdString());
        typeMethod(typed);
        EXPECT_EQ(form().ComboBox1->currentText(), typed.toLower());
        QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
        EXPECT_TRUE(form().Label2->isVisible());
        EXPECT_EQ(methodByte(out_.path() / "1.tsr"), code);
    }
    EXPECT_TRUE(boxes_.empty());
}

// A preview that fails (its source gone or damaged since it was opened) leaves the switch off, the
// preview window hidden and no picture of before; the next good source is previewed anew.
TEST_F(MainWindow, FailedPreviewClearsThePreviewAndUnticksIt)
{
    const TempDir files;
    const fs::path source = files.path() / "changing.bmp";
    for (const char* harm : {"removed", "truncated"}) {
        SCOPED_TRACE(harm);
        fs::copy_file(Sources::get().medium(), source, fs::copy_options::overwrite_existing);
        openWithTheButton(source.string());
        QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
        ASSERT_TRUE(preview().isVisible());
        ASSERT_FALSE(previewPicturesBlank());
        QTest::mouseClick(form().CheckBox2, Qt::LeftButton);  // off, and on again below after a change
        if (std::string(harm) == "removed") {
            fs::remove(source);
        } else {
            fs::resize_file(source, fs::file_size(source) / 2);
        }
        type(form().Edit4, "60");
        QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
        EXPECT_FALSE(form().CheckBox2->isChecked());
        EXPECT_FALSE(state().PreviewMode);
        EXPECT_TRUE(state().PreviewStale);
        EXPECT_FALSE(preview().isVisible());
        EXPECT_TRUE(previewPicturesBlank());
        expectNoFactShown();
        boxes_.clear();
    }
    open(Sources::get().medium());
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_TRUE(preview().isVisible());
    EXPECT_FALSE(previewPicturesBlank());
    EXPECT_EQ(state().CellsDone, 6);
    EXPECT_TRUE(boxes_.empty());
}

// The summary of a stop stands within the window's bottom edge, whatever the number of levels: each
// level's figure whole on one line, as many as the label holds, and every level in its tip.
TEST_F(MainWindow, StopSummaryFitsTheWindowWithEveryLevelInItsTip)
{
    for (const std::size_t levels : {std::size_t{1}, std::size_t{4}, std::size_t{9}}) {
        SCOPED_TRACE(levels);
        state().LevelsKept.clear();
        for (std::size_t i = 0; i < levels; ++i) state().LevelsKept.push_back({static_cast<std::int64_t>(42 * (i + 1)), 100 * 42});
        state().LevelsKept.back() = {1, 1};
        form().showStopSummary();
        QLabel* summary = form().StopSummary;
        ASSERT_TRUE(summary->isVisible());
        EXPECT_TRUE(form().rect().contains(summary->geometry()));
        const QString text = summary->text();
        const QRect needed = summary->fontMetrics().boundingRect(QRect(0, 0, summary->width(), 1000), Qt::TextWordWrap, text);
        EXPECT_LE(needed.height(), summary->height()) << text.toStdString();
        ASSERT_TRUE(text.startsWith(QStringLiteral("стоп: 1\u00A0—\u00A0"))) << text.toStdString();
        // Lines break only between two levels' figures.
        const QStringList figures = text.mid(6).split(QStringLiteral(", "));
        for (const QString& figure : figures) EXPECT_FALSE(figure.contains(QLatin1Char(' '))) << figure.toStdString();
        if (levels == 4) {
            EXPECT_EQ(figures.size(), 4);
            EXPECT_EQ(figures[3], QStringLiteral("4\u00A0—\u00A0100\u00A0%"));
        }
        if (figures.size() < static_cast<qsizetype>(levels)) {
            EXPECT_EQ(figures.back(), QStringLiteral("…"));
        }
        const QStringList tip = summary->toolTip().split(QLatin1Char('\n'));
        ASSERT_EQ(tip.size(), static_cast<qsizetype>(levels));
        EXPECT_EQ(tip.back(), QStringLiteral("уровень %1: 1 из 1 ячеек").arg(levels));
        if (levels > 1) {
            EXPECT_EQ(tip[0], QStringLiteral("уровень 1: 42 из 4200 ячеек"));
        }
        if (qEnvironmentVariableIsSet("TESSARO_SCREENSHOTS"))
            form().grab().save(qEnvironmentVariable("TESSARO_SCREENSHOTS") + QStringLiteral("/stop-summary-%1.png").arg(levels));
    }
}

TEST_F(MainWindow, OpenCommandFillsTheOutputFolderAndSwitchesThePreviewOff)
{
    const std::string path = Sources::get().medium();
    open(path);
    EXPECT_EQ(form().Edit2->text().toStdString(), path);
    EXPECT_EQ(form().Edit3->text().toStdString(), fs::path(path).parent_path().string());
    EXPECT_EQ(form().Edit2->cursorPosition(), form().Edit2->text().size());
    EXPECT_EQ(form().Label14->text(), "1000");
    EXPECT_EQ(form().Label15->text(), "800");
    EXPECT_EQ(form().Label17->text(), "24");
    EXPECT_EQ(form().Edit5->text(), "3");

    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    ASSERT_TRUE(preview().isVisible());
    form().pickDetailPoint(10, 10);
    ASSERT_TRUE(state().CentrePicked);
    form().Edit3->setText("/chosen/before");

    // Cancelled: the preview is off and stale all the same, and the next one starts at the centre.
    form().setOpenDialog([] { return QString(); });
    QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
    EXPECT_FALSE(preview().isVisible());
    EXPECT_FALSE(form().CheckBox2->isChecked());
    EXPECT_FALSE(state().PreviewMode);
    EXPECT_TRUE(state().PreviewStale);
    EXPECT_FALSE(state().CentrePicked);
    EXPECT_EQ(form().Edit3->text(), "/chosen/before");

    form().setOpenDialog([&] { return QString::fromStdString(path); });
    QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
    EXPECT_EQ(form().Edit3->text().toStdString(), fs::path(path).parent_path().string());
    EXPECT_EQ(form().Label21->text(), "0");
    EXPECT_EQ(form().Label6->text(), "0");
    EXPECT_EQ(form().Label9->text(), "0");
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(MainWindow, SourceAtTheRootHasTheRootAsItsFolder)
{
    open("/no-such-source.bmp");
    EXPECT_EQ(form().Edit3->text(), "/");
    EXPECT_EQ(form().Edit2->text(), "/no-such-source.bmp");
}

TEST_F(MainWindow, ErrorOfTheOpenCommandIsShownWithAFullStopAndTheProgramGoesOn)
{
    form().setOpenDialog([] { return QStringLiteral("/no-such-source.bmp"); });
    QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
    EXPECT_TRUE(boxes_[0].text.contains("/no-such-source.bmp"));
    EXPECT_TRUE(boxes_[0].text.endsWith("."));
    open(Sources::get().medium());
    EXPECT_EQ(form().Label14->text(), "1000");
}

TEST_F(MainWindow, HelpButtonTogglesTheHelpAndF1OnlyShowsIt)
{
    QWidget& help = windows_->form3();
    state().ProgramFolder = out_.path().string() + "/";
    QTest::mouseClick(form().Button2, Qt::LeftButton);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, BoxKind::Information);
    EXPECT_EQ(boxes_[0].text, "Не найден файл help.rtf");
    EXPECT_FALSE(help.isVisible());

    // F1 shows it without looking for the file, from any control; again leaves it shown.
    QTest::keyClick(form().Edit1, Qt::Key_F1);
    EXPECT_TRUE(help.isVisible());
    QTest::keyClick(form().ComboBox1->lineEdit(), Qt::Key_F1);
    EXPECT_TRUE(help.isVisible());
    form().activateWindow();
    state().ProgramFolder = out_.path().string() + "/";
    QTest::mouseClick(form().Button2, Qt::LeftButton);
    EXPECT_FALSE(help.isVisible());

    std::ofstream(out_.path() / "help.rtf") << R"({\rtf1 Guide\par})";
    QTest::mouseClick(form().Button2, Qt::LeftButton);
    EXPECT_TRUE(help.isVisible());
    EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(MainWindow, ActivationReadsTheCellSizeFieldAndTheProgramFolder)
{
    const std::string programFolder = QCoreApplication::applicationDirPath().toStdString() + "/";
    {
        // The help is found before the window was ever active.
        Windows hidden;
        EXPECT_EQ(hidden.form1().state().ProgramFolder, programFolder);
    }
    form().Edit1->blockSignals(true);
    form().Edit1->setText("  77abc");
    form().Edit1->blockSignals(false);
    state().CellSize = 0;
    form().FormActivate();
    EXPECT_EQ(state().CellSize, 77);
    state().ProgramFolder.clear();
    form().FormActivate();
    EXPECT_EQ(state().ProgramFolder, programFolder);
}

TEST_F(MainWindow, ConversionStartedAndStoppedFromTheWindow)
{
    open(Sources::get().medium());
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    bool checked = false;
    // Runs at the first message pump of the run, between two cells.
    QTimer::singleShot(0, [&] {
        checked = true;
        EXPECT_TRUE(form().converting());
        EXPECT_FALSE(form().BitBtn1->isEnabled());
        EXPECT_FALSE(form().SpeedButton3->isEnabled());
        EXPECT_FALSE(form().CheckBox2->isEnabled());
        EXPECT_FALSE(form().Edit5->isEnabled());
        // The run read the cell size and the method at its start: a value typed now would be ignored.
        EXPECT_FALSE(form().Edit1->isEnabled());
        EXPECT_FALSE(form().ComboBox1->isEnabled());
        EXPECT_TRUE(form().Button1->isEnabled());
        EXPECT_EQ(form().Label9->text(), "1");
        QTest::mouseClick(form().Button1, Qt::LeftButton);
    });
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(state().StopRequested);
    EXPECT_FALSE(form().Label2->isVisible());
    EXPECT_EQ(form().Label9->text(), "1");
    // Every level of the run is kept with its finished cells (none when the stop came before the first
    // cell was finished), and the window says how much of each.
    EXPECT_TRUE(form().StopSummary->isVisible());
    if (state().LevelsKept.empty()) {
        EXPECT_EQ(form().StopSummary->text(), QStringLiteral("стоп: ничего не записано"));
        EXPECT_TRUE(fs::is_empty(out_.path()));
    } else {
        ASSERT_EQ(state().LevelsKept.size(), 3u);
        for (const char* name : {"1.tsr", "2.tsr", "3.tsr"}) EXPECT_TRUE(fs::exists(out_.path() / name)) << name;
        EXPECT_TRUE(form().StopSummary->text().startsWith(QStringLiteral("стоп: 1\u00A0—\u00A0"))) << form().StopSummary->text().toStdString();
        EXPECT_TRUE(form().StopSummary->toolTip().contains(
            QStringLiteral("уровень 1: %1 из %2 ячеек").arg(state().LevelsKept[0].cells).arg(state().LevelsKept[0].cellCount)));
    }
    EXPECT_TRUE(form().BitBtn1->isEnabled());
    EXPECT_TRUE(form().SpeedButton3->isEnabled());
    EXPECT_TRUE(form().CheckBox2->isEnabled());
    EXPECT_TRUE(form().Edit5->isEnabled());
    EXPECT_TRUE(form().Edit1->isEnabled());
    EXPECT_TRUE(form().ComboBox1->isEnabled());

    // The next start writes every level again, from level 1, and ends with "готово".
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    EXPECT_FALSE(state().StopRequested);
    EXPECT_TRUE(form().Label2->isVisible());
    EXPECT_FALSE(form().StopSummary->isVisible());
    EXPECT_EQ(form().Label9->text(), "3");
    EXPECT_EQ(form().Label6->text(), "1");
    for (const char* name : {"1.tsr", "2.tsr", "3.tsr"}) EXPECT_TRUE(fs::exists(out_.path() / name)) << name;
    EXPECT_EQ(fs::file_size(out_.path() / "3.tsr") > 26, true);
    EXPECT_TRUE(boxes_.empty());
}

// The preview decodes its cells into the window's cell raster; a conversion after it still writes
// the cells of a conversion that runs first.
TEST_F(MainWindow, ConversionAfterAGreyscalePreviewWritesTheSameFiles)
{
    const auto readAll = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto convertToPng = [&](const fs::path& folder) {
        form().ComboBox1->setCurrentIndex(1);
        form().Edit3->setText(QString::fromStdString(folder.string()));
        QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
        ASSERT_TRUE(form().Label2->isVisible());
    };
    const fs::path first = out_.path() / "first", after = out_.path() / "after";
    fs::create_directories(first);
    fs::create_directories(after);

    open(Sources::get().eightBit());
    convertToPng(first);

    windows_ = std::make_unique<Windows>();
    form().show();
    open(Sources::get().eightBit());
    QTest::mouseClick(form().CheckBox1, Qt::LeftButton);
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    ASSERT_TRUE(preview().isVisible());
    ASSERT_EQ(form().Label6->text(), "6");
    convertToPng(after);  // the greyscale switch stays ticked: it is for JPEG cells only

    for (const char* name : {"1.tsr", "2.tsr", "3.tsr"}) {
        SCOPED_TRACE(name);
        const std::string a = readAll(first / name);
        EXPECT_GT(a.size(), 22u);
        EXPECT_TRUE(a == readAll(after / name));
    }
    EXPECT_TRUE(boxes_.empty());
}

// Counts the open files of the process that lie in the folder.
int openFilesIn(const fs::path& folder)
{
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind(folder.string(), 0) == 0) ++count;
    }
    return count;
}

TEST_F(MainWindow, ClosingTheWindowDuringARunAsksAndGoesOnWhenTold)
{
    answer_ = false;
    open(Sources::get().medium());
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    QTimer::singleShot(0, [&] { form().close(); });
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    ASSERT_EQ(questions_.size(), 1);
    EXPECT_TRUE(questions_[0].startsWith(QStringLiteral("Идёт конвертирование. Остановить его и закрыть окно?")));
    // The run went on to its end, and the window stays.
    EXPECT_TRUE(form().isVisible());
    EXPECT_FALSE(state().StopRequested);
    EXPECT_TRUE(form().Label2->isVisible());
    EXPECT_TRUE(fs::exists(out_.path() / "3.tsr"));
    // Closed after the run, it closes at once without a question.
    form().close();
    EXPECT_FALSE(form().isVisible());
    EXPECT_EQ(questions_.size(), 1);
}

TEST_F(MainWindow, ClosingTheWindowDuringARunStopsItWhenToldAndLeavesNoFileOpen)
{
    open(Sources::get().medium());
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    int openDuringRun = 0;
    QTimer::singleShot(0, [&] {
        openDuringRun = openFilesIn(out_.path());
        form().close();
    });
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    EXPECT_EQ(questions_.size(), 1);
    EXPECT_GT(openDuringRun, 0);
    EXPECT_FALSE(form().isVisible());
    EXPECT_TRUE(state().StopRequested);
    EXPECT_EQ(openFilesIn(out_.path()), 0);
    EXPECT_EQ(fs::exists(out_.path() / "2.tsr"), !state().LevelsKept.empty()) << "a stop keeps every level or none";
    if (state().LevelsKept.empty()) return;
    // The levels were finished with the cells done: their headers are there.
    std::ifstream level(out_.path() / "1.tsr", std::ios::binary);
    char magic[5] = {};
    level.read(magic, 5);
    EXPECT_EQ(std::string(magic, 5), "TSR31");
}

// A large source previewed: the 2 x 3 cells around its centre, their frame on the overview, the size
// estimate from their mean, and a click anywhere on the overview moving the detail there.
TEST_F(MainWindow, PreviewOfALargeSourceShowsItsCentreAndFollowsAClick)
{
    open(Sources::get().large());
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    ASSERT_TRUE(form().CheckBox2->isChecked());
    ASSERT_TRUE(preview().isVisible());
    EXPECT_TRUE(state().PreviewMode);
    EXPECT_FALSE(state().PreviewStale);
    EXPECT_EQ(state().DetailFirstColumn, 18);
    EXPECT_EQ(state().DetailEndColumn, 20);
    EXPECT_EQ(state().DetailFirstRow, 13);
    EXPECT_EQ(state().DetailEndRow, 16);
    EXPECT_EQ(form().Label6->text(), "6");
    EXPECT_EQ(form().Label9->text(), "0");

    // The frame (109, 78)-(121, 97), as the preview window shows it.
    const QImage shown = preview().PaintBox1->grab().toImage();
    for (const QPoint at : {QPoint(109, 78), QPoint(120, 78), QPoint(109, 96), QPoint(120, 96), QPoint(115, 78)})
        EXPECT_EQ(shown.pixelColor(at), QColor(255, 0, 0)) << at.x() << "," << at.y();
    EXPECT_EQ(shown.pixelColor(100, 200), QColor(255, 255, 255));  // below the 165 rows of the picture
    EXPECT_EQ(state().OverviewRaster.pixel(121, 97) == red, false);

    // The estimate: mean detail cell x 1036 cells, for levels 1 to 4 of the levels field's 5.
    const std::int64_t p = state().DetailBytes / 6 * 1036;
    EXPECT_EQ(form().Label21->text().toLongLong(), p + p / 4 + p / 16 + p / 64);
    EXPECT_TRUE(noTemporaryFileLeft());

    // A click picks the detail point and rebuilds around it, with any button.
    QTest::mouseClick(preview().PaintBox1, Qt::LeftButton, {}, QPoint(100, 50));
    EXPECT_EQ(state().CentreX, 1818);
    EXPECT_EQ(state().CentreY, 909);
    EXPECT_EQ(state().DetailFirstColumn, 16);
    EXPECT_EQ(state().DetailFirstRow, 8);
    EXPECT_FALSE(state().PreviewStale);
    QTest::mouseClick(preview().PaintBox1, Qt::RightButton, {}, QPoint(219, 164));
    EXPECT_EQ(state().CentreX, 3981);
    EXPECT_EQ(state().CentreY, 2981);
    EXPECT_EQ(state().DetailFirstColumn, 36);
    EXPECT_EQ(state().DetailFirstRow, 27);
    EXPECT_TRUE(noTemporaryFileLeft());
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(MainWindow, PreviewIsRebuiltOnlyWhenStale)
{
    open(Sources::get().medium());
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    ASSERT_TRUE(preview().isVisible());
    const QString estimate = form().Label21->text();
    state().CellsDone = -7;  // a rebuild would count its cells again
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_FALSE(preview().isVisible());
    EXPECT_FALSE(state().PreviewMode);
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_TRUE(preview().isVisible());
    EXPECT_EQ(state().CellsDone, -7);
    EXPECT_EQ(form().Label21->text(), estimate);

    // Any settings change switches it off and marks it stale.
    type(form().Edit4, "60");
    EXPECT_FALSE(preview().isVisible());
    EXPECT_FALSE(form().CheckBox2->isChecked());
    EXPECT_TRUE(state().PreviewStale);
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_EQ(state().CellsDone, 6);

    // Closing the preview window unticks the switch.
    preview().close();
    EXPECT_FALSE(form().CheckBox2->isChecked());
    EXPECT_FALSE(state().PreviewMode);
}

TEST_F(MainWindow, SettingsChangeDuringAPreviewBuildCancelsIt)
{
    open(Sources::get().large());
    bool checked = false;
    QTimer::singleShot(0, [&] {
        checked = true;
        EXPECT_TRUE(form().buildingPreview());
        EXPECT_FALSE(form().BitBtn1->isEnabled());
        EXPECT_FALSE(form().SpeedButton3->isEnabled());
        EXPECT_TRUE(form().Button1->isEnabled());
        type(form().Edit4, "70");
    });
    form().Label21->setText("earlier");
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    ASSERT_TRUE(checked);
    // With the preview switched off mid-way the build still writes no level file.
    EXPECT_TRUE(fs::is_empty(out_.path()));
    EXPECT_FALSE(form().buildingPreview());
    EXPECT_FALSE(preview().isVisible());
    EXPECT_FALSE(form().CheckBox2->isChecked());
    EXPECT_TRUE(state().PreviewStale);
    EXPECT_EQ(form().Label21->text(), "earlier");
    EXPECT_FALSE(state().Source.SourceHandle.has_value());
    EXPECT_TRUE(form().BitBtn1->isEnabled());
    EXPECT_TRUE(noTemporaryFileLeft());

    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_FALSE(state().PreviewStale);
    EXPECT_EQ(state().CellsDone, 6);
}

TEST_F(MainWindow, ClickDuringAPreviewBuildRebuildsAroundTheNewPoint)
{
    open(Sources::get().large());
    int clicks = 0;
    QTimer::singleShot(0, [&] {
        ++clicks;
        QTest::mouseClick(preview().PaintBox1, Qt::LeftButton, {}, QPoint(100, 50));
    });
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(state().CentreX, 1818);
    EXPECT_EQ(state().DetailFirstColumn, 16);
    EXPECT_EQ(state().DetailFirstRow, 8);
    EXPECT_EQ(state().CellsDone, 6);
    EXPECT_FALSE(state().PreviewStale);
    EXPECT_TRUE(preview().isVisible());
}

TEST_F(MainWindow, ClosingTheWindowDuringAPreviewBuildClosesItWhenTheBuildHasEnded)
{
    open(Sources::get().large());
    bool closedAtOnce = true;
    QTimer::singleShot(0, [&] {
        form().close();
        closedAtOnce = !form().isVisible();
    });
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_FALSE(closedAtOnce);
    EXPECT_FALSE(form().isVisible());
    EXPECT_FALSE(preview().isVisible());
    EXPECT_FALSE(form().buildingPreview());
    EXPECT_FALSE(state().Source.SourceHandle.has_value());
    EXPECT_TRUE(noTemporaryFileLeft());
}

TEST_F(MainWindow, StopDoesNotEmptyLaterPreviews)
{
    open(Sources::get().medium());
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    QTimer::singleShot(0, [&] { QTest::mouseClick(form().Button1, Qt::LeftButton); });
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    ASSERT_TRUE(state().StopRequested);
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    EXPECT_EQ(state().CellsDone, 6);
    EXPECT_GT(form().Label21->text().toLongLong(), 0);
}

TEST_F(MainWindow, StartSwitchesThePreviewOff)
{
    open(Sources::get().small());
    QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
    ASSERT_TRUE(preview().isVisible());
    form().Edit3->setText(QString::fromStdString(out_.path().string()));
    QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    EXPECT_FALSE(preview().isVisible());
    EXPECT_FALSE(form().CheckBox2->isChecked());
    EXPECT_FALSE(state().PreviewMode);
}

}  // namespace

// An image of another format in the window: the group heading names its format, what the reading does
// is the heading's tooltip, and the preview (read through the image loader) shows what the bitmap of
// the same pixels shows, with the same estimate, for a PNG and for a TIFF of tiles.
TEST_F(MainWindow, OpensAnImageOfAnotherFormatWithItsFactsAndTheBitmapsPreview)
{
    const TempDir dir;
    tessaro::testsupport::Pixels pixels{1000, 800, 3, std::vector<std::uint8_t>(1000 * 800 * 3)};
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1000; ++x) {
            pixels.at(x, y, 0) = static_cast<std::uint8_t>(x & 255);
            pixels.at(x, y, 1) = static_cast<std::uint8_t>(y & 255);
            pixels.at(x, y, 2) = static_cast<std::uint8_t>((x ^ y) & 255);
        }
    const std::string png = dir.file("medium.png");
    tessaro::testsupport::saveImage(pixels, png);
    struct Pictures {
        std::vector<tessaro::platform::Colour> overview, detail;
        QString estimate;
    };
    const auto preview = [&](const std::string& path) {
        openWithTheButton(path);
        QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
        Pictures p;
        for (int y = 0; y < 320; ++y)
            for (int x = 0; x < 220; ++x) {
                p.overview.push_back(state().OverviewRaster.pixel(x, y));
                p.detail.push_back(state().DetailRaster.pixel(x, y));
            }
        p.estimate = form().Label21->text();
        QTest::mouseClick(form().CheckBox2, Qt::LeftButton);
        return p;
    };
    const Pictures bitmap = preview(Sources::get().medium());
    EXPECT_EQ(form().Label11->text(), "Параметры BMP");
    EXPECT_EQ(form().Label11->toolTip(), "");
    const Pictures image = preview(png);
    EXPECT_EQ(form().Label11->text(), "Параметры PNG");
    EXPECT_EQ(form().Label11->toolTip(), "read as it is");
    EXPECT_EQ(form().Label14->text(), "1000");
    EXPECT_EQ(form().Label15->text(), "800");
    EXPECT_EQ(form().Label17->text(), "24");
    EXPECT_TRUE(image.overview == bitmap.overview);
    EXPECT_TRUE(image.detail == bitmap.detail);
    EXPECT_EQ(image.estimate, bitmap.estimate);
    EXPECT_NE(image.estimate, "0");
    // A TIFF of tiles, whose rows are decoded in bands on several threads, shows the same.
    const std::string tiff = dir.file("medium.tif");
    tessaro::testsupport::saveImage(pixels, tiff + "[tile,tile-width=64,tile-height=64,compression=lzw]");
    const Pictures tiled = preview(tiff);
    EXPECT_EQ(form().Label11->text(), "Параметры TIFF");
    EXPECT_TRUE(tiled.overview == bitmap.overview);
    EXPECT_TRUE(tiled.detail == bitmap.detail);
    EXPECT_EQ(tiled.estimate, bitmap.estimate);
    EXPECT_TRUE(boxes_.empty()) << (boxes_.empty() ? "" : boxes_[0].text.toStdString());
    // A bitmap opened after it names its own format again.
    openWithTheButton(Sources::get().small());
    EXPECT_EQ(form().Label11->text(), "Параметры BMP");
}

// The facts of an image the loader reads: the size of its file, and the 24 bits per pixel its levels
// hold whatever the file holds (alpha, 16 bits, grey), the file's own in the tip; a bitmap's facts
// are its header's.
TEST_F(MainWindow, FactsOfAnImageAreItsFileSizeAndTheLevelsBitsPerPixel)
{
    const TempDir dir;
    std::vector<std::uint16_t> deep(60 * 40 * 3);
    for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<std::uint16_t>(i * 37);
    tessaro::testsupport::saveSamples(deep.data(), deep.size() * 2, 60, 40, 3, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16,
                                      dir.file("deep.png"));
    tessaro::testsupport::saveImage(tessaro::testsupport::patternPixels(60, 40, 4), dir.file("alpha.png"));
    tessaro::testsupport::saveImage(tessaro::testsupport::patternPixels(60, 40, 1), dir.file("grey.png"));
    tessaro::testsupport::saveImage(tessaro::testsupport::patternPixels(60, 40, 3), dir.file("photo.jpg[Q=90]"));
    struct Row {
        const char* file;
        QString fileBits;  // the tip of "Палитра (бит)"
    };
    const Row rows[] = {
        {"alpha.png", "в файле 32 бит на пиксель: каналов 4, по 8 бит"},
        {"deep.png", "в файле 48 бит на пиксель: каналов 3, по 16 бит"},
        {"grey.png", "в файле 8 бит на пиксель: каналов 1, по 8 бит"},
        {"photo.jpg", "в файле 24 бит на пиксель: каналов 3, по 8 бит"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        openWithTheButton(dir.file(row.file));
        ASSERT_TRUE(boxes_.empty()) << boxes_[0].text.toStdString();
        EXPECT_EQ(form().Label17->text(), "24");
        EXPECT_EQ(form().Label17->toolTip(), row.fileBits);
        EXPECT_EQ(form().Label23->text(), QString::number(fs::file_size(dir.file(row.file))));
        EXPECT_EQ(form().Label23->toolTip(), QStringLiteral("пиксели по 24 бита: 7200 байт"));
    }
    // A bitmap shows its header's size, 8 bits for one with a palette, and no tips.
    openWithTheButton(Sources::get().eightBit());
    EXPECT_EQ(form().Label17->text(), "8");
    EXPECT_EQ(form().Label23->text(), QString::number(1078 + 1000 * 800));
    EXPECT_EQ(form().Label17->toolTip(), "");
    EXPECT_EQ(form().Label23->toolTip(), "");
}
