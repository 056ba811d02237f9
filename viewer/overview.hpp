#pragma once
// The overview: the whole image, small, in a corner of the view, with the view's rectangle on it. A
// click or a drag in it moves the view there.
#include <QPointF>
#include <QTransform>
#include <QWidget>
#include <optional>

namespace tessaro::viewer {

class PyramidView;

class Overview : public QWidget {
    Q_OBJECT

public:
    // The most either side of the overview takes, in widget pixels (and a third of the view's).
    static constexpr int largest = 220;

    explicit Overview(PyramidView* view);

    // Places itself in the view's bottom-right corner at the image's proportions.
    void place();
    // Where the image lies in the overview, in its widget pixels.
    QRectF imageRect() const;
    // Source pixels onto the overview's widget pixels, turned and mirrored as the view is.
    QTransform fromSource() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The source point at a point of the overview.
    std::optional<QPointF> sourceAt(QPointF at) const;
    void moveViewTo(QPointF at);
    PyramidView* view_;
};

}  // namespace tessaro::viewer
