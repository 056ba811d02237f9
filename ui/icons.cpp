#include "ui/icons.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace tessaro::ui {
namespace {
constexpr int side = 20;

QPixmap blankPicture()
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    return pixmap;
}
}  // namespace

QPixmap OpenFolderPicture()
{
    QPixmap pixmap = blankPicture();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor outline(96, 72, 0);
    // The back of the folder with its tab.
    p.setPen(outline);
    p.setBrush(QColor(200, 160, 0));
    p.drawPolygon(QPolygon({{1, 4}, {7, 4}, {9, 6}, {16, 6}, {16, 16}, {1, 16}}));
    // The open front leaf, tilted forward.
    p.setBrush(QColor(255, 222, 64));
    p.drawPolygon(QPolygon({{4, 9}, {19, 9}, {16, 16}, {1, 16}}));
    // A sheet of paper peeking out.
    p.setPen(QColor(128, 128, 128));
    p.setBrush(Qt::white);
    p.drawRect(5, 2, 8, 6);
    p.setBrush(QColor(255, 222, 64));
    p.setPen(outline);
    p.drawPolygon(QPolygon({{4, 9}, {19, 9}, {16, 16}, {1, 16}}));
    return pixmap;
}

QPixmap FloppyPicture()
{
    QPixmap pixmap = blankPicture();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, false);
    // Body with a cut corner.
    p.setPen(QColor(0, 0, 96));
    p.setBrush(QColor(32, 64, 200));
    p.drawPolygon(QPolygon({{2, 2}, {16, 2}, {18, 4}, {18, 18}, {2, 18}}));
    // The metal shutter at the top.
    p.setPen(QColor(96, 96, 96));
    p.setBrush(QColor(200, 200, 200));
    p.drawRect(6, 2, 8, 5);
    p.fillRect(11, 3, 2, 3, QColor(32, 64, 200));
    // The label at the bottom.
    p.setPen(QColor(0, 0, 96));
    p.setBrush(Qt::white);
    p.drawRect(5, 10, 10, 7);
    p.setPen(QColor(160, 160, 160));
    p.drawLine(7, 12, 13, 12);
    p.drawLine(7, 14, 13, 14);
    return pixmap;
}

QPixmap StartPicture()
{
    QPixmap pixmap = blankPicture();
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(0, 96, 0), 1));
    p.setBrush(QColor(0, 176, 0));
    p.drawPolygon(QPolygonF({QPointF(5, 3), QPointF(17, 10), QPointF(5, 17)}));
    return pixmap;
}

QIcon IconWithGreyedForm(const QPixmap& picture)
{
    QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            // Lighter grey than a plain conversion, as a disabled picture is shown.
            const int grey = 128 + qGray(c) / 2;
            image.setPixel(x, y, qRgba(grey, grey, grey, qAlpha(c)));
        }
    }
    QIcon icon;
    icon.addPixmap(picture, QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(image), QIcon::Disabled);
    return icon;
}

}  // namespace tessaro::ui
