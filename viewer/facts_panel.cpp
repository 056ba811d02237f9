/*
 * Gathers what is known of a pyramid into one set of strings, then renders that set as rich text
 * for the label or as tab-separated plain text. The panel prepares two versions of the rich text
 * when it is given a pyramid, one with a state column in the levels' table and one with the states
 * on lines of their own. It also measures the width the first version needs, and later resizes
 * only choose between the two. Damage found while viewing comes in as counts by level and is added
 * to what the levels themselves report.
 */
#include "viewer/facts_panel.hpp"

#include <QScrollBar>
#include <QStringList>
#include <QTextDocument>
#include <cmath>
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/level_layout.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

namespace layout = platform::layout;

// Problems the panel's rich text lists at most.
constexpr qsizetype problemsListed = 100;

// A method without a name here is shown as its number, so the panel still says something about it.
QString methodName(std::uint8_t method)
{
    if (method == layout::methodJpeg) return QStringLiteral("jpeg");
    if (method == layout::methodPng) return QStringLiteral("png");
    return QString::number(method);
}

// As with methodName, a kind not listed is shown as its raw number.
QString bitsOf(std::uint8_t pixelKind)
{
    if (pixelKind == layout::pixelKind24) return QStringLiteral("24");
    if (pixelKind == layout::pixelKind8) return QStringLiteral("8");
    return QString::number(pixelKind);
}

// The facts as named values, the levels as rows of a table, and the problems.
struct Facts {
    // Name and value in the order they are shown.
    std::vector<std::pair<QString, QString>> named;
    // Five strings a row: number, size, cells, file size, state. levelsHtml picks out the last two
    // by their indexes, 3 and 4, so a new column must be matched there.
    std::vector<QStringList> levels;
    QStringList problems;
};

Facts factsOf(const ViewPyramid& pyramid, const FactsPanel::DamagedCells& damaged, const QStringList& problems)
{
    Facts f;
    const auto& levels = pyramid.levels;
    f.named.emplace_back(texts::factFolder, pyramid.location);
    // 64 bits, as the files of a large pyramid can add up to more than an int holds.
    std::int64_t total = 0;
    for (const ViewLevel& l : levels) total += l.fileSize();
    // The level at the front stands for the whole pyramid in these facts; with no levels they are
    // left out.
    if (!levels.empty()) {
        const ViewLevel& first = levels.front();
        f.named.emplace_back(texts::factWidth, QString::number(first.width()));
        f.named.emplace_back(texts::factHeight, QString::number(first.height()));
        f.named.emplace_back(texts::factBits, bitsOf(first.header().pixelKind));
        f.named.emplace_back(texts::factCellSize, QString::number(first.cellSize()));
        f.named.emplace_back(texts::factMethod, methodName(first.header().method));
    }
    bool anyDamage = false;
    QStringList states;
    for (const ViewLevel& l : levels) {
        const auto at = damaged.find(l.number());
        // Cells the level counts as cut plus those found damaged while viewing: 3 and 2 give 5. A
        // level missing from the map adds 0.
        const std::int64_t bad = l.cutCells() + (at == damaged.end() ? 0 : at->second);
        QStringList state;
        if (bad > 0) state << texts::levelDamaged.arg(bad).arg(l.cellCount());
        if (l.emptyCells() > 0) state << texts::levelEmptyCells.arg(l.emptyCells()).arg(l.cellCount());
        anyDamage |= bad > 0;
        // One entry per level, in the order of levels, because the rows below look the states up
        // by index. A level can be both damaged and partly empty, and then shows both, joined by a
        // comma.
        states << (state.isEmpty() ? texts::levelComplete : state.join(QStringLiteral(", ")));
    }
    f.named.emplace_back(texts::factLevels, QString::number(levels.size()));
    f.named.emplace_back(texts::factTotalSize, QString::number(total));
    // Damage outranks the list of problems. Empty cells alone do not change this line; they show
    // only in their level's state.
    f.named.emplace_back(texts::factState, anyDamage                 ? texts::pyramidDamaged
                                           : problems.isEmpty()      ? texts::pyramidComplete
                                                                     : texts::pyramidIncomplete);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const ViewLevel& l = levels[i];
        f.levels.push_back({QString::number(i + 1), QStringLiteral("%1 x %2").arg(l.width()).arg(l.height()),
                            QStringLiteral("%1 x %2").arg(l.columns()).arg(l.rows()), QString::number(l.fileSize()), states[qsizetype(i)]});
    }
    f.problems = problems;
    return f;
}

// The levels' table has a column for the state, or, narrow, the state on a line of its own under
// each level's figures.
QString levelsHtml(const Facts& f, bool narrow)
{
    QString html = QStringLiteral("<table cellspacing=\"2\" cellpadding=\"1\"><tr>");
    for (const QString& h : {texts::columnLevel, texts::columnSize, texts::columnCells, texts::columnFileSize, texts::columnState}) {
        // Leaving the loop here works because the state is the last heading.
        if (narrow && h == texts::columnState) break;
        html += QStringLiteral("<th align=\"left\">%1</th>").arg(h);
    }
    html += QStringLiteral("</tr>");
    for (const QStringList& row : f.levels) {
        html += QStringLiteral("<tr>");
        for (qsizetype i = 0; i < row.size(); ++i)
        {
            // Non-breaking spaces keep "16000 x 12000" on one line; the state may wrap.
            QString cell = row[i].toHtmlEscaped();
            if (i < 4) cell.replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
            // Ends the row of figures and opens a second one, whose empty cell and span of 3 fill
            // the same four columns; the closing tag after the loop then ends this second row.
            // Both texts go into a single arg call, so a percent sign in one is not taken for a
            // place marker.
            if (narrow && i == 4)
                html += QStringLiteral("</tr><tr><td></td><td colspan=\"3\">%1: %2</td>").arg(texts::columnState, cell);
            else
                html += (i == 3 ? QStringLiteral("<td align=\"right\">%1</td>") : QStringLiteral("<td>%1</td>")).arg(cell);
        }
        html += QStringLiteral("</tr>");
    }
    html += QStringLiteral("</table>");
    return html;
}

QString tablesHtml(const Facts& f, bool narrow)
{
    QString html = QStringLiteral("<table cellspacing=\"2\">");
    for (const auto& [name, value] : f.named) {
        // A long folder or address may break after each slash, and inside a name of more than
        // breakEvery characters without one, rather than widen the panel.
        constexpr qsizetype breakEvery = 16;
        QString shown;
        qsizetype run = 0;
        for (const QChar c : value) {
            // Escaped one character at a time, so that run counts characters as shown and a break
            // never lands inside an entity such as &amp;. A name of 40 letters gets breaks after
            // the 16th and the 32nd.
            shown += QString(c).toHtmlEscaped();
            run = c == QLatin1Char('/') || c.isSpace() ? 0 : run + 1;
            if (c == QLatin1Char('/') || run == breakEvery) {
                shown += QStringLiteral("&#8203;");
                run = 0;
            }
        }
        html += QStringLiteral("<tr><td>%1</td><td><b>%2</b></td></tr>").arg(name.toHtmlEscaped(), shown);
    }
    return html + QStringLiteral("</table><br>") + levelsHtml(f, narrow);
}

// Gives an empty string for no problems, so no heading stands alone. Of 250 problems, 100 are
// listed and a last line accounts for the other 150.
QString problemsHtml(const QStringList& problems)
{
    QString html;
    if (!problems.isEmpty()) {
        html += QStringLiteral("<p><b>%1</b></p><ul>").arg(texts::problemsHeading.toHtmlEscaped());
        // The first of many: the list above the view holds them all.
        for (qsizetype i = 0; i < std::min<qsizetype>(problems.size(), problemsListed); ++i)
            html += QStringLiteral("<li style=\"color:#a01010\">%1</li>").arg(problems[i].toHtmlEscaped());
        if (problems.size() > problemsListed) html += QStringLiteral("<li>%1</li>").arg(texts::moreProblems.arg(problems.size() - problemsListed));
        html += QStringLiteral("</ul>");
    }
    return html;
}

}  // namespace

// Uses the wide layout, as there is no panel width to fit here.
QString factsHtml(const ViewPyramid& pyramid, const FactsPanel::DamagedCells& damaged, const QStringList& problems)
{
    return tablesHtml(factsOf(pyramid, damaged, problems), false) + problemsHtml(problems);
}

// Unlike the rich text, this holds the problems in full, without the limit of problemsListed.
QString factsText(const ViewPyramid& pyramid, const FactsPanel::DamagedCells& damaged, const QStringList& problems)
{
    const Facts f = factsOf(pyramid, damaged, problems);
    QStringList lines;
    for (const auto& [name, value] : f.named) lines << name + QLatin1Char('\t') + value;
    for (const QStringList& row : f.levels) lines << row.join(QLatin1Char('\t'));
    if (!f.problems.isEmpty()) lines << texts::problemsHeading << f.problems;
    return lines.join(QLatin1Char('\n'));
}

// The scroll area owns the label once setWidget has taken it. Being resizable, the label follows
// the panel's width, which is what makes its text wrap.
FactsPanel::FactsPanel(QWidget* parent) : QScrollArea(parent), label_(new QLabel)
{
    label_->setTextFormat(Qt::RichText);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setMargin(6);
    setWidget(label_);
    setWidgetResizable(true);
    setMinimumWidth(300);
}

// Null clears the texts and the width, and chooseLayout then empties the label.
void FactsPanel::showFacts(const ViewPyramid* pyramid, const DamagedCells& damaged, const QStringList& problems)
{
    text_ = pyramid ? factsText(*pyramid, damaged, problems) : QString();
    wide_ = narrow_ = QString();
    tablesWidth_ = 0;
    if (pyramid) {
        const Facts f = factsOf(*pyramid, damaged, problems);
        wide_ = tablesHtml(f, false) + problemsHtml(problems);
        narrow_ = tablesHtml(f, true) + problemsHtml(problems);
        // The levels' table laid out unwrapped in the label's font: the width the panel needs to show
        // every column (the facts above, a long folder name, and the problems below wrap within it).
        QTextDocument document;
        document.setDefaultFont(label_->font());
        document.setHtml(levelsHtml(f, false));
        // Room for the scroll bar is counted even while it is hidden, so its appearing does not
        // cut into the table. An ideal width of 310.2 with margin 6, frame 1 and a bar of 16 gives
        // 311 + 12 + 2 + 16 = 341.
        tablesWidth_ = int(std::ceil(document.idealWidth())) + 2 * label_->margin() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
    }
    chooseLayout();
}

// Compares with the panel's outer width, since tablesWidth_ includes the frame and the scroll bar;
// an exact fit stays wide.
void FactsPanel::chooseLayout()
{
    // Narrower than the table with its state column: the states go under the levels' figures, so
    // nothing scrolls sideways.
    const QString& html = tablesWidth_ > width() ? narrow_ : wide_;
    // Setting the text again would lay it out anew and drop the user's selection, so it is done
    // only when the layout or the facts change.
    if (label_->text() != html) label_->setText(html);
}

// Runs on each resize, so it only picks between texts already built.
void FactsPanel::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    chooseLayout();
}

}  // namespace tessaro::viewer
