#pragma once
// What a view of the pyramid shows: the zoom and the place of the view over the image, the level that
// best matches the zoom, where each cell lands on the screen, and which cells to fetch in what order.
// Plain C++ without a window, so the rules can be checked on their own.
#include <cstdint>
#include <vector>

#include "viewer/cell_key.hpp"

namespace tessaro::viewer {

// The grid of one level as its header gives it.
struct LevelShape {
    int width = 0;
    int height = 0;
    int cellSize = 0;
    int columns() const;
    int rows() const;
};

struct Point {
    double x = 0;
    double y = 0;
};

// Screen pixels: x, y of the top-left corner, then the size.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

// Columns [firstColumn, endColumn) and rows [firstRow, endRow) of a level's grid.
struct CellRange {
    int firstColumn = 0;
    int endColumn = 0;
    int firstRow = 0;
    int endRow = 0;
    bool empty() const { return endColumn <= firstColumn || endRow <= firstRow; }
    bool contains(int column, int row) const
    {
        return column >= firstColumn && column < endColumn && row >= firstRow && row < endRow;
    }
    std::int64_t count() const
    {
        return empty() ? 0 : std::int64_t{endColumn - firstColumn} * (endRow - firstRow);
    }
    friend bool operator==(const CellRange&, const CellRange&) = default;
};

// Why a cell is fetched, most urgent first.
enum class Urgency {
    Visible,  // a cell of the level shown, under the view
    Margin,   // a cell of the level shown, in the ring just outside the view
    Coarser,  // a cell of a coarser level under the view, drawn scaled while the finer ones arrive
};

struct Request {
    CellKey key;
    Urgency urgency = Urgency::Visible;
    friend bool operator==(const Request&, const Request&) = default;
};

class ViewModel {
public:
    // The most a source pixel is enlarged.
    static constexpr double maxZoom = 32.0;

    // Level k is levels[k - 1], decimated by 2^(k-1) from level 1.
    explicit ViewModel(std::vector<LevelShape> levels = {});

    int levelCount() const { return static_cast<int>(levels_.size()); }
    const LevelShape& shape(int level) const { return levels_[static_cast<std::size_t>(level - 1)]; }
    static double factorOf(int level);
    // The image: the size of level 1, in source pixels.
    int imageWidth() const;
    int imageHeight() const;

    void setViewport(int width, int height);
    int viewportWidth() const { return viewportWidth_; }
    int viewportHeight() const { return viewportHeight_; }

    // Screen pixels per source pixel.
    double zoom() const { return zoom_; }
    // The source point at the view's top-left corner, on whole screen pixels: pixel edges of a level
    // shown at scale 1 fall on pixel edges of the screen.
    Point origin() const;
    double fitZoom() const;
    double minZoom() const;
    double maxZoomAllowed() const;

    // The whole image in the view, centred.
    void fit();
    // The zoom, limited to minZoom .. maxZoomAllowed, keeping the source point under `anchor` there.
    void zoomAt(double zoom, Point anchor);
    void zoomBy(double factor, Point anchor) { zoomAt(zoom_ * factor, anchor); }
    // One source pixel to one screen pixel, around the view's centre.
    void oneToOne();
    // One pixel of level k to one screen pixel, around the view's centre.
    void zoomToLevel(int level);
    void panBy(double dx, double dy);
    // Puts the source point at the view's centre, as far as the image's edges allow.
    void centreOn(Point source);
    // The image's top-left corner at the view's top-left, or its bottom-right at the view's.
    void showCorner(bool bottomRight);
    // The part of the image the view shows, in source pixels (beyond the image where it is smaller).
    Point visibleSize() const { return {viewportWidth_ / zoom_, viewportHeight_ / zoom_}; }

    Point toSource(Point screen) const;
    Point toScreen(Point source) const;

    // The level shown: the one whose decimation best matches the zoom.
    int level() const { return levelForZoom(zoom_, levelCount()); }
    // The level k (1 .. levelCount) whose factor 2^(k-1) is nearest to 1 / zoom on a logarithmic
    // scale; halfway between two levels the finer one wins. 0 when there is no level.
    static int levelForZoom(double zoom, int levelCount);
    // Screen pixels per pixel of the level.
    double levelScale(int level) const { return zoom_ * factorOf(level); }

    // Where a cell lands on the screen. Neighbouring cells share their edges, and at a level scale of
    // 1 every cell is exactly its own size.
    Rect cellRect(const CellKey& key) const;
    // The cells of a level that show in the view, widened by `margin` cells on every side.
    CellRange visibleRange(int level, int margin = 0) const;

    // The cells the view needs, most urgent first, each once: the visible cells of the level shown,
    // then its ring of `margin` cells, then the visible cells of the next coarser level and of the
    // coarsest one (the fallbacks drawn while finer cells arrive). Within each group, nearest to the
    // view's centre first.
    std::vector<Request> requests(int margin = 1) const;

private:
    void limitOrigin();
    Point exactCentre() const;
    std::vector<CellKey> cellsByDistance(int level, const CellRange& range, const CellRange* except) const;

    std::vector<LevelShape> levels_;
    int viewportWidth_ = 0;
    int viewportHeight_ = 0;
    double zoom_ = 1.0;
    Point origin_;  // exact, so that zooming back and forth around a point does not drift
};

}  // namespace tessaro::viewer
