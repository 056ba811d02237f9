#pragma once
// Our own reader of rich text (RTF), free of Qt so that it can be fuzzed on its own. It turns the bytes
// of an RTF file into paragraphs of formatted runs; rtf_document.hpp turns those into the help view's
// document. Damaged input never makes it fail: it reads what it can, within bounded depth and work.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::rtf {

enum class Alignment { Left, Centre, Right, Justify };

struct CharFormat {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    int halfPoints = 24;   // \fs: the font size in half points
    int font = -1;         // \f: a number of the font table, -1 for none
    int colour = 0;        // \cf: an index into the colour table, 0 for the automatic colour
    int background = 0;    // \highlight or \cb, 0 for none
    int baseline = 0;      // -1 subscript, 0 normal, 1 superscript
    bool operator==(const CharFormat&) const = default;
};

struct ParagraphFormat {
    Alignment alignment = Alignment::Left;
    int leftIndent = 0;       // \li, twips
    int rightIndent = 0;      // \ri, twips
    int firstLineIndent = 0;  // \fi, twips, negative for a hanging first line
    int spaceBefore = 0;      // \sb, twips
    int spaceAfter = 0;       // \sa, twips
    std::vector<int> tabStops;  // \tx, twips from the left margin, in the order given
    bool operator==(const ParagraphFormat&) const = default;
};

struct Run {
    std::string text;  // UTF-8; a tab is '\t', a line break within the paragraph is U+2028
    CharFormat format;
};

struct Paragraph {
    ParagraphFormat format;
    std::vector<Run> runs;
    CharFormat mark;  // the character format at the paragraph's end, which sizes an empty paragraph
    std::string text() const;  // the runs' texts joined
};

enum class FontFamily { Any, Roman, Swiss, Modern, Script, Decor, Tech };

struct Font {
    std::string name;  // UTF-8, without the closing ';'
    FontFamily family = FontFamily::Any;  // \froman, \fswiss, \fmodern...: what may stand in for it
    int charset = 1;   // \fcharset, 1 for the document's default
    int codePage = 0;  // the code page its \'hh bytes are decoded with, 0 for the document's
};

struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0;
    bool automatic = false;  // the empty first entry of a colour table
};

struct Document {
    int codePage = 1252;  // \ansicpg
    int defaultFont = -1; // \deff
    std::map<int, Font> fonts;
    std::vector<Colour> colours;
    std::vector<Paragraph> paragraphs;
    std::string text() const;  // the paragraphs' texts, each followed by '\n'
};

// Reads an RTF file. Input that is not RTF at all, or is damaged, gives whatever text could be read.
Document readRtf(std::string_view bytes);

// The Unicode character of a byte in a Windows code page, for the code pages the reader knows
// (1250, 1251, 1252); other code pages are read as 1252.
char32_t decodeCodePageByte(int codePage, std::uint8_t byte);

// The code page of a font's \fcharset, or nothing when the charset takes the document's code page.
std::optional<int> codePageOfCharset(int charset);

// The deepest nesting of groups the reader follows; deeper groups are read as part of the deepest one.
inline constexpr int maxGroupDepth = 200;

}  // namespace tessaro::rtf
