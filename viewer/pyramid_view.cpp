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
#include <utility>

#include "viewer/overview.hpp"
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
    // The hatch brush paints only its lines, so the plain fill has to come first.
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
    // One pixel inwards, so that the outline, two pixels wide, stays off the neighbouring cells.
    const QRect inner = r.adjusted(1, 1, -1, -1);
    p.drawRect(inner);
    p.drawLine(inner.topLeft(), inner.bottomRight());
    p.drawLine(inner.topRight(), inner.bottomLeft());
    p.restore();
    drawWord(p, r, texts::damagedCellWord, QColor(255, 235, 230));
}

// A cell whose read failed over the network: whatever stands in for it (a coarser level, or
// nothing) with a dashed edge and a word, never the damaged cell's cross.
void drawNotLoaded(QPainter& p, const QRect& r)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(notLoadedMark, 1, Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.restore();
    drawWord(p, r, texts::notLoadedCellWord, notLoadedMark);
}

}  // namespace

// At least one worker even if the core count comes back as 0, and no more than maxDefaultWorkers
// on a large machine.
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
    overviewWidget_ = new Overview(this);
    overviewWidget_->hide();
    zoomAnimation_.setDuration(zoomGlideMs);
    zoomAnimation_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&zoomAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& zoom) {
        if (model_.levelCount() == 0) return;
        model_.zoomAt(zoom.toDouble(), zoomAnchor_);
        fitted_ = false;
        refresh();
    });
}

// The overview shows the coarsest level reduced to about twice the overview's size, at most.
constexpr std::int64_t maxOverviewCells = 40000;

// The level the overview is drawn from: the coarsest one with every cell written, or for a stopped
// run (whose coarse levels hold little or nothing) the one holding the largest part of the image.
int PyramidView::chooseOverviewLevel() const
{
    int best = model_.levelCount();
    double most = -1;
    for (int k = model_.levelCount(); k >= 1; --k) {
        const ViewLevel& l = levelOf(k);
        if (l.cellCount() > maxOverviewCells) break;
        const double written = double(l.cellCount() - l.emptyCells() - l.cutCells()) / double(l.cellCount());
        if (written > most) {
            most = written;
            best = k;
        }
        if (written >= 1) break;
    }
    return best;
}

void PyramidView::planOverview()
{
    overviewImage_ = QImage();
    overviewShift_ = 0;
    overviewLevel_ = 0;
    if (!pyramid_ || model_.levelCount() == 0) return;
    overviewLevel_ = chooseOverviewLevel();
    const ViewLevel& top = levelOf(overviewLevel_);
    const double room = 2.0 * Overview::largest * dpr_;
    while (overviewShift_ < maxShift && std::max(reducedEdge(top.width(), overviewShift_), reducedEdge(top.height(), overviewShift_)) > room)
        ++overviewShift_;
    if (top.cellCount() > maxOverviewCells) return;
    overviewImage_ = QImage(reducedEdge(top.width(), overviewShift_), reducedEdge(top.height(), overviewShift_), QImage::Format_RGB32);
    overviewImage_.fill(look::background);
}

void PyramidView::setOverviewShown(bool shown)
{
    overviewShown_ = shown;
    overviewWidget_->setVisible(shown && pyramid_ && model_.levelCount() > 0);
    if (shown) overviewWidget_->place();
    // The overview's cells are wanted only while it is shown, so switching it on has to ask for
    // them and switching it off frees their share of the budget.
    refresh();
}

void PyramidView::drawOverview(QPainter& p, const QRectF& target) const
{
    if (overviewImage_.isNull()) return;
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(target, overviewImage_);
    p.restore();
}

PyramidView::~PyramidView()
{
    // The workers stop before anything they report to goes.
    queue_.reset();
}

void PyramidView::setPyramid(std::shared_ptr<const ViewPyramid> pyramid)
{
    zoomAnimation_.stop();
    queue_.reset();
    cache_.clear();
    requested_.clear();
    planned_.clear();
    damaged_.clear();
    notLoaded_.clear();
    retry_.clear();
    pyramid_ = std::move(pyramid);
    std::vector<LevelShape> shapes;
    if (pyramid_)
        for (const ViewLevel& f : pyramid_->levels) shapes.push_back({f.width(), f.height(), f.cellSize()});
    model_ = ViewModel(std::move(shapes));
    dpr_ = devicePixelRatioF();
    rotation_ = 0;
    mirrored_ = false;
    applyViewport();
    model_.fit();
    fitted_ = true;
    planOverview();
    overviewWidget_->setVisible(overviewShown_ && pyramid_ && model_.levelCount() > 0);
    overviewWidget_->place();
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
    // A larger budget lets cells be asked for that were left out before.
    refresh();
}

void PyramidView::fit()
{
    zoomAnimation_.stop();
    model_.fit();
    fitted_ = true;
    refresh();
}

void PyramidView::oneToOne()
{
    zoomAnimation_.stop();
    model_.oneToOne();
    fitted_ = false;
    refresh();
}

void PyramidView::zoomIn() { zoomSmoothly(zoomStep, QPointF(width() / 2.0, height() / 2.0)); }
void PyramidView::zoomOut() { zoomSmoothly(1 / zoomStep, QPointF(width() / 2.0, height() / 2.0)); }

void PyramidView::setZoomAnimated(bool on)
{
    zoomAnimated_ = on;
    if (!on && zoomAnimation_.state() == QAbstractAnimation::Running) {
        zoomAnimation_.stop();
        model_.zoomAt(zoomTarget_, zoomAnchor_);
        refresh();
    }
}

void PyramidView::zoomSmoothly(double factor, QPointF at)
{
    const bool running = zoomAnimation_.state() == QAbstractAnimation::Running;
    if (!zoomAnimated_ || !isVisible()) {
        if (running) {
            zoomAnimation_.stop();
            model_.zoomAt(zoomTarget_, zoomAnchor_);
        }
        return zoomAround(factor, at);
    }
    // A step during a step goes on from where the first one was heading.
    const double target = (running ? zoomTarget_ : model_.zoom()) * factor;
    zoomAnimation_.stop();
    const QPointF d = toModel(at);
    zoomAnchor_ = {d.x(), d.y()};
    zoomTarget_ = target;
    zoomAnimation_.setStartValue(model_.zoom());
    zoomAnimation_.setEndValue(target);
    zoomAnimation_.start();
}

void PyramidView::showCorner(bool bottomRight)
{
    model_.showCorner(bottomRight);
    fitted_ = false;
    refresh();
}

void PyramidView::applyViewport()
{
    const int w = int(std::lround(width() * dpr_)), h = int(std::lround(height() * dpr_));
    // Turned a quarter, the image's frame has the view's sides swapped.
    if (rotation_ % 180 == 0)
        model_.setViewport(w, h);
    else
        model_.setViewport(h, w);
}

QTransform PyramidView::orientation() const
{
    const double w = width() * dpr_, h = height() * dpr_;
    QTransform t;
    t.translate(w / 2, h / 2);
    if (mirrored_) t.scale(-1, 1);
    t.rotate(rotation_);
    t.translate(-model_.viewportWidth() / 2.0, -model_.viewportHeight() / 2.0);
    return t;
}

QPointF PyramidView::toModel(QPointF widgetPoint) const { return orientation().inverted().map(widgetPoint * dpr_); }

void PyramidView::setOrientation(int rotation, bool mirrored)
{
    rotation = ((rotation % 360) + 360) % 360 / 90 * 90;
    if (rotation == rotation_ && mirrored == mirrored_) return;
    zoomAnimation_.stop();
    // The point at the view's centre stays there.
    const Point centre = model_.toSource({model_.viewportWidth() / 2.0, model_.viewportHeight() / 2.0});
    rotation_ = rotation;
    mirrored_ = mirrored;
    applyViewport();
    if (fitted_)
        model_.fit();
    else if (model_.levelCount() > 0)
        model_.centreOn(centre);
    overviewWidget_->place();
    refresh();
    update();
}

void PyramidView::rotateBy(int degrees) { setOrientation(rotation_ + degrees, mirrored_); }
void PyramidView::setMirrored(bool on) { setOrientation(rotation_, on); }

void PyramidView::centreOn(QPointF source)
{
    model_.centreOn({source.x(), source.y()});
    fitted_ = false;
    refresh();
}

// The visible area in full-resolution pixels: the source point under the viewport's corner and the
// visible size. It is not cut to the image here; the overview does that for its rectangle.
QRectF PyramidView::visibleSource() const
{
    const Point o = model_.toSource({0, 0});
    const Point size = model_.visibleSize();
    return {o.x, o.y, size.x, size.y};
}

QPointF PyramidView::pointOfInterest() const
{
    if (pointerSource_) return *pointerSource_;
    // The pointer stands for the middle of the screen pixel it is on: turned or mirrored, that pixel's
    // top-left corner is another corner of the image's pixel.
    const QPointF at = pointer_ ? toModel(*pointer_ + QPointF(0.5, 0.5) / dpr_)
                                : QPointF(model_.viewportWidth() / 2.0, model_.viewportHeight() / 2.0);
    const Point s = model_.toSource({at.x(), at.y()});
    return {s.x, s.y};
}

// The reduction at which a level's cells are decoded: the largest power of two that still leaves
// at least as many pixels as the screen shows. At a scale of 0.3, log2(3.33) is 1.74, so the shift
// is 1 and the half-size cell is drawn at 0.6.
int PyramidView::shiftFor(int level) const
{
    const double scale = model_.levelScale(level);
    // Written as a negation so that NaN is caught together with zero and negative scales, before
    // the logarithm. Above 0.5 even a halved cell would have to be enlarged.
    if (!(scale > 0) || scale >= 0.5) return 0;
    // The small addition keeps rounding from dropping an exact power of two by one step: 0.25 must
    // give 2, not 1.
    return std::clamp(int(std::floor(std::log2(1 / scale) + 1e-9)), 0, maxShift);
}

void PyramidView::zoomToLevel(int level)
{
    zoomAnimation_.stop();
    model_.zoomToLevel(level);
    fitted_ = false;
    refresh();
}

void PyramidView::zoomToPercent(double percent)
{
    if (!pyramid_ || model_.levelCount() == 0 || !(percent > 0)) return;
    const QPointF centre(width() / 2.0, height() / 2.0);
    zoomSmoothly(percent / 100.0 / model_.zoom(), centre);
}

QImage PyramidView::viewImage()
{
    // The view as it is painted; its children (the overview, the buttons) are left out.
    QImage image(QSize(int(std::lround(width() * dpr_)), int(std::lround(height() * dpr_))), QImage::Format_RGB32);
    image.setDevicePixelRatio(dpr_);
    render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    image.setDevicePixelRatio(1);
    return image;
}

void PyramidView::setPointerSource(std::optional<QPointF> source)
{
    pointerSource_ = source;
    if (source && pyramid_ && model_.levelCount() > 0) emit pointerMoved(*source);
}

void PyramidView::zoomAround(double factor, QPointF at)
{
    zoomAnimation_.stop();
    const QPointF d = toModel(at);
    model_.zoomBy(factor, {d.x(), d.y()});
    fitted_ = false;
    refresh();
}

void PyramidView::panBy(double dx, double dy)
{
    // A move on the screen is a move in the image's frame turned back.
    const QTransform back = orientation().inverted();
    const QPointF d = back.map(QPointF(dx, dy) * dpr_) - back.map(QPointF(0, 0));
    model_.panBy(d.x(), d.y());
    fitted_ = false;
    refresh();
}

void PyramidView::setGridShown(bool shown)
{
    grid_ = shown;
    // The grid needs no cells, so a repaint is enough and refresh is not called.
    update();
}

bool PyramidView::cellEmpty(const CellKey& key) const
{
    const ViewLevel& f = levelOf(key.level);
    return f.cellEmpty(f.cellIndex(key.column, key.row));
}

bool PyramidView::cellCut(const CellKey& key) const
{
    const ViewLevel& f = levelOf(key.level);
    return f.cellCut(f.cellIndex(key.column, key.row));
}

// The answer depends on key.shift: a cell read in many parts at full resolution may be one part
// when reduced. The shift must be set in the key before asking.
PartGrid PyramidView::partsFor(const CellKey& key) const
{
    const ViewLevel& f = levelOf(key.level);
    return partsOf(f.cellWidth(key.column), f.cellHeight(key.row), key.shift);
}

QRect PyramidView::partRect(const CellKey& key, const PartGrid& grid, int part) const
{
    const ViewLevel& f = levelOf(key.level);
    const int w = f.cellWidth(key.column), h = f.cellHeight(key.row);
    const QRect r = toQRect(model_.cellRect(key));
    const CellWindow win = partWindow(grid, w, h, part);
    // Each edge is mapped and rounded by itself and the sizes are the differences, so neighbouring
    // parts meet without gap or overlap. A cell of 3000 pixels drawn 2500 wide has its edges at
    // 853, 1707 and 2500: parts 853, 854 and 793 wide.
    const auto along = [](int from, int length, std::int64_t at, int whole) { return from + int(std::llround(double(at) * length / whole)); };
    const int x0 = along(r.x(), r.width(), win.x, w), x1 = along(r.x(), r.width(), std::int64_t{win.x} + win.width, w);
    const int y0 = along(r.y(), r.height(), win.y, h), y1 = along(r.y(), r.height(), std::int64_t{win.y} + win.height, h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// The parts of a cell that meet the viewport. A cell of one part gives part 0 without that test,
// while a large cell outside the view gives an empty list, so nothing of it is asked for.
std::vector<int> PyramidView::visibleParts(const CellKey& key) const
{
    const PartGrid grid = partsFor(key);
    std::vector<int> parts;
    const QRect view(0, 0, model_.viewportWidth(), model_.viewportHeight());
    for (int i = 0; i < grid.count(); ++i)
        if (grid.count() == 1 || partRect(key, grid, i).intersects(view)) parts.push_back(i);
    return parts;
}

bool PyramidView::cellLoaded(const CellKey& key) const
{
    const auto loaded = [this](const CellKey& k) {
        const FetchedCell* cell = cache_.find(k);
        return cell && cell->loaded();
    };
    if (partsFor(key).count() == 1) return loaded({key.level, key.column, key.row, key.shift, 0});
    for (const int part : visibleParts(key))
        if (!loaded({key.level, key.column, key.row, key.shift, part})) return false;
    return true;
}

bool PyramidView::cellFailed(const CellKey& key) const
{
    const auto failed = [this](const CellKey& k) {
        const FetchedCell* cell = cache_.find(k);
        return cell && !cell->loaded();
    };
    if (partsFor(key).count() == 1) return failed({key.level, key.column, key.row, key.shift, 0});
    for (const int part : visibleParts(key))
        if (failed({key.level, key.column, key.row, key.shift, part})) return true;
    return false;
}

const FetchedCell* PyramidView::findAnyReduction(CellKey key)
{
    const int wanted = key.shift;
    for (int d = 0; d <= maxShift; ++d)
        for (const int s : {wanted - d, wanted + d}) {
            if (s < 0 || s > maxShift || (d == 0 && s != wanted)) continue;
            key.shift = s;
            if (key.part != 0 || partsFor(key).count() != 1) continue;  // only whole cells stand in
            if (const FetchedCell* cell = cache_.find(key); cell && cell->hasPixels()) {
                cache_.touch(key);
                return cell;
            }
            if (d == 0) break;
        }
    return nullptr;
}

// Asks the workers for the cells the view needs and the cache lacks, most urgent first, as many as
// the cache can hold at once: asking for more would push out cells of this very view.
void PyramidView::refresh()
{
    // Cells whose read failed over the network are asked for again by the next view.
    for (const CellKey& key : retry_) cache_.erase(key);
    retry_.clear();
    requested_.clear();
    planned_.clear();
    overBudget_ = false;
    if (queue_) {
        const std::vector<Request> all = model_.requests(1);
        std::vector<CellKey> keys;
        std::int64_t planned = 0;
        std::size_t kept = 0;
        // Each at the reduction of its level; a cell read in parts as the parts that meet the view.
        std::vector<Request> wanted;
        wanted.reserve(all.size());
        for (Request r : all) {
            r.key.shift = shiftFor(r.key.level);
            if (partsFor(r.key).count() == 1) {
                wanted.push_back(r);
                continue;
            }
            for (const int part : visibleParts(r.key)) {
                r.key.part = part;
                wanted.push_back(r);
            }
        }
        // Last of all, the overview's cells.
        if (overviewShown_ && !overviewImage_.isNull()) {
            const int top = overviewLevel_;
            const ViewLevel& t = levelOf(top);
            for (int row = 0; row < t.rows(); ++row)
                for (int c = 0; c < t.columns(); ++c) wanted.push_back({{top, c, row, overviewShift_}, Urgency::Coarser});
        }
        for (; kept < wanted.size(); ++kept) {
            const CellKey& key = wanted[kept].key;
            if (cellEmpty(key) || cellCut(key)) continue;
            const ViewLevel& f = levelOf(key.level);
            const int w = f.cellWidth(key.column), h = f.cellHeight(key.row);
            const PartGrid grid = partsOf(w, h, key.shift);
            if (grid.count() == 1) {
                planned += costOfCell(w, h, key.shift);
            } else {
                const CellWindow win = partWindow(grid, w, h, key.part);
                planned += costOfCell(win.width, win.height, key.shift);
            }
            if (planned > cache_.budget()) {
                overBudget_ = all[kept].urgency == Urgency::Visible;
                break;
            }
            planned_.insert(key);
            if (cache_.contains(key)) continue;
            requested_.push_back(wanted[kept]);
            keys.push_back(key);
        }
        // The cells of this view become the newest, the most urgent newest of all, so the cells that
        // arrive next push out what the view no longer shows.
        for (std::size_t i = kept; i-- > 0;) cache_.touch(wanted[i].key);
        queue_->want(keys);
        // A cell not loaded that this view no longer wants is no longer missing from it.
        std::unordered_set<CellKey, CellKeyHash> wholes;
        for (const CellKey& k : planned_) wholes.insert({k.level, k.column, k.row});
        for (auto at = notLoaded_.begin(); at != notLoaded_.end();) {
            if (wholes.count(at->first)) {
                ++at;
                continue;
            }
            const auto [key, reason] = *at;
            at = notLoaded_.erase(at);
            emit cellRecovered(key, reason);
        }
    }
    update();
    emit viewChanged();
    // What lies under a pointer that stayed where it was has changed.
    if (pointer_ && model_.levelCount() > 0) emit pointerMoved(pointOfInterest());
}

void PyramidView::takeFetchedCells()
{
    if (!queue_) return;
    bool arrived = false;
    std::optional<QString> replaced;
    for (auto& [key, cell] : queue_->take()) {
        // A cell that scrolled away while it was decoded is dropped like its request.
        if (!planned_.count(key)) continue;
        const CellKey whole{key.level, key.column, key.row};
        if (cell.retry) {
            // Not loaded: kept until the next view asks for it again.
            retry_.insert(key);
            if (cell.replaced) {
                replaced = cell.problem;
            } else if (const auto [at, first] = notLoaded_.emplace(whole, cell.problem); first) {
                emit cellNotLoaded(whole, cell.problem);
            } else if (at->second != cell.problem) {
                // Failed again for another reason: the list says the latest.
                const QString before = std::exchange(at->second, cell.problem);
                emit cellRecovered(whole, before);
                emit cellNotLoaded(whole, cell.problem);
            }
        } else if (const auto at = notLoaded_.find(whole); at != notLoaded_.end()) {
            // A read that failed over the network and now went through: its problem is gone (the cell
            // may still turn out not to decode, and that is its problem from now on).
            const QString reason = at->second;
            notLoaded_.erase(at);
            emit cellRecovered(whole, reason);
        }
        if (cell.damaged() && damaged_.emplace(whole, cell.problem).second) emit cellProblem(key, cell.problem);
        if (cell.hasPixels() && key.level == overviewLevel_ && key.shift == overviewShift_ && !overviewImage_.isNull()) {
            const ViewLevel& t = levelOf(key.level);
            QPainter into(&overviewImage_);
            into.drawImage(QPoint(int((std::int64_t{key.column} * t.cellSize()) >> key.shift), int((std::int64_t{key.row} * t.cellSize()) >> key.shift)),
                           cell.image);
            overviewWidget_->update();
        }
        const std::int64_t cost = costOf(cell);
        arrived |= cache_.insert(key, std::move(cell), cost);
    }
    if (arrived) {
        update();
        emit cellsArrived();
        if (pointer_) emit pointerMoved(pointOfInterest());  // a cell under a still pointer may have arrived damaged
    }
    if (replaced) emit pyramidReplaced(*replaced);
}

std::int64_t PyramidView::visibleCells() const
{
    if (!pyramid_ || model_.levelCount() == 0) return 0;
    return model_.visibleRange(model_.level()).count();
}

// Counts within the same range as visibleCells, so the two are equal once the view is complete.
// Empty and cut cells count as loaded because no read is due for them.
std::int64_t PyramidView::loadedCells() const
{
    if (!pyramid_ || model_.levelCount() == 0) return 0;
    const int shown = model_.level();
    const int shift = shiftFor(shown);
    const CellRange r = model_.visibleRange(shown);
    std::int64_t n = 0;
    for (int row = r.firstRow; row < r.endRow; ++row)
        for (int c = r.firstColumn; c < r.endColumn; ++c)
            if (cellEmpty({shown, c, row}) || cellCut({shown, c, row}) || cellLoaded({shown, c, row, shift})) ++n;
    return n;
}

std::int64_t PyramidView::notLoadedCells() const
{
    if (!pyramid_ || model_.levelCount() == 0) return 0;
    const int shown = model_.level();
    const int shift = shiftFor(shown);
    const CellRange r = model_.visibleRange(shown);
    std::int64_t n = 0;
    for (int row = r.firstRow; row < r.endRow; ++row)
        for (int c = r.firstColumn; c < r.endColumn; ++c)
            if (!cellEmpty({shown, c, row}) && !cellCut({shown, c, row}) && cellFailed({shown, c, row, shift})) ++n;
    return n;
}

// Looks the cell up without shift and part, the way takeFetchedCells records damage, so a key of
// any reduction finds the reason.
std::optional<QString> PyramidView::damageOf(const CellKey& key) const
{
    const auto at = damaged_.find({key.level, key.column, key.row});
    if (at == damaged_.end()) return std::nullopt;
    return at->second;
}

std::optional<QString> PyramidView::notLoadedOf(const CellKey& key) const
{
    const auto at = notLoaded_.find({key.level, key.column, key.row});
    if (at == notLoaded_.end()) return std::nullopt;
    return at->second;
}

PyramidView::Place PyramidView::place() const
{
    Place at;
    at.zoom = model_.zoom();
    const Point centre = model_.toSource({model_.viewportWidth() / 2.0, model_.viewportHeight() / 2.0});
    at.centre = {centre.x, centre.y};
    at.rotation = rotation_;
    at.mirrored = mirrored_;
    at.fitted = fitted_;
    return at;
}

void PyramidView::setPlace(const Place& at)
{
    if (!pyramid_ || model_.levelCount() == 0) return;
    zoomAnimation_.stop();
    setOrientation(at.rotation, at.mirrored);
    if (at.fitted) return fit();
    model_.zoomAt(at.zoom, {model_.viewportWidth() / 2.0, model_.viewportHeight() / 2.0});
    model_.centreOn({at.centre.x(), at.centre.y()});
    fitted_ = false;
    refresh();
}

// Draws the part `clip` of a cell whose whole lands on `target`; at scale 1 a plain copy.
void PyramidView::drawCell(QPainter& p, const QImage& image, const QRect& target, const QRect& clip)
{
    if (clip == target && target.size() == image.size()) {
        p.drawImage(target.topLeft(), image);
        return;
    }
    // Image pixels per target pixel, used to carry the clip back into the image: an image 256 wide
    // drawn 512 wide gives 0.5, so a clip that starts 100 pixels in reads from 50.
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
    // Everything below in device pixels of the image's frame, turned and mirrored onto the view.
    p.scale(1 / dpr_, 1 / dpr_);
    p.setTransform(orientation(), true);
    const int shown = model_.level();
    const int shift = shiftFor(shown);
    const CellRange range = model_.visibleRange(shown);
    // Enlarged pixels of the full resolution stay sharp; every other scale is smoothed.
    const bool exactScale = model_.levelScale(shown) == 1.0;
    p.setRenderHint(QPainter::SmoothPixmapTransform, !exactScale && !(shown == 1 && model_.zoom() > 1));

    QRegion holes;
    std::vector<QRect> notLoaded;  // marked once whatever stands in for them is drawn
    std::int64_t drawn = 0;
    for (int row = range.firstRow; row < range.endRow; ++row)
        for (int c = range.firstColumn; c < range.endColumn; ++c) {
            const CellKey key{shown, c, row, shift};
            const QRect r = toQRect(model_.cellRect(key));
            if (cellEmpty(key)) {
                drawEmpty(p, r);
                ++drawn;
            } else if (cellCut(key)) {
                drawDamaged(p, r);
                ++drawn;
            } else if (const PartGrid grid = partsFor(key); grid.count() > 1) {
                // The whole cell at a coarser reduction under the parts still on their way.
                const FetchedCell* whole = findAnyReduction(key);
                if (whole) drawCell(p, whole->image, r, r);
                bool all = true;
                for (const int part : visibleParts(key)) {
                    const CellKey pk{shown, c, row, shift, part};
                    const QRect pr = partRect(key, grid, part);
                    const FetchedCell* cell = cache_.find(pk);
                    if (cell && cell->loaded()) {
                        cache_.touch(pk);
                        if (cell->damaged())
                            drawDamaged(p, pr);
                        else
                            drawCell(p, cell->image, pr, pr);
                    } else {
                        all = false;
                        if (cell) notLoaded.push_back(pr);
                        if (!whole) holes += pr;
                    }
                }
                drawn += all;
            } else if (const FetchedCell* cell = cache_.find(key); cell && cell->loaded()) {
                cache_.touch(key);
                if (cell->damaged())
                    drawDamaged(p, r);
                else
                    drawCell(p, cell->image, r, r);
                ++drawn;
            } else {
                // On its way, or its read failed over the network and it waits for the next view.
                if (cell) notLoaded.push_back(r);
                // The same cell at another reduction, while the one for this zoom arrives.
                if (const FetchedCell* other = findAnyReduction(key))
                    drawCell(p, other->image, r, r);
                else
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
            const int ms = shiftFor(m);
            for (int row = cr.firstRow; row < cr.endRow; ++row)
                for (int c = cr.firstColumn; c < cr.endColumn; ++c) {
                    const QRect r = toQRect(model_.cellRect({m, c, row}));
                    const QRect part = r & bounds;
                    if (part.isEmpty()) continue;
                    const CellKey key{m, c, row, ms};
                    if (const FetchedCell* cell = findAnyReduction(key)) drawCell(p, cell->image, r, part);
                    if (const PartGrid grid = partsFor(key); grid.count() > 1)
                        for (const int i : visibleParts(key)) {
                            const CellKey pk{m, c, row, ms, i};
                            const FetchedCell* cell = cache_.find(pk);
                            const QRect pr = partRect(key, grid, i);
                            if (!cell || !cell->hasPixels() || !pr.intersects(bounds)) continue;
                            cache_.touch(pk);
                            drawCell(p, cell->image, pr, pr & bounds);
                        }
                }
        }
        p.restore();
    }
    for (const QRect& r : notLoaded) drawNotLoaded(p, r);
    if (grid_) drawGrid(p, shown);
    emit painted(drawn == range.count());
}

// Outlines the level's visible cells and labels each with its column and row where there is room.
// It draws in device pixels, as it runs under the scale set by paintEvent.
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
            // drawRect with a thin pen covers one pixel more than the rectangle's size, so one is
            // taken off to keep the line inside the cell.
            p.drawRect(r.adjusted(0, 0, -1, -1));
            if (r.width() < 44 || r.height() < 20) continue;
            const QString label = QStringLiteral("%1, %2").arg(c).arg(row);
            // The text's rectangle is relative to its baseline, so only its size is used and the
            // box is placed in the cell's corner below.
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
    dpr_ = devicePixelRatioF();
    applyViewport();
    if (fitted_) model_.fit();
    overviewWidget_->place();
    refresh();
}

void PyramidView::wheelEvent(QWheelEvent* event)
{
    pointer_ = event->position();
    const QPoint delta = event->angleDelta();
    // A wheel that turns only sideways zooms as well; the vertical turn goes first when there are
    // both.
    const int steps = delta.y() != 0 ? delta.y() : delta.x();
    if (steps == 0) return;
    // One notch of 120 zooms by 2^(1/4): four notches make one level.
    zoomAround(std::pow(2.0, steps / 480.0), event->position());
    event->accept();
}

void PyramidView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !pyramid_ || model_.levelCount() == 0) return QWidget::mouseDoubleClickEvent(event);
    // In by a level around the point clicked; out with Shift.
    zoomSmoothly((event->modifiers() & Qt::ShiftModifier) ? 0.5 : 2.0, event->position());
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
    pointerSource_.reset();
    if (pyramid_ && model_.levelCount() > 0) emit pointerMoved(pointOfInterest());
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
    // Into the overview, which says where the pointer is itself.
    if (!overviewWidget_->underMouse()) pointerSource_.reset();
    if (!pointerSource_) emit pointerLeft();
}

void PyramidView::keyPressEvent(QKeyEvent* event)
{
    // Nine tenths with Shift, so a strip of the old view stays in sight: a view 1000 wide moves by
    // 900.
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
    case Qt::Key_Home: showCorner(false); break;
    case Qt::Key_End: showCorner(true); break;
    // The base class leaves the event ignored, so a parent widget can still use the key.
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
            // Accepting the override makes Qt deliver the key as an ordinary press, which then
            // reaches keyPressEvent.
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::NativeGesture: {
        const auto* g = static_cast<QNativeGestureEvent*>(event);
        if (g->gestureType() == Qt::ZoomNativeGesture) {
            // The value is the change of scale since the last event, so 0.05 zooms by a factor of
            // 1.05.
            zoomAround(1.0 + g->value(), g->position());
            return true;
        }
        break;
    }
    case QEvent::Gesture: {
        auto* g = static_cast<QGestureEvent*>(event);
        if (auto* pinch = static_cast<QPinchGesture*>(g->gesture(Qt::PinchGesture))) {
            // A pinch can report a rotation or a moved centre alone; only a change of scale zooms.
            // scaleFactor is relative to the previous step, so the steps multiply up to the whole
            // pinch.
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
