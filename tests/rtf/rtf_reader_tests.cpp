// The RTF reader on hand-made cases, on RTF written by pandoc, and on damaged input.
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "rtf/rtf_reader.hpp"
#include "tests/rtf/rtf_test_text.hpp"

namespace tessaro::rtf {
namespace {

// Feeds RTF strings to readRtf and compares the Document it returns with what each construct
// should give. The tables of TextCase rows go through one parameterised test that sees only
// Document::text(), so a new text rule needs just a new row. Fonts, colours, run formats and
// paragraph formats don't show in that text, so separate tests look into the Document's own tables
// and runs. The code page functions are checked directly as well. The last tests read a whole
// file, first for its content and then cut short or with one byte changed, where the result need
// only be valid UTF-8.
struct TextCase {
    std::string name;
    std::string rtf;
    std::string text;  // Document::text(): every paragraph followed by '\n'
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Carries no state. It ties the tables to one test body, and each instantiation adds its prefix,
// as in CodePages/RtfText.ComesOutAsWritten/FontCodePageWord. Row names must be unique within a
// table and hold no spaces or punctuation.
class RtfText : public testing::TestWithParam<TextCase> {};

TEST_P(RtfText, ComesOutAsWritten)
{
    const Document d = readRtf(GetParam().rtf);
    EXPECT_EQ(d.text(), GetParam().text);
}

// A byte is decoded by the charset or code page of the current font, and by the document's when
// the font gives none. In DefaultFontGivesTheCharset, \'e4 is first read in font 1 (charset 204)
// as д, \plain returns to that default font and gives д again, and \f0 has no charset, so the same
// byte falls back to 1252 and becomes ä. The raw byte row needs an ordinary literal, as a raw
// string would keep \xcf as four characters.
INSTANTIATE_TEST_SUITE_P(CodePages, RtfText, testing::Values(
    TextCase{"Cyrillic1251Escapes", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2\par})", "Привет\n"},
    TextCase{"Western1252Escapes", R"({\rtf1\ansi\ansicpg1252 caf\'e9 \'80 \'93q\'94})", "café € “q”\n"},
    TextCase{"AnsiWithoutCodePageIs1252", R"({\rtf1\ansi na\'efve})", "naïve\n"},
    TextCase{"CentralEuropean1250", R"({\rtf1\ansi\ansicpg1250 \'9ala\'9fa})", "šlaźa\n"},
    TextCase{"RawHighBytesUseTheCodePage", "{\\rtf1\\ansi\\ansicpg1251 \xcf\xf0\xe8}", "При\n"},
    TextCase{"FontCharset204MeansCyrillic",
             R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0\fswiss Arial;}{\f1\fcharset204 Arial Cyr;}}\f0 caf\'e9 \f1 \'e4\'e0})",
             "café да\n"},
    TextCase{"FontCharset0IsWesternInACyrillicFile",
             R"({\rtf1\ansi\ansicpg1251\deff0{\fonttbl{\f0\fcharset204 A;}{\f1\fcharset0 B;}}\'e4 {\f1\'e4}\'e4})",
             "д äд\n"},
    TextCase{"DefaultFontGivesTheCharset",
             R"({\rtf1\ansi\deff1{\fonttbl{\f0 A;}{\f1\fcharset204 B;}}\'e4{\plain\'e4}{\f0\'e4}})", "ддä\n"},
    TextCase{"FontCodePageWord", R"({\rtf1\ansi{\fonttbl{\f0\cpg1251 A;}}\f0\'e4})", "д\n"}),
    [](const auto& row) { return row.param.name; });

INSTANTIATE_TEST_SUITE_P(Unicode, RtfText, testing::Values(
    TextCase{"FallbackCharacterSkipped", R"({\rtf1 \u1055?\u1088?\u1080?})", "При\n"},
    TextCase{"TwoFallbackCharacters", R"({\rtf1\uc2 \u1055\'cf\'cfx})", "Пx\n"},
    TextCase{"NoFallbackCharacters", R"({\rtf1\uc0\u1055\u1088 x})", "Прx\n"},
    TextCase{"FallbackCountEndsWithItsGroup", R"({\rtf1\uc2{\uc0\u1055}\u1088??x})", "Прx\n"},
    TextCase{"FallbackWrittenAsEscape", R"({\rtf1\ansi\u8212\'97x})", "—x\n"},
    TextCase{"FallbackWrittenAsControlWord", R"({\rtf1 \u8212\endash x})", "—x\n"},
    TextCase{"FallbackStopsAtABrace", R"({\rtf1\uc3 \u1055?{b}c})", "Пbc\n"},
    TextCase{"NegativeNumbersAbove32767", R"({\rtf1 \u-3913?})", "\uF0B7\n"},
    TextCase{"SurrogatePair", R"({\rtf1 \u-10179?\u-8704?})", "\U0001F600\n"},
    TextCase{"LoneSurrogate", R"({\rtf1 \u-10179?x})", "\uFFFDx\n"},
    TextCase{"FallbackCountIsBounded", R"({\rtf1\uc99999 \u1055 abcdefghijklmnopqrstuvwxyz})", "Пqrstuvwxyz\n"}),
    [](const auto& row) { return row.param.name; });

// A final \par closes its paragraph without starting an empty one, while text with no \par after
// it still makes a paragraph. \cell becomes a tab and \row a paragraph end, hence the tab before
// the newline in the table row. The one space after a control word belongs to the word and isn't
// text.
INSTANTIATE_TEST_SUITE_P(Structure, RtfText, testing::Values(
    TextCase{"NestedGroups", R"({\rtf1 a{b{c}d}e})", "abcde\n"},
    TextCase{"ParagraphLineAndTab", R"({\rtf1 a\par b\line c\tab d})", "a\nb\u2028c\td\n"},
    TextCase{"EmptyParagraphs", R"({\rtf1 a\par\par b\par})", "a\n\nb\n"},
    TextCase{"EscapedSymbols", R"({\rtf1 \\ \{ \} \~x\-y\_z})", "\\ { } \u00A0xy\u2011z\n"},
    TextCase{"BackslashNewlineIsAParagraph", "{\\rtf1 a\\\nb}", "a\nb\n"},
    TextCase{"LineBreaksOfTheFileAreNotText", "{\\rtf1 a\r\nb\nc}", "abc\n"},
    TextCase{"TypographicSymbols", R"({\rtf1 \bullet\emdash\endash\lquote\rquote\ldblquote\rdblquote})",
             "•—–‘’“”\n"},
    TextCase{"TableCellsAndRows", R"({\rtf1\trowd\cellx1000\cellx2000 a\cell b\cell\row c})", "a\tb\t\nc\n"},
    TextCase{"TablesAreNotText", R"({\rtf1{\fonttbl{\f0 Arial;}}{\colortbl;\red255\green0\blue0;}a})", "a\n"},
    TextCase{"TextAfterTheLastBraceIgnored", R"({\rtf1 a}junk)", "a\n"}),
    [](const auto& row) { return row.param.name; });

// A skipped destination takes its nested groups with it, but an unknown word in running text loses
// just itself. \bin5 is followed by its delimiting space and then exactly five raw bytes, }{}\b,
// which must not be read as braces or a control word: the next } closes the picture and c is text
// again.
INSTANTIATE_TEST_SUITE_P(SkippedDestinations, RtfText, testing::Values(
    TextCase{"StarredUnknownDestination", R"({\rtf1 A{\*\unknownthing x{y}z}B})", "AB\n"},
    TextCase{"GeneratorStylesheetInfo",
             R"({\rtf1{\*\generator W 1.0;}{\stylesheet{\s0\b Normal;}}{\info{\title T}{\author A}}A})", "A\n"},
    TextCase{"HeadersAndFooters", R"({\rtf1{\header H}{\footerr F}{\headerf G}A{\footnote N}})", "A\n"},
    TextCase{"Pictures", R"({\rtf1 A{\pict\pngblip 89504e47}B{\*\shppict{\pict ff}}{\nonshppict{\pict ee}}C})", "ABC\n"},
    TextCase{"FieldShowsItsResult", R"({\rtf1{\field{\*\fldinst HYPERLINK "x"}{\fldrslt link}}})", "link\n"},
    TextCase{"FieldInstructionWithoutStar", R"({\rtf1{\field{\fldinst PAGE}{\fldrslt 7}}})", "7\n"},
    TextCase{"BinaryDataHoldsBraces", R"({\rtf1 a{\pict\bin5 }{}\b}c})", "ac\n"},
    TextCase{"UnknownWordsInTextAreIgnored", R"({\rtf1\widowctrl\hyphauto\noproof a\foo12 b})", "ab\n"}),
    [](const auto& row) { return row.param.name; });

INSTANTIATE_TEST_SUITE_P(Damaged, RtfText, testing::Values(
    TextCase{"UnclosedGroups", R"({\rtf1 {\b abc)", "abc\n"},
    TextCase{"StrayClosingBraceFirst", R"(}{\rtf1 b})", "b\n"},
    TextCase{"EndsInsideAnEscape", R"({\rtf1 a\')", "a\n"},
    TextCase{"EscapeWithOneHexDigit", R"({\rtf1 a\'4)", "a\n"},
    TextCase{"EscapeWithoutHexDigits", R"({\rtf1 a\'zz})", "azz\n"},
    TextCase{"EndsAfterABackslash", "{\\rtf1 a\\", "a\n"},
    TextCase{"BinaryLongerThanTheFile", R"({\rtf1 a\bin999999 xyz)", "a\n"},
    TextCase{"HugeParameters", R"({\rtf1\fs99999999999999999999 a\li-99999999999 b\u99999999 c})", "ab\uFFFD\n"},
    TextCase{"NotRtfAtAll", "plain words", "plain words\n"},
    TextCase{"Empty", "", ""}),
    [](const auto& row) { return row.param.name; });

TEST(RtfReader, FollowsNestingOnlyToABoundedDepth)
{
    // Far deeper than real documents nest; a reader that called itself for each brace could run
    // out of stack here.
    const std::size_t depth = 100000;
    const std::string rtf = "{\\rtf1 a" + std::string(depth, '{') + "\\b x" + std::string(depth, '}') + "b}c";
    const Document d = readRtf(rtf);
    EXPECT_EQ(d.text(), "axb\n");  // the groups close in step: "c" lies after the outermost one
    ASSERT_EQ(d.paragraphs.size(), 1u);
    ASSERT_EQ(d.paragraphs[0].runs.size(), 3u);
    // The \b stands in the innermost group and must still take effect there, then end with the
    // groups: the closing braces have to be counted even beyond the depth that is followed.
    EXPECT_TRUE(d.paragraphs[0].runs[1].format.bold);
    EXPECT_FALSE(d.paragraphs[0].runs[2].format.bold);
}

// The part of a run that the switch test compares: its text and four flags. Font, size and colour
// are left out, so a difference there doesn't fail the comparison.
struct RunLook {
    std::string text;
    bool bold, italic, underline, strike;
    bool operator==(const RunLook&) const = default;
};
// Lets GoogleTest print a run readably when the lists differ, for example "bi" b1 i1 u0 s0.
std::ostream& operator<<(std::ostream& os, const RunLook& r)
{
    return os << '"' << r.text << "\" b" << r.bold << " i" << r.italic << " u" << r.underline << " s" << r.strike;
}

// Keeps the order and the number of runs, so a wrongly split or joined run shows up as well as a
// wrong flag.
std::vector<RunLook> looks(const Paragraph& p)
{
    std::vector<RunLook> out;
    for (const auto& r : p.runs)
        out.push_back({r.text, r.format.bold, r.format.italic, r.format.underline, r.format.strike});
    return out;
}

TEST(RtfReader, CharacterFormatsFollowGroupsAndSwitches)
{
    const Document d = readRtf(R"({\rtf1 n{\b b{\i bi}b}\ul u\ulnone\strike s\strike0 e\b x\b0 y\i\ul0 z\plain p})");
    ASSERT_EQ(d.paragraphs.size(), 1u);
    // The flags stand in the order bold, italic, underline, strike.
    const std::vector<RunLook> expected{
        {"n", false, false, false, false}, {"b", true, false, false, false}, {"bi", true, true, false, false},
        {"b", true, false, false, false},  {"u", false, false, true, false}, {"s", false, false, false, true},
        {"e", false, false, false, false}, {"x", true, false, false, false}, {"y", false, false, false, false},
        {"z", false, true, false, false},  {"p", false, false, false, false},
    };
    EXPECT_EQ(looks(d.paragraphs[0]), expected);
}

TEST(RtfReader, ReadsFontTableAndSizes)
{
    // The two literals join into one RTF string. The \panose group lies inside the entry of font 1
    // and must be skipped, or its digits would end up in the font's name.
    const Document d = readRtf(
        R"({\rtf1\ansi\deff0{\fonttbl{\f0\froman\fprq2 Times New Roman;}{\f1\fswiss\fcharset204{\*\panose 020b0604020202020204}Arial;}})"
        R"(\fs32 a\f1\fs20 b\plain c})");
    EXPECT_EQ(d.defaultFont, 0);
    ASSERT_EQ(d.fonts.size(), 2u);
    EXPECT_EQ(d.fonts.at(0).name, "Times New Roman");
    EXPECT_EQ(d.fonts.at(1).name, "Arial");
    EXPECT_EQ(d.fonts.at(1).charset, 204);
    // Derived from \fcharset204, since the entry has no \cpg of its own.
    EXPECT_EQ(d.fonts.at(1).codePage, 1251);
    EXPECT_EQ(d.fonts.at(0).family, FontFamily::Roman);
    EXPECT_EQ(d.fonts.at(1).family, FontFamily::Swiss);
    ASSERT_EQ(d.paragraphs.size(), 1u);
    const auto& runs = d.paragraphs[0].runs;
    ASSERT_EQ(runs.size(), 3u);
    // Sizes are in half points, so \fs32 is 16 points.
    EXPECT_EQ(runs[0].format.halfPoints, 32);
    // -1 means that no \f is in force and the default font applies; the reader doesn't put the
    // number of the default font here.
    EXPECT_EQ(runs[0].format.font, -1);
    EXPECT_EQ(runs[1].format.halfPoints, 20);
    EXPECT_EQ(runs[1].format.font, 1);
    EXPECT_EQ(runs[2].format.halfPoints, 24);  // \plain: 12 points in the default font
    EXPECT_EQ(runs[2].format.font, -1);
}

TEST(RtfReader, ReadsFontTableWithoutInnerGroups)
{
    // Without inner groups the semicolon alone ends an entry. Fonts are looked up by their \f
    // number, not by position: the second entry is found under 3, and there is none under 1 or 2.
    const Document d = readRtf(R"({\rtf1{\fonttbl\f0\fnil Courier New;\f3\fcharset204 \'c0\'f0\'e8\'e0\'eb;}x})");
    ASSERT_EQ(d.fonts.size(), 2u);
    EXPECT_EQ(d.fonts.at(0).name, "Courier New");
    EXPECT_EQ(d.fonts.at(3).name, "Ариал");  // a name in the font's own charset
    EXPECT_EQ(d.text(), "x\n");
}

TEST(RtfReader, ReadsColourTableAndTextColours)
{
    // The semicolon right after \colortbl closes an empty entry, which is colour 0, the automatic
    // one; the red entry is therefore number 1, as \cf1 expects.
    const Document d =
        readRtf(R"({\rtf1{\colortbl;\red255\green0\blue0;\red0\green128\blue300;}a\cf1 b\cf2 c{\cf0 d}\highlight1 e})");
    ASSERT_EQ(d.colours.size(), 3u);
    EXPECT_TRUE(d.colours[0].automatic);
    EXPECT_FALSE(d.colours[1].automatic);
    EXPECT_EQ(d.colours[1].red, 255);
    EXPECT_EQ(d.colours[1].green, 0);
    EXPECT_EQ(d.colours[2].green, 128);
    EXPECT_EQ(d.colours[2].blue, 255);  // out of range, held to 255
    const auto& runs = d.paragraphs.at(0).runs;
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0].format.colour, 0);
    EXPECT_EQ(runs[1].format.colour, 1);
    EXPECT_EQ(runs[2].format.colour, 2);
    EXPECT_EQ(runs[3].format.colour, 0);
    // The group with \cf0 has ended, so \cf2 holds again, and \highlight1 changes the background
    // without touching the text colour.
    EXPECT_EQ(runs[4].format.colour, 2);
    EXPECT_EQ(runs[4].format.background, 1);
}

TEST(RtfReader, ReadsParagraphAlignmentAndIndents)
{
    // Paragraph properties belong to groups like character formats do: the \pard and \qr inside
    // the braces don't reach e, which gets its own \qj.
    const Document d = readRtf(
        R"({\rtf1\pard\qc\li720\ri360\fi-360\sb120\sa240 a\par b\par\pard c\par{\pard d\qr\par}\qj e\par})");
    ASSERT_EQ(d.paragraphs.size(), 5u);
    const ParagraphFormat first = d.paragraphs[0].format;
    EXPECT_EQ(first.alignment, Alignment::Centre);
    EXPECT_EQ(first.leftIndent, 720);
    EXPECT_EQ(first.rightIndent, 360);
    EXPECT_EQ(first.firstLineIndent, -360);
    EXPECT_EQ(first.spaceBefore, 120);
    EXPECT_EQ(first.spaceAfter, 240);
    EXPECT_EQ(d.paragraphs[1].format, first);  // properties last until \pard
    EXPECT_EQ(d.paragraphs[2].format, ParagraphFormat{});
    EXPECT_EQ(d.paragraphs[3].format.alignment, Alignment::Right);  // as it stands at the \par
    EXPECT_EQ(d.paragraphs[4].format.alignment, Alignment::Justify);
}

TEST(RtfReader, EmptyParagraphKeepsTheFormatOfItsMark)
{
    // The second paragraph has no run to carry the size and weight set before its \par, so they
    // are kept in the paragraph's mark. Without that the height of an empty line would be lost.
    const Document d = readRtf(R"({\rtf1 a\par\fs48\b\par})");
    ASSERT_EQ(d.paragraphs.size(), 2u);
    EXPECT_TRUE(d.paragraphs[1].runs.empty());
    EXPECT_EQ(d.paragraphs[1].mark.halfPoints, 48);
    EXPECT_TRUE(d.paragraphs[1].mark.bold);
}

// The code page tables against the C library's own conversion.
TEST(RtfReader, CodePagesAgreeWithTheSystemConverter)
{
    for (int codePage : {1250, 1251, 1252}) {
        SCOPED_TRACE(codePage);
        const std::string name = "CP" + std::to_string(codePage);
        // The LE form is named so that the output has a fixed byte order and no byte order mark in
        // front of the character.
        iconv_t cd = iconv_open("UTF-32LE", name.c_str());
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
        int compared = 0;
        // Bytes below 0x80 are ASCII in all three code pages, so just the upper half is compared.
        for (int b = 0x80; b <= 0xFF; ++b) {
            char in = static_cast<char>(b);
            std::array<unsigned char, 8> out{};
            char* inPtr = &in;
            auto* outPtr = reinterpret_cast<char*>(out.data());
            std::size_t inLeft = 1;
            std::size_t outLeft = out.size();
            // A call without input puts the converter back in its initial state, so a byte it
            // refused can't affect the next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
                // Where the converter knows no character for a byte, the reader's table must
                // return the byte's own value instead of failing, for example U+0081 for an
                // undefined 0x81.
                EXPECT_EQ(decodeCodePageByte(codePage, static_cast<std::uint8_t>(b)), static_cast<char32_t>(b))
                    << "undefined byte " << b;
                continue;
            }
            // The lowest byte comes first: the euro sign, 0x80 in 1252, arrives as AC 20 00 00 and
            // gives 0x20AC.
            const char32_t expected = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
            EXPECT_EQ(decodeCodePageByte(codePage, static_cast<std::uint8_t>(b)), expected) << "byte " << b;
            ++compared;
        }
        // Of 128 bytes at most seven may be undefined. A converter that refused nearly everything
        // would otherwise let the test pass with hardly any table entry compared.
        EXPECT_GT(compared, 120);
        iconv_close(cd);
    }
}

TEST(RtfReader, MapsCharsetsToCodePages)
{
    EXPECT_EQ(codePageOfCharset(204), 1251);
    EXPECT_EQ(codePageOfCharset(0), 1252);
    EXPECT_EQ(codePageOfCharset(238), 1250);
    // Charsets 1 (default) and 2 (symbol) name no code page, and the empty result lets a caller
    // tell that from a real one.
    EXPECT_EQ(codePageOfCharset(1), std::nullopt);
    EXPECT_EQ(codePageOfCharset(2), std::nullopt);
}

class PandocFixture : public testing::Test {
protected:
    // The folder comes from the build as a string macro, so the tests don't depend on the working
    // directory.
    static std::string rtf() { return readFile(std::string(TESSARO_RTF_FIXTURES) + "/pandoc_guide.rtf"); }
    // Returns the first run that holds the text, or null when there is none, which is also the
    // case when the text is spread over two runs. The pointer goes into the paragraph, so the
    // Document must outlive it.
    static const rtf::Run* runWith(const Paragraph& p, const std::string& text)
    {
        for (const auto& r : p.runs)
            if (r.text.find(text) != std::string::npos) return &r;
        return nullptr;
    }
};

TEST_F(PandocFixture, ReadsEveryParagraphsText)
{
    const Document d = readRtf(rtf());
    // List markers are ordinary text to the reader: the bullet or number and the tab after it are
    // part of the paragraph.
    const std::vector<std::string> expected{
        "Конвертер растров",
        "Программа делит большой растр на ячейки и пишет уровни пирамиды.",
        "Настройки",
        "•\tразмер ячейки от 50 до 250, по умолчанию 110;",
        "•\tметод сжатия: jpeg или png;",
        "•\tсерый только для jpeg.",
        "Plain ASCII with bold words, italic words and a crossed word.",
        "Кавычки «ёлочки» — тире, и буква Ё.",
        "1.\tПервый шаг",
        "2.\tВторой шаг",
    };
    // Has to stop the test on a mismatch, as the loop below indexes both lists by the same number.
    ASSERT_EQ(d.paragraphs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(d.paragraphs[i].text(), expected[i]) << i;
}

TEST_F(PandocFixture, ReadsHeadingsAndEmphasis)
{
    const Document d = readRtf(rtf());
    // Index 6 is the highest used below.
    ASSERT_GE(d.paragraphs.size(), 7u);
    for (const auto& run : d.paragraphs[0].runs) {
        EXPECT_TRUE(run.format.bold);
        EXPECT_EQ(run.format.halfPoints, 36);
    }
    EXPECT_EQ(d.paragraphs[2].runs.at(0).format.halfPoints, 32);

    const rtf::Run* body = runWith(d.paragraphs[1], "Программа");
    const rtf::Run* bold = runWith(d.paragraphs[1], "ячейки");
    const rtf::Run* italic = runWith(d.paragraphs[1], "уровни");
    // A missing run must end the test here, before the pointers are followed.
    ASSERT_TRUE(body && bold && italic);
    EXPECT_FALSE(body->format.bold);
    // The search matches any run containing the word; equality shows that the bold run starts and
    // ends exactly with it.
    EXPECT_EQ(bold->text, "ячейки");
    EXPECT_TRUE(bold->format.bold);
    EXPECT_FALSE(bold->format.italic);
    EXPECT_TRUE(italic->format.italic);
    EXPECT_FALSE(italic->format.bold);

    const rtf::Run* both = runWith(d.paragraphs[5], "серый");
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->format.bold && both->format.italic);
    const rtf::Run* crossed = runWith(d.paragraphs[6], "crossed");
    ASSERT_TRUE(crossed);
    EXPECT_TRUE(crossed->format.strike);
    const rtf::Run* code = runWith(d.paragraphs[4], "jpeg");
    ASSERT_TRUE(code);
    // at() throws for a number not in the table, so this also shows that the run names a listed
    // font and isn't left at -1.
    EXPECT_EQ(d.fonts.at(code->format.font).name, "Courier");

    // A hanging indent: the first line starts at 360 - 360 = 0 with the bullet, and its tab leads
    // to the stop at 360, where the following lines begin too.
    EXPECT_EQ(d.paragraphs[3].format.leftIndent, 360);
    EXPECT_EQ(d.paragraphs[3].format.firstLineIndent, -360);
    EXPECT_EQ(d.paragraphs[3].format.tabStops, std::vector<int>{360});
    EXPECT_EQ(d.paragraphs[1].format.spaceAfter, 180);
}

// Every truncation and many single-byte harms of real files: nothing escapes, the text stays UTF-8.
TEST_F(PandocFixture, SurvivesTruncationAndFlippedBytes)
{
    const std::string good = rtf();
    for (std::size_t n = 0; n <= good.size(); ++n) {
        const Document d = readRtf(std::string_view(good).substr(0, n));
        ASSERT_TRUE(isValidUtf8(d.text())) << "cut at " << n;
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
        // The first three shift the structure by opening a group, closing one or starting a
        // control word; \xff is a high byte where the file may have had ASCII, and 0 can alter a
        // number or a name.
        for (char harm : {'{', '}', '\\', '\xff', '0'}) {
            std::string bad = good;
            bad[i] = harm;
            // The harm is printed as a number because a lone \xff would make the message itself
            // invalid UTF-8.
            ASSERT_TRUE(isValidUtf8(readRtf(bad).text())) << "byte " << i << " made " << int(harm);
        }
    }
}

}  // namespace
}  // namespace tessaro::rtf
