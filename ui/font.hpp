#pragma once
// The window font: a sans-serif face with Cyrillic glyphs, 11 pixels high, standing in for the small
// bitmap face the layout was drawn for.
#include <QColor>
#include <QFont>

namespace tessaro::ui {

QFont windowFont();
// The window font at another pixel height, bold or not.
QFont windowFont(int pixelSize, bool bold);

inline const QColor Navy{0, 0, 128};
inline const QColor Maroon{128, 0, 0};
inline const QColor Green{0, 128, 0};

}  // namespace tessaro::ui
