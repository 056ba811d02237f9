// The one pass over the source: the samples every higher level gathers from the level-1 rows are
// those the cell sampler reads from the file, the rows a level holds are enough for the next band to
// fill while the last one is encoded, the file is asked into the cache from its end down and never far
// ahead of the pass, and a short read names the source, the byte and the reason.
#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/sampler.hpp"
#include "engine/source_pass.hpp"
#include "engine/source_reader.hpp"
#include "tests/support/bmp_fixture.hpp"

namespace tessaro::engine {
namespace {

using testsupport::Bytes;

std::uint32_t hash(int x, int y)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// A source in memory, every pixel different from its neighbours, with its facts.
struct MemorySource {
    Bytes file;
    SourceFacts facts;

    MemorySource(int width, int height, int bits)
    {
        const auto palette = testsupport::distinctPalette();
        file = testsupport::makeBmp(width, height, bits, [](int x, int y) { return hash(x, y) & 0xFFFFFF; },
                                    bits == 8 ? std::span<const platform::Colour>(palette) : std::span<const platform::Colour>());
        facts = readSourceFacts("memory.bmp", reader(), static_cast<std::int64_t>(file.size()));
        if (bits == 8) readPaletteEntries(facts, reader(), facts.Palette);
    }
    ReadAtFunction reader() const
    {
        return [this](std::int64_t offset, std::span<std::uint8_t> out) {
            if (offset < 0 || offset >= static_cast<std::int64_t>(file.size())) return std::size_t{0};
            const std::size_t n = std::min(out.size(), file.size() - static_cast<std::size_t>(offset));
            std::copy_n(file.begin() + offset, n, out.begin());
            return n;
        };
    }
    std::int64_t rowStart(int y) const { return facts.PixelDataEnd - facts.RowStride * (y + 1); }
};

Colour colourOf(const SourceFacts& source, const std::uint8_t* stored)
{
    return source.BytesPerPixel == 3 ? BgrToColour(stored[0], stored[1], stored[2]) : source.Palette[stored[0]];
}

struct Shape {
    const char* name;
    int width;
    int height;
    int bits;
    int cellSize;
    int levels;
    friend void PrintTo(const Shape& row, std::ostream* os) { *os << row.name; }
};

class PassSamples : public testing::TestWithParam<Shape> {};

// Runs a pass on one thread as the pyramid does: each level-1 band read in runs of cells of uneven
// widths, the samples copied out of each run, and every band of a higher level checked against the
// sampler the moment its last row has come, then given back.
TEST_P(PassSamples, AreTheSamplesTheCellSamplerReadsFromTheFile)
{
    const Shape shape = GetParam();
    const MemorySource source(shape.width, shape.height, shape.bits);
    const int n = source.facts.BytesPerPixel;
    std::vector<LevelGeometry> geometry;
    for (int k = 1; k <= shape.levels; ++k) geometry.push_back(planLevelGeometry(source.facts, shape.cellSize, k, shape.levels));
    const std::vector<PassLevel> pass = planPass(geometry);
    ASSERT_EQ(pass.size(), geometry.size());

    std::vector<BandRing> rings(pass.size());
    std::vector<SampleTarget> targets;
    for (std::size_t k = 1; k < pass.size(); ++k) {
        rings[k] = BandRing(pass[k].geometry.Width, n, pass[k].ringRows);
        targets.push_back({pass[k].factor, pass[k].geometry.Width, pass[k].geometry.Height, &rings[k]});
    }
    std::vector<int> written(pass.size(), 0);   // rows of each level copied so far
    std::vector<int> consumed(pass.size(), 0);  // rows whose band has been checked and given back
    std::vector<int> checkedBands(pass.size(), 0);
    CellSampler sampler(source.facts, source.reader());
    std::vector<Colour> expected;

    const PassLevel& first = pass.front();
    const int width = source.facts.Width;
    int runWidth = 7;
    for (int band = 0; band < first.bands(); ++band) {
        const int y0 = first.bandBegin(band);
        const int rows = first.bandEnd(band) - y0;
        for (std::size_t k = 1; k < pass.size(); ++k) {
            const int end = levelRowsBefore(pass[k], sourceRowsThrough(first, band, source.facts.Height));
            ASSERT_LE(end, consumed[k] + pass[k].ringRows) << "level " << k + 1 << " has no room for band " << band;
            written[k] = end;
        }
        for (int x0 = 0; x0 < width; x0 += runWidth, runWidth = runWidth * 3 % 41 + 1) {
            const int w = std::min(runWidth, width - x0);
            Bytes piece(static_cast<std::size_t>(rows) * static_cast<std::size_t>(w * n));
            for (int i = 0; i < rows; ++i)
                std::copy_n(source.file.begin() + source.rowStart(y0 + i) + x0 * n, w * n, piece.begin() + i * w * n);
            copySamples(piece.data(), w * n, y0, rows, x0, w, n, targets);
        }
        for (std::size_t k = 1; k < pass.size(); ++k) {
            const PassLevel& level = pass[k];
            if (level.streamed) {
                // Its rows are taken one by one as they come.
                CellRect cell{0, 0};
                placeCellIn(source.facts, level.geometry, false, cell);
                expected.resize(static_cast<std::size_t>(cell.Width));
                for (; consumed[k] < written[k]; ++consumed[k]) {
                    sampler.sampleRow(level.geometry, cell, consumed[k], expected);
                    for (int j = 0; j < cell.Width; ++j)
                        ASSERT_EQ(colourOf(source.facts, rings[k].row(consumed[k]) + j * n), expected[static_cast<std::size_t>(j)])
                            << "streamed row " << consumed[k] << " pixel " << j;
                }
                if (consumed[k] == level.geometry.Height) checkedBands[k] = 1;
                continue;
            }
            while (checkedBands[k] < level.bands() && level.bandEnd(checkedBands[k]) <= written[k]) {
                const int b = checkedBands[k]++;
                for (int c = 0; c < level.geometry.Columns; ++c) {
                    CellRect cell{c, b};
                    placeCellIn(source.facts, level.geometry, false, cell);
                    SCOPED_TRACE("level " + std::to_string(k + 1) + " cell " + std::to_string(c) + ", " + std::to_string(b));
                    sampler.sample(level.geometry, cell, expected);
                    for (int i = 0; i < cell.Height; ++i)
                        for (int j = 0; j < cell.Width; ++j) {
                            const std::uint8_t* stored = rings[k].row(level.bandBegin(b) + i) + (c * level.geometry.CellSize + j) * n;
                            ASSERT_EQ(colourOf(source.facts, stored), expected[static_cast<std::size_t>(i * cell.Width + j)])
                                << "pixel " << j << ", " << i;
                        }
                }
                consumed[k] = level.bandEnd(b);
            }
        }
    }
    for (std::size_t k = 1; k < pass.size(); ++k) EXPECT_EQ(checkedBands[k], pass[k].bands()) << "level " << k + 1;
}

INSTANTIATE_TEST_SUITE_P(Pass, PassSamples,
                         testing::Values(Shape{"TrueColourOddSizes", 203, 150, 24, 16, 7},
                                         Shape{"PaletteOddSizes", 222, 301, 8, 50, 7},
                                         Shape{"TallAndNarrow", 37, 530, 24, 20, 6},
                                         Shape{"CellsLargerThanTheHigherLevels", 130, 97, 8, 64, 4},
                                         Shape{"TwoLevels", 90, 61, 24, 8, 2},
                                         Shape{"OneLevel", 45, 33, 24, 8, 1},
                                         Shape{"StreamedLastLevel", 3000, 1400, 8, 110, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PassPlan, HoldsABandAndOneLevel1BandOfRowsAtMost)
{
    // A 65536 x 800 source at cell size 110, default levels: 65536 x 800, 32768 x 400, 16384 x 200.
    SourceFacts source;
    source.Width = 65536;
    source.Height = 800;
    source.BytesPerPixel = 3;
    std::vector<LevelGeometry> geometry;
    for (int k = 1; k <= 3; ++k) geometry.push_back(planLevelGeometry(source, 110, k, 3));
    const std::vector<PassLevel> pass = planPass(geometry);
    EXPECT_EQ(pass[1].ringRows, 110 + 55) << "a band of level 2 and the 55 rows one band of level 1 gives it";
    // The last level, 16384 x 200, is one cell too large to hold: rows of two level-1 bands.
    EXPECT_TRUE(pass[2].streamed);
    EXPECT_EQ(pass[2].ringRows, 2 * 28);
    EXPECT_EQ(ringBytesOf(pass, 3), std::int64_t{165} * 32768 * 3 + std::int64_t{56} * 16384 * 3);

    // A level shorter than its ring holds its rows once.
    source.Height = 300;
    geometry.clear();
    for (int k = 1; k <= 2; ++k) geometry.push_back(planLevelGeometry(source, 110, k, 3));
    EXPECT_EQ(planPass(geometry)[1].ringRows, 150);
}

// A fake file cache: records the ranges brought in, fails the ones asked to, and lets the test wait.
struct PrefetchLog {
    std::mutex mutex;
    std::condition_variable asked;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // offset, length
    std::int64_t lowest = INT64_MAX;
    std::int64_t failBelow = -1;    // ranges that begin below this cannot be read
    std::int64_t cachedAbove = -1;  // ranges that begin at or above this were in the cache already
    std::vector<std::pair<std::int64_t, std::int64_t>> released;

    SourcePrefetch::Prefetch function()
    {
        return [this](std::int64_t offset, std::int64_t length) {
            std::lock_guard lock(mutex);
            ranges.emplace_back(offset, length);
            lowest = std::min(lowest, offset);
            asked.notify_all();
            using Fetched = platform::PositionedFile::Fetched;
            if (offset < failBelow) return Fetched::Failed;
            return cachedAbove >= 0 && offset >= cachedAbove ? Fetched::WasCached : Fetched::Read;
        };
    }
    SourcePrefetch::Release release()
    {
        return [this](std::int64_t offset, std::int64_t length) {
            std::lock_guard lock(mutex);
            released.emplace_back(offset, length);
        };
    }
    // Waits until the ranges reach down to `offset`, or a second passes; the lowest offset asked for.
    std::int64_t waitDownTo(std::int64_t offset)
    {
        std::unique_lock lock(mutex);
        asked.wait_for(lock, std::chrono::seconds(1), [&] { return lowest <= offset; });
        return lowest;
    }
};

TEST(SourcePrefetch, BringsTheFileInFromItsEndDownNeverFarAheadOfThePass)
{
    PrefetchLog log;
    const std::int64_t begin = 1078, end = 1078 + 100000, ahead = 30000, chunk = 16000, firstChunk = 5000;
    {
        SourcePrefetch prefetch(log.function(), begin, end, ahead, chunk, 2, {}, firstChunk);
        // Nothing read yet: only the chunks that start within `ahead` of the end, of 5000 and 10000
        // bytes; the next, of 16000, would reach past it.
        const std::int64_t lowest = end - 5000 - 10000;
        EXPECT_EQ(log.waitDownTo(lowest), lowest);
        prefetch.waitToCover(lowest, std::chrono::seconds(1));
        EXPECT_TRUE(prefetch.covers(lowest));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard lock(log.mutex);
            EXPECT_EQ(log.lowest, lowest) << "brought in more than `ahead` beyond the pass";
        }
        EXPECT_FALSE(prefetch.covers(lowest - 1));
        prefetch.reached(begin + 5000);
        prefetch.waitToCover(begin, std::chrono::seconds(1));
        EXPECT_TRUE(prefetch.covers(begin));
    }
    // Chunks from the end down (read on two threads, so logged in either order): the pixel data
    // exactly once.
    std::sort(log.ranges.begin(), log.ranges.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::int64_t next = end;
    std::int64_t size = firstChunk;
    for (const auto& [offset, length] : log.ranges) {
        EXPECT_EQ(offset + length, next);
        EXPECT_EQ(offset, std::max(begin, next - size));
        next = offset;
        size = std::min(chunk, 2 * size);
    }
    EXPECT_EQ(next, begin);
}

// A range that cannot be read (a source cut short) is not waited for: the pass's own reads say why.
TEST(SourcePrefetch, CoversWhatItCannotReadSoThePassReadsItItself)
{
    PrefetchLog log;
    log.failBelow = 60000;
    // One reader: a second could have taken the next chunk before the first one failed.
    SourcePrefetch prefetch(log.function(), 0, 100000, 100000, 16000, 1);
    prefetch.waitToCover(0, std::chrono::seconds(1));
    EXPECT_TRUE(prefetch.covers(0));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.lowest, 100000 - 3 * 16000) << "went on past the range it could not read";
}

// A source larger than the cache: what was read in leaves it once the pass has read it, and what was
// in the cache before the run stays there.
TEST(SourcePrefetch, ReleasesTheChunksItReadInOnceThePassHasReadThem)
{
    PrefetchLog log;
    log.cachedAbove = 100000 - 16000;  // the last chunk of the file was in the cache
    SourcePrefetch prefetch(log.function(), 0, 100000, 100000, 16000, 2, log.release());
    prefetch.waitToCover(0, std::chrono::seconds(1));
    prefetch.consumed(100000 - 20000);
    {
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.released.empty()) << "a chunk found in the cache, or one not read through, left it";
    }
    prefetch.consumed(100000 - 48000);
    {
        std::lock_guard lock(log.mutex);
        std::sort(log.released.begin(), log.released.end());
        EXPECT_EQ(log.released, (std::vector<std::pair<std::int64_t, std::int64_t>>{{52000, 16000}, {68000, 16000}}));
    }
    prefetch.consumed(0);
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.released.size(), 6u) << "chunks 0 .. 84000, the last one being 4000 bytes";
}

TEST(SourcePrefetch, StopsAtOnceWhenThePassEnds)
{
    PrefetchLog log;
    const auto start = std::chrono::steady_clock::now();
    { SourcePrefetch prefetch(log.function(), 0, std::int64_t{1} << 40, std::int64_t{1} << 30); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(PixelReads, AShortReadNamesTheSourceTheByteAndTheReason)
{
    const Bytes file(100, 7);
    auto reader = [&](int error, std::size_t limit) -> PixelReadAt {
        return [&file, error, limit](std::int64_t offset, std::span<std::uint8_t> out) {
            const std::size_t n = std::min({out.size(), limit, file.size() - static_cast<std::size_t>(offset)});
            std::copy_n(file.begin() + offset, n, out.begin());
            return platform::ReadOutcome{n, n < out.size() ? error : 0};
        };
    };
    Bytes out(30);
    EXPECT_NO_THROW(readPixelBytes(reader(0, 100), "/data/map.bmp", 60, out));
    EXPECT_EQ(out, Bytes(30, 7));
    try {
        readPixelBytes(reader(0, 100), "/data/map.bmp", 80, out);
        FAIL() << "a read past the end of the file went unnoticed";
    } catch (const ESourceReadError& e) {
        EXPECT_EQ(std::string(e.what()),
                  R"(The source file "/data/map.bmp" ends before byte 100 of its pixel data: it was shortened or rewritten while it was being read)");
    }
    try {
        readPixelBytes(reader(EIO, 10), "/data/map.bmp", 60, out);
        FAIL() << "a failed read went unnoticed";
    } catch (const ESourceError& e) {
        EXPECT_EQ(std::string(e.what()), R"(The source file "/data/map.bmp" cannot be read at byte 70: Input/output error)");
    }
}

}  // namespace
}  // namespace tessaro::engine
