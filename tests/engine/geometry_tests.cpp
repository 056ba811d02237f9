/*
 * Checks the pure arithmetic that turns a source image into levels and cells: how far the image
 * can be halved, what grid a level is cut into, and where a cell's pixels start in the file.
 * Synthetic source facts go through level planning, and the planned level then goes into cell
 * placement, so no image file is opened. The table-driven cases pair inputs with results worked
 * out by hand, and the placement cases also recompute the offset from the bottom-up row layout. A
 * cell's column and row must be set before it is placed, because placement reads them and fills in
 * the size and offset.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "tests/support/fake_control_panel.hpp"

using namespace tessaro;
using namespace tessaro::engine;

namespace {

// Facts as the header reader sets them for a source of that size.
SourceRaster makeSource(int bytesPerPixel, int width, int height, std::int64_t dataOffset)
{
    SourceRaster s;
    s.BytesPerPixel = bytesPerPixel;
    s.PixelKind = bytesPerPixel == 3 ? 0 : 2;
    s.Width = width;
    s.Height = height;
    s.PixelDataOffset = dataOffset;
    // Rows are padded up to a multiple of four bytes: 1001 pixels of 3 bytes are 3003 bytes,
    // stored as 3004. The product is taken in 64 bits so that the two-billion-pixel widths used
    // below do not overflow.
    s.RowStride = (std::int64_t{width} * bytesPerPixel + 3) / 4 * 4;
    // The end is derived from the padded stride, not from width times bytes per pixel, because
    // offsets of top rows are counted back from it. A 4 x 2 source at 3 bytes ends at 54 + 12 * 2
    // = 78.
    s.PixelDataEnd = dataOffset + s.RowStride * height;
    return s;
}

}  // namespace

TEST(Geometry, LevelFactorDoublesPerLevel)
{
    // Levels below 1 act as level 1. From level 31 on the factor stays at 1 << 30, the largest
    // power of two a signed 32-bit int holds, so level 40 must not shift further.
    const std::pair<int, int> rows[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 4}, {8, 128}, {31, 1 << 30}, {40, 1 << 30}};
    for (auto [n, factor] : rows) {
        SCOPED_TRACE(n);
        EXPECT_EQ(LevelFactor(n), factor);
    }
}

TEST(Geometry, CountMaxLevelsHalvesWhileAtLeast240By300)
{
    struct Row {
        int width, height, levels;
    };
    // A further level is counted while both sides still reach the minimum. 479 x 599 qualifies
    // once, but its half, 239 x 299, does not, giving 2; 480 x 600 halves to exactly 240 x 300,
    // which still qualifies, giving 3. Even 1 x 1 has one level. The largest int is 511 on a side
    // at level 23 and 255 at level 24, where counting stops.
    const Row rows[] = {
        {1000, 800, 3},  // 1000 x 800, 500 x 400, then 250 x 200 is lower than 300
        {239, 5000, 1}, {5000, 299, 1}, {240, 300, 2}, {479, 599, 2}, {480, 600, 3}, {1, 1, 1},
        {2147483647, 2147483647, 24},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
        ConversionState state;
        testsupport::FakeControlPanel panel;
        state.Source.Width = r.width;
        state.Source.Height = r.height;
        state.Level.Width = 10;  // a level planned earlier does not count
        state.Level.Height = 10;
        CountMaxLevels(state, panel);
        EXPECT_EQ(state.Source.MaxLevels, r.levels);
        // The count goes to the panel as text as well as into the state, and the two must agree.
        EXPECT_EQ(panel.levelsShown, std::to_string(r.levels));
    }
}

// Input of one planning case. k counts levels from 1, and when it equals levelsToWrite the level
// is the last of its run, which becomes a single cell whatever cellSize says.
struct LevelCase {
    std::string name;
    int width, height, cellSize, k, levelsToWrite;
    LevelGeometry expected;
};

class PlannedLevel : public testing::TestWithParam<LevelCase> {};
// Each row prints as its name in the test list.
void PrintTo(const LevelCase& row, std::ostream* os) { *os << row.name; }

// PlanLevel takes the source, cell size and level count from the state and leaves its result in
// state.Level, so all three are set before the call.
TEST_P(PlannedLevel, HasTheFactorSizeAndGridOfItsRow)
{
    const LevelCase& c = GetParam();
    ConversionState state;
    state.Source = makeSource(1, c.width, c.height, 1078);
    state.CellSize = c.cellSize;
    state.LevelsToWrite = c.levelsToWrite;
    PlanLevel(state, c.k);
    const LevelGeometry& g = state.Level;
    const LevelGeometry& e = c.expected;
    EXPECT_EQ(g.Factor, e.Factor);
    EXPECT_EQ(g.Width, e.Width);
    EXPECT_EQ(g.Height, e.Height);
    // This may differ from the cell size put in: the last level uses its larger side instead, so
    // 150 x 350 gives 350 and the one cell covers the whole level.
    EXPECT_EQ(g.CellSize, e.CellSize);
    EXPECT_EQ(g.Columns, e.Columns);
    EXPECT_EQ(g.Rows, e.Rows);
    EXPECT_EQ(g.CellCount, e.CellCount);
    // The remainder after the full columns: 1000 - 9 * 110 = 10. When the width divides evenly, as
    // 880 does by 110, the last column is a full 110 and not 0.
    EXPECT_EQ(g.LastColumnWidth, e.LastColumnWidth);
    EXPECT_EQ(g.LastRowHeight, e.LastRowHeight);
    // The centre is in source pixels, not level pixels: level 2 of a 1000 x 800 source still has
    // 500, 400. Odd sides round down, so 7 x 5 gives 3, 2.
    EXPECT_EQ(g.DefaultCentreX, e.DefaultCentreX);
    EXPECT_EQ(g.DefaultCentreY, e.DefaultCentreY);
}

// Fields: Factor, Width, Height, CellSize, Columns, Rows, CellCount, LastColumnWidth, LastRowHeight,
// DefaultCentreX, DefaultCentreY.
INSTANTIATE_TEST_SUITE_P(
    Geometry, PlannedLevel,
    testing::Values(
        LevelCase{"ThousandByEightHundredLevelOne", 1000, 800, 110, 1, 3, {1, 1000, 800, 110, 10, 8, 80, 10, 30, 500, 400}},
        LevelCase{"ThousandByEightHundredLevelTwo", 1000, 800, 110, 2, 3, {2, 500, 400, 110, 5, 4, 20, 60, 70, 500, 400}},
        LevelCase{"ThousandByEightHundredLastLevel", 1000, 800, 110, 3, 3, {4, 250, 200, 250, 1, 1, 1, 250, 200, 500, 400}},
        LevelCase{"OneLevelRunIsOneCell", 1000, 800, 110, 1, 1, {1, 1000, 800, 1000, 1, 1, 1, 1000, 800, 500, 400}},
        LevelCase{"TallLastLevelTakesItsHeight", 300, 700, 110, 2, 2, {2, 150, 350, 350, 1, 1, 1, 150, 350, 150, 350}},
        LevelCase{"WidthAMultipleOfTheCellSize", 880, 330, 110, 1, 2, {1, 880, 330, 110, 8, 3, 24, 110, 110, 440, 165}},
        LevelCase{"PaletteSource222Wide", 222, 500, 111, 1, 2, {1, 222, 500, 111, 2, 5, 10, 111, 56, 111, 250}},
        LevelCase{"OddSizeLevelTwoTruncates", 1001, 801, 110, 2, 3, {2, 500, 400, 110, 5, 4, 20, 60, 70, 500, 400}},
        LevelCase{"CellSizeOne", 7, 5, 1, 1, 2, {1, 7, 5, 1, 7, 5, 35, 1, 1, 3, 2}}),
    [](const auto& row) { return row.param.name; });

TEST(Geometry, PlanLevelRefusesACellSizeBelowOne)
{
    const SourceRaster s = makeSource(3, 100, 100, 54);
    // Level 1 of 2 is not the last level, so the given cell size is the one that would divide the
    // sides. Zero and negative sizes have to be refused before that division.
    for (int cellSize : {0, -1}) {
        SCOPED_TRACE(cellSize);
        EXPECT_THROW(planLevelGeometry(s, cellSize, 1, 2), ECellSizeError);
    }
}

TEST(Geometry, CellCountAndPixelCountDoNotOverflow)
{
    // Both sides fit an int, but their product, 4 * 10^18, needs 64 bits and still lies below the
    // signed 64-bit limit.
    const SourceRaster s = makeSource(1, 2000000000, 2000000000, 1078);
    const LevelGeometry many = planLevelGeometry(s, 1, 1, 2);
    EXPECT_EQ(many.CellCount, std::int64_t{2000000000} * 2000000000);
    // As the only level of its run this one is a single cell, so the same product now appears as
    // the cell's pixel count.
    const LevelGeometry one = planLevelGeometry(s, 110, 1, 1);
    CellRect cell;
    placeCellIn(s, one, false, cell);
    EXPECT_EQ(cell.PixelCount, std::int64_t{2000000000} * 2000000000);
}

// Input and expected placement of one cell. Column and row count from 0 at the top left, and
// offset is a byte position in the source file.
struct CellCase {
    std::string name;
    int bytesPerPixel, width, height;
    std::int64_t dataOffset;
    int cellSize, k, levelsToWrite, column, row;
    bool fullCells;
    int cellWidth, cellHeight;
    std::int64_t offset;
};

class PlacedCell : public testing::TestWithParam<CellCase> {};
// Each row prints as its name in the test list.
void PrintTo(const CellCase& row, std::ostream* os) { *os << row.name; }

TEST_P(PlacedCell, HasItsSizeAndTheOffsetOfItsTopLeftPixel)
{
    const CellCase& c = GetParam();
    const SourceRaster s = makeSource(c.bytesPerPixel, c.width, c.height, c.dataOffset);
    const LevelGeometry level = planLevelGeometry(s, c.cellSize, c.k, c.levelsToWrite);
    CellRect cell;
    cell.Column = c.column;
    cell.Row = c.row;
    // With fullCells set, a cell outside the grid is placed too, at column 12 or -1 for example.
    // Its offset is then plain arithmetic and may lie outside the pixel data, so a caller cannot
    // take it as a readable position.
    placeCellIn(s, level, c.fullCells, cell);
    EXPECT_EQ(cell.Width, c.cellWidth);
    EXPECT_EQ(cell.Height, c.cellHeight);
    EXPECT_EQ(cell.PixelCount, std::int64_t{c.cellWidth} * c.cellHeight);
    EXPECT_EQ(cell.Offset, c.offset);
    // The same offset from the source pixel (x0, y0) in the bottom-up layout.
    const std::int64_t x0 = std::int64_t{c.column} * level.CellSize * level.Factor;
    const std::int64_t y0 = std::int64_t{c.row} * level.CellSize * level.Factor;
    // The top row is stored last, so row y0 starts y0 + 1 strides before the end. For cell 1, 1 of
    // level 2, x0 and y0 are 1 * 110 * 2 = 220, and 801078 - 1000 * 221 + 220 = 580298. The
    // planned cell size is used above because the last level replaces the requested one.
    EXPECT_EQ(cell.Offset, s.PixelDataEnd - s.RowStride * (y0 + 1) + x0 * s.BytesPerPixel);
}

INSTANTIATE_TEST_SUITE_P(
    Geometry, PlacedCell,
    testing::Values(
        CellCase{"PaletteLevelTwoSecondCell", 1, 1000, 800, 1078, 110, 2, 3, 1, 1, false, 110, 110, 580298},
        CellCase{"FirstCellStartsTheTopRow", 1, 1000, 800, 1078, 110, 1, 3, 0, 0, false, 110, 110, 801078 - 1000},
        CellCase{"FirstCellOfLevelTwo", 3, 1001, 801, 54, 110, 2, 3, 0, 0, false, 110, 110, 54 + 3004 * 801 - 3004},
        CellCase{"LastColumnAndRowAreCut", 1, 1000, 800, 1078, 110, 1, 3, 9, 7, false, 10, 30, 801078 - 1000 - 770 * 1000 + 990},
        CellCase{"LevelTwoEdgeCell", 1, 1000, 800, 1078, 110, 2, 3, 4, 3, false, 60, 70, 801078 - 1000 - 660 * 1000 + 880},
        CellCase{"TinyTrueColourSource", 3, 4, 2, 54, 110, 1, 1, 0, 0, false, 4, 2, 66},
        CellCase{"LastLevelSingleCell", 1, 1000, 800, 1078, 110, 3, 3, 0, 0, false, 250, 200, 801078 - 1000},
        CellCase{"FullEdgeCell", 1, 1000, 800, 1078, 110, 1, 3, 9, 7, true, 110, 110, 801078 - 1000 - 770 * 1000 + 990},
        CellCase{"FullCellPastTheEdge", 3, 1000, 800, 54, 110, 1, 3, 12, 9, true, 110, 110, 54 + 3000 * 800 - 3000 - 990 * 3000 + 1320 * 3},
        CellCase{"FullCellBeforeTheTopLeft", 3, 1000, 800, 54, 110, 1, 3, -1, -1, true, 110, 110, 54 + 3000 * 800 - 3000 + 110 * 3000 - 330},
        // 70000 x 20000 at 24 bits: 4.2 GB of pixels; offsets past 4 GiB stay exact.
        CellCase{"OffsetsBeyondFourGiB", 3, 70000, 20000, 54, 250, 1, 3, 279, 3, false, 250, 250,
                 54 + std::int64_t{210000} * 20000 - 210000 - std::int64_t{750} * 210000 + 69750 * 3}),
    [](const auto& row) { return row.param.name; });

// The preview's detail cells are full cells at the image's edges; a level's edge cells are cut.
TEST(Geometry, EdgeCellsAreFullOnlyWhenAsked)
{
    struct Row {
        bool fullCells;
        int k;
        int width, height;
    };
    const Row rows[] = {{false, 1, 10, 30}, {true, 1, 110, 110}, {false, 2, 60, 70}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.fullCells) + " level " + std::to_string(r.k));
        const SourceRaster source = makeSource(1, 1000, 800, 1078);
        const LevelGeometry level = planLevelGeometry(source, 110, r.k, 3);
        CellRect cell;
        // The bottom right cell is the one cut on both sides: column 9, row 7 at level 1 leaves 10
        // x 30, and column 4, row 3 at level 2 leaves 60 x 70.
        cell.Column = level.Columns - 1;
        cell.Row = level.Rows - 1;
        placeCellIn(source, level, r.fullCells, cell);
        EXPECT_EQ(cell.Width, r.width);
        EXPECT_EQ(cell.Height, r.height);
    }
}
