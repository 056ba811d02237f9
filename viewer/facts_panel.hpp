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
    // The panel as plain text, one fact a line.
    QString plainText() const;

private:
    QLabel* label_;
};

// The facts as rich text.
QString FactsHtml(const reader::Pyramid& pyramid);

}  // namespace tessaro::viewer
