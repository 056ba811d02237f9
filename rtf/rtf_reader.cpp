/*
 * Turns RTF bytes into a Document of paragraphs and formatted runs, with its font and colour
 * tables. Reader walks the input once: braces save and restore a GroupState, backslashes go
 * through readControl to controlWord, and other bytes go to byte. Text ends in emit, which appends
 * UTF-8 to the current run. The destination in the state decides whether a character becomes text,
 * part of a font name, a colour separator or nothing. Fonts steer how bytes are decoded, so the
 * font table has to come before the text that uses it. Malformed input raises nothing here; it is
 * skipped, replaced or cut at fixed limits.
 */
#include "rtf/rtf_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>

namespace tessaro::rtf {
namespace {

// Upper halves (0x80..0xFF) of the Windows code pages; bytes a code page leaves undefined map to the
// control character of the same number, as Windows itself does.
constexpr std::array<char16_t, 128> codePage1250{
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0088, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};
constexpr std::array<char16_t, 128> codePage1251{
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};
// 1252 differs from Latin-1 only in 0x80..0x9F.
constexpr std::array<char16_t, 32> codePage1252{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Damaged input may be large; past these the rest of the file is not read.
constexpr std::size_t maxTextBytes = 64u << 20;
constexpr std::size_t maxParagraphs = 1u << 20;
// From here down a limit affects only its own item: extra name bytes, colours and tab stops are
// dropped, a skip count is clamped and a long word is cut, while reading goes on.
constexpr std::size_t maxFontNameBytes = 256;
constexpr std::size_t maxColours = 4096;
constexpr int maxSkipCount = 16;  // \uc
constexpr std::size_t maxWordLength = 32;
constexpr std::size_t maxTabStops = 64;

// \line becomes this character inside the paragraph, so a forced line break stays distinct from a
// paragraph end.
constexpr char32_t lineSeparator = 0x2028;
constexpr char32_t replacement = 0xFFFD;

// Where characters go at the moment. It is part of the group state, so closing a group returns to
// the enclosing group's destination without further work.
enum class Destination { Text, FontTable, ColourTable, Skip };

// What a '{' saves and its '}' restores. Anything that must outlive a group, such as the fonts or
// the text so far, belongs in Reader instead.
struct GroupState {
    CharFormat chars;
    ParagraphFormat paragraph;
    int skipCount = 1;  // \uc: the characters that stand in for each \u character
    Destination destination = Destination::Text;
};

// Destinations whose content is not text of the document: skipped whole with all their groups.
const std::unordered_set<std::string_view>& skippedDestinations()
{
    // Built once, on first use; the views point at string literals, which live as long as the
    // program. A field's instruction (fldinst) is listed but its result is not, so the visible
    // text of a field is kept.
    static const std::unordered_set<std::string_view> names{
        "stylesheet", "info", "pict", "object", "objdata", "header", "headerl", "headerr", "headerf",
        "footer", "footerl", "footerr", "footerf", "footnote", "fldinst", "filetbl", "revtbl",
        "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "pgdsctbl", "themedata",
        "colorschememapping", "latentstyles", "datastore", "nonshppict", "shp", "shpinst", "annotation",
        "atnid", "atnauthor", "private", "userprops", "docvar", "template", "mmathPr", "ftnsep",
        "ftnsepc", "aftnsep", "aftnsepc", "xe", "tc", "bkmkstart", "bkmkend", "pn", "blipuid",
        "fchars", "lchars", "pnseclvl", "txe", "macpict", "wmetafile", "dibitmap", "wbitmap",
    };
    return names;
}

// Appends one code point as one to four bytes. U+20AC, for example, becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c)
{
    // Surrogates and values above U+10FFFF have no valid UTF-8 form; replacing them keeps the
    // output well formed.
    if (c >= 0xD800 && c <= 0xDFFF) c = replacement;
    if (c > 0x10FFFF) c = replacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The digit's value, or -1 for a character that is no hex digit, which is how readControl knows
// where \'hh stops.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : in_(bytes) {}

    // For one call per Reader, since the finished document is moved out. No opening "{\rtf" is
    // required: bytes before the first brace are read as text too.
    Document read()
    {
        while (pos_ < in_.size() && !done_) {
            const char c = in_[pos_];
            if (c == '{') {
                ++pos_;
                openGroup();
            } else if (c == '}') {
                ++pos_;
                closeGroup();
            } else if (c == '\\') {
                ++pos_;
                readControl();
            } else {
                ++pos_;
                if (c == '\r' || c == '\n' || c == '\0') continue;
                byte(static_cast<std::uint8_t>(c));
            }
        }
        // Keeps text that no \par ended. After a final \par there are no runs, so no empty
        // paragraph is added.
        if (!current_.runs.empty()) finishParagraph();
        return std::move(doc_);
    }

private:
    void openGroup()
    {
        skipPending_ = 0;
        if (stack_.size() >= static_cast<std::size_t>(maxGroupDepth)) {
            // Groups past the limit are counted, not saved, so they share the state of the deepest
            // saved one. The count lets closeGroup pair their closing braces before it pops the
            // stack again.
            ++overflow_;
            return;
        }
        stack_.push_back(state_);
    }

    void closeGroup()
    {
        skipPending_ = 0;
        if (overflow_ > 0) {
            --overflow_;
            return;
        }
        if (stack_.empty()) return;  // a '}' without its '{'
        // Done before the state is restored, while the destination is still that of the closing
        // group. It saves an entry such as "{\f0 Arial}" that has no semicolon.
        if (state_.destination == Destination::FontTable) commitFont();
        state_ = stack_.back();
        stack_.pop_back();
        // The file ends with its outermost group; what follows is not part of it.
        if (stack_.empty()) done_ = true;
    }

    // Called with pos_ just after the backslash. Letters form a control word with an optional
    // number; any other character is a control symbol of its own. A backslash that ends the input
    // is ignored.
    void readControl()
    {
        if (pos_ >= in_.size()) return;
        const char c = in_[pos_];
        if (isLetter(c)) {
            const std::size_t start = pos_;
            while (pos_ < in_.size() && isLetter(in_[pos_])) ++pos_;
            // Only the view is cut to the limit; pos_ has passed the whole word, so the surplus
            // letters do not turn up as text.
            const std::string_view word = in_.substr(start, std::min(pos_ - start, maxWordLength));
            bool negative = false;
            // A hyphen is a sign only before a digit. In "\emdash-x" it is left for the main loop
            // and becomes text.
            if (pos_ + 1 < in_.size() && in_[pos_] == '-' && isDigit(in_[pos_ + 1])) {
                negative = true;
                ++pos_;
            }
            bool hasParameter = false;
            long long value = 0;
            while (pos_ < in_.size() && isDigit(in_[pos_])) {
                hasParameter = true;
                // Once the value reaches twelve digits, further ones are consumed but not added,
                // so the arithmetic cannot overflow. The clamp below then fits the result to an
                // int.
                if (value < 100000000000LL) value = value * 10 + (in_[pos_] - '0');
                ++pos_;
            }
            // One space ends the control word and belongs to it; a second space is text.
            if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
            value = std::clamp(negative ? -value : value, -2147483647LL, 2147483647LL);
            controlWord(word, hasParameter, static_cast<int>(value));
            return;
        }
        ++pos_;
        switch (c) {
        case '\'': {
            int value = 0;
            int digits = 0;
            // Takes at most two digits and stops at the first character that is not one, leaving
            // it to be read normally.
            while (digits < 2 && pos_ < in_.size() && hexValue(in_[pos_]) >= 0) {
                value = value * 16 + hexValue(in_[pos_]);
                ++pos_;
                ++digits;
            }
            if (digits > 0) byte(static_cast<std::uint8_t>(value));
            break;
        }
        case '\\':
        case '{':
        case '}':
            // Escaped, these three are plain text and go the same way as a literal byte.
            byte(static_cast<std::uint8_t>(c));
            break;
        case '~':
            symbol(0x00A0);
            break;
        case '_':
            symbol(0x2011);
            break;
        case '-':  // an optional hyphen: shown only where a line breaks
            symbol(0);
            break;
        case '*':
            // Marks a destination that a reader may ignore. Here the rest of the group is dropped,
            // whatever word follows, because controlWord returns early on Skip.
            state_.destination = Destination::Skip;
            break;
        case '\r':
        case '\n':
            if (takeSkipped()) break;
            if (state_.destination == Destination::Text) finishParagraph();
            break;
        case '\t':
            symbol('\t');
            break;
        default:
            break;
        }
    }

    // One character stands in for a \u character: it is dropped.
    bool takeSkipped()
    {
        if (skipPending_ <= 0) return false;
        --skipPending_;
        return true;
    }

    // Acts on one control word. The order of the tests matters: document-wide words come first,
    // then the font and colour tables claim what is left, and only then do words change text
    // formatting.
    void controlWord(std::string_view word, bool hasParameter, int value)
    {
        if (word == "bin") {
            // Binary data: its bytes are never read as RTF, even braces.
            const std::size_t n = hasParameter && value > 0 ? static_cast<std::size_t>(value) : 0;
            // Comes before both early returns, because binary data inside a skipped group must be
            // jumped over too, or its braces would upset the nesting. The jump is limited to what
            // is left of the input.
            pos_ += std::min(n, in_.size() - pos_);
            return;
        }
        if (takeSkipped()) return;
        if (state_.destination == Destination::Skip) return;

        // A toggle without a number switches on: \b and \b1 start bold, \b0 ends it.
        const int onOff = !hasParameter || value != 0;
        CharFormat& ch = state_.chars;
        ParagraphFormat& pa = state_.paragraph;

        // Document-wide words and destinations, whatever the destination.
        if (word == "ansicpg") {
            // Without a positive number the code page stays as it was. In "\ansi\ansicpg1250" the
            // later word wins and the page is 1250.
            if (value > 0) doc_.codePage = value;
        } else if (word == "ansi") {
            doc_.codePage = 1252;
        } else if (word == "deff") {
            doc_.defaultFont = value;
        } else if (word == "fonttbl") {
            state_.destination = Destination::FontTable;
            font_ = {};
            fontNumber_ = -1;
        } else if (word == "colortbl") {
            state_.destination = Destination::ColourTable;
            colour_ = {};
            colourTouched_ = false;
        } else if (skippedDestinations().contains(word)) {
            state_.destination = Destination::Skip;
        } else if (word == "uc") {
            state_.skipCount = std::clamp(value, 0, maxSkipCount);
        } else if (word == "u") {
            unicode(value);
        } else if (state_.destination == Destination::FontTable) {
            fontWord(word, value);
        } else if (state_.destination == Destination::ColourTable) {
            colourWord(word, value);
        } else if (word == "par" || word == "sect" || word == "page" || word == "row") {
            // A table row becomes one paragraph, with a tab written for the end of each cell by
            // \cell.
            finishParagraph();
        } else if (word == "line") {
            symbol(lineSeparator);
        } else if (word == "tab" || word == "cell") {
            symbol('\t');
        } else if (word == "pard") {
            // Resets alignment, indents, spacing and tab stops together; the character format is
            // left alone.
            pa = ParagraphFormat{};
        } else if (word == "plain") {
            ch = CharFormat{};
        } else if (word == "b") {
            ch.bold = onOff;
        } else if (word == "i") {
            ch.italic = onOff;
        } else if (word == "strike" || word == "striked") {
            ch.strike = onOff;
        } else if (word == "ulnone") {
            ch.underline = false;
        } else if (word.starts_with("ul") && word != "ulc") {
            ch.underline = onOff;
        } else if (word == "fs") {
            // Sizes are in half points: \fs24 is 12 points, which is also what a bare \fs gives.
            // The range is 1 to 1638 points.
            ch.halfPoints = hasParameter ? std::clamp(value, 2, 3276) : 24;
        } else if (word == "f") {
            ch.font = std::max(value, 0);
        } else if (word == "cf") {
            ch.colour = std::max(value, 0);
        } else if (word == "cb" || word == "highlight" || word == "chcbpat") {
            ch.background = std::max(value, 0);
        } else if (word == "super") {
            // Super- and subscript share one field, so setting either replaces the other, and
            // \super0 or \sub0 returns to the normal line.
            ch.baseline = onOff ? 1 : 0;
        } else if (word == "sub") {
            ch.baseline = onOff ? -1 : 0;
        } else if (word == "nosupersub") {
            ch.baseline = 0;
        } else if (word == "ql") {
            pa.alignment = Alignment::Left;
        } else if (word == "qc") {
            pa.alignment = Alignment::Centre;
        } else if (word == "qr") {
            pa.alignment = Alignment::Right;
        } else if (word == "qj") {
            pa.alignment = Alignment::Justify;
        } else if (word == "li") {
            pa.leftIndent = twips(value);
        } else if (word == "ri") {
            pa.rightIndent = twips(value);
        } else if (word == "fi") {
            pa.firstLineIndent = twips(value);
        } else if (word == "sb") {
            // Indents may be negative, spacing may not: a negative value counts as 0.
            pa.spaceBefore = std::max(twips(value), 0);
        } else if (word == "sa") {
            pa.spaceAfter = std::max(twips(value), 0);
        } else if (word == "tx" || word == "tb") {
            if (pa.tabStops.size() < maxTabStops) pa.tabStops.push_back(std::max(twips(value), 0));
        } else if (word == "bullet") {
            symbol(0x2022);
        } else if (word == "emdash") {
            symbol(0x2014);
        } else if (word == "endash") {
            symbol(0x2013);
        } else if (word == "emspace") {
            symbol(0x2003);
        } else if (word == "enspace") {
            symbol(0x2002);
        } else if (word == "qmspace") {
            symbol(0x2005);
        } else if (word == "lquote") {
            symbol(0x2018);
        } else if (word == "rquote") {
            symbol(0x2019);
        } else if (word == "ldblquote") {
            symbol(0x201C);
        } else if (word == "rdblquote") {
            symbol(0x201D);
        }
        // Any other word is a property we do not show, and is ignored.
    }

    static int twips(int value) { return std::clamp(value, -31680, 31680); }  // 22 inches either way

    void fontWord(std::string_view word, int value)
    {
        if (word == "f") {
            // A new number ends the entry before it, so a table written without inner groups or
            // semicolons still separates its fonts.
            commitFont();
            fontNumber_ = value;
        } else if (word == "fcharset") {
            font_.charset = value;
            // A charset without a known page gives 0, which means the document's code page when
            // bytes are decoded.
            font_.codePage = codePageOfCharset(value).value_or(0);
        } else if (word == "cpg") {
            font_.codePage = std::max(value, 0);
        } else if (word == "froman") {
            font_.family = FontFamily::Roman;
        } else if (word == "fswiss") {
            font_.family = FontFamily::Swiss;
        } else if (word == "fmodern") {
            font_.family = FontFamily::Modern;
        } else if (word == "fscript") {
            font_.family = FontFamily::Script;
        } else if (word == "fdecor") {
            font_.family = FontFamily::Decor;
        } else if (word == "ftech") {
            font_.family = FontFamily::Tech;
        }
    }

    // Stores the font being read and clears it. A repeated number overwrites the earlier font only
    // if the new entry has a name. Calling it again is harmless: the number is then -1 and nothing
    // is stored.
    void commitFont()
    {
        if (fontNumber_ >= 0 && (!font_.name.empty() || !doc_.fonts.contains(fontNumber_)))
            doc_.fonts[fontNumber_] = font_;
        fontNumber_ = -1;
        font_ = {};
    }

    void colourWord(std::string_view word, int value)
    {
        const auto component = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
        if (word == "red") {
            colour_.red = component;
        } else if (word == "green") {
            colour_.green = component;
        } else if (word == "blue") {
            colour_.blue = component;
        } else {
            // Other words in the colour table neither change a component nor make the entry count
            // as specified.
            return;
        }
        colourTouched_ = true;
    }

    void unicode(int value)
    {
        skipPending_ = state_.skipCount;
        // \u takes a signed 16-bit number; characters above U+FFFF come as two surrogates.
        auto unit = static_cast<char32_t>(value < 0 ? value + 65536 : value);
        if (value < -32768 || value > 65535) unit = replacement;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (highSurrogate_ != 0) emit(replacement);
            highSurrogate_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (highSurrogate_ == 0) {
                emit(replacement);
                return;
            }
            const char32_t c = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00);
            highSurrogate_ = 0;
            emit(c);
            return;
        }
        emit(unit);
    }

    // A character written as a control word or symbol: a stand-in for a \u character too.
    void symbol(char32_t c)
    {
        if (takeSkipped()) return;
        if (c != 0) emit(c);
    }

    // A byte of text, literal or written as \'hh.
    void byte(std::uint8_t b)
    {
        if (takeSkipped()) return;
        switch (state_.destination) {
        case Destination::Skip:
            return;
        case Destination::ColourTable:
            if (b == ';') {
                if (doc_.colours.size() < maxColours) {
                    // An entry without any component is the automatic colour, so ";" differs from
                    // "\red0\green0\blue0;", which is an explicit black.
                    colour_.automatic = !colourTouched_;
                    doc_.colours.push_back(colour_);
                }
                colour_ = {};
                colourTouched_ = false;
            }
            return;
        case Destination::FontTable:
            if (b == ';') {
                commitFont();
                return;
            }
            // Name bytes count only after a \f has given the entry its number; line breaks and
            // other control bytes are dropped.
            if (b < 0x20 || fontNumber_ < 0) return;
            if (font_.name.size() < maxFontNameBytes)
                appendUtf8(font_.name, decodeCodePageByte(font_.codePage ? font_.codePage : doc_.codePage, b));
            return;
        case Destination::Text:
            if (b == '\t') {
                emit('\t');
            } else if (b >= 0x20) {
                // Control bytes below 0x20, apart from the tab, are no text and are left out.
                emit(decodeCodePageByte(textCodePage(), b));
            }
            return;
        }
    }

    // The page for a text byte: the current font's, or the default font's when the font number is
    // negative, or else the document's. Byte B3 is U+0142 under a font with charset 238 (page
    // 1250) but U+00B3 under page 1252.
    int textCodePage() const
    {
        const int number = state_.chars.font >= 0 ? state_.chars.font : doc_.defaultFont;
        const auto it = doc_.fonts.find(number);
        if (it != doc_.fonts.end() && it->second.codePage != 0) return it->second.codePage;
        return doc_.codePage;
    }

    void emit(char32_t c)
    {
        if (state_.destination == Destination::FontTable) {
            if (fontNumber_ >= 0 && font_.name.size() < maxFontNameBytes) appendUtf8(font_.name, c);
            return;
        }
        if (state_.destination != Destination::Text) return;
        // A first half followed by an ordinary character becomes U+FFFD ahead of it. The field is
        // cleared before the nested call, which would otherwise repeat without end.
        if (highSurrogate_ != 0 && (c < 0xDC00 || c > 0xDFFF)) {
            const char32_t lone = replacement;
            highSurrogate_ = 0;
            emit(lone);
        }
        // Tested before appending, so the total can pass the limit by at most three bytes. Setting
        // done_ ends the main loop.
        if (textBytes_ >= maxTextBytes) {
            done_ = true;
            return;
        }
        auto& runs = current_.runs;
        // A new run starts only when the format differs from the last run's, so words that change
        // nothing do not split the text.
        if (runs.empty() || !(runs.back().format == state_.chars)) runs.push_back(Run{{}, state_.chars});
        const std::size_t before = runs.back().text.size();
        appendUtf8(runs.back().text, c);
        textBytes_ += runs.back().text.size() - before;
    }

    void finishParagraph()
    {
        // A first half cannot wait across a paragraph end. It is replaced here, while the
        // paragraph it belongs to is still open.
        if (highSurrogate_ != 0) {
            highSurrogate_ = 0;
            emit(replacement);
        }
        if (doc_.paragraphs.size() >= maxParagraphs) {
            done_ = true;
            return;
        }
        // The format is the one in force at the paragraph's end, so a \qc in the middle of the
        // text still centres all of it. The mark keeps the character format of the paragraph end
        // itself, which gives even an empty paragraph one.
        current_.format = state_.paragraph;
        current_.mark = state_.chars;
        doc_.paragraphs.push_back(std::move(current_));
        current_ = {};
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    bool done_ = false;
    Document doc_;
    GroupState state_;
    std::vector<GroupState> stack_;
    int overflow_ = 0;  // groups opened past the deepest level we follow
    int skipPending_ = 0;
    // The first half of a surrogate pair waiting for its second; 0 when none is.
    char32_t highSurrogate_ = 0;
    Paragraph current_;
    std::size_t textBytes_ = 0;
    Font font_;
    // -1 while no font entry is open, which makes commitFont and the collecting of name bytes do
    // nothing.
    int fontNumber_ = -1;
    Colour colour_;
    bool colourTouched_ = false;
};

}  // namespace

std::string Paragraph::text() const
{
    std::string out;
    for (const auto& run : runs) out += run.text;
    return out;
}

std::string Document::text() const
{
    std::string out;
    // Each paragraph gets a line end, the last one included, so an empty paragraph shows as an
    // empty line.
    for (const auto& paragraph : paragraphs) out += paragraph.text() + '\n';
    return out;
}

Document readRtf(std::string_view bytes) { return Reader(bytes).read(); }

// Bytes below 0x80 are the same in all pages handled here. Only 1250 and 1251 have tables for the
// whole upper half; any other page number is read as 1252.
char32_t decodeCodePageByte(int codePage, std::uint8_t byte)
{
    if (byte < 0x80) return byte;
    switch (codePage) {
    case 1250:
        return codePage1250[byte - 0x80];
    case 1251:
        return codePage1251[byte - 0x80];
    default:
        return byte < 0xA0 ? codePage1252[byte - 0x80] : byte;
    }
}

// Maps the number of \fcharset to a Windows code page, for instance 204 to 1251. Where there is
// none, fontWord stores 0.
std::optional<int> codePageOfCharset(int charset)
{
    switch (charset) {
    case 0: return 1252;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 255: return 437;
    default: return std::nullopt;  // 1 (default), 2 (symbol) and unknown charsets
    }
}

}  // namespace tessaro::rtf
