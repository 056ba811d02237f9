#include "viewer/pyramid_view.hpp"

#include <QGestureEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QRegion>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/core_count.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

using namespace look;

// One step of the +/- keys: two steps make one level.
const double zoomStep = std::sqrt(2.0);
// An arrow key moves the view by this many screen pixels (a view's width with Shift).
constexpr int arrowStep = 64;

QRect toQRect(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

// The placeholder's word, where the cell is large enough on the screen to hold it.
void drawWord(QPainter& p, const QRect& r, const QString& word, const QColor& colour)
{
    if (r.width() < 60 || r.height() < 24) return;
    p.setPen(colour);
    p.drawText(r, Qt::AlignCenter, word);
}

void drawEmpty(QPainter& p, const QRect& r)
{
    p.fillRect(r, emptyFill);
    p.fillRect(r, QBrush(emptyHatch, Qt::BDiagPattern));
    drawWord(p, r, texts::emptyCellWord, QColor(230, 230, 230));
}

void drawDamaged(QPainter& p, const QRect& r)
{
    p.fillRect(r, damagedFill);
    p.save();
    p.setPen(QPen(damagedMark, 2));
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRect inner = r.adjusted(1, 1, -1, -1);
    p.drawRect(inner);
    p.drawLine(inner.topLeft(), inner.bottomRight());
    p.drawLine(inner.topRight(), inner.bottomLeft());
    p.restore();
    drawWord(p, r, texts::damagedCellWord, QColor(255, 235, 230));
}

}  // namespace

int defaultWorkerThreads()
{
    return std::clamp(platform::coreCount(), 1, maxDefaultWorkers);
}

PyramidView::PyramidView(QWidget* parent, int workerThreads) : QWidget(parent), workerThreads_(std::max(workerThreads, 1))
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    grabGesture(Qt::PinchGesture);
    setMinimumSize(160, 120);
}

PyramidView::~PyramidView()
{
    // The workers stop before anything they report to goes.
    queue_.reset();
}

void PyramidView::setPyramid(std::shared_ptr<const reader::Pyramid> pyramid)
{
    queue_.reset();
    cache_.clear();
    requested_.clear();
    planned_.clear();
    pyramid_ = std::move(pyramid);
    std::vector<LevelShape> shapes;
    if (pyramid_)
        for (const reader::LevelFile& f : pyramid_->levels()) shapes.push_back({f.width(), f.height(), f.cellSize()});
    model_ = ViewModel(std::move(shapes));
    model_.setViewport(width(), height());
    model_.fit();
    fitted_ = true;
    if (pyramid_ && model_.levelCount() > 0) {
        auto work = [p = pyramid_](const CellKey& key) { return fetchCell(*p, key); };
        auto notify = [this] { QMetaObject::invokeMethod(this, &PyramidView::takeFetchedCells, Qt::QueuedConnection); };
        queue_ = std::make_unique<FetchQueue<FetchedCell>>(workerThreads_, std::move(work), std::move(notify));
    }
    refresh();
}

void PyramidView::setCacheBudget(std::int64_t bytes)
{
    cache_.setBudget(bytes);
    refresh();
}

void PyramidView::fit()
{
    model_.fit();
    fitted_ = true;
    refresh();
}

void PyramidView::oneToOne()
{
    model_.oneToOne();
    fitted_ = false;
    refresh();
}

void PyramidView::zoomIn() { zoomAround(zoomStep, QPointF(width() / 2.0, height() / 2.0)); }
void PyramidView::zoomOut() { zoomAround(1 / zoomStep, QPointF(width() / 2.0, height() / 2.0)); }

void PyramidView::zoomToLevel(int level)
{
    model_.zoomToLevel(level);
    fitted_ = false;
    refresh();
}

void PyramidView::zoomAround(double factor, QPointF at)
{
    model_.zoomBy(factor, {at.x(), at.y()});
    fitted_ = false;
    refresh();
}

void PyramidView::panBy(double dx, double dy)
{
    model_.panBy(dx, dy);
    fitted_ = false;
    refresh();
}

void PyramidView::setGridShown(bool shown)
{
    grid_ = shown;
    update();
}

bool PyramidView::cellEmpty(const CellKey& key) const
{
    const reader::LevelFile& f = pyramid_->levels()[static_cast<std::size_t>(key.level - 1)];
    return f.cellEmpty(f.cellIndex(key.column, key.row));
}

// Asks the workers for the cells the view needs and the cache lacks, most urgent first, as many as
// the cache can hold at once: asking for more would push out cells of this very view.
void PyramidView::refresh()
{
    requested_.clear();
    planned_.clear();
    overBudget_ = false;
    if (queue_) {
        const std::vector<Request> all = model_.requests(1);
        std::vector<CellKey> keys;
        std::int64_t planned = 0;
        std::size_t kept = 0;
        for (; kept < all.size(); ++kept) {
            const CellKey& key = all[kept].key;
            if (cellEmpty(key)) continue;
            const reader::LevelFile& f = pyramid_->levels()[static_cast<std::size_t>(key.level - 1)];
            planned += costOfCell(f.cellWidth(key.column), f.cellHeight(key.row));
            if (planned > cache_.budget()) {
                overBudget_ = all[kept].urgency == Urgency::Visible;
                break;
            }
            planned_.insert(key);
            if (cache_.contains(key)) continue;
            requested_.push_back(all[kept]);
            keys.push_back(key);
        }
        // The cells of this view become the newest, the most urgent newest of all, so the cells that
        // arrive next push out what the view no longer shows.
        for (std::size_t i = kept; i-- > 0;) cache_.touch(all[i].key);
        queue_->want(keys);
    }
    update();
    emit viewChanged();
    // What lies under a pointer that stayed where it was has changed.
    if (pointer_ && model_.levelCount() > 0) {
        const Point s = model_.toSource({pointer_->x(), pointer_->y()});
        emit pointerMoved(QPointF(s.x, s.y));
    }
}

void PyramidView::takeFetchedCells()
{
    if (!queue_) return;
    bool arrived = false;
    for (auto& [key, cell] : queue_->take()) {
        // A cell that scrolled away while it was decoded is dropped like its request.
        if (!planned_.count(key)) continue;
        const std::int64_t cost = costOf(cell);
        arrived |= cache_.insert(key, std::move(cell), cost);
    }
    if (arrived) {
        update();
        emit cellsArrived();
        if (pointer_) {  // a cell under a pointer that stayed still may have arrived damaged
            const Point s = model_.toSource({pointer_->x(), pointer_->y()});
            emit pointerMoved(QPointF(s.x, s.y));
        }
    }
}

std::int64_t PyramidView::visibleCells() const
{
    if (!pyramid_ || model_.levelCount() == 0) return 0;
    return model_.visibleRange(model_.level()).count();
}

std::int64_t PyramidView::loadedCells() const
{
    if (!pyramid_ || model_.levelCount() == 0) return 0;
    const int shown = model_.level();
    const CellRange r = model_.visibleRange(shown);
    std::int64_t n = 0;
    for (int row = r.firstRow; row < r.endRow; ++row)
        for (int c = r.firstColumn; c < r.endColumn; ++c)
            if (cache_.contains({shown, c, row}) || cellEmpty({shown, c, row})) ++n;
    return n;
}

std::optional<std::string> PyramidView::damageOf(const CellKey& key) const
{
    const FetchedCell* cell = cache_.find(key);
    if (!cell || !cell->damaged()) return std::nullopt;
    return cell->problem;
}

// Draws the part `clip` of a cell whose whole lands on `target`; at scale 1 a plain copy.
void PyramidView::drawCell(QPainter& p, const QImage& image, const QRect& target, const QRect& clip)
{
    if (clip == target && target.size() == image.size()) {
        p.drawImage(target.topLeft(), image);
        return;
    }
    const double sx = double(image.width()) / target.width();
    const double sy = double(image.height()) / target.height();
    const QRectF source((clip.x() - target.x()) * sx, (clip.y() - target.y()) * sy, clip.width() * sx, clip.height() * sy);
    p.drawImage(QRectF(clip), image, source);
}

void PyramidView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), background);
    if (!pyramid_ || model_.levelCount() == 0) {
        p.setPen(QColor(200, 200, 200));
        p.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignCenter | Qt::TextWordWrap,
                   pyramid_ ? texts::nothingToShow : texts::openHint);
        emit painted(false);
        return;
    }
    const int shown = model_.level();
    const CellRange range = model_.visibleRange(shown);
    // Enlarged pixels of the full resolution stay sharp; every other scale is smoothed.
    const bool exactScale = model_.levelScale(shown) == 1.0;
    p.setRenderHint(QPainter::SmoothPixmapTransform, !exactScale && !(shown == 1 && model_.zoom() > 1));

    QRegion holes;
    std::int64_t drawn = 0;
    for (int row = range.firstRow; row < range.endRow; ++row)
        for (int c = range.firstColumn; c < range.endColumn; ++c) {
            const CellKey key{shown, c, row};
            const QRect r = toQRect(model_.cellRect(key));
            if (cellEmpty(key)) {
                drawEmpty(p, r);
                ++drawn;
            } else if (const FetchedCell* cell = cache_.find(key)) {
                cache_.touch(key);
                if (cell->damaged())
                    drawDamaged(p, r);
                else
                    drawCell(p, cell->image, r, r);
                ++drawn;
            } else {
                holes += r;
            }
        }

    // Where cells are still on their way, the coarser levels the cache holds, the coarsest first so
    // that each finer one lands on top.
    if (!holes.isEmpty()) {
        p.save();
        p.setClipRegion(holes);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        const QRect bounds = holes.boundingRect();
        for (int m = model_.levelCount(); m > shown; --m) {
            const CellRange cr = model_.visibleRange(m);
            for (int row = cr.firstRow; row < cr.endRow; ++row)
                for (int c = cr.firstColumn; c < cr.endColumn; ++c) {
                    const FetchedCell* cell = cache_.find({m, c, row});
                    if (!cell || cell->damaged()) continue;
                    const QRect r = toQRect(model_.cellRect({m, c, row}));
                    const QRect part = r & bounds;
                    if (part.isEmpty()) continue;
                    cache_.touch({m, c, row});
                    drawCell(p, cell->image, r, part);
                }
        }
        p.restore();
    }
    if (grid_) drawGrid(p, shown);
    emit painted(drawn == range.count());
}

void PyramidView::drawGrid(QPainter& p, int level)
{
    const CellRange range = model_.visibleRange(level);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    QFont small = font();
    small.setPixelSize(11);
    p.setFont(small);
    for (int row = range.firstRow; row < range.endRow; ++row)
        for (int c = range.firstColumn; c < range.endColumn; ++c) {
            const QRect r = toQRect(model_.cellRect({level, c, row}));
            p.setPen(gridLine);
            p.drawRect(r.adjusted(0, 0, -1, -1));
            if (r.width() < 44 || r.height() < 20) continue;
            const QString label = QStringLiteral("%1, %2").arg(c).arg(row);
            const QRect box = p.fontMetrics().boundingRect(label).adjusted(-3, -1, 3, 1);
            const QRect at(r.x() + 2, r.y() + 2, box.width(), box.height());
            p.fillRect(at, QColor(0, 0, 0, 150));
            p.setPen(QColor(255, 230, 120));
            p.drawText(at, Qt::AlignCenter, label);
        }
    p.restore();
}

void PyramidView::resizeEvent(QResizeEvent*)
{
    model_.setViewport(width(), height());
    if (fitted_) model_.fit();
    refresh();
}

void PyramidView::wheelEvent(QWheelEvent* event)
{
    pointer_ = event->position();
    const QPoint delta = event->angleDelta();
    const int steps = delta.y() != 0 ? delta.y() : delta.x();
    if (steps == 0) return;
    // One notch of 120 zooms by 2^(1/4): four notches make one level.
    zoomAround(std::pow(2.0, steps / 480.0), event->position());
    event->accept();
}

void PyramidView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
    dragFrom_ = event->position();
    setCursor(Qt::ClosedHandCursor);
}

void PyramidView::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_) {
        const QPointF d = event->position() - dragFrom_;
        dragFrom_ = event->position();
        if (d.x() != 0 || d.y() != 0) panBy(d.x(), d.y());
    }
    pointer_ = event->position();
    if (pyramid_ && model_.levelCount() > 0) {
        const Point s = model_.toSource({event->position().x(), event->position().y()});
        emit pointerMoved(QPointF(s.x, s.y));
    }
}

void PyramidView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    dragging_ = false;
    unsetCursor();
}

void PyramidView::leaveEvent(QEvent*)
{
    pointer_.reset();
    emit pointerLeft();
}

void PyramidView::keyPressEvent(QKeyEvent* event)
{
    const double step = (event->modifiers() & Qt::ShiftModifier) ? width() * 0.9 : arrowStep;
    const double stepY = (event->modifiers() & Qt::ShiftModifier) ? height() * 0.9 : arrowStep;
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: zoomIn(); break;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: zoomOut(); break;
    // An arrow shows more of the image on its side.
    case Qt::Key_Left: panBy(step, 0); break;
    case Qt::Key_Right: panBy(-step, 0); break;
    case Qt::Key_Up: panBy(0, stepY); break;
    case Qt::Key_Down: panBy(0, -stepY); break;
    default: return QWidget::keyPressEvent(event);
    }
    event->accept();
}

bool PyramidView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // The view's own keys win over the menu's shortcuts of the same keys while it has the focus.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Plus || key == Qt::Key_Equal || key == Qt::Key_Minus || key == Qt::Key_Underscore) {
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::NativeGesture: {
        const auto* g = static_cast<QNativeGestureEvent*>(event);
        if (g->gestureType() == Qt::ZoomNativeGesture) {
            zoomAround(1.0 + g->value(), g->position());
            return true;
        }
        break;
    }
    case QEvent::Gesture: {
        auto* g = static_cast<QGestureEvent*>(event);
        if (auto* pinch = static_cast<QPinchGesture*>(g->gesture(Qt::PinchGesture))) {
            if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
                zoomAround(pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint()));
            g->accept(pinch);
            return true;
        }
        break;
    }
    default: break;
    }
    return QWidget::event(event);
}

}  // namespace tessaro::viewer
