/*
 * Maps between screen pixels and source pixels, the pixels of level 1, and lists the cells a view
 * needs. The state is the zoom (screen pixels per source pixel), the source point at the view's
 * top left corner and the view's size. Each change of zoom, position or size ends in limitOrigin,
 * which keeps the image filling the view or centred in it. Conversions and cell rectangles read
 * the position through origin(), rounded to whole screen pixels, so they agree with one another.
 * For loading, requests takes the level shown, finds its cells with visibleRange and orders them
 * with cellsByDistance.
 */
#include "viewer/view_model.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "platform/level_layout.hpp"

namespace tessaro::viewer {
namespace {

// Halves go up for negative values too: -2.5 gives -2, where std::round gives -3. Cell edges left
// of or above the view thus round the same way as those inside it.
int roundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

}  // namespace

int LevelShape::columns() const { return static_cast<int>(platform::layout::cellsAlong(width, cellSize)); }
int LevelShape::rows() const { return static_cast<int>(platform::layout::cellsAlong(height, cellSize)); }

ViewModel::ViewModel(std::vector<LevelShape> levels) : levels_(std::move(levels)) {}

// Level 1 gives 1 and level 3 gives 4; numbers below 1 count as level 1.
double ViewModel::factorOf(int level) { return std::ldexp(1.0, std::max(level, 1) - 1); }

int ViewModel::imageWidth() const { return levels_.empty() ? 0 : levels_.front().width; }
int ViewModel::imageHeight() const { return levels_.empty() ? 0 : levels_.front().height; }

void ViewModel::setViewport(int width, int height)
{
    // The source point at the centre stays there.
    const Point centre = exactCentre();
    // The centre has to be taken before this, since exactCentre reads the old size.
    viewportWidth_ = std::max(width, 0);
    viewportHeight_ = std::max(height, 0);
    centreOn(centre);
}

double ViewModel::fitZoom() const
{
    // With no image or no view the answer is 1, which keeps later divisions by the zoom sound.
    if (imageWidth() <= 0 || imageHeight() <= 0 || viewportWidth_ <= 0 || viewportHeight_ <= 0) return 1.0;
    return std::min(double(viewportWidth_) / imageWidth(), double(viewportHeight_) / imageHeight());
}

// Down to half the fitted size, to 1:1 for an image smaller than the view, and to the coarsest level
// at its own scale.
double ViewModel::minZoom() const
{
    return std::min({fitZoom() / 2, 1.0, 1.0 / factorOf(std::max(levelCount(), 1))});
}
// Rises to the fitted zoom for a tiny image in a large view, so fit() stays within the range and
// the lower limit stays below the upper one, as std::clamp requires.
double ViewModel::maxZoomAllowed() const { return std::max(maxZoom, fitZoom()); }

void ViewModel::fit()
{
    zoom_ = fitZoom();
    centreOn({imageWidth() / 2.0, imageHeight() / 2.0});
}

Point ViewModel::origin() const
{
    // At zoom 2 an origin of 10.3 becomes 10.5, which is 21 whole screen pixels. The stored value
    // stays unrounded, so small pans add up.
    return {std::round(origin_.x * zoom_) / zoom_, std::round(origin_.y * zoom_) / zoom_};
}

void ViewModel::zoomAt(double zoom, Point anchor)
{
    // Written this way round to turn away NaN as well as zero and negative zooms.
    if (!(zoom > 0)) return;
    // The source point under the anchor is held in place: with origin 100, anchor 200 and zoom
    // going from 1 to 2, the point is 300 and the new origin 200. At the image's edges limitOrigin
    // may still shift it.
    const Point fixed{origin_.x + anchor.x / zoom_, origin_.y + anchor.y / zoom_};
    zoom_ = std::clamp(zoom, minZoom(), maxZoomAllowed());
    origin_ = {fixed.x - anchor.x / zoom_, fixed.y - anchor.y / zoom_};
    limitOrigin();
}

Point ViewModel::exactCentre() const
{
    // Uses the unrounded origin, so repeated zooming and resizing does not drift by rounding.
    return {origin_.x + viewportWidth_ / (2 * zoom_), origin_.y + viewportHeight_ / (2 * zoom_)};
}

void ViewModel::oneToOne()
{
    const Point centre = exactCentre();
    zoom_ = std::min(1.0, maxZoomAllowed());
    centreOn(centre);
}

void ViewModel::zoomToLevel(int level)
{
    if (levels_.empty()) return;
    const Point centre = exactCentre();
    zoom_ = std::clamp(1.0 / factorOf(std::clamp(level, 1, levelCount())), minZoom(), maxZoomAllowed());
    centreOn(centre);
}

void ViewModel::panBy(double dx, double dy)
{
    // The distances are in screen pixels; a positive dx moves the picture right, so the origin
    // goes left.
    origin_.x -= dx / zoom_;
    origin_.y -= dy / zoom_;
    limitOrigin();
}

void ViewModel::centreOn(Point source)
{
    origin_ = {source.x - viewportWidth_ / (2 * zoom_), source.y - viewportHeight_ / (2 * zoom_)};
    limitOrigin();
}

// Along each axis the image fills the view when it is larger than the view, and is centred in it
// when it is smaller: panning stops at the image's edges.
void ViewModel::limitOrigin()
{
    auto limit = [](double origin, double view, double image) {
        // An image 100 wide in a view 300 source pixels wide gets origin -100, leaving 100 blank
        // on either side.
        if (image <= view) return (image - view) / 2;
        return std::clamp(origin, 0.0, image - view);
    };
    origin_ = {limit(origin_.x, viewportWidth_ / zoom_, double(imageWidth())),
               limit(origin_.y, viewportHeight_ / zoom_, double(imageHeight()))};
}

void ViewModel::showCorner(bool bottomRight)
{
    // Both points lie past the permitted range on purpose; limitOrigin brings them back to the
    // corner, or centres a smaller image.
    origin_ = bottomRight ? Point{double(imageWidth()), double(imageHeight())} : Point{-1e300, -1e300};
    limitOrigin();
}

Point ViewModel::toSource(Point screen) const
{
    const Point o = origin();
    return {o.x + screen.x / zoom_, o.y + screen.y / zoom_};
}

Point ViewModel::toScreen(Point source) const
{
    const Point o = origin();
    return {(source.x - o.x) * zoom_, (source.y - o.y) * zoom_};
}

int ViewModel::levelForZoom(double zoom, int levelCount)
{
    if (levelCount <= 0) return 0;
    if (!(zoom > 0)) return levelCount;
    // k - 1 = -log2(zoom) rounded, halves down; zooms of exactly 1 / 2^(k-1) give level k.
    const double steps = std::ceil(-std::log2(zoom) - 0.5);
    // Zoom 0.3 gives ceil(1.74 - 0.5) = 2, so level 3; zoom 4 gives -1, raised to level 1.
    // Clamping comes before the cast, while the value is still a double.
    return static_cast<int>(std::clamp(steps + 1, 1.0, double(levelCount)));
}

Rect ViewModel::cellRect(const CellKey& key) const
{
    if (key.level < 1 || key.level > levelCount()) return {};
    const LevelShape& s = shape(key.level);
    const double f = factorOf(key.level);
    const double x0 = double(key.column) * s.cellSize * f;
    const double y0 = double(key.row) * s.cellSize * f;
    const double x1 = std::min(double(key.column + 1) * s.cellSize, double(s.width)) * f;
    const double y1 = std::min(double(key.row + 1) * s.cellSize, double(s.height)) * f;
    const Point o = origin();
    const int left = roundHalfUp((x0 - o.x) * zoom_);
    const int top = roundHalfUp((y0 - o.y) * zoom_);
    // The size is the difference of two rounded edges, so neighbours share an edge without gap or
    // overlap. With cells of 256 at zoom 0.3 from origin 0, edges 0, 77, 154 and 230 give widths
    // 77, 77 and 76.
    return {left, top, roundHalfUp((x1 - o.x) * zoom_) - left, roundHalfUp((y1 - o.y) * zoom_) - top};
}

CellRange ViewModel::visibleRange(int level, int margin) const
{
    if (level < 1 || level > levelCount() || viewportWidth_ <= 0 || viewportHeight_ <= 0) return {};
    const LevelShape& s = shape(level);
    const int columns = s.columns(), rows = s.rows();
    if (columns == 0 || rows == 0) return {};
    const double edge = s.cellSize * factorOf(level);  // a cell's edge in source pixels
    const Point topLeft = origin();
    const Point bottomRight = toSource({double(viewportWidth_), double(viewportHeight_)});
    // One cell of slack on each side, then exactly the cells whose screen rectangles meet the view.
    CellRange r{std::clamp(int(std::floor(topLeft.x / edge)) - 1, 0, columns),
                std::clamp(int(std::ceil(bottomRight.x / edge)) + 1, 0, columns),
                std::clamp(int(std::floor(topLeft.y / edge)) - 1, 0, rows),
                std::clamp(int(std::ceil(bottomRight.y / edge)) + 1, 0, rows)};
    // A cell's left and right edges depend on its column alone, its top and bottom on its row alone.
    const auto columnShows = [&](int c) {
        const Rect q = cellRect({level, c, 0});
        // A cell whose two edges round to the same pixel counts as not shown.
        return q.width > 0 && q.right() > 0 && q.x < viewportWidth_;
    };
    const auto rowShows = [&](int row) {
        const Rect q = cellRect({level, 0, row});
        return q.height > 0 && q.bottom() > 0 && q.y < viewportHeight_;
    };
    while (r.firstColumn < r.endColumn && !columnShows(r.firstColumn)) ++r.firstColumn;
    while (r.endColumn > r.firstColumn && !columnShows(r.endColumn - 1)) --r.endColumn;
    while (r.firstRow < r.endRow && !rowShows(r.firstRow)) ++r.firstRow;
    while (r.endRow > r.firstRow && !rowShows(r.endRow - 1)) --r.endRow;
    if (r.empty()) return {};
    // The margin is added only after trimming, so it counts from cells really in view, and a view
    // showing none gets no margin either.
    r.firstColumn = std::max(r.firstColumn - margin, 0);
    r.endColumn = std::min(r.endColumn + margin, columns);
    r.firstRow = std::max(r.firstRow - margin, 0);
    r.endRow = std::min(r.endRow + margin, rows);
    return r;
}

std::vector<CellKey> ViewModel::cellsByDistance(int level, const CellRange& range, const CellRange* except) const
{
    struct Ranked {
        double distance;
        CellKey key;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(static_cast<std::size_t>(range.count()));
    const double cx = viewportWidth_ / 2.0, cy = viewportHeight_ / 2.0;
    for (int row = range.firstRow; row < range.endRow; ++row)
        for (int c = range.firstColumn; c < range.endColumn; ++c) {
            if (except && except->contains(c, row)) continue;
            const Rect q = cellRect({level, c, row});
            const double dx = q.x + q.width / 2.0 - cx, dy = q.y + q.height / 2.0 - cy;
            ranked.push_back({dx * dx + dy * dy, {level, c, row}});
        }
    // Squared distances order the same as true ones; the stable sort leaves ties in row order, so
    // equal views give equal lists.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
    std::vector<CellKey> keys;
    keys.reserve(ranked.size());
    for (const Ranked& r : ranked) keys.push_back(r.key);
    return keys;
}

std::vector<Request> ViewModel::requests(int margin) const
{
    std::vector<Request> out;
    const int shown = level();
    if (shown == 0) return out;
    const CellRange visible = visibleRange(shown);
    if (visible.empty()) return out;
    for (const CellKey& k : cellsByDistance(shown, visible, nullptr)) out.push_back({k, Urgency::Visible});
    if (margin > 0)
        for (const CellKey& k : cellsByDistance(shown, visibleRange(shown, margin), &visible))
            out.push_back({k, Urgency::Margin});
    std::vector<int> coarser;
    if (shown < levelCount()) coarser.push_back(shown + 1);
    // The next level and the coarsest, without repeating one: of 5 levels, showing 2 adds 3 and 5,
    // showing 4 adds only 5, and showing 5 adds none.
    if (levelCount() > shown + 1) coarser.push_back(levelCount());
    for (const int c : coarser)
        for (const CellKey& k : cellsByDistance(c, visibleRange(c), nullptr)) out.push_back({k, Urgency::Coarser});
    return out;
}

}  // namespace tessaro::viewer
