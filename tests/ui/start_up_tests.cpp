// What the program's start-up gives every window: the error box that takes any error, the program's
// icon, pictures drawn for the screen's pixel density, and Qt's own texts in Russian.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTreeView>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ui/application.hpp"
#include "ui/error_box.hpp"
#include "ui/icons.hpp"

namespace tessaro::ui {
namespace {

// One call to the message box hook, kept so that a test can check what would have been shown.
struct Box {
    BoxKind kind;
    QString text;
};

// The hook records boxes instead of letting them open, so a test that raises an error does not
// stop in a modal box waiting for a click.
class StartUp : public testing::Test {
protected:
    void SetUp() override
    {
        setMessageBoxHook([this](BoxKind kind, const QString& text) { boxes_.push_back({kind, text}); });
    }
    // The hook's lambda holds this fixture's address, so it has to be dropped before the fixture
    // is destroyed.
    void TearDown() override { setMessageBoxHook({}); }

    std::vector<Box> boxes_;
};

// A handler that throws anything ends in the error box, and the program goes on.
TEST_F(StartUp, ErrorBoxTakesEveryKindOfError)
{
    struct Row {
        const char* name;
        std::function<void()> raise;
        QString shown;
    };
    // The wording of what() depends on the standard library and the system, so the row below takes
    // its expected text from this same object instead of spelling it out.
    const std::filesystem::filesystem_error loop("cannot read the folder", std::filesystem::path("/out/loop"),
                                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    // A message gets a closing full stop, but "index 7 (of 3)" already ends in a parenthesis and
    // stays as it is. Memory failure and a thrown int show fixed texts, since neither carries a
    // message for the user.
    const Row rows[] = {
        {"the system's own", [] { RaiseError<EConvertError>("'x' is not a valid integer value"); },
         "'x' is not a valid integer value."},
        {"a library's runtime error", [] { throw std::runtime_error("resource temporarily unavailable"); },
         "resource temporarily unavailable."},
        {"a file system error", [&] { throw loop; }, QString::fromUtf8(loop.what()) + "."},
        {"a logic error ending in a parenthesis", [] { throw std::out_of_range("index 7 (of 3)"); }, "index 7 (of 3)"},
        {"memory", [] { throw std::bad_alloc(); }, "Не хватает памяти."},
        {"no exception class at all", [] { throw 7; }, "Неизвестная ошибка."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boxes_.clear();
        // Stays false because the exception leaves the handler at raise(); reaching the checks
        // below shows that runHandler itself let nothing through.
        bool after = false;
        runHandler(nullptr, [&] {
            row.raise();
            after = true;
        });
        EXPECT_FALSE(after);
        // Stops here on an empty list, since the next two lines read the first element.
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
        EXPECT_EQ(boxes_[0].text, row.shown);
    }
}

TEST_F(StartUp, EveryWindowAndBoxHasTheProgramsIcon)
{
    const QImage expected = programIcon().pixmap(QSize(32, 32)).toImage();
    // Two null images compare equal, so without this check a missing icon would pass every
    // comparison below.
    ASSERT_FALSE(expected.isNull());
    const Windows windows;
    auto& w = const_cast<Windows&>(windows);
    for (QWidget* window : std::initializer_list<QWidget*>{&w.form1(), &w.form2(), &w.form3(), &w.form4()}) {
        SCOPED_TRACE(window->objectName().toStdString());
        EXPECT_EQ(window->windowIcon().pixmap(QSize(32, 32)).toImage(), expected);
    }
    // The boxes and the open dialog take the application's icon.
    EXPECT_EQ(QApplication::windowIcon().pixmap(QSize(32, 32)).toImage(), expected);
}

// Transparent or opaque, nothing between: the edges a smooth enlargement would blur.
bool hasHardEdges(const QImage& image)
{
    // Gives every picture the same 32-bit layout, whatever format the pixmap was converted to.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            if (const int a = qAlpha(argb.pixel(x, y)); a != 0 && a != 255) return false;
    return true;
}

struct Picture {
    const char* name;
    // A function and not a finished QIcon, because the table below is set up before main, when no
    // QApplication exists yet for pixmaps to be drawn with.
    QIcon (*icon)();
    // In device-independent pixels; the test multiplies it by the pixel ratio.
    int side;
    bool hardEdges;  // drawn without smoothing
};
const Picture pictures[] = {
    {"open folder", openFolderIcon, buttonPictureSide, true},
    {"floppy disk", floppyIcon, buttonPictureSide, true},
    {"start triangle", startIcon, buttonPictureSide, false},
    {"program icon", programIcon, 32, false},
};

TEST_F(StartUp, PicturesAreDrawnAtTheScreensPixelDensity)
{
    for (const Picture& picture : pictures) {
        for (const qreal ratio : {1.0, 1.5, 2.0, 3.0}) {
            SCOPED_TRACE(std::string(picture.name) + " at " + std::to_string(ratio));
            const QIcon icon = picture.icon();
            for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
                const QPixmap shown = icon.pixmap(QSize(picture.side, picture.side), ratio, mode);
                // As many device pixels as the screen has there, so nothing enlarges it.
                const int device = static_cast<int>(std::lround(picture.side * ratio));
                // A side of 32 at a ratio of 1.5 must give 48 by 48 device pixels, and at 3.0 it
                // must give 96 by 96.
                EXPECT_EQ(shown.size(), QSize(device, device));
                EXPECT_DOUBLE_EQ(shown.devicePixelRatio(), ratio);
                // At 1.5 one unit of the drawing covers one and a half device pixels, so its edges
                // can fall inside a pixel; hard edges are asked for at whole ratios only.
                if (picture.hardEdges && ratio == std::floor(ratio)) {
                    EXPECT_TRUE(hasHardEdges(shown.toImage()));
                }
            }
        }
    }
}

TEST_F(StartUp, DisabledFolderPicturesAreGrey)
{
    for (QIcon (*icon)() : {openFolderIcon, floppyIcon}) {
        const QImage image = icon().pixmap(QSize(buttonPictureSide, buttonPictureSide), 2.0, QIcon::Disabled).toImage();
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                // A fully transparent pixel shows no colour, so its channels do not matter.
                if (qAlpha(c) == 0) continue;
                ++opaque;
                EXPECT_TRUE(qRed(c) == qGreen(c) && qGreen(c) == qBlue(c)) << x << "," << y;
            }
        }
        // A blank picture would pass the loop without a single comparison, so a fair number of
        // visible pixels is required too.
        EXPECT_GT(opaque, 400);
    }
}

// The picture buttons show the picture drawn for the window's pixel density pixel for pixel (run at
// QT_SCALE_FACTOR=2 as well): somewhere on the button every opaque pixel of the picture stands as drawn.
TEST_F(StartUp, PictureButtonsShowTheirPicturesUnscaled)
{
    Windows windows;
    TForm1& form = windows.form1();
    form.show();
    // The button is grabbed and the pixel ratio read only once the window is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const qreal ratio = form.devicePixelRatio();
    struct Row {
        QAbstractButton* button;
        QIcon icon;
    };
    for (const Row& row : {Row{form.BitBtn1, openFolderIcon()}, Row{form.SpeedButton2, floppyIcon()}, Row{form.SpeedButton3, startIcon()}}) {
        SCOPED_TRACE(row.button->objectName().toStdString());
        const QImage shown = row.button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage picture = row.icon.pixmap(QSize(buttonPictureSide, buttonPictureSide), ratio).toImage().convertToFormat(QImage::Format_ARGB32);
        // An empty picture would match at the first position tried, so the size is settled before
        // the search.
        ASSERT_EQ(picture.width(), std::lround(buttonPictureSide * ratio));
        bool found = false;
        // Tries each position where the picture fits whole and stops at the first match: a picture
        // 40 high on a button 50 high is tried at tops 0 to 10.
        for (int top = 0; !found && top + picture.height() <= shown.height(); ++top) {
            for (int left = 0; !found && left + picture.width() <= shown.width(); ++left) {
                // Only pixels with alpha 255 are compared, because the button's background shows
                // through the others and changes their colour.
                bool same = true;
                for (int y = 0; same && y < picture.height(); ++y)
                    for (int x = 0; same && x < picture.width(); ++x)
                        if (qAlpha(picture.pixel(x, y)) == 255) same = shown.pixel(left + x, top + y) == picture.pixel(x, y);
                found = same;
            }
        }
        EXPECT_TRUE(found) << "at a pixel ratio of " << ratio;
    }
}

// The open command's own dialog, as the open button shows it: Russian captions and buttons, the four
// filters, the program's icon, and its file list's headings, kinds, sizes and dates in Russian.
TEST_F(StartUp, OpenDialogSpeaksRussian)
{
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("sub")));
    QFile file(folder.filePath(QStringLiteral("a.bmp")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(3 << 20, 'x'));
    file.close();
    const QLocale russian(QLocale::Russian, QLocale::Russia);

    Windows windows;
    TForm1& form = windows.form1();
    form.show();
    QStringList labels, buttons, filters, headings;
    // Per line of the file list: name, size, kind, date.
    std::map<QString, QStringList> listed;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        seen = true;
        for (const QLabel* label : dialog->findChildren<QLabel*>()) labels << label->text();
        for (const QPushButton* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
        filters = dialog->nameFilters();
        EXPECT_EQ(dialog->windowIcon().pixmap(QSize(32, 32)).toImage(), programIcon().pixmap(QSize(32, 32)).toImage());
        dialog->setDirectory(folder.path());
        auto* view = dialog->findChild<QTreeView*>();
        ASSERT_NE(view, nullptr);
        const auto rows = [view] { return view->model()->rowCount(view->rootIndex()); };
        EXPECT_TRUE(QTest::qWaitFor([&] { return rows() == 2; }, 5000));
        const QAbstractItemModel* model = view->model();
        for (int column = 0; column < model->columnCount(view->rootIndex()); ++column)
            headings << model->headerData(column, Qt::Horizontal).toString();
        for (int row = 0; row < rows(); ++row) {
            QStringList line;
            for (int column = 0; column < 4; ++column) line << model->index(row, column, view->rootIndex()).data().toString();
            listed[line[0]] = line;
        }
        dialog->reject();
    });
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(labels.contains(QStringLiteral("Перейти к:"))) << labels.join('|').toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("Типы файлов:"))) << labels.join('|').toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("&Открыть"))) << buttons.join('|').toStdString();
    EXPECT_TRUE(buttons.contains(QStringLiteral("Отмена"))) << buttons.join('|').toStdString();
    // The bitmap entries first, as they always were, then every image the loader reads, then every file.
    ASSERT_EQ(filters.size(), 4) << filters.join('|').toStdString();
    EXPECT_EQ(filters[0], "BMP (*.bmp *.BMP)");
    EXPECT_EQ(filters[1], "QZ (*.dat *.DAT)");
    EXPECT_TRUE(filters[2].startsWith(QStringLiteral("Все изображения (*.bmp *.BMP *.dat *.DAT "))) << filters[2].toStdString();
    for (const char* pattern : {"*.tif", "*.png", "*.jpg", "*.ppm", "*.webp", "*.jp2", "*.heic", "*.svs"})
        EXPECT_TRUE(filters[2].split(' ').contains(QString::fromLatin1(pattern))) << pattern;
    EXPECT_EQ(filters[3], "Все файлы (*)");

    EXPECT_EQ(headings, QStringList({"Имя", "Размер", "Тип", "Дата изменения"}));
    ASSERT_EQ(listed.count("a.bmp"), 1u);
    ASSERT_EQ(listed.count("sub"), 1u);
    EXPECT_EQ(listed["a.bmp"][1], "3,00 МБ");
    // The kind of a file is its type's name in the system's list of types where it has one.
    const QString kind = listed["a.bmp"][2];
    EXPECT_TRUE(kind == QStringLiteral("Файл bmp") || (kind.front() >= QChar(0x0410) && kind.front() <= QChar(0x044F)))
        << kind.toStdString();
    EXPECT_EQ(listed["a.bmp"][3], russian.toString(QFileInfo(file).lastModified(), QLocale::ShortFormat));
    EXPECT_EQ(listed["sub"][1], "");
    EXPECT_EQ(listed["sub"][2], "Папка");
    EXPECT_TRUE(boxes_.empty());
}

// The question the window asks (on closing during a run): the program's title, the two answers in
// Russian, the second of them what Esc gives.
TEST_F(StartUp, QuestionBoxHasTheTitleAndItsTwoAnswers)
{
    for (const bool first : {true, false}) {
        QString title, text;
        QStringList buttons;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            for (const QPushButton* b : box->findChildren<QPushButton*>()) buttons << b->text();
            if (first) {
                for (QPushButton* b : box->findChildren<QPushButton*>())
                    if (b->text() == QStringLiteral("Остановить и закрыть")) b->click();
            } else {
                QTest::keyClick(box, Qt::Key_Escape);
            }
        });
        EXPECT_EQ(askQuestion(nullptr, QStringLiteral("Остановить?"), QStringLiteral("Остановить и закрыть"), QStringLiteral("Продолжить")), first);
        EXPECT_EQ(title, "Tessaro04");
        EXPECT_EQ(text, "Остановить?");
        buttons.sort();
        EXPECT_EQ(buttons, QStringList({"Остановить и закрыть", "Продолжить"}));
    }
}

// The error box itself, as the program shows it: its title, and the standard button as Qt's Russian
// texts name it.
TEST_F(StartUp, ErrorBoxShowsTheTitleAndQtsRussianButton)
{
    // Takes away the hook set in SetUp, so that the real box opens.
    setMessageBoxHook({});
    QString title, button;
    QTimer::singleShot(0, [&] {
        auto* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        // Keeps the text of the last button found, which is enough for a box with a single button.
        for (const QPushButton* b : box->findChildren<QPushButton*>()) button = b->text();
        box->close();
    });
    showErrorBox(nullptr, QStringLiteral("Нет места на диске"));
    EXPECT_EQ(title, "Tessaro04");
    // translate returns its source text when it finds no translation, so this line alone would
    // also pass with English texts; the literal "Отмена" below is what proves that Russian is in
    // use.
    EXPECT_EQ(button, QCoreApplication::translate("QPlatformTheme", "OK"));
    EXPECT_TRUE(installRussianQtTexts(*QCoreApplication::instance()));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Отмена");
}

}  // namespace
}  // namespace tessaro::ui
