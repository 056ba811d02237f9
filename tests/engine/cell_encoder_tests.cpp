// The cell encoder as the cell driver calls it: what it leaves in the raster and the buffer, the
// quality field's text as the codec receives it, cells cut at the image's edges, settings read at
// every cell and no trace of earlier cells; and the one-worker drive around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_object.hpp"
#include "engine/cell_driver.hpp"
#include "engine/cell_encoder.hpp"
#include "engine/engine_errors.hpp"
#include "engine/level_writer.hpp"
#include "engine/pyramid_pass.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/engine/reference_codecs.hpp"
#include "tests/support/tsr_file.hpp"

namespace tessaro::testsupport {
namespace {

using platform::PixelFormat;

// A source opened and level 1 planned as an ordinary level (not the last of the run).
struct PlannedLevel {
    TempDir dir;
    std::unique_ptr<OpenedSource> run;

    PlannedLevel(int width, int height, int bits)
    {
        run = std::make_unique<OpenedSource>(writeScene(dir, width, height, bits), dir.path().string());
        run->state.LevelsToWrite = 2;
        engine::PlanLevel(run->state, 1);
        run->state.Source.SourceHandle = platform::PositionedFile::open(run->state.SourcePath, platform::PositionedFile::Mode::Read);
    }
    engine::ConversionState& state() { return run->state; }
    RunPanel& panel() { return run->panel; }
    // The cell at (column, row) placed and encoded into CellRaster and CellBuffer by a fresh encoder,
    // with the JPEG settings as the window shows them now.
    std::vector<std::uint8_t> encode(const std::string& method, int column, int row, bool fullCells = false)
    {
        state().Cell.Column = column;
        state().Cell.Row = row;
        engine::placeCellIn(state().Source, state().Level, fullCells, state().Cell);
        engine::CellEncoder encoder(state().Source, *state().Source.SourceHandle);
        encoder.encode(method == "png" ? engine::Method::Png : engine::Method::Jpeg, state().Level, state().Cell,
                       engine::readJpegSettings(panel()), state().CellRaster, state().CellBuffer);
        return {state().CellBuffer.bytes().begin(), state().CellBuffer.bytes().end()};
    }
};

std::uint32_t bigEndianAt(std::span<const std::uint8_t> b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(CellEncoding, EdgeCellGivesARasterAndAnImageOfItsOwnSize)
{
    PlannedLevel level(120, 30, 24);
    const auto bytes = level.encode("jpeg", 1, 0);
    EXPECT_EQ(level.state().CellRaster.width(), 10);
    EXPECT_EQ(level.state().CellRaster.height(), 30);
    EXPECT_EQ(level.state().CellRaster.pixelFormat(), PixelFormat::Bits24);
    std::vector<platform::Colour> pixels;
    for (int y = 0; y < 30; ++y)
        for (int x = 110; x < 120; ++x) pixels.push_back(scene(x, y));
    EXPECT_EQ(bytes, referenceJpeg(pixels, 10, 30, 50, false));
}

// The quality field's text reaches the codec converted leniently and cut to its low 8 bits.
TEST(CellEncoding, JpegCellTakesTheQualityOfTheFieldText)
{
    const struct {
        const char* text;
        std::uint8_t quality;
    } rows[] = {{"50", 50}, {"75%", 75}, {"abc", 0}, {"300", 44}, {"-1", 255}};
    PlannedLevel level(120, 30, 24);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        level.panel().quality = row.text;
        const auto bytes = level.encode("jpeg", 0, 0);
        platform::MemoryStream expected;
        jpeg::EncodeJpegTile(level.state().CellRaster, row.quality, false, expected);
        EXPECT_TRUE(std::ranges::equal(bytes, expected.bytes()));
    }
}

// An edge cell of 10 x 30 pixels gives a raster and an encoded image of 10 x 30, for both methods and
// both source kinds; the PNG's size is read from its IHDR chunk.
TEST(CellEncoding, EdgeCellIsEncodedAtItsOwnSizeByEitherMethod)
{
    for (int bits : {24, 8}) {
        PlannedLevel level(120, 30, bits);
        for (const std::string method : {"jpeg", "png"}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit " + method);
            const auto bytes = level.encode(method, 1, 0);
            EXPECT_EQ(level.state().CellRaster.width(), 10);
            EXPECT_EQ(level.state().CellRaster.height(), 30);
            ASSERT_GT(bytes.size(), 24u);
            if (method == "png") {
                EXPECT_EQ(level.state().CellRaster.pixelFormat(), bits == 8 ? PixelFormat::Bits8 : PixelFormat::Bits24);
                EXPECT_EQ(bigEndianAt(bytes, 16), 10u);
                EXPECT_EQ(bigEndianAt(bytes, 20), 30u);
            } else {
                EXPECT_EQ(level.state().CellRaster.pixelFormat(), PixelFormat::Bits24);
                EXPECT_EQ(bytes[0], 0xFF);
                EXPECT_EQ(bytes[1], 0xD8);
            }
        }
    }
}

// With one worker every step runs on this thread, a cell at a time: each cell is placed, its
// settings read, its bytes collected and the messages pumped before the next cell is placed, and
// the bytes are those of the encoder.
TEST(CellDriver, OneWorkerCollectsAndPumpsEachCellBeforePlacingTheNext)
{
    for (const std::string method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        PlannedLevel level(300, 200, 8);
        engine::ConversionState& state = level.state();
        state.Method = method == "png" ? engine::Method::Png : engine::Method::Jpeg;
        const engine::LevelJob job{state.Source, state.Level, state.Method};
        std::vector<std::string> calls;
        std::vector<std::vector<std::uint8_t>> collected;
        engine::CellDriverSteps steps;
        steps.proceed = [&] { return calls.push_back("proceed"), true; };
        steps.place = [&](int row, int column) {
            calls.push_back("place " + std::to_string(row) + "," + std::to_string(column));
            engine::CellRect cell;
            cell.Row = row;
            cell.Column = column;
            engine::placeCellIn(job.source, job.level, false, cell);
            return cell;
        };
        steps.settings = [&] { return calls.push_back("settings"), engine::readJpegSettings(level.panel()); };
        steps.collect = [&](const engine::CellRect& cell, const engine::JpegCellSettings&, std::span<const std::uint8_t> bytes) {
            calls.push_back("collect " + std::to_string(cell.Row) + "," + std::to_string(cell.Column));
            collected.emplace_back(bytes.begin(), bytes.end());
        };
        steps.idle = [&] { calls.push_back("idle"); };
        engine::driveCells(job, *state.Source.SourceHandle, engine::CellRange{1, 2, 0, 2}, steps);

        std::vector<std::string> expected;
        for (const std::string cell : {"1,0", "1,1"}) {
            expected.push_back("proceed");
            expected.push_back("place " + cell);
            if (method == "jpeg") expected.push_back("settings");
            expected.push_back("collect " + cell);
            expected.push_back("idle");
        }
        EXPECT_EQ(calls, expected);
        ASSERT_EQ(collected.size(), 2u);
        EXPECT_EQ(collected[0], level.encode(method, 0, 1));
        EXPECT_EQ(collected[1], level.encode(method, 1, 1));
    }
}

// An 8-bit raster with a palette of 236 greys, as a greyscale JPEG preview decodes a cell.
platform::Raster previewGreys()
{
    platform::Raster greys(7, 9, PixelFormat::Bits8);
    std::vector<platform::Colour> grey(236);
    for (int i = 0; i < 236; ++i) {
        const auto g = static_cast<std::uint8_t>(i);
        grey[static_cast<std::size_t>(i)] = platform::makeColour(g, g, g);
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
        PlannedLevel level(300, 250, bits);
        engine::ConversionState& state = level.state();
        engine::CellEncoder encoder(state.Source, *state.Source.SourceHandle);
        for (int cell = 0; cell < 9; ++cell) {
            SCOPED_TRACE("cell " + std::to_string(cell));
            state.Cell.Column = cell % 3;
            state.Cell.Row = cell / 3;
            engine::placeCellIn(state.Source, state.Level, false, state.Cell);
            if (cell % 2) {
                encoder.encode(engine::Method::Png, state.Level, state.Cell, {}, state.CellRaster, state.CellBuffer);
                png::TPNGObject fresh;
                fresh.Assign(state.CellRaster);
                platform::MemoryStream expected;
                fresh.SaveToStream(expected);
                EXPECT_TRUE(std::ranges::equal(state.CellBuffer.bytes(), expected.bytes()));
            } else {
                const auto quality = static_cast<std::uint8_t>(20 + 10 * cell);
                encoder.encode(engine::Method::Jpeg, state.Level, state.Cell, {quality, false}, state.CellRaster,
                               state.CellBuffer);
                platform::MemoryStream expected;
                jpeg::EncodeJpegTile(state.CellRaster, quality, false, expected);
                EXPECT_TRUE(std::ranges::equal(state.CellBuffer.bytes(), expected.bytes()));
            }
        }
    }
}

// Level 2, one cell encoded once level 1's rows are all read, takes the settings of its time too: the
// higher levels of a run changed in its course hold both qualities.
TEST(CellEncoding, QualityAndGreyscaleChangedBetweenCellsApplyFromTheNextCellInEveryLevel)
{
    TempDir dir;
    const std::string source = writeScene(dir, 300, 300, 24);  // two levels: 3 x 3 cells, then one of 150 x 150
    OpenedSource run(source, dir.path().string());
    run.panel.levels = "2";
    run.panel.onPump = [&] {
        if (run.state.CellsDone == 1 && run.panel.shownLevel == 1) run.panel.quality = "10";
        if (run.state.CellsDone == 2 && run.panel.shownLevel == 1) run.panel.greyscale = true;
    };
    run.start();
    ASSERT_TRUE(run.panel.completedShown);

    std::string problem;
    const auto f = readTsr(dir.file("1.tsr"), problem);
    ASSERT_TRUE(f) << problem;
    const struct {
        int cell;
        std::uint8_t quality;
        bool grey;
    } rows[] = {{0, 50, false}, {1, 10, false}, {2, 10, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE("cell " + std::to_string(row.cell));
        std::vector<platform::Colour> pixels;
        const int w = f->cellWidth(row.cell);
        for (int y = 0; y < 110; ++y)
            for (int x = 0; x < w; ++x) pixels.push_back(scene(row.cell * 110 + x, y));
        const auto reference = referenceJpeg(pixels, w, 110, row.quality, row.grey);
        const auto cell = f->cell(static_cast<std::size_t>(row.cell));
        EXPECT_TRUE(std::equal(cell.begin(), cell.end(), reference.begin(), reference.end()));
    }
    const auto second = readTsr(dir.file("2.tsr"), problem);
    ASSERT_TRUE(second) << problem;
    std::vector<platform::Colour> pixels;
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 150; ++x) pixels.push_back(scene(2 * x, 2 * y));
    const auto reference = referenceJpeg(pixels, 150, 150, 10, true);
    const auto cell = second->cell(0);
    EXPECT_TRUE(std::equal(cell.begin(), cell.end(), reference.begin(), reference.end())) << "level 2 at quality 10, grey";
}

TEST(CellEncoding, PreviewCellsPastTheImageEdgeAreWhiteThere)
{
    for (const int bits : {24, 8}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit source");
        PlannedLevel level(300, 200, bits);
        const auto bytes = level.encode("png", 2, 1, true);  // the detail's cells are whole, also at the edges
        std::string problem;
        const auto decoded = decodePng(bytes, problem);
        ASSERT_TRUE(decoded) << problem;
        ASSERT_EQ(decoded->width, 110);
        ASSERT_EQ(decoded->height, 110);
        for (int y = 0; y < 110; ++y) {
            for (int x = 0; x < 110; ++x) {
                const int sx = 220 + x, sy = 110 + y;
                platform::Colour want = sx < 300 && sy < 200 ? sourceColour(bits, sx, sy) : platform::White;
                if (bits == 8) want = nearestHalftoneColour(want);
                ASSERT_EQ(decoded->pixels[static_cast<std::size_t>(y * 110 + x)], want) << x << "," << y;
            }
        }
    }
}

// Fault guarded: a level must not read through a handle of an earlier read once its source is gone.
TEST(CellEncoding, ALevelWhoseSourceIsGoneIsRefusedBeforeItsFileIsMade)
{
    PlannedLevel level(300, 200, 24);
    level.state().Source.SourceHandle.reset();
    level.state().OutputFolder = level.dir.path().string();
    std::filesystem::remove(level.state().SourcePath);
    EXPECT_THROW(engine::writeLevelFiles(level.state(), level.panel(), engine::levelJobsOf(level.state())), engine::ESourceError);
    EXPECT_FALSE(level.state().Source.SourceHandle.has_value());
    EXPECT_EQ(filesIn(level.dir.path()), std::vector<std::string>{}) << "a level file was begun";
}

}  // namespace
}  // namespace tessaro::testsupport
