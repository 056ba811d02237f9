#pragma once
// The facts of the pyramid shown: its sizes, cell size, method, levels, file sizes and how complete
// it is, with every problem the reader found.
#include <QLabel>
#include <QScrollArea>
#include <QString>

#include "reader/pyramid.hpp"

namespace tessaro::viewer {

class FactsPanel : public QScrollArea {
    Q_OBJECT

public:
    explicit FactsPanel(QWidget* parent = nullptr);

    // The facts of a pyramid, or none for null.
    void showFacts(const reader::Pyramid* pyramid);
    // The panel as plain text: a line per fact (name, a tab, the value), a line per level (its
    // number, size, cells, file size and state, tab-separated), then the problems.
    QString plainText() const { return text_; }

private:
    QLabel* label_;
    QString text_;
};

// The facts as rich text, and as the plain text above.
QString factsHtml(const reader::Pyramid& pyramid);
QString factsText(const reader::Pyramid& pyramid);

}  // namespace tessaro::viewer
