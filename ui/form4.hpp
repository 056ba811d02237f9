#pragma once
// The preview window "Просмотр": the overview on the left, where a click picks the detail point, and
// the detail on the right. It only shows the rasters the preview build made and forwards the clicks.
#include <QImage>
#include <QWidget>
#include <functional>

#include "platform/raster.hpp"

namespace tessaro::ui {

class TForm1;

// The raster as an image of the same size and colours.
QImage rasterToImage(const platform::Raster& raster);

// A drawing area that paints one raster at its own size and reports mouse releases.
class PaintBox : public QWidget {
    Q_OBJECT

public:
    PaintBox(const platform::Raster& raster, QWidget* parent);
    std::function<void(Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)> onMouseUp;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    const platform::Raster& raster_;
};

class TForm4 : public QWidget {
    Q_OBJECT

public:
    explicit TForm4(TForm1& form1, QWidget* parent = nullptr);

    PaintBox* PaintBox1;
    PaintBox* PaintBox2;

    // Shows OverviewRaster and DetailRaster at once.
    void PaintBox1Paint();
    void PaintBox2Paint();
    // Any button, any shift state; x and y relative to PaintBox1 and not clamped.
    void PaintBox1MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    // Hiding the window unticks the preview switch.
    void FormHide();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    TForm1& form1_;
};

}  // namespace tessaro::ui
