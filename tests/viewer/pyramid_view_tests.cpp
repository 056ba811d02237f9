// The view of a pyramid, offscreen, on pyramids the engine writes here: the first frame fits the
// image, zoom and pan change the level and the cells asked for as the rules say, the coarser level
// fills in while finer cells arrive, pixels at a level's own scale are the cells' pixels exactly,
// placeholders for damaged and empty cells, and a cache that stays within its budget.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QWheelEvent>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>

#include "tests/viewer/view_waits.hpp"
#include "tests/viewer/viewer_fixture.hpp"
#include "viewer/pyramid_view.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;

// Pyramids made once for the tests that only read them: a 1000 x 1300 24-bit source at cell size 50,
// as PNG and as JPEG cells (levels 1000 x 1300, 500 x 650, 250 x 325 and the last one cell).
class Pyramids {
public:
    static const Pyramids& get()
    {
        static Pyramids p;
        return p;
    }
    std::string png() const { return png_; }
    std::string jpeg() const { return jpeg_; }

private:
    Pyramids() : png_(makePyramid(dir_, {}, "png")), jpeg_(makePyramid(dir_, {.method = "jpeg"}, "jpeg")) {}
    TempDir dir_;
    std::string png_;
    std::string jpeg_;
};

std::shared_ptr<const ViewPyramid> openPyramid(const std::string& folder)
{
    return std::make_shared<const ViewPyramid>(openLocalPyramid(QString::fromStdString(folder)));
}

QImage shot(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

std::string describe(QRgb c)
{
    std::ostringstream s;
    s << "(" << qRed(c) << ", " << qGreen(c) << ", " << qBlue(c) << ")";
    return s.str();
}

QRgb rgbOf(platform::Colour c) { return qRgb(platform::redOf(c), platform::greenOf(c), platform::blueOf(c)); }

// A view of a fixed size, shown offscreen.
struct ShownView {
    explicit ShownView(int width, int height, const std::string& folder) : view(nullptr, 2)
    {
        view.resize(width, height);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.setPyramid(openPyramid(folder));
    }
    // Puts source point (x, y) at the view's centre, by a pan as the user would.
    void centreOn(double x, double y)
    {
        const Point c = view.model().toSource({view.width() / 2.0, view.height() / 2.0});
        view.panBy((c.x - x) * view.model().zoom(), (c.y - y) * view.model().zoom());
    }
    PyramidView view;
};

void wheel(QWidget& w, QPointF at, int notches)
{
    for (int i = 0; i < notches; ++i) {
        QWheelEvent e(at, w.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&w, &e);
    }
}

std::set<CellKey> cellsIn(int level, const CellRange& r)
{
    std::set<CellKey> out;
    for (int row = r.firstRow; row < r.endRow; ++row)
        for (int c = r.firstColumn; c < r.endColumn; ++c) out.insert({level, c, row});
    return out;
}

std::set<CellKey> requested(const PyramidView& view, Urgency urgency)
{
    std::set<CellKey> out;
    for (const Request& r : view.lastRequests())
        if (r.urgency == urgency) out.insert(r.key);
    return out;
}

TEST(PyramidView, FirstFrameFitsTheImage)
{
    ShownView v(400, 300, Pyramids::get().png());
    ASSERT_TRUE(waitComplete(v.view));
    // 1000 x 1300 into 400 x 300: 300 / 1300 = 0.23 screen pixels per source pixel, the image 231 x
    // 300 from x = 85; 1 / 0.23 = 4.3 is nearest the factor 4, so level 3 (250 x 325, 5 x 7 cells).
    EXPECT_DOUBLE_EQ(v.view.model().zoom(), 300.0 / 1300);
    EXPECT_EQ(v.view.model().level(), 3);
    EXPECT_EQ(v.view.visibleCells(), 35);
    const QImage s = shot(v.view);
    int left = s.width(), right = -1, top = s.height(), bottom = -1;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x)
            if (s.pixel(x, y) != look::background.rgb()) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    EXPECT_NEAR(left, 85, 1);
    EXPECT_NEAR(right, 315, 1);
    EXPECT_EQ(top, 0);
    EXPECT_EQ(bottom, 299);
    // Everything under the view was asked for at level 3 first.
    EXPECT_EQ(v.view.lastRequests().front().key.level, 3);
}

TEST(PyramidView, ZoomAndPanChangeTheLevelAndTheCellsAskedFor)
{
    ShownView v(400, 300, Pyramids::get().png());
    ASSERT_TRUE(waitComplete(v.view));
    const ViewModel& m = v.view.model();

    // Four notches of the wheel double the zoom around the pointer: 0.46, level 2.
    const QPointF pointer(200, 140);
    const Point before = m.toSource({pointer.x(), pointer.y()});
    wheel(v.view, pointer, 4);
    EXPECT_NEAR(m.zoom(), 600.0 / 1300, 1e-9);
    EXPECT_EQ(m.level(), 2);
    // Within a screen pixel: each frame puts the origin onto whole screen pixels.
    EXPECT_NEAR(m.toSource({pointer.x(), pointer.y()}).x, before.x, 1.001 / m.zoom());
    EXPECT_NEAR(m.toSource({pointer.x(), pointer.y()}).y, before.y, 1.001 / m.zoom());
    // Every level-2 cell under the view is asked for, none of the level-3 cells the cache holds.
    EXPECT_EQ(requested(v.view, Urgency::Visible), cellsIn(2, m.visibleRange(2)));
    for (const Request& r : v.view.lastRequests()) EXPECT_FALSE(v.view.cache().contains(r.key)) << "asked again";

    // Until the level-2 cells arrive, level 3 fills the view: no pixel of the image is blank.
    {
        const QImage s = shot(v.view);
        const Point topLeft = m.toScreen({0, 0}), bottomRight = m.toScreen({1000, 1300});
        int blank = 0;
        for (int y = std::max(0, int(topLeft.y) + 1); y < std::min(s.height(), int(bottomRight.y) - 1); ++y)
            for (int x = std::max(0, int(topLeft.x) + 1); x < std::min(s.width(), int(bottomRight.x) - 1); ++x)
                blank += s.pixel(x, y) == look::background.rgb();
        EXPECT_EQ(blank, 0);
        EXPECT_FALSE(v.view.frameComplete());
    }
    ASSERT_TRUE(waitComplete(v.view));

    // +/- step by the square root of 2: two steps make a level.
    QTest::keyClick(&v.view, Qt::Key_Plus);
    QTest::keyClick(&v.view, Qt::Key_Plus);
    EXPECT_NEAR(m.zoom(), 1200.0 / 1300, 1e-9);
    EXPECT_EQ(m.level(), 1);
    QTest::keyClick(&v.view, Qt::Key_Minus);
    EXPECT_EQ(m.level(), 2);  // 0.65: 0.62 steps of a level from level 1, 0.38 from level 2

    // At 1:1 an arrow moves the view by 64 pixels and asks for exactly the cells it uncovers.
    v.view.oneToOne();
    ASSERT_TRUE(waitComplete(v.view));
    const Point origin = m.origin();
    const std::set<CellKey> held = cellsIn(1, m.visibleRange(1));
    QTest::keyClick(&v.view, Qt::Key_Right);
    EXPECT_EQ(m.origin().x, origin.x + 64);
    std::set<CellKey> uncovered = cellsIn(1, m.visibleRange(1));
    for (const CellKey& k : held) uncovered.erase(k);
    std::set<CellKey> uncoveredNotCached;
    for (const CellKey& k : uncovered)
        if (!v.view.cache().contains(k)) uncoveredNotCached.insert(k);
    EXPECT_FALSE(uncovered.empty());
    EXPECT_EQ(requested(v.view, Urgency::Visible), uncoveredNotCached);

    // Dragging moves the image with the pointer.
    const Point dragFrom = m.origin();
    QTest::mousePress(&v.view, Qt::LeftButton, {}, QPoint(200, 150));
    QTest::mouseMove(&v.view, QPoint(150, 130));
    QTest::mouseRelease(&v.view, Qt::LeftButton, {}, QPoint(150, 130));
    EXPECT_EQ(m.origin().x, dragFrom.x + 50);
    EXPECT_EQ(m.origin().y, dragFrom.y + 20);

    // Zoom to a level shows its pixels one to one.
    v.view.zoomToLevel(3);
    EXPECT_EQ(m.zoom(), 0.25);
    EXPECT_EQ(m.level(), 3);

    // A pinch on a touchpad (value: the change of scale) zooms around the fingers.
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(100, 100), QPointF(100, 100),
                              v.view.mapToGlobal(QPointF(100, 100)), 1.0, QPointF(), 1);
    QApplication::sendEvent(&v.view, &pinch);
    EXPECT_EQ(m.zoom(), 0.5);
    EXPECT_EQ(m.level(), 2);
}

struct ExactRow {
    std::string name;
    std::string method;
    int level;
    friend void PrintTo(const ExactRow& row, std::ostream* os) { *os << row.name; }
};

class ExactPixels : public testing::TestWithParam<ExactRow> {};

// At a level's own scale the view shows that level's pixels unchanged: for PNG cells of a 24-bit
// source the source's pixels sampled every 2^(k-1), for JPEG cells the pixels libjpeg decodes.
TEST_P(ExactPixels, AtTheLevelsOwnScaleEveryPixelIsTheCells)
{
    const ExactRow& row = GetParam();
    const bool png = row.method == "png";
    const std::string folder = png ? Pyramids::get().png() : Pyramids::get().jpeg();
    std::optional<JpegLevelPixels> jpeg;
    if (!png) jpeg.emplace(levelPath(folder, row.level));

    ShownView v(317, 211, folder);  // odd sizes
    if (row.level == 1)
        v.view.oneToOne();
    else
        v.view.zoomToLevel(row.level);
    v.view.panBy(-43, -37);  // away from the centre, across cell edges
    ASSERT_EQ(v.view.model().level(), row.level);
    ASSERT_TRUE(waitComplete(v.view));
    const QImage s = shot(v.view);
    const int f = 1 << (row.level - 1);
    const LevelShape& shape = v.view.model().shape(row.level);
    int compared = 0, wrong = 0;
    std::string first;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            const Point p = v.view.model().toSource({x + 0.5, y + 0.5});
            const int lx = int(std::floor(p.x / f)), ly = int(std::floor(p.y / f));
            const QRgb got = s.pixel(x, y);
            QRgb want = look::background.rgb();
            if (lx >= 0 && ly >= 0 && lx < shape.width && ly < shape.height)
                want = png ? rgbOf(sourceColour(24, lx * f, ly * f)) : rgbOf(jpeg->at(lx, ly));
            compared += want != look::background.rgb();
            if (got != want && wrong++ == 0)
                first = "screen " + std::to_string(x) + ", " + std::to_string(y) + ": " + describe(got) + " instead of " + describe(want);
        }
    EXPECT_EQ(wrong, 0) << first;
    EXPECT_GT(compared, 317 * 211 / 2);
}

INSTANTIATE_TEST_SUITE_P(Viewer, ExactPixels,
                         testing::Values(ExactRow{"PngLevel1", "png", 1}, ExactRow{"PngLevel2", "png", 2},
                                         ExactRow{"JpegLevel1", "jpeg", 1}, ExactRow{"JpegLevel3", "jpeg", 3}),
                         [](const auto& row) { return row.param.name; });

// A cell is damaged when it does not decode, empty when a stopped run never wrote it.
TEST(PyramidView, DrawsDamagedCellsMarkedAndEmptyCellsHatched)
{
    TempDir dir;
    const std::string damaged = makePyramid(dir, {.width = 600, .height = 700}, "damaged");
    damageCell(levelPath(damaged, 1), 3, 4);
    ShownView d(300, 200, damaged);
    d.view.oneToOne();
    d.centreOn(3 * 50 + 25, 4 * 50 + 25);
    ASSERT_TRUE(waitComplete(d.view));
    const auto damage = d.view.damageOf({1, 3, 4});
    ASSERT_TRUE(damage);
    EXPECT_TRUE(damage->contains(QStringLiteral("1.tsr"))) << damage->toStdString();
    EXPECT_TRUE(damage->contains(QStringLiteral("столбец 3, строка 4"))) << damage->toStdString();
    const QImage ds = shot(d.view);
    const Rect r = d.view.model().cellRect({1, 3, 4});
    EXPECT_EQ(ds.pixel(r.x + 10, r.y + 20), look::damagedFill.rgb());
    EXPECT_EQ(ds.pixel(r.x + 24, r.y + 24), qRgb(look::damagedMark.red(), look::damagedMark.green(), look::damagedMark.blue()));
    // Its neighbour is drawn as usual.
    EXPECT_EQ(ds.pixel(r.x + 60, r.y + 10), rgbOf(sourceColour(24, 3 * 50 + 60, 4 * 50 + 10)));

    // Stopped after 37 cells of level 1 (12 x 14): the rest of level 1 is empty. The stop keeps the
    // higher levels too; level 1 alone is kept here, so the view shows it.
    const std::string stopped = makePyramid(dir, {.width = 600, .height = 700, .stopAfterCells = 37}, "stopped");
    for (int k = 2; std::filesystem::remove(levelPath(stopped, k)); ++k) {
    }
    std::string problem;
    const auto file = readTsr(levelPath(stopped, 1), problem);
    ASSERT_TRUE(file) << problem;
    std::set<CellKey> empty;
    for (std::size_t i = 0; i < file->ends.size(); ++i)
        if (file->cell(i).empty()) empty.insert({1, int(i % 12), int(i / 12)});
    ASSERT_FALSE(empty.empty());
    ShownView e(300, 200, stopped);
    ASSERT_EQ(e.view.model().levelCount(), 1);
    ASSERT_TRUE(waitComplete(e.view));  // fitted: level 1 at half size, empty cells included
    for (const Request& asked : e.view.lastRequests()) EXPECT_FALSE(empty.count(asked.key)) << "an empty cell was asked for";
    const QImage es = shot(e.view);
    const Rect q = e.view.model().cellRect({1, 11, 13});  // the last cell, never written
    ASSERT_TRUE(empty.count({1, 11, 13}));
    for (int y = q.y + 1; y < q.bottom() - 1; ++y)
        for (int x = q.x + 1; x < q.right() - 1; ++x) {
            const QRgb c = es.pixel(x, y);
            ASSERT_TRUE(c == look::emptyFill.rgb() || c == look::emptyHatch.rgb()) << describe(c);
        }
    const Rect written = e.view.model().cellRect({1, 0, 0});
    EXPECT_NE(es.pixel(written.x + 5, written.y + 5), look::emptyFill.rgb());
}

// Panning at 1:1 across the whole of level 1 (30 x 22 cells, 6.6 MB decoded) with a budget of 1 MiB:
// cells are dropped and fetched again, and the cache never holds more than its budget.
TEST(PyramidView, CacheStaysWithinItsBudgetWhilePanningAcrossALargerPyramid)
{
    TempDir dir;
    const std::string folder = makePyramid(dir, {.width = 1500, .height = 1100}, "large");
    PyramidView view(nullptr, 3);
    constexpr std::int64_t budget = std::int64_t{1} << 20;
    view.setCacheBudget(budget);
    view.resize(240, 180);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setPyramid(openPyramid(folder));
    view.oneToOne();
    view.panBy(1e6, 1e6);  // to the top-left corner
    std::set<CellKey> seen;
    const auto step = [&](double dx, double dy) {
        view.panBy(dx, dy);
        ASSERT_TRUE(waitComplete(view));
        EXPECT_LE(view.cache().bytes(), budget);
        const CellRange r = view.model().visibleRange(1);
        for (const CellKey& k : cellsIn(1, r)) seen.insert(k);
        // The frame is right, not only complete: the pixel of the image nearest the view's centre
        // (at an edge of the image the centre lies on its border).
        const Point c = view.model().toSource({120.5, 90.5});
        const int x = std::clamp(int(c.x), 0, 1499), y = std::clamp(int(c.y), 0, 1099);
        const Point at = view.model().toScreen({x + 0.5, y + 0.5});
        ASSERT_EQ(shot(view).pixel(int(at.x), int(at.y)), rgbOf(sourceColour(24, x, y)));
    };
    for (int row = 0; row < 8; ++row) {
        for (int i = 0; i < 8; ++i) step(row % 2 ? 170 : -170, 0);
        step(0, -140);
    }
    EXPECT_LE(view.cache().peakBytes(), budget);
    EXPECT_GT(std::int64_t(seen.size()) * costOfCell(50, 50), 3 * budget);
}

}  // namespace
}  // namespace tessaro::viewer
