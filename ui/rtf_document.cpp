/*
 * Rebuilds a parsed RTF document inside a QTextDocument, replacing what it held. fillTextDocument
 * walks the paragraphs in order, makes one text block of each and inserts its runs as formatted
 * text. The helpers before it translate single values into Qt's terms and change nothing
 * themselves. Those that deal with fonts and colours take the whole source document, because a run
 * carries only numbers that refer to its tables.
 */
#include "ui/rtf_document.hpp"

#include <QBrush>
#include <QColor>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextOption>
#include <utility>

namespace tessaro::ui {
namespace {

// Twips are 1/1440 inch; the view lays text out at 96 pixels per inch.
qreal pixelsOfTwips(int twips) { return twips / 15.0; }

// With no default label, a compiler can warn when a new alignment is not handled; left is also the
// answer for an unexpected value.
Qt::Alignment alignmentOf(rtf::Alignment a)
{
    switch (a) {
    case rtf::Alignment::Centre: return Qt::AlignHCenter;
    case rtf::Alignment::Right: return Qt::AlignRight;
    case rtf::Alignment::Justify: return Qt::AlignJustify;
    case rtf::Alignment::Left: break;
    }
    return Qt::AlignLeft;
}

QTextBlockFormat blockFormatOf(const rtf::ParagraphFormat& p)
{
    QTextBlockFormat f;
    f.setAlignment(alignmentOf(p.alignment));
    f.setLeftMargin(pixelsOfTwips(p.leftIndent));
    f.setRightMargin(pixelsOfTwips(p.rightIndent));
    // Relative to the left margin and negative for a hanging indent, where the first line starts
    // further left than the rest.
    f.setTextIndent(pixelsOfTwips(p.firstLineIndent));
    f.setTopMargin(pixelsOfTwips(p.spaceBefore));
    f.setBottomMargin(pixelsOfTwips(p.spaceAfter));
    if (!p.tabStops.empty()) {
        // RTF measures tab stops from the page's margin, the view from where the line starts: the
        // first line's start, so a hanging bullet's tab lands on the paragraph's indent.
        QList<QTextOption::Tab> tabs;
        // With a left indent of 720 and a first-line indent of -360 the line starts at 360, so a
        // stop at 720 becomes (720 - 360) / 15 = 24 pixels. Stops at or before the start are
        // dropped, as the text is already past them.
        const int firstLineStart = p.leftIndent + p.firstLineIndent;
        for (int stop : p.tabStops)
            if (stop > firstLineStart)
                tabs.append(QTextOption::Tab(pixelsOfTwips(stop - firstLineStart), QTextOption::LeftTab));
        f.setTabPositions(tabs);
    }
    return f;
}

// Gives both a style hint and a generic family name for the font matcher; families without a
// closer match become sans-serif.
std::pair<QFont::StyleHint, QString> standInOf(rtf::FontFamily family)
{
    switch (family) {
    case rtf::FontFamily::Roman: return {QFont::Serif, QStringLiteral("serif")};
    case rtf::FontFamily::Modern: return {QFont::Monospace, QStringLiteral("monospace")};
    case rtf::FontFamily::Script: return {QFont::Cursive, QStringLiteral("cursive")};
    case rtf::FontFamily::Decor: return {QFont::Decorative, QStringLiteral("fantasy")};
    case rtf::FontFamily::Swiss:
    case rtf::FontFamily::Tech:
    case rtf::FontFamily::Any: break;
    }
    return {QFont::SansSerif, QStringLiteral("sans-serif")};
}

// Null means no explicit colour: index 0 or below, an index past the table, or an entry marked
// automatic. The caller then leaves the property unset and the view's own colour applies. The
// pointer refers into d.colours and lives no longer than that table.
const rtf::Colour* colourAt(const rtf::Document& d, int index)
{
    if (index <= 0 || index >= static_cast<int>(d.colours.size())) return nullptr;
    const auto& c = d.colours[static_cast<std::size_t>(index)];
    return c.automatic ? nullptr : &c;
}

QTextCharFormat charFormatOf(const rtf::Document& d, const rtf::CharFormat& c)
{
    QTextCharFormat f;
    f.setFontWeight(c.bold ? QFont::Bold : QFont::Normal);
    f.setFontItalic(c.italic);
    f.setFontUnderline(c.underline);
    f.setFontStrikeOut(c.strike);
    // Dividing by 2.0 keeps half sizes: 21 half points give 10.5.
    f.setFontPointSize(c.halfPoints / 2.0);
    // A negative number means the run names no font. If the number is not in the table, or its
    // entry has no name, no family is set and the document's default font is used.
    const int number = c.font >= 0 ? c.font : d.defaultFont;
    if (const auto it = d.fonts.find(number); it != d.fonts.end() && !it->second.name.empty()) {
        // A face this system lacks is replaced by one of the same kind: fixed-width stays fixed-width.
        const auto [hint, generic] = standInOf(it->second.family);
        f.setFontFamilies({QString::fromStdString(it->second.name), generic});
        f.setFontStyleHint(hint);
    }
    if (const auto* colour = colourAt(d, c.colour)) f.setForeground(QColor(colour->red, colour->green, colour->blue));
    if (const auto* colour = colourAt(d, c.background)) f.setBackground(QColor(colour->red, colour->green, colour->blue));
    // Only the sign of the baseline counts, not the distance; zero keeps the text on the line.
    if (c.baseline > 0) f.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
    if (c.baseline < 0) f.setVerticalAlignment(QTextCharFormat::AlignSubScript);
    return f;
}

}  // namespace

void fillTextDocument(const rtf::Document& source, QTextDocument& target)
{
    target.clear();
    QTextCursor cursor(&target);
    // Groups the insertions into one edit, so the layout is updated once at the end and not after
    // each run.
    cursor.beginEditBlock();
    bool first = true;
    for (const auto& paragraph : source.paragraphs) {
        const QTextBlockFormat block = blockFormatOf(paragraph.format);
        // An empty paragraph still takes the height of its font.
        const QTextCharFormat paragraphChars =
            charFormatOf(source, paragraph.runs.empty() ? paragraph.mark : paragraph.runs.front().format);
        // A cleared document still holds one empty block. The first paragraph takes it over, since
        // inserting another would leave a blank line at the top.
        if (first) {
            cursor.setBlockFormat(block);
            cursor.setBlockCharFormat(paragraphChars);
            first = false;
        } else {
            cursor.insertBlock(block, paragraphChars);
        }
        for (const auto& run : paragraph.runs)
            cursor.insertText(QString::fromStdString(run.text), charFormatOf(source, run.format));
    }
    cursor.endEditBlock();
}

}  // namespace tessaro::ui
