/*
 * Draws the whole image small over the view and lets the mouse steer the view through it. It keeps
 * no state but the pointer to the view: size, turn and mirroring are read afresh each time.
 * Painting goes through fromSource, and the mouse goes back through its inverse, so the two always
 * agree. The view's signals only repaint; place() has to be called again when the view's size,
 * turn or image changes.
 */
#include "viewer/overview.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "viewer/pyramid_view.hpp"

namespace tessaro::viewer {

namespace {
constexpr int margin = 12;  // from the view's edges
constexpr int frame = 3;    // around the image
}  // namespace

Overview::Overview(PyramidView* view) : QWidget(view), view_(view)
{
    setCursor(Qt::PointingHandCursor);
    // Qt then leaves the background alone, so paintEvent has to fill the whole widget, even with
    // no pyramid.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    connect(view, &PyramidView::viewChanged, this, qOverload<>(&QWidget::update));
    connect(view, &PyramidView::cellsArrived, this, qOverload<>(&QWidget::update));
}

void Overview::place()
{
    const ViewModel& m = view_->model();
    if (m.levelCount() == 0 || m.imageWidth() <= 0 || m.imageHeight() <= 0) return;
    // At most a third of the view either way, so a small view still shows mostly the image.
    const double side = std::min({double(largest), view_->width() / 3.0, view_->height() / 3.0});
    // Turned a quarter, as the view shows the image.
    const bool across = view_->rotation() % 180 != 0;
    const double iw = across ? m.imageHeight() : m.imageWidth(), ih = across ? m.imageWidth() : m.imageHeight();
    // The smaller scale fits both sides. In a 600 x 480 view, side is 160, and a 5120 x 2560 image
    // gets 160 x 80 pixels plus the frame, 166 x 86. The floor of 8 keeps a very long, thin image
    // visible.
    const double scale = std::min(side / iw, side / ih);
    const int w = std::max(8, int(iw * scale)) + 2 * frame;
    const int h = std::max(8, int(ih * scale)) + 2 * frame;
    setGeometry(view_->width() - w - margin, view_->height() - h - margin, w, h);
}

QRectF Overview::imageRect() const { return QRectF(rect()).adjusted(frame, frame, -frame, -frame); }

QTransform Overview::fromSource() const
{
    const ViewModel& m = view_->model();
    const QRectF image = imageRect();
    const bool across = view_->rotation() % 180 != 0;
    QTransform t;
    if (m.levelCount() == 0 || m.imageWidth() <= 0 || m.imageHeight() <= 0) return t;
    // The steps apply to a point from the last written to the first: centre on the origin, scale,
    // turn, mirror, move to the box's centre.
    t.translate(image.center().x(), image.center().y());
    if (view_->mirrored()) t.scale(-1, 1);
    t.rotate(view_->rotation());
    // Each axis has its own scale because place() rounds and may widen a thin side. After a
    // quarter turn the source's width runs along the box's height.
    t.scale((across ? image.height() : image.width()) / m.imageWidth(), (across ? image.width() : image.height()) / m.imageHeight());
    t.translate(-m.imageWidth() / 2.0, -m.imageHeight() / 2.0);
    return t;
}

void Overview::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(20, 20, 20));
    const ViewModel& m = view_->model();
    if (m.levelCount() == 0) return;
    // The image and the view's rectangle in source pixels, turned as the view is.
    const QTransform t = fromSource();
    const QRectF whole(0, 0, m.imageWidth(), m.imageHeight());
    p.save();
    p.setTransform(t, true);
    view_->drawOverview(p, whole);
    // Back to widget pixels, so the pens below keep their widths.
    p.restore();
    const QRectF image = imageRect();
    QRectF r = t.mapRect(view_->visibleSource().intersected(whole));
    // One pixel of slack keeps the outline visible when the view shows the whole image.
    r = r.intersected(image.adjusted(-1, -1, 1, 1));
    p.setPen(QPen(QColor(0, 0, 0, 160), 3));
    p.drawRect(r);
    p.setPen(QPen(QColor(255, 214, 0), 1.5));
    p.drawRect(r);
    p.setPen(QColor(90, 90, 90));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

std::optional<QPointF> Overview::sourceAt(QPointF at) const
{
    const ViewModel& m = view_->model();
    // An empty box would make the transform impossible to invert. Points on the frame map to just
    // outside the image and are not clamped.
    if (m.levelCount() == 0 || imageRect().isEmpty()) return std::nullopt;
    return fromSource().inverted().map(at);
}

void Overview::moveViewTo(QPointF at)
{
    if (const auto source = sourceAt(at)) view_->centreOn(*source);
}

void Overview::leaveEvent(QEvent*)
{
    view_->setPointerSource(std::nullopt);
    // Moving from here onto the view itself does not count as leaving it.
    if (!view_->underMouse()) emit view_->pointerLeft();
}

void Overview::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) moveViewTo(event->position());
    // Accepted for other buttons too, so the press does not pass on to the view, the parent
    // widget.
    event->accept();
}

void Overview::mouseMoveEvent(QMouseEvent* event)
{
    // A move event names no button of its own; buttons() tells which are held.
    if (event->buttons() & Qt::LeftButton) moveViewTo(event->position());
    // The status bar and Ctrl+C follow the point of the image under the pointer here too.
    view_->setPointerSource(sourceAt(event->position()));
    event->accept();
}

}  // namespace tessaro::viewer
