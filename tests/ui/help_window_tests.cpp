// The help window driven offscreen, alone and through the main window's "?" button and F1.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <memory>

#include "rtf/rtf_reader.hpp"
#include "tests/rtf/rtf_test_text.hpp"
#include "tests/ui/qt_print.hpp"
#include "ui/application.hpp"
#include "ui/error_box.hpp"
#include "ui/form3.hpp"
#include "ui/window_messages.hpp"

namespace tessaro::ui {
namespace {

// One call of the message box hook. The tests check the kind, the wording and how many there were.
struct Box {
    BoxKind kind;
    QString text;
};

// Gives each test its own temporary folder and a record of the message boxes. A test either builds
// a TForm3 alone, passing it a function that returns folder(), or calls openWindows() and works
// through the main window. clickHelpButton() and pressF1() use windows_, so openWindows() has to
// come first.
class HelpWindow : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        setMessageBoxHook([this](BoxKind kind, const QString& text) { boxes_.push_back({kind, text}); });
    }
    void TearDown() override
    {
        // The windows go while the hook is still set, so a box shown during their destruction is
        // still recorded. The hook captures this fixture and has to be cleared before the fixture
        // itself is destroyed.
        windows_.reset();
        setMessageBoxHook(nullptr);
    }

    // Ends with a slash because the file name is appended to it directly.
    QString folder() const { return dir_.path() + QStringLiteral("/"); }
    QString helpFile() const { return folder() + QStringLiteral("help.rtf"); }
    // Replaces the whole file on each call, and the data is flushed when the local QFile closes on
    // return. A failed ASSERT leaves only this function: the test is marked failed but goes on.
    void writeHelp(const QByteArray& rtf) const
    {
        QFile file(helpFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(rtf);
    }
    // Many paragraphs, so that the view has something to scroll.
    static QByteArray longHelp(const QByteArray& word)
    {
        QByteArray rtf = R"({\rtf1\ansi\ansicpg1251{\fonttbl{\f0\fcharset204 Arial;}}\f0)";
        // The number makes the top recognisable: the text starts with "first 0" and its last
        // paragraph is "first 199".
        for (int i = 0; i < 200; ++i) rtf += word + ' ' + QByteArray::number(i) + "\\par\n";
        return rtf + '}';
    }

    // The program's windows, the main window shown and active, the help file looked for in this
    // test's folder.
    Windows& openWindows()
    {
        // On a second call the new Windows is built before the old one is destroyed, and
        // references taken from the old one are then dangling.
        windows_ = std::make_unique<Windows>();
        windows_->form1().show();
        windows_->form1().activateWindow();
        // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&windows_->form1()));
        return *windows_;
    }
    // The "?" button; the program folder is set again first, since activating the main window sets it
    // to the program's own folder.
    void clickHelpButton()
    {
        windows_->form1().state().ProgramFolder = folder().toStdString();
        QTest::mouseClick(windows_->form1().Button2, Qt::LeftButton);
    }
    void pressF1() { QTest::keyClick(windows_->form1().Edit1, Qt::Key_F1); }

    QTemporaryDir dir_;
    std::vector<Box> boxes_;
    // Null until openWindows(); tests that build TForm3 alone leave it so, and the reset in
    // TearDown then does nothing.
    std::unique_ptr<Windows> windows_;
};

TEST_F(HelpWindow, StartsHiddenWithTheLineRichEdit1)
{
    // No help.rtf is written in this test, so the view has only its initial line to show.
    TForm3 form([this] { return folder(); });
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.windowTitle(), "help");
    EXPECT_EQ(form.RichEdit1->toPlainText(), "RichEdit1");
    EXPECT_TRUE(form.RichEdit1->isReadOnly());
    EXPECT_EQ(form.RichEdit1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form.RichEdit1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form.size(), QSize(395, 475));
    form.show();
    EXPECT_EQ(form.RichEdit1->geometry(), form.rect());
    form.resize(300, 200);
    EXPECT_EQ(form.RichEdit1->geometry(), form.rect());
}

TEST_F(HelpWindow, ShowsTheGuideWithItsFormatting)
{
    // Bold and the large size are set inside a group that also holds the first \par, so they end
    // with its closing brace and the second paragraph starts plain.
    writeHelp(R"({\rtf1\ansi\ansicpg1251{\fonttbl{\f0\fcharset204 Arial;}}\f0{\b\fs32 \'d1\'EF\'F0\'E0\'E2\'EA\'E0\par}\fs20 )"
              R"(\'d2\'e5\'ea\'f1\'f2 {\i italic}\par})");
    TForm3 form([this] { return folder(); });
    form.show();
    QTextDocument* doc = form.RichEdit1->document();
    EXPECT_EQ(form.RichEdit1->toPlainText(), "Справка\nТекст italic");
    const QTextBlock heading = doc->firstBlock();
    const QTextCharFormat headingChars = heading.begin().fragment().charFormat();
    EXPECT_EQ(headingChars.fontWeight(), QFont::Bold);
    // RTF gives sizes in half points: \fs32 is 16 points here, and \fs20 is 10 points in the body
    // below.
    EXPECT_DOUBLE_EQ(headingChars.fontPointSize(), 16.0);
    const QTextBlock body = heading.next();
    const QTextCharFormat bodyChars = body.begin().fragment().charFormat();
    EXPECT_EQ(bodyChars.fontWeight(), QFont::Normal);
    EXPECT_DOUBLE_EQ(bodyChars.fontPointSize(), 10.0);
    QTextCharFormat lastChars;
    // Each change of format starts a new fragment, so the loop ends with the format of the last
    // one, the word "italic".
    for (auto it = body.begin(); !it.atEnd(); ++it) lastChars = it.fragment().charFormat();
    EXPECT_TRUE(lastChars.fontItalic());
}

TEST_F(HelpWindow, HelpButtonTogglesAndF1OnlyShows)
{
    writeHelp(R"({\rtf1 guide\par})");
    TForm3& form = openWindows().form3();

    clickHelpButton();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.RichEdit1->toPlainText(), "guide");
    clickHelpButton();
    EXPECT_FALSE(form.isVisible());

    pressF1();
    EXPECT_TRUE(form.isVisible());
    pressF1();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(boxes_.empty());
}

// F1 and "?" bring an open help window to the front: minimised, or lying under the main window after
// the user went back to it. "?" still closes a help window in view: the one in front, or one beside
// the main window.
TEST_F(HelpWindow, HelpCommandsBringAnOpenHelpWindowToTheFront)
{
    enum class Start { Hidden, InFront, UnderTheMainWindow, Minimised, BesideTheMainWindow };
    struct Row {
        const char* name;
        Start start;
        bool f1;           // F1, or else the "?" button
        bool shownAfter;   // and then in front, active and not minimised
    };
    const Row rows[] = {
        {"F1 on a hidden help", Start::Hidden, true, true},
        {"F1 on the help in front", Start::InFront, true, true},
        {"F1 on the help under the main window", Start::UnderTheMainWindow, true, true},
        {"F1 on the minimised help", Start::Minimised, true, true},
        {"? on a hidden help", Start::Hidden, false, true},
        {"? on the help in front", Start::InFront, false, false},
        {"? on the help under the main window", Start::UnderTheMainWindow, false, true},
        {"? on the minimised help", Start::Minimised, false, true},
        {"? on the help beside the main window", Start::BesideTheMainWindow, false, false},
    };
    writeHelp(R"({\rtf1 guide\par})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Windows& windows = openWindows();
        TForm1& main = windows.form1();
        TForm3& help = windows.form3();
        if (row.start == Start::BesideTheMainWindow) help.move(main.frameGeometry().right() + 40, main.y());
        if (row.start != Start::Hidden) {
            pressF1();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&help));
        }
        // The help opens beside the main window; the user moved it over it.
        if (row.start == Start::UnderTheMainWindow || row.start == Start::Minimised) help.move(main.pos() + QPoint(60, 40));
        if (row.start == Start::Minimised) help.showMinimized();
        if (row.start == Start::UnderTheMainWindow || row.start == Start::BesideTheMainWindow || row.start == Start::Minimised) {
            // The user goes back to the main window and works in it.
            main.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
            QTest::mouseClick(main.Edit1, Qt::LeftButton);
        }
        if (row.start != Start::Hidden) {
            ASSERT_EQ(help.geometry().intersects(main.geometry()),
                      row.start == Start::UnderTheMainWindow || row.start == Start::Minimised);
        }

        if (row.f1) {
            pressF1();
        } else {
            clickHelpButton();
        }
        EXPECT_EQ(help.isVisible(), row.shownAfter);
        if (row.shownAfter) {
            EXPECT_FALSE(help.isMinimized());
            EXPECT_TRUE(QTest::qWaitForWindowActive(&help));
        }
        EXPECT_TRUE(boxes_.empty());
    }
}

// The help opens where it leaves the main window and its "?" free, and Esc closes it from any of its
// parts; a place the user gave it that leaves the main window free is kept.
TEST_F(HelpWindow, OpensBesideTheMainWindowAndEscClosesIt)
{
    writeHelp(R"({\rtf1 guide\par})");
    Windows& windows = openWindows();
    TForm1& main = windows.form1();
    TForm3& help = windows.form3();
    const QRect question(main.Button2->mapToGlobal(QPoint(0, 0)), main.Button2->size());
    for (const bool f1 : {true, false}) {
        SCOPED_TRACE(f1 ? "F1" : "?");
        if (f1) {
            pressF1();
        } else {
            clickHelpButton();
        }
        ASSERT_TRUE(help.isVisible());
        EXPECT_FALSE(help.frameGeometry().intersects(main.frameGeometry()));
        EXPECT_FALSE(help.frameGeometry().intersects(question));
        EXPECT_GT(help.frameGeometry().left(), main.frameGeometry().right());
        EXPECT_EQ(help.size(), QSize(395, 475));
        help.RichEdit1->setFocus();
        QTest::keyClick(help.RichEdit1, Qt::Key_Escape);
        EXPECT_FALSE(help.isVisible());
    }
    const QPoint chosen = main.frameGeometry().bottomLeft() + QPoint(0, 30);
    help.move(chosen);
    pressF1();
    EXPECT_EQ(help.pos(), chosen);
    QTest::keyClick(&help, Qt::Key_Escape);
    EXPECT_FALSE(help.isVisible());
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(HelpWindow, WithoutTheFileHelpButtonTellsAndF1ShowsRichEdit1)
{
    TForm3& form = openWindows().form3();

    clickHelpButton();
    EXPECT_FALSE(form.isVisible());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, BoxKind::Information);
    EXPECT_EQ(boxes_[0].text, "Не найден файл help.rtf");

    pressF1();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.RichEdit1->toPlainText(), "RichEdit1");
    // Still the one box from the button: F1 reports nothing when the file is missing.
    EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(HelpWindow, ResizeReloadsTheFileFromTheTop)
{
    writeHelp(longHelp("first"));
    TForm3 form([this] { return folder(); });
    form.show();
    QScrollBar* bar = form.RichEdit1->verticalScrollBar();
    // Without a range to scroll, the final check for position 0 would pass whatever the resize
    // did.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    writeHelp(longHelp("second"));
    EXPECT_TRUE(form.RichEdit1->toPlainText().startsWith("first 0"));  // nothing reads the file by itself

    // The resize is the only event between the two text checks, so it must be what loads the new
    // file. The bar stood at its maximum before.
    form.resize(form.width() + 40, form.height() + 30);
    EXPECT_TRUE(form.RichEdit1->toPlainText().startsWith("second 0"));
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(HelpWindow, ShowAgainReadsTheChangedFile)
{
    writeHelp(R"({\rtf1 one})");
    TForm3 form([this] { return folder(); });
    form.show();
    form.hide();
    writeHelp(R"({\rtf1 two})");
    EXPECT_EQ(form.RichEdit1->toPlainText(), "one");  // the text loaded last stays while hidden
    form.show();
    EXPECT_EQ(form.RichEdit1->toPlainText(), "two");
}

TEST_F(HelpWindow, UnreadableFileIsReportedAndTheViewKeepsItsText)
{
    writeHelp(R"({\rtf1 readable})");
    TForm3 form([this] { return folder(); });
    form.show();
    form.hide();
    // A folder of that name exists but cannot be read as a file, even by an administrator.
    ASSERT_TRUE(QFile::remove(helpFile()));
    // The file had to be removed first, as mkdir fails on a name already taken.
    ASSERT_TRUE(QDir(folder()).mkdir(QStringLiteral("help.rtf")));

    form.show();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.RichEdit1->toPlainText(), "readable");
    ASSERT_EQ(boxes_.size(), 1u);
    // Unlike a missing file, one that exists but cannot be opened is an error, and the window is
    // shown all the same.
    EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes_[0].text, "Не удаётся открыть файл \"" + helpFile() + "\"");
}

TEST_F(HelpWindow, TextCannotBeEdited)
{
    writeHelp(R"({\rtf1 fixed text})");
    TForm3 form([this] { return folder(); });
    form.show();
    form.RichEdit1->setFocus();
    QTest::keyClicks(form.RichEdit1, "typed");
    QTest::keyClick(form.RichEdit1, Qt::Key_Backspace);
    QTest::keyClick(form.RichEdit1, Qt::Key_Delete);
    EXPECT_EQ(form.RichEdit1->toPlainText(), "fixed text");
}

TEST_F(HelpWindow, ShowsTheProgramsOwnGuide)
{
    // Only the folder of the configured path is used; the form adds the file name itself.
    const QString guideFolder = QFileInfo(QStringLiteral(TESSARO_HELP_GUIDE)).absolutePath() + QStringLiteral("/");
    TForm3 form([&] { return guideFolder; });
    form.show();
    const QString text = form.RichEdit1->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("tessaro-convert")));
    EXPECT_TRUE(text.contains(QStringLiteral("размер ячейки")));
    const QTextCharFormat title = form.RichEdit1->document()->firstBlock().begin().fragment().charFormat();
    EXPECT_EQ(title.fontWeight(), QFont::Bold);
    EXPECT_GT(title.fontPointSize(), 12.0);
    // Pictures are saved only on request, and no check depends on them.
    if (qEnvironmentVariableIsSet("TESSARO_SCREENSHOTS")) {
        form.grab().save(qEnvironmentVariable("TESSARO_SCREENSHOTS") + QStringLiteral("/help.png"));
        QScrollBar* bar = form.RichEdit1->verticalScrollBar();
        for (int page = 1; bar->value() < bar->maximum(); ++page) {
            // setValue() stops at the maximum, so the loop ends. With a maximum of 1000 and a page
            // of 400 the positions are 400, 800 and 1000, giving three pictures after the first.
            bar->setValue(bar->value() + bar->pageStep());
            form.grab().save(qEnvironmentVariable("TESSARO_SCREENSHOTS") + QStringLiteral("/help-%1.png").arg(page));
        }
    }
}

QString utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A text of the window as an expression: "%s" any text, "%d" a number, and the full stop the error box
// may add.
QRegularExpression windowTextPattern(const QString& text)
{
    QString expression;
    qsizetype from = 0;
    static const QRegularExpression value(QStringLiteral("%[sd]"));
    for (auto it = value.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        expression += QRegularExpression::escape(text.mid(from, m.capturedStart() - from));
        expression += m.captured() == QStringLiteral("%s") ? QStringLiteral(".*") : QStringLiteral("-?[0-9]+");
        from = m.capturedEnd();
    }
    expression += QRegularExpression::escape(text.mid(from)) + QStringLiteral("\\.?");
    return QRegularExpression(QRegularExpression::anchoredPattern(expression));
}

// The guide's section on common errors quotes, in bold, what the window itself shows (in Russian,
// where the window words a message of the system in Russian): each quote, "…" standing for a name or a
// number and a closing " …" for the rest, is the beginning of one of the window's texts.
TEST(UserGuide, CommonErrorsQuoteTheWindowsOwnTexts)
{
    QStringList texts = windowWordings();
    for (const std::string_view own : {message::NoSourceRead, message::UnknownMethod, message::FolderNotFound,
                                       message::FolderNotCreated, message::FolderNotEntered, tessaro::message::InvalidInteger})
        texts << utf8(own);
    texts << QStringLiteral("Не найден файл help.rtf");
    std::vector<QRegularExpression> patterns;
    for (const QString& text : texts) patterns.push_back(windowTextPattern(text));

    const rtf::Document guide = rtf::readRtf(rtf::readFile(TESSARO_HELP_GUIDE));
    bool inSection = false;
    int quotes = 0;
    static const QRegularExpression quoted(QStringLiteral("«([^»]*)»"));
    for (const rtf::Paragraph& p : guide.paragraphs) {
        const QString paragraph = QString::fromStdString(p.text());
        if (paragraph == QStringLiteral("Частые ошибки и что делать")) inSection = true;
        if (paragraph == QStringLiteral("Клавиши и окна")) inSection = false;
        if (!inSection) continue;
        for (const rtf::Run& run : p.runs) {
            if (!run.format.bold) continue;
            for (auto it = quoted.globalMatch(QString::fromStdString(run.text)); it.hasNext();) {
                const QString quote = it.next().captured(1);
                ++quotes;
                QString sample = quote;
                if (sample.endsWith(QStringLiteral(" …"))) sample.chop(2);
                sample.replace(QStringLiteral("…"), QStringLiteral("1"));
                const bool shown = std::any_of(patterns.begin(), patterns.end(), [&](const QRegularExpression& e) {
                    const QRegularExpressionMatch m = e.match(sample, 0, QRegularExpression::PartialPreferCompleteMatch);
                    return m.hasMatch() || m.hasPartialMatch();
                });
                EXPECT_TRUE(shown) << "the window shows no such text: " << quote.toStdString();
            }
        }
    }
    EXPECT_GE(quotes, 12);
}

}  // namespace
}  // namespace tessaro::ui
