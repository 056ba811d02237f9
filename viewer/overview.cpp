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
    const double scale = std::min(side / m.imageWidth(), side / m.imageHeight());
    const int w = std::max(8, int(m.imageWidth() * scale)) + 2 * frame;
    const int h = std::max(8, int(m.imageHeight() * scale)) + 2 * frame;
    setGeometry(view_->width() - w - margin, view_->height() - h - margin, w, h);
}

QRectF Overview::imageRect() const { return QRectF(rect()).adjusted(frame, frame, -frame, -frame); }

void Overview::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(20, 20, 20));
    const QRectF image = imageRect();
    view_->drawOverview(p, image);
    const ViewModel& m = view_->model();
    if (m.levelCount() == 0) return;
    // The view's rectangle, in the overview's pixels.
    const QRectF shown = view_->visibleSource();
    const double sx = image.width() / m.imageWidth(), sy = image.height() / m.imageHeight();
    QRectF r(image.x() + shown.x() * sx, image.y() + shown.y() * sy, shown.width() * sx, shown.height() * sy);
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
    const QRectF image = imageRect();
    if (m.levelCount() == 0 || image.isEmpty()) return std::nullopt;
    return QPointF((at.x() - image.x()) / image.width() * m.imageWidth(), (at.y() - image.y()) / image.height() * m.imageHeight());
}

void Overview::moveViewTo(QPointF at)
{
    if (const auto source = sourceAt(at)) view_->centreOn(*source);
}

void Overview::leaveEvent(QEvent*)
{
    view_->setPointerSource(std::nullopt);
    if (!view_->underMouse()) emit view_->pointerLeft();
}

void Overview::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) moveViewTo(event->position());
    event->accept();
}

void Overview::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) moveViewTo(event->position());
    // The status bar and Ctrl+C follow the point of the image under the pointer here too.
    view_->setPointerSource(sourceAt(event->position()));
    event->accept();
}

}  // namespace tessaro::viewer
