// Whole pyramids of each source kind and method, every cell checked against the point-sampled source
// by codecs independent of the system's: PNG cells decoded by libpng, JPEG cells compared with a
// libjpeg encode of the same pixels at the cell settings.
#include <gtest/gtest.h>

#include "tests/engine/conversion_fixture.hpp"
#include "tests/engine/reference_codecs.hpp"
#include "tests/support/tsr_file.hpp"

namespace tessaro::testsupport {
namespace {

// Converts a synthetic 500 x 650 scene into a three-level pyramid once per parameter row, then
// reads the level files back and checks their headers and cells. Each row sets the source depth,
// method, quality text, grey flag and thread count, and expectedCell recomputes from the scene
// function what a cell should hold. JPEG cells must match a reference encode byte for byte, while
// PNG cells are decoded and compared pixel by pixel. The conversion must complete before any level
// file is opened.
struct PyramidRow {
    std::string name;
    int bits;
    std::string method;
    std::string qualityText;
    // The text's number modulo 256, so "300" gives 300 - 256 = 44, and text without a number gives
    // 0. PNG rows carry 0 because only the JPEG comparison reads it.
    std::uint8_t qualityByte;  // what the quality text means, worked out by hand
    bool grey;
    int threads;  // 0: every core
    // An empty method counts as JPEG too, which the row with no method selected relies on.
    bool jpeg() const { return method != "png"; }
    friend void PrintTo(const PyramidRow& row, std::ostream* os) { *os << row.name; }
};

class Pyramid : public testing::TestWithParam<PyramidRow> {};

// Pixels of cell (column, row) of a level with factor f, as the source shows them.
std::vector<platform::Colour> expectedCell(const PyramidRow& p, const TsrFile& f, int factor, int column, int row)
{
    const int w = f.cellWidth(column), h = f.cellHeight(row);
    std::vector<platform::Colour> pixels;
    // Level pixels map to source pixels by multiplication alone, with no averaging: at factor 2
    // and cell size 100, pixel 3 of column 1 is source column (100 + 3) x 2 = 206.
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            pixels.push_back(sourceColour(p.bits, (column * f.cellSize + j) * factor, (row * f.cellSize + i) * factor));
    return pixels;
}

TEST_P(Pyramid, EveryCellHoldsThePointSampledSource)
{
    const PyramidRow& p = GetParam();
    TempDir dir;
    const std::string source = writeScene(dir, 500, 650, p.bits);
    std::filesystem::create_directory(dir.path() / "out");
    OpenedSource run(source, dir.file("out"), "100", p.threads);
    // The cell counts and the loop below are written for exactly three levels.
    ASSERT_EQ(run.state.Source.MaxLevels, 3);
    run.panel.methodItem = p.method;
    run.panel.quality = p.qualityText;
    run.panel.greyscale = p.grey;
    run.start();
    ASSERT_TRUE(run.panel.completedShown);

    // Level 1 is 5 x 7 cells of 100, level 2 (250 x 325) is 3 x 4, and level 3 is a single cell.
    const int expectedCells[] = {35, 12, 1};
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        std::string problem;
        const auto f = readTsr(dir.file("out/" + std::to_string(k) + ".tsr"), problem);
        ASSERT_TRUE(f) << problem;
        const int factor = 1 << (k - 1);
        EXPECT_EQ(f->width, 500 / factor);
        EXPECT_EQ(f->height, 650 / factor);
        EXPECT_EQ(f->pixelKind, p.bits == 8 ? 2 : 0);
        EXPECT_EQ(f->method, p.jpeg() ? 0 : 1);
        // The last level is 125 x 162, since 650 / 4 rounds down, and its one cell takes the
        // longer side as its size.
        EXPECT_EQ(f->cellSize, k == 3 ? 162 : 100);
        ASSERT_EQ(f->ends.size(), static_cast<std::size_t>(expectedCells[k - 1]));

        for (int r = 0; r < f->rows(); ++r) {
            for (int c = 0; c < f->columns(); ++c) {
                SCOPED_TRACE("cell " + std::to_string(c) + "," + std::to_string(r));
                // Cells are stored row by row: on level 2, column 1 of row 2 is cell 2 x 3 + 1 =
                // 7.
                const auto bytes = f->cell(static_cast<std::size_t>(r * f->columns() + c));
                const auto expected = expectedCell(p, *f, factor, c, r);
                if (p.jpeg()) {
                    const auto reference = referenceJpeg(expected, f->cellWidth(c), f->cellHeight(r), p.qualityByte, p.grey);
                    // Passing both end iterators makes a difference in length fail as well.
                    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), reference.begin(), reference.end()))
                        << "differs from the reference encode (" << bytes.size() << " and " << reference.size() << " bytes)";
                    continue;
                }
                const auto decoded = decodePng(bytes, problem);
                ASSERT_TRUE(decoded) << problem;
                ASSERT_EQ(decoded->width, f->cellWidth(c));
                ASSERT_EQ(decoded->height, f->cellHeight(r));
                EXPECT_EQ(decoded->paletted, p.bits == 8);
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    // PNG is lossless, so 24-bit colours must come back exactly; 8-bit sources are
                    // first mapped to the nearest halftone colour.
                    const platform::Colour want = p.bits == 8 ? nearestHalftoneColour(expected[i]) : expected[i];
                    ASSERT_EQ(decoded->pixels[i], want) << "pixel " << i;
                }
            }
        }
    }
}

// The rows for every core expect the same results as their single-thread twins, so the thread
// count must not change any cell.
INSTANTIATE_TEST_SUITE_P(
    SourcesAndMethods, Pyramid,
    testing::Values(PyramidRow{"TrueColourJpeg", 24, "jpeg", "50", 50, false, 1},
                    PyramidRow{"TrueColourGreyJpegAtQualityText300", 24, "jpeg", "300", 44, true, 1},
                    PyramidRow{"TrueColourPng", 24, "png", "50", 0, false, 1},
                    PyramidRow{"PaletteJpegAtQualityText75Percent", 8, "jpeg", " 75%", 75, false, 1},
                    PyramidRow{"PalettePngThroughHalftone", 8, "png", "50", 0, false, 1},
                    PyramidRow{"NoMethodSelectedMeansJpeg", 24, "", "abc", 0, false, 1},
                    PyramidRow{"TrueColourJpegOnEveryCore", 24, "jpeg", "50", 50, false, 0},
                    PyramidRow{"PalettePngOnEveryCore", 8, "png", "50", 0, false, 0}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace tessaro::testsupport
