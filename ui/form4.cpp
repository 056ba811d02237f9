/*
 * Shows two rasters side by side and sends the user's actions back to the main window. Each
 * PaintBox keeps a reference to a raster in the main form's state and converts it anew at every
 * paint, so a repaint is enough to show changed pixels. The main form must therefore outlive this
 * window. A release on the left picture goes to pickDetailPoint, and hiding the window clears
 * CheckBox2.
 */
#include "ui/form4.hpp"

#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/error_box.hpp"
#include "ui/font.hpp"
#include "ui/icons.hpp"
#include "ui/form1.hpp"

namespace tessaro::ui {

QImage rasterToImage(const platform::Raster& raster)
{
    QImage image(raster.width(), raster.height(), QImage::Format_RGB32);
    for (int y = 0; y < raster.height(); ++y) {
        // RGB32 keeps each pixel as one QRgb, so a row can be written in place; asking for each
        // row's start allows for any padding between rows.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < raster.width(); ++x) {
            const platform::Colour c = raster.pixel(x, y);
            line[x] = qRgb(platform::redOf(c), platform::greenOf(c), platform::blueOf(c));
        }
    }
    return image;
}

PaintBox::PaintBox(const platform::Raster& raster, QWidget* parent) : QWidget(parent), raster_(raster)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PaintBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Drawn unscaled from the top left corner, so point (x, y) of the widget is pixel (x, y) of
    // the raster and a click needs no conversion.
    painter.drawImage(0, 0, rasterToImage(raster_));
}

void PaintBox::mouseReleaseEvent(QMouseEvent* event)
{
    // The release after a press here is delivered here even outside the area, so the point may lie
    // outside it.
    const QPoint at = event->position().toPoint();
    if (onMouseUp) onMouseUp(event->button(), event->modifiers(), at.x(), at.y());
}

TForm4::TForm4(TForm1& form1, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      form1_(form1)
{
    setObjectName(QStringLiteral("Form4"));
    setWindowTitle(QStringLiteral("Просмотр"));
    setWindowIcon(programIcon());
    setFont(windowFont());
    // Outer size 466 x 351 with a sizable border: a client area of 458 x 324.
    resize(458, 324);
    move(519, 112);

    PaintBox1 = new PaintBox(form1.state().OverviewRaster, this);
    PaintBox1->setObjectName(QStringLiteral("PaintBox1"));
    PaintBox1->setGeometry(0, 0, 220, 320);
    PaintBox1->onMouseUp = [this](Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
        runHandler(this, [&] { PaintBox1MouseUp(button, shift, x, y); });
    };
    PaintBox2 = new PaintBox(form1.state().DetailRaster, this);
    PaintBox2->setObjectName(QStringLiteral("PaintBox2"));
    // The left picture ends at 220, a gap of 17 follows, and this one spans 237 to 457 in a client
    // area 458 wide.
    PaintBox2->setGeometry(237, 0, 220, 320);
}

// repaint draws before it returns, where update would wait for the event loop.
void TForm4::PaintBox1Paint() { PaintBox1->repaint(); }
void TForm4::PaintBox2Paint() { PaintBox2->repaint(); }

void TForm4::PaintBox1MouseUp(Qt::MouseButton, Qt::KeyboardModifiers, int x, int y) { form1_.pickDetailPoint(x, y); }

// setChecked signals nothing when the box is already clear, so a hide that follows from unticking
// it does not signal again.
void TForm4::FormHide() { form1_.CheckBox2->setChecked(false); }

void TForm4::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A minimised window is hidden by the system; only a real hide switches the preview off.
    if (!event->spontaneous()) runHandler(this, [&] { FormHide(); });
}

}  // namespace tessaro::ui
