// The window's own messages in Russian: the engine's source refusals, output folder and level file
// errors and the preview's, with their names, numbers and the system's reasons; the fixed texts of
// the codecs and the number conversion, and anything else, exactly as they come.
#include <gtest/gtest.h>

#include <QTest>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codecs/png/png_errors.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/engine_errors.hpp"
#include "loader/image_loader.hpp"
#include "platform/exception.hpp"
#include "platform/message_format.hpp"
#include "platform/output_folder.hpp"
#include "preview/preview_errors.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/application.hpp"
#include "ui/error_box.hpp"
#include "ui/window_messages.hpp"

namespace {

using tessaro::platform::formatMessage;
using tessaro::testsupport::TempDir;
using namespace tessaro::ui;
namespace em = tessaro::engine::message;
namespace fs = std::filesystem;

// The wording of strerror depends on the C library and its locale, so the rows below call it
// rather than spell the reason out, and the two checks on EXDEV compare with what this system
// really says.
std::string reason(int error) { return std::strerror(error); }

// The pattern filled in as the system fills it: a path for a "%s" in quotes, a reason of the system
// for another "%s", numbers for "%d".
std::string filledIn(std::string_view pattern)
{
    std::string out;
    // Each "%d" gets a number of its own, 4711, then 4712 and so on, so a pattern with several
    // numbers is filled with different values.
    int number = 4711;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The test of i + 1 comes before the read of the next character, so a "%" at the very end
        // of a pattern is copied as it is and nothing is read past the end.
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
            out += std::to_string(number++);
            // Steps over the letter of the conversion; without it the "d" would be copied after
            // the number.
            ++i;
        } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            // The quote just before the "%" decides: a pattern holding "%s": %s with the first in
            // quotes becomes "/data/map x.bmp": followed by the text of EACCES. The check of i > 0
            // keeps a "%s" that opens a pattern from looking before its start.
            out += i > 0 && pattern[i - 1] == '"' ? "/data/map x.bmp" : reason(EACCES);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

TEST(WindowMessages, OurMessagesAreRussianWithTheirNamesNumbersAndReasons)
{
    // One message as English text and as the window should give it. A null russian marks a message
    // whose reason has no translation; the loop then checks its beginning and its end separately.
    struct Row {
        const char* name;
        std::string english;
        const char* russian;
    };
    // The last argument is itself a formatted message, the limit of 65535 pixels, so windowText
    // has to translate a message inside a message. The row that uses this head adds "; " and a
    // piece of advice, which makes three patterns in one text.
    const std::string head = formatMessage(em::LastLevelTooLarge, {"/maps/city.bmp", 3, 70000, 500,
                                                                   formatMessage(em::LevelFileSideLimit, {65535})});
    const Row rows[] = {
        {"a missing source", formatMessage(em::SourceCannotOpen, {"/maps/city.bmp", reason(ENOENT)}),
         R"(Не удаётся открыть исходный файл "/maps/city.bmp": нет такого файла или папки)"},
        {"a folder for a source", formatMessage(em::SourceNotRegular, {"/maps", "a folder"}),
         R"(Не удаётся открыть исходный файл "/maps": это папка, а не обычный файл)"},
        {"no bitmap", formatMessage(em::SourceNotBmp, {"/maps/notes.txt"}), R"(Исходный файл "/maps/notes.txt" не является файлом BMP)"},
        {"a damaged photo", formatMessage(tessaro::loader::message::ImageReadFailed, {"/maps/a.jpg", 110, "VipsJpeg: Corrupt JPEG data: premature end of data segment"}),
         R"(Исходный файл "/maps/a.jpg" не читается на строке 110: VipsJpeg: Corrupt JPEG data: premature end of data segment)"},
        {"past the pixel limit",
         formatMessage(tessaro::loader::message::ImageCannotOpen,
                       {"/maps/a.gif", "a GIF is decoded whole, and its 65535 x 65535 pixels pass the limit of 33554432 pixels for such an image"}),
         R"(Исходный файл "/maps/a.gif" не читается как изображение: GIF декодируется целиком, а его 65535 x 65535 пикселей больше предела в 33554432 пикселей для такого изображения)"},
        {"text", formatMessage(tessaro::loader::message::ImageCannotOpen, {"/maps/readme.txt", "it holds text, not an image (the kinds read: BMP, PNG)"}),
         R"(Исходный файл "/maps/readme.txt" не читается как изображение: в нём текст, а не изображение (читаются: BMP, PNG))"},
        {"thirty-two bits", formatMessage(em::SourceBitCount, {"/maps/a.bmp", 32}),
         R"(В исходном файле "/maps/a.bmp" 32 бит на пиксель: поддерживаются только 24-битные и 8-битные (с палитрой) исходники)"},
        {"top-down", formatMessage(em::SourceTopDown, {"/maps/a.bmp", -8}),
         R"(Исходный файл "/maps/a.bmp" хранит строки сверху вниз (отрицательная высота -8): поддерживаются только исходники со строками снизу вверх)"},
        {"truncated", formatMessage(em::SourceTruncated, {"/maps/a.bmp", 2400054, 1000}),
         R"(Исходный файл "/maps/a.bmp" обрезан: его пиксели кончаются на байте 2400054, а в файле 1000 байт)"},
        {"a read that fails", formatMessage(em::SourceReadFailed, {"/maps/a.bmp", 4096, reason(EIO)}),
         R"(Не удаётся прочитать исходный файл "/maps/a.bmp" на байте 4096: ошибка ввода-вывода)"},
        {"an output folder that is a file", formatMessage(em::OutputFolderCannotOpen, {"/maps/out", reason(ENOTDIR)}),
         R"(Не удаётся открыть выходную папку "/maps/out": часть пути не является папкой)"},
        {"a busy output folder", formatMessage(em::OutputFolderBusy, {"/maps/out"}),
         R"(В выходную папку "/maps/out" уже пишет другое конвертирование: дождитесь его конца или выберите другую папку)"},
        {"the source among the levels", formatMessage(em::SourceInOutputFolder, {"/maps/out/1.tsr", "1.tsr"}),
         R"(Исходный файл "/maps/out/1.tsr" лежит в выходной папке под именем 1.tsr, которое это конвертирование заменило бы или удалило: перенесите его или выберите другую выходную папку)"},
        {"a full disk", formatMessage(em::LevelFileCannotWrite, {"/maps/out/2.tsr", "the disk is full"}),
         R"(Не удаётся записать файл уровня "/maps/out/2.tsr": на диске нет места)"},
        {"a reason the table does not know", formatMessage(em::LevelFileCannotFinish, {"/maps/out/2.tsr", reason(EXDEV)}),
         nullptr},
        {"a last level too large, and what would work", head + "; " + formatMessage(em::ChooseLevelsOrPngWithLevels, {5, 4}),
         R"(Исходный файл "/maps/city.bmp" не конвертируется: его последний уровень, уровень 3, был бы одной ячейкой 70000 x 500 пикселей, а файл уровня вмещает не больше 65535 пикселей по стороне; выберите не меньше 5 уровней или метод png не меньше чем с 4 уровнями)"},
        {"a preview's temporary file", formatMessage(tessaro::preview::message::CannotWriteTemporary, {"/tmp/p/0.jpg"}),
         R"(Не удаётся записать временный файл просмотра "/tmp/p/0.jpg")"},
    };
    // The expectations don't stop the loop, so one wrong translation doesn't hide those after it;
    // the trace names the row that failed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString shown = windowText(row.english);
        if (row.russian) {
            EXPECT_EQ(shown.toStdString(), row.russian);
        } else {
            // The message is Russian; the reason stays as the system gave it.
            EXPECT_TRUE(shown.startsWith(QString::fromUtf8(R"(Не удаётся поставить на место файл уровня "/maps/out/2.tsr": )")))
                << shown.toStdString();
            // With the prefix above this leaves the middle of the text unchecked, but the reason
            // of the system has to stand untranslated at the very end.
            EXPECT_TRUE(shown.endsWith(QString::fromStdString(reason(EXDEV)))) << shown.toStdString();
        }
    }
}

// Every message of ours, filled in with a name and numbers, comes out in Russian with them: none is
// left out of the table.
TEST(WindowMessages, NoneOfOursIsLeftInEnglish)
{
    const std::string_view ours[] = {
        em::SourceCannotOpen, em::SourceNotRegular, em::SourceCannotRead, em::SourceNotBmp, em::SourceNoColourTable,
        em::SourceTooShort, em::SourceOldHeader, em::SourceBitCount, em::SourceCompressed, em::SourceNoWidth,
        em::SourceNoHeight, em::SourceTopDown, em::SourceDataInHeader, em::SourceTruncated, em::SourceImpossibleSize,
        em::NoSourceRead, em::SourceReadFailed, em::SourceEndsEarly, em::CellSizeTooSmall, em::OutputFolderCannotOpen,
        em::OutputFolderBusy, em::SourceInOutputFolder, em::LevelFileCannotCreate, em::LevelFileCannotWrite,
        em::LevelFileCannotFinish, em::LevelFileCannotSync, em::LevelTooLargeJpeg, em::LevelTooLargePng,
        em::LevelTableTooLarge, em::LevelCellsNeverFit, em::LastLevelTooLarge, em::LevelCellsTooLarge, tessaro::preview::message::NoTemporaryFolder,
        tessaro::preview::message::CannotWriteTemporary, tessaro::message::CannotOpenFile};
    // These are endings that follow another message after "; ", so they are tried below behind a
    // complete one and not alone.
    const std::string_view tails[] = {em::ChoosePng, em::ChooseSmallerCells, em::SourceTooWide, em::SourceTooTall,
                                      em::SourceTooWideAndTall};
    for (const std::string_view pattern : ours) {
        SCOPED_TRACE(std::string(pattern));
        const std::string english = filledIn(pattern);
        const QString shown = windowText(english);
        // A text that windowText does not know comes back unchanged, so equality here means that
        // the pattern has no translation.
        EXPECT_NE(shown.toStdString(), english);
        EXPECT_TRUE(shown.contains(QRegularExpression(QStringLiteral("[а-яА-Я]")))) << shown.toStdString();
        // Catches a message translated in part. The words are matched whole, and neither the path
        // nor the reason that filledIn puts in holds one of them, so a hit comes from the pattern
        // itself.
        EXPECT_FALSE(shown.contains(QRegularExpression(QStringLiteral("\\b(the|a|is|cannot|of|and)\\b")))) << shown.toStdString();
    }
    for (const std::string_view tail : tails) {
        SCOPED_TRACE(std::string(tail));
        // The limit of 65500 is nested in the first message, and the tail follows it: the text is
        // recognised only if the split at "; " and the nested part both work.
        const std::string english = formatMessage(em::LevelCellsTooLarge, {"/m.bmp", 1, 9, 9, formatMessage(em::JpegSideLimit, {65500})}) +
                                    "; " + std::string(tail);
        const QString shown = windowText(english);
        // The number comes from the innermost message, so finding it shows that the arguments
        // survive the translation of the whole.
        EXPECT_TRUE(shown.contains(QStringLiteral("65500"))) << shown.toStdString();
        // The list has "for" and "choose" where the one above has "cannot", "of" and "and".
        EXPECT_FALSE(shown.contains(QRegularExpression(QStringLiteral("\\b(the|a|is|for|choose)\\b")))) << shown.toStdString();
    }
}

TEST(WindowMessages, FixedTextsAndOthersStayAsTheyCome)
{
    // Texts that must come back byte for byte. The last two differ from a known message by a
    // closing "!" and by a small first letter, so a match has to cover the whole text and respect
    // case.
    const std::string kept[] = {
        formatMessage(tessaro::message::InvalidInteger, {"100x"}),
        std::string(tessaro::message::StreamOutOfMemory),
        std::string(tessaro::png::message::InvalidCrc),
        "JPEG error #21",
        "resource temporarily unavailable",
        "filesystem error: cannot read the folder: Too many levels of symbolic links [/out/loop]",
        // Close to one of ours, but not one.
        R"(The source file "/a.bmp" is not a BMP file!)",
        R"(the source file "/a.bmp" is not a BMP file)",
    };
    for (const std::string& text : kept) EXPECT_EQ(windowText(text).toStdString(), text);
}

// A name is shown as it is, even one that reads like a message or a reason.
TEST(WindowMessages, NamesStayAsTheyAre)
{
    // Each name holds something that could mislead the matching: the separator "; " with a known
    // reason after it, a whole reason of the system, a closing quote followed by words of a
    // message, conversions such as "%s", and letters that are Russian already.
    for (const std::string name : {"/maps/a folder; the disk is full/x.bmp", "/maps/No such file or directory",
                                   R"(/maps/x" cannot be opened: y)", "/maps/%s %d.bmp", "/карты/город.bmp"}) {
        SCOPED_TRACE(name);
        const QString shown = windowText(formatMessage(em::SourceNotBmp, {name}));
        // The expected text is joined from pieces, not formatted, so a "%s" in the name can't be
        // filled in on this side.
        EXPECT_EQ(shown, QString::fromUtf8(R"(Исходный файл ")") + QString::fromStdString(name) +
                             QString::fromUtf8(R"(" не является файлом BMP)"));
    }
    // "a folder" is also the reason that the first table translates as "это папка". Here the same
    // words are a file name, so the place of an argument in its message decides whether it is
    // translated.
    const QString named = windowText(formatMessage(em::SourceInOutputFolder, {"/out/a folder", "a folder"}));
    EXPECT_TRUE(named.contains(QStringLiteral("под именем a folder,"))) << named.toStdString();
}

// A message box that was asked for, kept in order of arrival instead of being shown.
struct Box {
    BoxKind kind;
    QString text;
};

// The messages as the window shows them, through its real commands.
class WindowMessagesShown : public testing::Test {
protected:
    void SetUp() override
    {
        // Set before the windows are made, so a message raised while they are being built is
        // recorded too and no real box waits for a click.
        setMessageBoxHook([this](BoxKind kind, const QString& text) { boxes_.push_back({kind, text}); });
        windows_ = std::make_unique<Windows>();
        form().show();
    }
    void TearDown() override
    {
        // The windows go first, while the hook is still in place: a message they raise on closing
        // lands in boxes_.
        windows_.reset();
        // The hook holds a pointer to this fixture, so it must not outlive it; a later message
        // would write to a destroyed vector.
        setMessageBoxHook({});
    }
    TForm1& form() { return windows_->form1(); }

    // The open command with the path chosen in the dialog, then the start command into `output`.
    void openAndStart(const std::string& source, const std::string& output)
    {
        // The path is captured by value, so the function stays valid whatever becomes of the
        // caller's string.
        form().setOpenDialog([source] { return QString::fromStdString(source); });
        QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
        // Opening has to succeed silently, otherwise the box checked later could come from the
        // source and not from the output folder. A failed ASSERT leaves only this helper; the test
        // that called it goes on.
        ASSERT_TRUE(boxes_.empty()) << boxes_[0].text.toStdString();
        form().Edit3->setText(QString::fromStdString(output));
        QTest::mouseClick(form().SpeedButton3, Qt::LeftButton);
    }

    // Returns the text of the one error box and empties the list, so a test can call it again
    // after its next step. With no box it records a failure and returns an empty string.
    std::string expectOneError()
    {
        // EXPECT, since ASSERT returns without a value and can't be used in a function that
        // returns a string. That is why the empty list needs its own check before boxes_[0] is
        // read.
        EXPECT_EQ(boxes_.size(), 1u);
        if (boxes_.empty()) return {};
        EXPECT_EQ(boxes_[0].kind, BoxKind::Error);
        const std::string text = boxes_[0].text.toStdString();
        boxes_.clear();
        return text;
    }

    // Declared before the windows, so it is destroyed after them.
    TempDir dir_;
    std::vector<Box> boxes_;
    std::unique_ptr<Windows> windows_;
};

TEST_F(WindowMessagesShown, ARefusedSourceIsToldInRussian)
{
    const std::string notes = dir_.file("notes.bmp");
    // A hundred bytes of "x" under a .bmp name: the refusal has to come from the contents, not
    // from the extension.
    ASSERT_TRUE(tessaro::testsupport::writeFile(notes, std::vector<std::uint8_t>(100, 'x')));
    form().setOpenDialog([notes] { return QString::fromStdString(notes); });
    QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
    // The box ends the sentence with a full stop, which the texts of windowText in the first table
    // don't have.
    EXPECT_EQ(expectOneError(), "Исходный файл \"" + notes + "\" не является файлом BMP.");

    // Only the path is made, not the file, so opening it fails with ENOENT.
    const std::string missing = dir_.file("missing.bmp");
    form().setOpenDialog([missing] { return QString::fromStdString(missing); });
    QTest::mouseClick(form().BitBtn1, Qt::LeftButton);
    EXPECT_EQ(expectOneError(), "Не удаётся открыть исходный файл \"" + missing + "\": нет такого файла или папки.");
}

TEST_F(WindowMessagesShown, AnOutputFolderThatCannotBeUsedIsToldInRussian)
{
    // A small bitmap in order, so that opening it raises no message and the errors below can come
    // only from the output folder.
    const std::string source = dir_.file("small.bmp");
    ASSERT_TRUE(tessaro::testsupport::writeBmp(source, 120, 90, 24, [](int x, int y) {
        return tessaro::platform::makeColour(x & 255, y & 255, 0);
    }));

    // A file where the folder should be.
    const std::string file = dir_.file("file");
    ASSERT_TRUE(tessaro::testsupport::writeFile(file, std::vector<std::uint8_t>(3, 'x')));
    // The path goes through a regular file, which the system refuses with ENOTDIR; hence the
    // reason about a part of the path.
    openAndStart(source, file + "/out");
    EXPECT_EQ(expectOneError(), "Не удаётся открыть выходную папку \"" + file + "/out\": часть пути не является папкой.");

    // A folder another conversion holds.
    const std::string busy = dir_.file("busy");
    fs::create_directory(busy);
    int error = 0;
    // Stays in scope to the end of the test, so the folder is still held when the conversion
    // starts. Both sides are in one process, so the lock has to exclude a second holder there as
    // well.
    auto held = tessaro::platform::OutputFolder::open(busy, error);
    // The pointer is tested first, so tryLock is not called if the folder failed to open.
    ASSERT_TRUE(held && held->tryLock(error));
    openAndStart(source, busy);
    EXPECT_EQ(expectOneError(),
              "В выходную папку \"" + busy + "\" уже пишет другое конвертирование: дождитесь его конца или выберите другую папку.");
    // Neither the lock nor the refused conversion may leave a file behind in the folder.
    EXPECT_TRUE(fs::is_empty(busy));
}

}  // namespace
