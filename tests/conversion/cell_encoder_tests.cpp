// The cell encoders: what they leave in the cell raster and the cell buffer, the order of the preview
// tail and the counting, settings read at every cell, and no trace of earlier cells.
#include <gtest/gtest.h>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_object.hpp"
#include "engine/cell_encoder.hpp"
#include "engine/engine_errors.hpp"
#include "engine/level_writer.hpp"
#include "tests/conversion/conversion_fixture.hpp"
#include "tests/conversion/reference_codecs.hpp"
#include "tests/conversion/tsr_file.hpp"

namespace tessaro::testsupport {
namespace {

using platform::PixelFormat;

// A source opened and level 1 planned as an ordinary level (not the last of the run).
struct PlannedLevel {
    // Declared before run, so the folder is made first and outlives the source opened in it.
    TempDir dir;
    std::unique_ptr<OpenedSource> run;

    PlannedLevel(int width, int height, int bits)
    {
        // run is a pointer because the source can only be opened once WriteScene has written it,
        // inside the constructor body.
        run = std::make_unique<OpenedSource>(WriteScene(dir, width, height, bits), dir.path().string());
        // Set before PlanLevel: a run's last level is one cell holding the whole level, so the
        // tests of later columns and rows need level 1 not to be the last.
        run->state.LevelsToWrite = 2;
        engine::PlanLevel(run->state, 1);
        // The encoder forms without a CellEncoder read through this handle and throw ESourceError
        // when it is empty.
        run->state.Source.SourceHandle = platform::PositionedFile::open(run->state.SourcePath, platform::PositionedFile::Mode::Read);
    }
    engine::ConversionState& state() { return run->state; }
    RunPanel& panel() { return run->panel; }
    // Encodes one cell through the one-cell forms, with the settings the panel holds at the call.
    // Any method but "png" means JPEG. The bytes returned are a copy, so they stay comparable
    // after later cells reuse CellBuffer, while CellRaster keeps the latest cell for inspection.
    std::vector<std::uint8_t> encode(const std::string& method, int column, int row)
    {
        state().Cell.Column = column;
        state().Cell.Row = row;
        if (method == "png")
            engine::EncodePngCell(state(), panel());
        else
            engine::EncodeJpegCell(state(), panel());
        return {state().CellBuffer.bytes().begin(), state().CellBuffer.bytes().end()};
    }
};

TEST(CellEncoding, EdgeCellGivesARasterAndAnImageOfItsOwnSize)
{
    // At a cell size of 110, column 1 of a 120-pixel-wide image covers x 110 to 119, and the only
    // row has 30 lines: 10 x 30.
    PlannedLevel level(120, 30, 24);
    const auto bytes = level.encode("jpeg", 1, 0);
    EXPECT_EQ(level.state().CellRaster.width(), 10);
    EXPECT_EQ(level.state().CellRaster.height(), 30);
    EXPECT_EQ(level.state().CellRaster.pixelFormat(), PixelFormat::Bits24);
    std::vector<platform::Colour> pixels;
    // Rows go in the outer loop because ReferenceJpeg expects the pixels row by row from the top.
    for (int y = 0; y < 30; ++y)
        for (int x = 110; x < 120; ++x) pixels.push_back(Scene(x, y));
    EXPECT_EQ(bytes, ReferenceJpeg(pixels, 10, 30, 50, false));
}

TEST(CellEncoding, PreviewTailSeesTheBytesBeforeTheCellIsCounted)
{
    for (const std::string method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        PlannedLevel level(300, 200, 8);
        // A count other than zero tells an increment to 5 from a counter merely set to 1.
        level.state().CellsDone = 4;
        const int pumpsBefore = level.panel().pumps;
        // The expectations inside the tail would pass unnoticed if it were never called; this flag
        // proves that it ran.
        bool tailRan = false;
        const engine::PreviewTail tail = [&] {
            tailRan = true;
            EXPECT_GT(level.state().CellBuffer.size(), 0u);
            EXPECT_EQ(level.state().CellsDone, 4);
            EXPECT_EQ(level.panel().pumps, pumpsBefore);
        };
        level.state().Cell.Column = 1;
        level.state().Cell.Row = 1;
        if (method == "png")
            engine::EncodePngCell(level.state(), level.panel(), tail);
        else
            engine::EncodeJpegCell(level.state(), level.panel(), tail);
        EXPECT_TRUE(tailRan);
        // Once the tail has returned, the cell is counted, the new count shown and the messages
        // pumped exactly once.
        EXPECT_EQ(level.state().CellsDone, 5);
        EXPECT_EQ(level.panel().shownCellsDone, 5);
        EXPECT_EQ(level.panel().pumps, pumpsBefore + 1);
    }
}

// An 8-bit raster with a palette of 236 greys, as a greyscale JPEG preview decodes a cell.
platform::Raster previewGreys()
{
    // Size, pixel format and palette length all differ from those of a full 110 x 110 cell, so
    // anything the encoder failed to reset would change the next cell's bytes.
    platform::Raster greys(7, 9, PixelFormat::Bits8);
    std::vector<platform::Colour> grey(236);
    for (int i = 0; i < 236; ++i) {
        const auto g = static_cast<std::uint8_t>(i);
        grey[static_cast<std::size_t>(i)] = platform::MakeColour(g, g, g);
    }
    greys.setPalette(grey);
    return greys;
}

TEST(CellEncoding, EarlierCellsAndPreviewsLeaveNoTraceInTheNextCell)
{
    PlannedLevel level(300, 200, 8);
    const auto jpegFirst = level.encode("jpeg", 0, 0);
    const auto pngFirst = level.encode("png", 1, 0);

    // A PNG cell of an 8-bit source, then what a greyscale JPEG preview leaves in the raster.
    level.encode("png", 0, 1);
    EXPECT_EQ(level.encode("jpeg", 0, 0), jpegFirst);
    level.state().CellRaster = previewGreys();
    EXPECT_EQ(level.encode("png", 1, 0), pngFirst);
    level.state().CellRaster = previewGreys();
    EXPECT_EQ(level.encode("jpeg", 0, 0), jpegFirst);
}

TEST(CellEncoding, ReusedCodecObjectsWriteTheBytesOfFreshOnes)
{
    for (const int bits : {24, 8}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit source");
        // 300 x 250 gives 3 x 3 cells, with a last column 80 wide and a last row 30 high, so the
        // reused encoder also meets changing cell sizes.
        PlannedLevel level(300, 250, bits);
        engine::ConversionState& state = level.state();
        engine::CellEncoder encoder(state.Source, *state.Source.SourceHandle);
        for (int cell = 0; cell < 9; ++cell) {
            SCOPED_TRACE("cell " + std::to_string(cell));
            // Cells run row by row: cell 5 is column 2, row 1.
            state.Cell.Column = cell % 3;
            state.Cell.Row = cell / 3;
            // Odd cells are PNG and even ones JPEG, so each codec object is used again after the
            // other has worked on the same raster and buffer.
            if (cell % 2) {
                engine::EncodePngCell(state, level.panel(), encoder);
                png::TPNGObject fresh;
                // The expected bytes come from the raster the encoder just left, so this compares
                // codec state alone and not the reading of the source.
                fresh.Assign(state.CellRaster);
                platform::MemoryStream expected;
                fresh.SaveToStream(expected);
                EXPECT_TRUE(std::ranges::equal(state.CellBuffer.bytes(), expected.bytes()));
            } else {
                // Qualities 20, 40, 60, 80 and 100 for cells 0, 2, 4, 6 and 8, so a quality kept
                // from an earlier cell would show.
                level.panel().quality = std::to_string(20 + 10 * cell);
                engine::EncodeJpegCell(state, level.panel(), encoder);
                platform::MemoryStream expected;
                jpeg::EncodeJpegTile(state.CellRaster, static_cast<std::uint8_t>(20 + 10 * cell), false, expected);
                EXPECT_TRUE(std::ranges::equal(state.CellBuffer.bytes(), expected.bytes()));
            }
        }
    }
}

TEST(CellEncoding, QualityAndGreyscaleChangedBetweenCellsApplyFromTheNextCell)
{
    TempDir dir;
    const std::string source = WriteScene(dir, 300, 200, 24);
    OpenedSource run(source, dir.path().string());
    run.state.OutputFolder = dir.path().string();
    run.state.LevelsToWrite = 2;
    engine::PlanLevel(run.state, 1);
    // Each cell ends with one pump, so the first change falls between cells 0 and 1 and the second
    // between cells 1 and 2. Quality stays at 10 when greyscale is switched on, hence the third
    // row below.
    run.panel.onPump = [&] {
        if (run.panel.pumps == 1) run.panel.quality = "10";
        if (run.panel.pumps == 2) run.panel.greyscale = true;
    };
    engine::WriteLevelFile(run.state, run.panel, 1);

    std::string problem;
    const auto f = ReadTsr(dir.file("1.tsr"), problem);
    ASSERT_TRUE(f) << problem;
    const struct {
        int cell;
        std::uint8_t quality;
        bool grey;
    } rows[] = {{0, 50, false}, {1, 10, false}, {2, 10, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE("cell " + std::to_string(row.cell));
        std::vector<platform::Colour> pixels;
        // Cells 0 and 1 are 110 wide; cell 2 starts at x 220 and is cut to 80.
        const int w = f->cellWidth(row.cell);
        for (int y = 0; y < 110; ++y)
            for (int x = 0; x < w; ++x) pixels.push_back(Scene(row.cell * 110 + x, y));
        const auto reference = ReferenceJpeg(pixels, w, 110, row.quality, row.grey);
        const auto cell = f->cell(static_cast<std::size_t>(row.cell));
        // With both ends given, std::equal also fails on a difference in length.
        EXPECT_TRUE(std::equal(cell.begin(), cell.end(), reference.begin(), reference.end()));
    }
}

TEST(CellEncoding, PreviewCellsPastTheImageEdgeAreWhiteThere)
{
    for (const int bits : {24, 8}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit source");
        PlannedLevel level(300, 200, bits);
        level.state().PreviewMode = true;  // the detail's cells are whole, also at the edges
        const auto bytes = level.encode("png", 2, 1);
        std::string problem;
        const auto decoded = DecodePng(bytes, problem);
        ASSERT_TRUE(decoded) << problem;
        ASSERT_EQ(decoded->width, 110);
        ASSERT_EQ(decoded->height, 110);
        for (int y = 0; y < 110; ++y) {
            for (int x = 0; x < 110; ++x) {
                // Cell (2, 1) starts at (220, 110) in a 300 x 200 image, so only its first 80
                // columns and 90 rows hold image pixels.
                const int sx = 220 + x, sy = 110 + y;
                platform::Colour want = sx < 300 && sy < 200 ? SourceColour(bits, sx, sy) : platform::White;
                // The PNG of an 8-bit source holds halftone palette colours, so the expected
                // colour is mapped the same way, the white margin included.
                if (bits == 8) want = NearestHalftoneColour(want);
                ASSERT_EQ(decoded->pixels[static_cast<std::size_t>(y * 110 + x)], want) << x << "," << y;
            }
        }
    }
}

TEST(CellEncoding, OneCellFormsRefuseAClosedSource)
{
    PlannedLevel level(300, 200, 24);
    // The level stays planned and its source file in place, so the empty handle is the one thing
    // the encoder can refuse.
    level.state().Source.SourceHandle.reset();
    EXPECT_THROW(level.encode("jpeg", 0, 0), engine::ESourceError);
}

}  // namespace
}  // namespace tessaro::testsupport
