#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "engine/cell_encoder.hpp"
#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/sampler.hpp"
#include "engine/source_reader.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/sample_cell.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tessaro;
using namespace tessaro::engine;
using tessaro::testsupport::BmpOptions;
using tessaro::testsupport::Bytes;

namespace {

// Pixel values that spell out their own coordinates (for x, y below 4096).
Colour coordinateColour(int x, int y)
{
    return platform::makeColour(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                static_cast<std::uint8_t>(((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4)));
}
std::uint32_t coordinateIndex(int x, int y) { return static_cast<std::uint32_t>((x * 7 + y * 13) & 0xFF); }

struct OpenSource {
    testsupport::TempDir dir;
    ConversionState state;
    testsupport::FakeControlPanel panel;

    OpenSource(const Bytes& file, int cellSize)
    {
        state.SourcePath = dir.file("source.bmp");
        EXPECT_TRUE(testsupport::writeFile(state.SourcePath, file));
        panel.cellSize = std::to_string(cellSize);
        ReadSourceHeader(state, panel);
        state.Source.SourceHandle = platform::PositionedFile::open(state.SourcePath, platform::PositionedFile::Mode::Read);
    }
};

struct ReadLog {
    std::vector<std::pair<std::int64_t, std::size_t>> reads;
};

ReadAtFunction loggingReader(const platform::PositionedFile& file, ReadLog& log)
{
    return [&file, &log](std::int64_t offset, std::span<std::uint8_t> out) {
        log.reads.emplace_back(offset, out.size());
        return file.readAt(offset, out);
    };
}

}  // namespace

TEST(Sampler, BgrToColourPutsRedLow)
{
    EXPECT_EQ(BgrToColour(10, 20, 30), 0x000A141Eu);
    EXPECT_EQ(BgrToColour(0xFF, 0, 0), 0x00FF0000u);
}

// Every cell of every level of a picture whose pixels encode their coordinates, for both source kinds,
// several header sizes and row padding, against the point-sampling rule: cell pixel (j, i) is source
// pixel (x0 + j f, y0 + i f). The state operations and the row-by-row form give the same values.
TEST(Sampler, EveryCellOfEveryLevelHoldsItsSourcePixels)
{
    const auto palette = testsupport::distinctPalette();
    struct Row {
        const char* name;
        int bits, width, height, headerSize;
    };
    const Row rows[] = {
        {"TrueColourPadded", 24, 301, 257, 40},
        {"TrueColourHeader124", 24, 130, 90, 124},
        {"PalettePadded", 8, 299, 261, 40},
        {"PaletteHeader108", 8, 130, 90, 108},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const bool palettised = r.bits == 8;
        const Bytes file = palettised
                               ? testsupport::makeBmp(r.width, r.height, 8, coordinateIndex, palette, BmpOptions().header(r.headerSize))
                               : testsupport::makeBmp(r.width, r.height, 24, coordinateColour, {}, BmpOptions().header(r.headerSize));
        auto expected = [&](std::int64_t x, std::int64_t y) -> Colour {
            const int xi = static_cast<int>(x), yi = static_cast<int>(y);
            return palettised ? palette[coordinateIndex(xi, yi)] : coordinateColour(xi, yi);
        };
        OpenSource src(file, 23);
        ConversionState& state = src.state;
        state.LevelsToWrite = 5;  // factors 1, 2, 4, 8 cut into cells, then the one-cell level 5
        for (int k = 1; k <= 5; ++k) {
            SCOPED_TRACE("level " + std::to_string(k));
            PlanLevel(state, k);
            const int f = state.Level.Factor;
            for (int row = 0; row < state.Level.Rows; ++row) {
                for (int column = 0; column < state.Level.Columns; ++column) {
                    state.Cell.Column = column;
                    state.Cell.Row = row;
                    const std::vector<Colour> values = testsupport::sampleCell(state);
                    const CellRect& cell = state.Cell;
                    ASSERT_EQ(values.size(), static_cast<std::size_t>(cell.PixelCount));
                    const std::int64_t x0 = std::int64_t{column} * state.Level.CellSize * f;
                    const std::int64_t y0 = std::int64_t{row} * state.Level.CellSize * f;
                    for (int i = 0; i < cell.Height; ++i)
                        for (int j = 0; j < cell.Width; ++j)
                            ASSERT_EQ(values[static_cast<std::size_t>(i * cell.Width + j)], expected(x0 + j * f, y0 + i * f))
                                << "cell " << column << "," << row << " pixel " << j << "," << i;
                    CellSampler sampler(state.Source, *state.Source.SourceHandle);
                    std::vector<Colour> line(static_cast<std::size_t>(cell.Width));
                    const int i = cell.Height - 1;
                    sampler.sampleRow(state.Level, cell, i, line);
                    ASSERT_TRUE(std::equal(line.begin(), line.end(), values.begin() + i * cell.Width));
                }
            }
        }
    }
}

// The single cell of the last level of a 1000 x 800 source at factor 4 holds 250 x 200 values taken
// from source pixels (4X, 4Y).
TEST(Sampler, LastLevelOfAThousandByEightHundredSourceTakesEveryFourthPixel)
{
    const auto palette = testsupport::distinctPalette();
    for (int bits : {8, 24}) {
        SCOPED_TRACE(bits);
        OpenSource src(bits == 8 ? testsupport::makeBmp(1000, 800, 8, coordinateIndex, palette)
                                 : testsupport::makeBmp(1000, 800, 24, coordinateColour),
                       110);
        src.state.LevelsToWrite = 3;
        PlanLevel(src.state, 3);
        ASSERT_EQ(src.state.Level.Factor, 4);
        const std::vector<Colour> values = testsupport::sampleCell(src.state);
        ASSERT_EQ(src.state.Cell.Width, 250);
        ASSERT_EQ(src.state.Cell.Height, 200);
        ASSERT_EQ(values.size(), 250u * 200u);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 250; ++x)
                ASSERT_EQ(values[static_cast<std::size_t>(y * 250 + x)],
                          bits == 8 ? palette[coordinateIndex(4 * x, 4 * y)] : coordinateColour(4 * x, 4 * y))
                    << x << "," << y;
    }
}

// One positioned read per sampled row, spanning the first to the last sample of that row.
TEST(Sampler, ReadsOneSpanPerSampledRow)
{
    {
        SCOPED_TRACE("the 4 x 2 true-colour source");
        OpenSource src(testsupport::makeBmp(4, 2, 24, coordinateColour), 110);
        src.state.LevelsToWrite = 1;
        PlanLevel(src.state, 1);
        testsupport::placeCell(src.state);
        ReadLog log;
        std::vector<Colour> values;
        CellSampler(src.state.Source, loggingReader(*src.state.Source.SourceHandle, log)).sample(src.state.Level, src.state.Cell, values);
        // The top row from 66 (pixels at 66, 69, 72, 75), then the bottom row from 54.
        EXPECT_EQ(log.reads, (std::vector<std::pair<std::int64_t, std::size_t>>{{66, 12}, {54, 12}}));
        EXPECT_EQ(values[0], coordinateColour(0, 0));
        EXPECT_EQ(values[7], coordinateColour(3, 1));
    }
    {
        SCOPED_TRACE("a palette cell at factor 4");
        auto palette = testsupport::distinctPalette();
        OpenSource src(testsupport::makeBmp(1000, 1300, 8, coordinateIndex, palette), 110);
        src.state.LevelsToWrite = 4;
        PlanLevel(src.state, 3);
        src.state.Cell.Column = 1;
        src.state.Cell.Row = 1;
        testsupport::placeCell(src.state);
        ReadLog log;
        std::vector<Colour> values;
        CellSampler(src.state.Source, loggingReader(*src.state.Source.SourceHandle, log)).sample(src.state.Level, src.state.Cell, values);
        ASSERT_EQ(log.reads.size(), 110u);
        for (std::size_t i = 0; i < log.reads.size(); ++i) {
            // Each row 4 stored rows earlier; samples at pos, pos + 4, ... pos + 109 x 4.
            EXPECT_EQ(log.reads[i].first, src.state.Cell.Offset - static_cast<std::int64_t>(i) * 4 * 1000);
            EXPECT_EQ(log.reads[i].second, 109u * 4 + 1);
        }
    }
    {
        SCOPED_TRACE("a cell one pixel wide");
        OpenSource src(testsupport::makeBmp(221, 5, 24, coordinateColour), 110);
        src.state.LevelsToWrite = 2;
        PlanLevel(src.state, 1);
        src.state.Cell.Column = 2;
        testsupport::placeCell(src.state);
        ASSERT_EQ(src.state.Cell.Width, 1);
        ReadLog log;
        std::vector<Colour> values;
        CellSampler(src.state.Source, loggingReader(*src.state.Source.SourceHandle, log)).sample(src.state.Level, src.state.Cell, values);
        EXPECT_EQ(log.reads.size(), 5u);
        for (const auto& read : log.reads) EXPECT_EQ(read.second, 3u);
        EXPECT_EQ(values[4], coordinateColour(220, 4));
    }
}

// A wide level at a high factor reads its row span in pieces of bounded size; the values stay exact.
TEST(Sampler, ReadsAVeryWideSpanInBoundedPieces)
{
    SourceRaster s;
    s.PixelKind = 0;
    s.BytesPerPixel = 3;
    s.Width = 2000000;
    s.Height = 8;
    s.RowStride = 6000000;
    s.PixelDataOffset = 54;
    s.PixelDataEnd = 54 + 6000000 * 8;
    auto byteAt = [](std::int64_t o) { return static_cast<std::uint8_t>((o * 2654435761u) >> 11); };
    std::size_t largest = 0;
    int reads = 0;
    CellSampler sampler(s, [&](std::int64_t offset, std::span<std::uint8_t> out) {
        ++reads;
        largest = std::max(largest, out.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = byteAt(offset + static_cast<std::int64_t>(i));
        return out.size();
    });
    const LevelGeometry level = planLevelGeometry(s, 110, 3, 3);  // one cell 500000 x 2 at factor 4
    CellRect cell;
    placeCellIn(s, level, false, cell);
    std::vector<Colour> values;
    sampler.sample(level, cell, values);
    EXPECT_LE(largest, std::size_t{4} << 20);
    EXPECT_EQ(reads, 4);  // two pieces per row
    for (int i = 0; i < 2; ++i)
        for (std::int64_t j : {std::int64_t{0}, std::int64_t{1}, std::int64_t{349525}, std::int64_t{349526}, std::int64_t{499999}}) {
            const std::int64_t p = s.PixelDataEnd - s.RowStride * (4 * i + 1) + 4 * j * 3;
            EXPECT_EQ(values[static_cast<std::size_t>(i * 500000 + j)], BgrToColour(byteAt(p), byteAt(p + 1), byteAt(p + 2))) << j;
        }
}

// The preview's full cells at and past the edges, and before the top-left corner: samples outside the
// image are white, never filler bytes, the next row or the header.
TEST(Sampler, PositionsOutsideTheImageAreWhite)
{
    const auto palette = testsupport::distinctPalette();
    for (int bits : {24, 8}) {
        SCOPED_TRACE(bits);
        const Bytes file = bits == 8 ? testsupport::makeBmp(25, 17, 8, coordinateIndex, palette)
                                     : testsupport::makeBmp(25, 17, 24, coordinateColour);
        OpenSource src(file, 10);
        src.state.LevelsToWrite = 2;
        PlanLevel(src.state, 1);
        CellSampler sampler(src.state.Source, *src.state.Source.SourceHandle);
        for (int row = -2; row <= 2; ++row) {
            for (int column = -2; column <= 3; ++column) {
                CellRect cell;
                cell.Column = column;
                cell.Row = row;
                placeCellIn(src.state.Source, src.state.Level, true, cell);
                std::vector<Colour> values;
                sampler.sample(src.state.Level, cell, values);
                ASSERT_EQ(values.size(), 100u);
                for (int i = 0; i < 10; ++i)
                    for (int j = 0; j < 10; ++j) {
                        const int x = column * 10 + j, y = row * 10 + i;
                        const bool inside = x >= 0 && x < 25 && y >= 0 && y < 17;
                        const Colour want = !inside ? platform::White
                                            : bits == 8 ? palette[coordinateIndex(x, y)]
                                                        : coordinateColour(x, y);
                        ASSERT_EQ(values[static_cast<std::size_t>(i * 10 + j)], want) << x << "," << y;
                    }
            }
        }
    }
}

// Fault guarded: a source that lost its end after the header was read gave white pixels, and the run
// published complete-looking level files. A read inside the pixel data that comes up short is now an
// error naming the source and the first byte missing, for the sampler and the cell encoder alike
// (the preview's cells and the streamed cell).
TEST(Sampler, ASourceThatLostItsEndIsAReadErrorNamingIt)
{
    OpenSource src(testsupport::makeBmp(10, 10, 24, coordinateColour), 110);
    src.state.LevelsToWrite = 1;
    // Cut the file in the middle of image row 2 (the rows above it are stored last): row 0 is read first.
    const std::int64_t cut = src.state.Source.PixelDataEnd - 32 * 2 - 15;
    std::filesystem::resize_file(src.state.SourcePath, static_cast<std::uintmax_t>(cut));
    PlanLevel(src.state, 1);
    const std::string expected = "The source file \"" + src.state.SourcePath + "\" ends before byte " +
                                 std::to_string(src.state.Source.PixelDataEnd - 32) +
                                 " of its pixel data: it was shortened or rewritten while it was being read";
    try {
        testsupport::sampleCell(src.state);
        ADD_FAILURE() << "the sampler made up the missing pixels";
    } catch (const ESourceReadError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    CellEncoder encoder(src.state.Source, *src.state.Source.SourceHandle);
    platform::Raster raster;
    platform::MemoryStream out;
    placeCellIn(src.state.Source, src.state.Level, false, src.state.Cell);
    try {
        encoder.encode(Method::Jpeg, src.state.Level, src.state.Cell, {}, raster, out);
        ADD_FAILURE() << "the cell encoder made up the missing pixels";
    } catch (const ESourceReadError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

// A sparse 24-bit source of 3.6 GB: the header reader takes it and the cells at its far end (the top
// image rows, stored last) and its last cell sample correctly through 64-bit offsets.
TEST(Sampler, SamplesTheFarCellsOfASourceOverThreeGiB)
{
    constexpr int width = 40000, height = 30000, cellSize = 110;
    constexpr std::int64_t stride = 120000;
    testsupport::TempDir dir;
    const std::string path = dir.file("huge.bmp");
    const Bytes header = testsupport::makeBmpHeader(width, height, 24);
    const std::int64_t end = 54 + stride * height;
    ASSERT_GT(end, std::int64_t{3} << 30);
    auto colourAt = [](int x, int y) { return platform::makeColour(static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>((x ^ y) >> 4)); };
    {
        auto file = platform::PositionedFile::open(path, platform::PositionedFile::Mode::CreateTruncate);
        ASSERT_TRUE(file);
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(end));  // sparse: no blocks written
        ASSERT_TRUE(file->writeAt(0, header));
        // Only the rows the checked cells use: the top cell rows and the bottom ones.
        auto writeRow = [&](int y) { return file->writeAt(end - stride * (y + 1), testsupport::makeBmpRow(width, 24, y, colourAt)); };
        for (int y = 0; y < 2 * cellSize * 2; ++y) ASSERT_TRUE(writeRow(y));
        for (int y = height - cellSize; y < height; ++y) ASSERT_TRUE(writeRow(y));
    }
    ConversionState state;
    testsupport::FakeControlPanel panel;
    state.SourcePath = path;
    panel.cellSize = std::to_string(cellSize);
    ReadSourceHeader(state, panel);
    ASSERT_EQ(state.Source.PixelDataEnd, end);
    EXPECT_EQ(panel.shownDataSize, end);
    state.Source.SourceHandle = platform::PositionedFile::open(path, platform::PositionedFile::Mode::Read);
    state.LevelsToWrite = 3;

    CellEncoder encoder(state.Source, *state.Source.SourceHandle);

    struct Probe {
        int k, column, row;
    };
    const int lastColumn = width / cellSize, lastRow = height / cellSize;  // neither divides evenly
    for (Probe p : {Probe{1, 0, 0}, Probe{1, lastColumn, 0}, Probe{2, width / 2 / cellSize, 1}, Probe{1, lastColumn, lastRow}}) {
        SCOPED_TRACE("level " + std::to_string(p.k) + " cell " + std::to_string(p.column) + "," + std::to_string(p.row));
        PlanLevel(state, p.k);
        state.Cell.Column = p.column;
        state.Cell.Row = p.row;
        const std::vector<Colour> values = testsupport::sampleCell(state);
        const int f = state.Level.Factor;
        if (p.row == 0) {
            EXPECT_GT(state.Cell.Offset, std::int64_t{3} << 30);
        }
        // The cell encoder reads the stored rows its own way (ahead along the band): the same pixels.
        platform::Raster raster;
        encoder.renderTrueColour(state.Level, state.Cell, raster);
        ASSERT_EQ(raster.width(), state.Cell.Width);
        ASSERT_EQ(raster.height(), state.Cell.Height);
        for (int i = 0; i < state.Cell.Height; ++i)
            for (int j = 0; j < state.Cell.Width; ++j) {
                const int x = (p.column * cellSize + j) * f, y = (p.row * cellSize + i) * f;
                ASSERT_EQ(values[static_cast<std::size_t>(i * state.Cell.Width + j)], colourAt(x, y)) << x << "," << y;
                ASSERT_EQ(raster.pixel(j, i), colourAt(x, y)) << "encoder " << x << "," << y;
            }
    }
}

// Several samplers, one per thread, share one source and one open file.
TEST(Sampler, SamplersOnSeveralThreadsShareOneFile)
{
    OpenSource src(testsupport::makeBmp(257, 203, 24, coordinateColour), 16);
    src.state.LevelsToWrite = 3;
    const LevelGeometry level = planLevelGeometry(src.state.Source, 16, 1, 3);
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            CellSampler sampler(src.state.Source, *src.state.Source.SourceHandle);
            std::vector<Colour> values;
            for (int row = t; row < level.Rows; row += 4)
                for (int column = 0; column < level.Columns; ++column) {
                    CellRect cell;
                    cell.Column = column;
                    cell.Row = row;
                    placeCellIn(src.state.Source, level, false, cell);
                    sampler.sample(level, cell, values);
                    for (int i = 0; i < cell.Height; ++i)
                        for (int j = 0; j < cell.Width; ++j)
                            if (values[static_cast<std::size_t>(i * cell.Width + j)] != coordinateColour(column * 16 + j, row * 16 + i))
                                ++mismatches[static_cast<std::size_t>(t)];
                }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
