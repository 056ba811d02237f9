#include "viewer/facts_panel.hpp"

#include <QTextDocument>

#include "platform/level_layout.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

namespace layout = platform::layout;

QString escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

QString row(const QString& name, const QString& value)
{
    return QStringLiteral("<tr><td>%1</td><td><b>%2</b></td></tr>").arg(name, value);
}

QString methodName(std::uint8_t method)
{
    if (method == layout::methodJpeg) return QStringLiteral("jpeg");
    if (method == layout::methodPng) return QStringLiteral("png");
    return QString::number(method);
}

QString bitsOf(std::uint8_t pixelKind)
{
    if (pixelKind == layout::pixelKind24) return QStringLiteral("24");
    if (pixelKind == layout::pixelKind8) return QStringLiteral("8");
    return QString::number(pixelKind);
}

}  // namespace

QString FactsHtml(const reader::Pyramid& pyramid)
{
    const auto& levels = pyramid.levels();
    QString html = QStringLiteral("<table cellspacing=\"2\">");
    html += row(texts::factFolder, escaped(pyramid.folder()));
    std::int64_t total = 0;
    for (const reader::LevelFile& f : levels) total += f.fileSize();
    if (!levels.empty()) {
        const reader::LevelFile& first = levels.front();
        html += row(texts::factWidth, QString::number(first.width()));
        html += row(texts::factHeight, QString::number(first.height()));
        html += row(texts::factBits, bitsOf(first.header().pixelKind));
        html += row(texts::factCellSize, QString::number(first.cellSize()));
        html += row(texts::factMethod, methodName(first.header().method));
    }
    html += row(texts::factLevels, QString::number(levels.size()));
    html += row(texts::factTotalSize, QString::number(total));
    html += row(texts::factState, pyramid.complete() ? texts::pyramidComplete : texts::pyramidIncomplete);
    html += QStringLiteral("</table><br><table cellspacing=\"2\" cellpadding=\"1\"><tr>");
    for (const QString& h : {texts::columnLevel, texts::columnSize, texts::columnCells, texts::columnFileSize, texts::columnState})
        html += QStringLiteral("<th align=\"left\">%1</th>").arg(h);
    html += QStringLiteral("</tr>");
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const reader::LevelFile& f = levels[i];
        const QString state = f.complete() ? texts::levelComplete
                                           : texts::levelEmptyCells.arg(f.emptyCells()).arg(f.cellCount());
        html += QStringLiteral("<tr><td>%1</td><td>%2 x %3</td><td>%4 x %5</td><td align=\"right\">%6</td><td>%7</td></tr>")
                    .arg(i + 1)
                    .arg(f.width())
                    .arg(f.height())
                    .arg(f.columns())
                    .arg(f.rows())
                    .arg(f.fileSize())
                    .arg(state);
    }
    html += QStringLiteral("</table>");
    if (!pyramid.problems().empty()) {
        html += QStringLiteral("<p><b>%1</b></p><ul>").arg(texts::problemsHeading.toHtmlEscaped());
        for (const reader::Problem& p : pyramid.problems())
            html += QStringLiteral("<li style=\"color:#a01010\">%1</li>").arg(escaped(p.message));
        html += QStringLiteral("</ul>");
    }
    return html;
}

FactsPanel::FactsPanel(QWidget* parent) : QScrollArea(parent), label_(new QLabel)
{
    label_->setTextFormat(Qt::RichText);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setMargin(6);
    setWidget(label_);
    setWidgetResizable(true);
    setMinimumWidth(280);
}

void FactsPanel::showFacts(const reader::Pyramid* pyramid) { label_->setText(pyramid ? FactsHtml(*pyramid) : QString()); }

QString FactsPanel::plainText() const
{
    QTextDocument doc;
    doc.setHtml(label_->text());
    return doc.toPlainText();
}

}  // namespace tessaro::viewer
