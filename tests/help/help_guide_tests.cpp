// The user guide beside the program, help/help.rtf, as the help window's reader reads it: Cyrillic
// text with no control word left over, bold larger headings, and every part of the program covered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "rtf/rtf_reader.hpp"
#include "tests/rtf/rtf_test_text.hpp"

namespace tessaro::rtf {
namespace {

class HelpGuide : public testing::Test {
protected:
    // Parses the file on each call and returns the document by value, so the caller owns what it
    // gets and no test sees another's copy.
    static Document guide() { return readRtf(readFile(TESSARO_HELP_GUIDE)); }
};

TEST_F(HelpGuide, IsCyrillicRtfWithBoldLargerHeadings)
{
    const std::string bytes = readFile(TESSARO_HELP_GUIDE);
    ASSERT_TRUE(bytes.starts_with("{\\rtf1\\ansi\\ansicpg1251"));
    const Document d = readRtf(bytes);
    EXPECT_EQ(d.codePage, 1251);
    ASSERT_GT(d.paragraphs.size(), 40u);
    const std::string text = d.text();
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_EQ(text.find("\uFFFD"), std::string::npos);
    // A backslash with a letter after it is the shape of a control word; a backslash before a
    // digit, a sign or the end of the text passes. The cast is needed because UTF-8 Cyrillic bytes
    // may be negative as char, which isalpha does not accept.
    for (std::size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at + 1)) {
        EXPECT_FALSE(at + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[at + 1])))
            << "a control word came out as text: " << text.substr(at, 20);
    }

    int headings = 0;
    int bodySize = 0;
    for (const auto& p : d.paragraphs) {
        // all_of is true for an empty range, so without this line an empty paragraph would count
        // as bold and front() would read a run that does not exist.
        if (p.runs.empty()) continue;
        const bool allBold = std::all_of(p.runs.begin(), p.runs.end(), [](const rtf::Run& r) { return r.format.bold; });
        if (!allBold) {
            // The largest opening size among paragraphs that are not bold throughout. The check of
            // single runs needs the final value, hence a second pass over the paragraphs.
            bodySize = std::max(bodySize, p.runs.front().format.halfPoints);
            continue;
        }
        // Sizes are in half points, so 24 is 12 points and a heading counts from 12.5 points up.
        if (p.runs.front().format.halfPoints > 24) ++headings;
    }
    EXPECT_GE(headings, 8);
    for (const auto& p : d.paragraphs) {
        for (const auto& r : p.runs) {
            if (r.format.halfPoints > bodySize) {
                EXPECT_TRUE(r.format.bold) << r.text;
            }
        }
    }
}

TEST_F(HelpGuide, CoversTheProgramAndItsFiles)
{
    const std::string text = guide().text();
    for (const char* words : {"Tessaro", ".bmp", ".dat", "50", "250", "110", "jpeg", "png", "серый",
                              "качество", "Предварительный просмотр", "Ожидаемый размер", "ПУСК", "СТОП",
                              "готово", "1.tsr", "2.tsr", "TSR31", "22", "tessaro-convert", "--cell-size",
                              "--levels", "--method", "--quality", "--grey", "--threads", "--quiet", "--info",
                              "130", "Сохранить", "выбрать", "F1", "Не найден файл help.rtf"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words;
    }
}

}  // namespace
}  // namespace tessaro::rtf
