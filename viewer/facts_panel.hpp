#pragma once
// The facts of the pyramid shown: its sizes, cell size, method, levels, file sizes and how complete
// it is, with every problem the reader found.
#include <QLabel>
#include <QScrollArea>
#include <QString>

#include <map>

#include "viewer/view_pyramid.hpp"

namespace tessaro::viewer {

class FactsPanel : public QScrollArea {
    Q_OBJECT

public:
    explicit FactsPanel(QWidget* parent = nullptr);

    // Cells found damaged while viewing, by level.
    using DamagedCells = std::map<int, std::int64_t>;
    // The facts of a pyramid, or none for null; the problems are those the window lists.
    void showFacts(const ViewPyramid* pyramid, const DamagedCells& damaged = {}, const QStringList& problems = {});
    // The panel as plain text: a line per fact (name, a tab, the value), a line per level (its
    // number, size, cells, file size and state, tab-separated), then the problems.
    QString plainText() const { return text_; }
    // The width that shows the facts and the levels' table whole (0 with no pyramid).
    int tablesWidth() const { return tablesWidth_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void chooseLayout();

    QLabel* label_;
    QString wide_;
    QString narrow_;
    QString text_;
    int tablesWidth_ = 0;
};

// The facts as rich text, and as the plain text above.
QString factsHtml(const ViewPyramid& pyramid, const FactsPanel::DamagedCells& damaged, const QStringList& problems);
QString factsText(const ViewPyramid& pyramid, const FactsPanel::DamagedCells& damaged, const QStringList& problems);

}  // namespace tessaro::viewer
