#include "ui/icons.hpp"

#include <QApplication>
#include <cmath>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOption>

namespace tessaro::ui {
namespace {

using Draw = void (*)(QPainter&);

enum class DisabledForm { Grey, Style };

// Draws its picture afresh for every size asked, in the units of a side x side square, so the icon
// needs no scaling at any pixel density.
class DrawnIconEngine final : public QIconEngine {
public:
    DrawnIconEngine(Draw draw, int side, DisabledForm disabled, QList<QSize> sizes)
        : draw_(draw), side_(side), disabled_(disabled), sizes_(std::move(sizes))
    {
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        if (size.isEmpty()) return {};
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.scale(size.width() / static_cast<qreal>(side_), size.height() / static_cast<qreal>(side_));
            draw_(p);
        }
        if (mode == QIcon::Disabled && disabled_ == DisabledForm::Grey) return QPixmap::fromImage(greyed(image));
        QPixmap pixmap = QPixmap::fromImage(image);
        if (mode == QIcon::Disabled) {
            QStyleOption option;
            option.palette = QApplication::palette();
            return QApplication::style()->generatedIconPixmap(QIcon::Disabled, pixmap, &option);
        }
        return pixmap;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        QPixmap picture = pixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state);
        picture.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, picture);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return sizes_; }
    QIconEngine* clone() const override { return new DrawnIconEngine(*this); }

private:
    static QImage greyed(const QImage& picture)
    {
        QImage image = picture.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                // Lighter grey than a plain conversion, as a disabled picture is shown.
                const int grey = 128 + qGray(line[x]) / 2;
                line[x] = qRgba(grey, grey, grey, qAlpha(line[x]));
            }
        }
        return image;
    }

    Draw draw_;
    int side_;
    DisabledForm disabled_;
    QList<QSize> sizes_;
};

QIcon drawnIcon(Draw draw, int side, DisabledForm disabled, QList<QSize> sizes)
{
    return QIcon(new DrawnIconEngine(draw, side, disabled, std::move(sizes)));
}

QList<QSize> squares(std::initializer_list<int> sides)
{
    QList<QSize> sizes;
    for (int s : sides) sizes.append(QSize(s, s));
    return sizes;
}

// The pictures below draw with whole units and no smoothing, so at 2x every edge still falls on a pixel.

void drawOpenFolder(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor outline(96, 72, 0);
    // The back of the folder with its tab.
    p.setPen(outline);
    p.setBrush(QColor(200, 160, 0));
    p.drawPolygon(QPolygon({{1, 4}, {7, 4}, {9, 6}, {16, 6}, {16, 16}, {1, 16}}));
    // A sheet of paper peeking out.
    p.setPen(QColor(128, 128, 128));
    p.setBrush(Qt::white);
    p.drawRect(5, 2, 8, 6);
    // The open front leaf, tilted forward.
    p.setPen(outline);
    p.setBrush(QColor(255, 222, 64));
    p.drawPolygon(QPolygon({{4, 9}, {19, 9}, {16, 16}, {1, 16}}));
}

void drawFloppy(QPainter& p)
{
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
}

void drawStart(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(0, 96, 0), 1));
    p.setBrush(QColor(0, 176, 0));
    p.drawPolygon(QPolygonF({QPointF(5, 3), QPointF(17, 10), QPointF(5, 17)}));
}

// On a 32-unit square: level 1 as a row of four cells, level 2 as two, the last level as one.
void drawProgram(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    constexpr qreal cell = 7.0;
    struct Row {
        int cells;
        qreal top;
        QColor fill;
    };
    // Edges on half units, so the one-unit outline covers whole pixels at 32 and at any multiple of it.
    const Row rows[] = {{4, 19.5, QColor(40, 120, 210)}, {2, 12.5, QColor(60, 170, 90)}, {1, 5.5, QColor(240, 180, 40)}};
    p.setPen(QPen(QColor(16, 32, 72), 1.0));
    for (const Row& row : rows) {
        const qreal left = std::floor(16.0 - row.cells * cell / 2.0) + 0.5;
        for (int i = 0; i < row.cells; ++i) {
            p.setBrush(row.fill.lighter(100 + 12 * (i % 2)));
            p.drawRect(QRectF(left + i * cell, row.top, cell, cell));
        }
    }
}

}  // namespace

QIcon programIcon() { return drawnIcon(drawProgram, 32, DisabledForm::Style, squares({16, 22, 24, 32, 48, 64, 128, 256})); }
QIcon openFolderIcon() { return drawnIcon(drawOpenFolder, buttonPictureSide, DisabledForm::Grey, squares({buttonPictureSide})); }
QIcon floppyIcon() { return drawnIcon(drawFloppy, buttonPictureSide, DisabledForm::Grey, squares({buttonPictureSide})); }
QIcon startIcon() { return drawnIcon(drawStart, buttonPictureSide, DisabledForm::Style, squares({buttonPictureSide})); }

}  // namespace tessaro::ui
