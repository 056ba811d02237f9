// The view model without a window: the fitted first view, the level chosen for a zoom, where cells
// land on the screen, which cells are needed and in what order, and how zoom and pan move them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "viewer/view_model.hpp"

namespace tessaro::viewer {
namespace {

// The levels a conversion writes for a source: level k is the source divided by 2^(k-1), the last
// one a single cell as large as its image.
std::vector<LevelShape> pyramidOf(int width, int height, int cellSize, int levels)
{
    std::vector<LevelShape> shapes;
    for (int k = 1; k <= levels; ++k) {
        const int w = width >> (k - 1), h = height >> (k - 1);
        shapes.push_back({w, h, k == levels ? std::max(w, h) : cellSize});
    }
    return shapes;
}

// The 16000 x 12000 source at cell size 110, seven levels (the last 250 x 187 in one cell).
ViewModel bigPyramid(int viewWidth, int viewHeight)
{
    ViewModel m(pyramidOf(16000, 12000, 110, 7));
    m.setViewport(viewWidth, viewHeight);
    m.fit();
    return m;
}

bool meetsView(const Rect& r, const ViewModel& m)
{
    return !r.empty() && r.right() > 0 && r.x < m.viewportWidth() && r.bottom() > 0 && r.y < m.viewportHeight();
}

// Every cell of the level whose screen rectangle meets the view, found by looking at all of them.
std::set<CellKey> visibleByBruteForce(const ViewModel& m, int level)
{
    std::set<CellKey> out;
    const LevelShape& s = m.shape(level);
    for (int row = 0; row < s.rows(); ++row)
        for (int c = 0; c < s.columns(); ++c)
            if (meetsView(m.cellRect({level, c, row}), m)) out.insert({level, c, row});
    return out;
}

std::set<CellKey> cellsIn(int level, const CellRange& r)
{
    std::set<CellKey> out;
    for (int row = r.firstRow; row < r.endRow; ++row)
        for (int c = r.firstColumn; c < r.endColumn; ++c) out.insert({level, c, row});
    return out;
}

TEST(ViewModel, FitsTheWholeImageCentredInTheView)
{
    // 16000 x 12000 in 1600 x 1000: the height limits, 1000 / 12000 of a pixel per source pixel, so the
    // image is 1333 x 1000 on the screen, 133 pixels in from either side.
    const ViewModel m = bigPyramid(1600, 1000);
    EXPECT_DOUBLE_EQ(m.zoom(), 1000.0 / 12000);
    const Point topLeft = m.toScreen({0, 0});
    const Point bottomRight = m.toScreen({16000, 12000});
    EXPECT_NEAR(topLeft.x, 133.3, 0.6);
    EXPECT_NEAR(topLeft.y, 0, 0.6);
    EXPECT_NEAR(bottomRight.x, 1466.7, 0.6);
    EXPECT_NEAR(bottomRight.y, 1000, 0.6);
    // 1 / 0.0833 = 12, between the factors 8 and 16, nearer 16 on a logarithmic scale: level 5.
    EXPECT_EQ(m.level(), 5);
    EXPECT_EQ(m.visibleRange(5), (CellRange{0, 10, 0, 7}));  // level 5 is 1000 x 750: 10 x 7 cells
}

TEST(ViewModel, ChoosesTheLevelWhoseDecimationIsNearestTheZoom)
{
    struct Row {
        double zoom;
        int level;
    };
    const Row rows[] = {
        {32, 1}, {1, 1}, {0.75, 1},
        {std::sqrt(0.5), 1},  // halfway between levels 1 and 2 in log scale: the finer one
        {0.70, 2}, {0.5, 2}, {0.36, 2}, {0.35, 3}, {0.25, 3},
        {1.0 / 64, 7}, {1.0 / 1024, 7},  // beyond the last level: the last level
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.zoom);
        EXPECT_EQ(ViewModel::levelForZoom(r.zoom, 7), r.level);
    }
    EXPECT_EQ(ViewModel::levelForZoom(0.25, 2), 2);
    EXPECT_EQ(ViewModel::levelForZoom(1, 0), 0);
}

TEST(ViewModel, CellsTileTheScreenWithoutGapsOrOverlapsAtAnyZoom)
{
    ViewModel m = bigPyramid(1280, 720);
    for (const double zoom : {0.0831, 0.13, 0.37, 0.5, 0.9, 1.0, 1.7, 3.3}) {
        m.zoomAt(zoom, {517.3, 311.9});
        const int level = m.level();
        SCOPED_TRACE("zoom " + std::to_string(zoom) + ", level " + std::to_string(level));
        const CellRange r = m.visibleRange(level);
        ASSERT_FALSE(r.empty());
        for (int row = r.firstRow; row < r.endRow; ++row)
            for (int c = r.firstColumn; c < r.endColumn; ++c) {
                const Rect q = m.cellRect({level, c, row});
                if (c + 1 < r.endColumn) {
                    EXPECT_EQ(q.right(), m.cellRect({level, c + 1, row}).x);
                }
                if (row + 1 < r.endRow) {
                    EXPECT_EQ(q.bottom(), m.cellRect({level, c, row + 1}).y);
                }
            }
    }
}

TEST(ViewModel, OneToOneShowsEveryCellAtItsOwnSizeOnWholePixels)
{
    ViewModel m = bigPyramid(1001, 601);  // odd sizes: half a view is no whole number of pixels
    m.zoomAt(0.37, {333.3, 222.2});
    m.oneToOne();
    EXPECT_EQ(m.zoom(), 1.0);
    EXPECT_EQ(m.level(), 1);
    EXPECT_EQ(m.origin().x, std::floor(m.origin().x));
    EXPECT_EQ(m.origin().y, std::floor(m.origin().y));
    const CellRange r = m.visibleRange(1);
    for (int row = r.firstRow; row < r.endRow; ++row)
        for (int c = r.firstColumn; c < r.endColumn; ++c) {
            const Rect q = m.cellRect({1, c, row});
            EXPECT_EQ(q.x, c * 110 - m.origin().x);
            EXPECT_EQ(q.width, c == 145 ? 16000 - 145 * 110 : 110);
            EXPECT_EQ(q.height, row == 109 ? 12000 - 109 * 110 : 110);
        }
    // A level's own scale puts its pixels onto screen pixels too.
    m.zoomToLevel(3);
    EXPECT_EQ(m.zoom(), 0.25);
    EXPECT_EQ(m.level(), 3);
    const Rect q = m.cellRect({3, 7, 4});
    EXPECT_EQ(q.width, 110);
    EXPECT_EQ(q.height, 110);
}

TEST(ViewModel, ZoomKeepsTheSourcePointUnderThePointer)
{
    ViewModel m = bigPyramid(1280, 720);
    const Point pointer{900.0, 200.0};
    const Point before = m.toSource(pointer);
    m.zoomBy(2.0, pointer);
    m.zoomBy(1.5, pointer);
    const Point after = m.toSource(pointer);
    // Within one screen pixel: the origin goes onto whole screen pixels.
    EXPECT_NEAR(after.x, before.x, 1 / m.zoom());
    EXPECT_NEAR(after.y, before.y, 1 / m.zoom());
    EXPECT_NEAR(m.zoom(), 3 * 720.0 / 12000, 1e-12);
}

TEST(ViewModel, ZoomStaysWithinItsLimits)
{
    ViewModel m = bigPyramid(1280, 720);
    m.zoomBy(1e-6, {0, 0});
    EXPECT_DOUBLE_EQ(m.zoom(), 1.0 / 64);  // the coarsest level at its own scale, below half the fit
    ViewModel shallow(pyramidOf(16000, 12000, 110, 2));
    shallow.setViewport(1280, 720);
    shallow.fit();
    shallow.zoomBy(1e-6, {0, 0});
    EXPECT_DOUBLE_EQ(shallow.zoom(), shallow.fitZoom() / 2);
    m.zoomBy(1e9, {0, 0});
    EXPECT_DOUBLE_EQ(m.zoom(), ViewModel::maxZoom);
    // An image smaller than the view can still be seen 1:1 and fitted.
    ViewModel small(pyramidOf(100, 80, 110, 1));
    small.setViewport(800, 800);
    small.fit();
    EXPECT_DOUBLE_EQ(small.zoom(), 8.0);
    small.zoomBy(1e-6, {0, 0});
    EXPECT_DOUBLE_EQ(small.zoom(), 1.0);
}

// Panning once ran off the image until only a third of the view showed it.
TEST(ViewModel, PanStopsWithTheImageFillingTheViewOrCentredWhenSmaller)
{
    ViewModel m = bigPyramid(1280, 720);
    m.oneToOne();
    m.panBy(1e7, 1e7);  // far to the top-left
    EXPECT_NEAR(m.toSource({0, 0}).x, 0, 1);
    EXPECT_NEAR(m.toSource({0, 0}).y, 0, 1);
    m.panBy(-1e8, -1e8);
    EXPECT_NEAR(m.toSource({1280, 720}).x, 16000, 1);
    EXPECT_NEAR(m.toSource({1280, 720}).y, 12000, 1);
    // Home and End.
    m.showCorner(false);
    EXPECT_NEAR(m.toSource({0, 0}).x, 0, 1);
    EXPECT_NEAR(m.toSource({0, 0}).y, 0, 1);
    m.showCorner(true);
    EXPECT_NEAR(m.toSource({1280, 720}).x, 16000, 1);
    EXPECT_NEAR(m.toSource({1280, 720}).y, 12000, 1);
    // Zoomed out below the fit (at its own least zoom), the image stays centred whatever the pan.
    m.zoomAt(m.minZoom(), {0, 0});
    m.panBy(5000, -5000);
    const Point centre = m.toScreen({8000, 6000});
    EXPECT_NEAR(centre.x, 640, 1);
    EXPECT_NEAR(centre.y, 360, 1);
}

TEST(ViewModel, VisibleRangeHoldsExactlyTheCellsThatMeetTheView)
{
    ViewModel m = bigPyramid(1280, 720);
    struct Step {
        double zoomBy;
        double dx, dy;
    };
    const Step steps[] = {{1, 0, 0}, {4, 0, 0}, {1, 37.5, -12}, {3.1, -400, 250}, {1, -1e6, 0}, {0.3, 0, 1e6}, {13, 5, 5}};
    for (const Step& s : steps) {
        m.zoomBy(s.zoomBy, {321, 123});
        m.panBy(s.dx, s.dy);
        for (int level = 1; level <= m.levelCount(); ++level) {
            SCOPED_TRACE("zoom " + std::to_string(m.zoom()) + ", level " + std::to_string(level));
            EXPECT_EQ(cellsIn(level, m.visibleRange(level)), visibleByBruteForce(m, level));
        }
    }
}

TEST(ViewModel, RequestsTheViewFirstThenItsMarginThenTheCoarserLevels)
{
    ViewModel m = bigPyramid(1280, 720);
    m.oneToOne();
    m.panBy(-3000.4, 1234.6);
    const std::vector<Request> requests = m.requests(1);

    std::set<CellKey> visible, margin, coarser;
    std::set<int> coarserLevels;
    Urgency last = Urgency::Visible;
    for (const Request& r : requests) {
        EXPECT_GE(static_cast<int>(r.urgency), static_cast<int>(last)) << "out of order";
        last = r.urgency;
        auto& group = r.urgency == Urgency::Visible ? visible : r.urgency == Urgency::Margin ? margin : coarser;
        EXPECT_TRUE(group.insert(r.key).second) << "asked twice";
        if (r.urgency == Urgency::Coarser) {
            coarserLevels.insert(r.key.level);
        } else {
            EXPECT_EQ(r.key.level, 1);
        }
    }
    EXPECT_EQ(visible, visibleByBruteForce(m, 1));
    // The margin is the ring of one cell around the visible cells.
    std::set<CellKey> ring = cellsIn(1, m.visibleRange(1, 1));
    for (const CellKey& k : visible) ring.erase(k);
    EXPECT_EQ(margin, ring);
    EXPECT_EQ(coarserLevels, (std::set<int>{2, 7}));
    std::set<CellKey> expectedCoarser = visibleByBruteForce(m, 2);
    expectedCoarser.insert({7, 0, 0});
    EXPECT_EQ(coarser, expectedCoarser);

    // Within the visible cells, nearest the view's centre first.
    double previous = -1;
    for (const Request& r : requests) {
        if (r.urgency != Urgency::Visible) break;
        const Rect q = m.cellRect(r.key);
        const double d = std::hypot(q.x + q.width / 2.0 - 640, q.y + q.height / 2.0 - 360);
        EXPECT_GE(d, previous);
        previous = d;
    }
}

TEST(ViewModel, ZoomAndPanMoveTheRequestsAsTheRulesSay)
{
    ViewModel m = bigPyramid(1280, 720);
    // Fitted: level 5 (see above) and its coarser fallbacks 6 and 7.
    std::set<int> levels;
    for (const Request& r : m.requests()) levels.insert(r.key.level);
    EXPECT_EQ(levels, (std::set<int>{5, 6, 7}));

    // At the coarsest level there is nothing coarser to ask for.
    m.zoomToLevel(7);
    levels.clear();
    for (const Request& r : m.requests()) levels.insert(r.key.level);
    EXPECT_EQ(levels, std::set<int>{7});

    // At 1:1, a pan by one cell to the left brings in the column at the right edge and drops the one
    // at the left.
    m.oneToOne();
    const CellRange before = m.visibleRange(1);
    m.panBy(-110, 0);
    const CellRange after = m.visibleRange(1);
    EXPECT_EQ(after.firstColumn, before.firstColumn + 1);
    EXPECT_EQ(after.endColumn, before.endColumn + 1);
    EXPECT_EQ(m.requests().front().key.level, 1);
}

TEST(ViewModel, AnEmptyPyramidNeedsNothing)
{
    ViewModel m;
    m.setViewport(640, 480);
    m.fit();
    EXPECT_EQ(m.level(), 0);
    EXPECT_TRUE(m.requests().empty());
    EXPECT_TRUE(m.visibleRange(1).empty());
}

}  // namespace
}  // namespace tessaro::viewer
