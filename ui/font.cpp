#include "ui/font.hpp"

namespace tessaro::ui {

QFont windowFont(int pixelSize, bool bold)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    // Narrowed to the width of the face the captions were laid out for, so each fits its place.
    font.setStretch(85);
    return font;
}

QFont windowFont() { return windowFont(11, false); }

}  // namespace tessaro::ui
