// Levels written by the worker pool against the same run on one thread: identical files for every
// thread count, method and source kind, stops, settings changed during a level, the window touched
// only from the running thread, and the streamed cell against the cell encoded in memory.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>



#include <gtest/gtest.h>

#include "engine/cell_encoder.hpp"
#include "engine/cell_pipeline.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/conversion_run.hpp"
#include "engine/geometry.hpp"
#include "engine/cell_driver.hpp"
#include "engine/level_job.hpp"
#include "engine/streamed_cell.hpp"
#include "engine/source_reader.hpp"
#include "platform/positioned_file.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

namespace tessaro::engine {
namespace {

using testsupport::Bytes;
using testsupport::TempDir;

std::uint32_t Hash(int x, int y)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Gradients with noise and a hard edge, so neighbouring cells encode to different lengths.
platform::Colour Picture(int x, int y)
{
    const std::uint32_t n = Hash(x, y) & 31;
    return platform::MakeColour(static_cast<std::uint8_t>(x + n), static_cast<std::uint8_t>(y * 2 + n),
                                static_cast<std::uint8_t>((x + y) % 61 < 25 ? 230 - n : 20 + n));
}

std::string WritePicture(const TempDir& dir, int width, int height, int bits)
{
    const std::string path = dir.file(bits == 8 ? "source8.bmp" : "source24.bmp");
    const auto palette = testsupport::DistinctPalette();
    const bool ok = bits == 8 ? testsupport::writeBmp(path, width, height, 8,
                                                      [](int x, int y) { return (x / 3 + y / 4 * 5 + (Hash(x, y) & 3)) & 0xFF; },
                                                      palette)
                              : testsupport::writeBmp(path, width, height, 24, [](int x, int y) { return Picture(x, y); });
    EXPECT_TRUE(ok) << path;
    return path;
}

Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::int32_t Le32(const Bytes& b, std::size_t at)
{
    return static_cast<std::int32_t>(std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
                                     std::uint32_t{b[at + 3]} << 24);
}

// The bytes of cell i of a level file, read through its table.
Bytes CellOf(const Bytes& file, std::int64_t i)
{
    const std::int32_t dataStart = Le32(file, 18);
    const std::int32_t begin = i == 0 ? dataStart : Le32(file, 22 + 4 * static_cast<std::size_t>(i - 1));
    const std::int32_t end = Le32(file, 22 + 4 * static_cast<std::size_t>(i));
    return Bytes(file.begin() + begin, file.begin() + end);
}

std::int64_t CellCountOf(const Bytes& file) { return (Le32(file, 18) - 22) / 4; }

// The fake window that also records on which thread it is called and can act at a pump or a count.
struct ThreadCheckingPanel : testsupport::FakeControlPanel {
    ConversionState* state = nullptr;
    std::thread::id owner = std::this_thread::get_id();
    bool calledElsewhere = false;
    std::vector<int> cellsShown;
    std::function<void(int cellsDone)> onCellsDone;

    void check() const
    {
        if (std::this_thread::get_id() != owner) const_cast<ThreadCheckingPanel*>(this)->calledElsewhere = true;
    }
    std::string qualityText() const override { return check(), quality; }
    bool grayscale() const override { return check(), greyscale; }
    void showLevel(int level) override { check(), FakeControlPanel::showLevel(level); }
    void showCellsDone(int cellsDone) override
    {
        check();
        FakeControlPanel::showCellsDone(cellsDone);
        cellsShown.push_back(cellsDone);
        if (onCellsDone) onCellsDone(cellsDone);
    }
    void pumpMessages() override { check(), FakeControlPanel::pumpMessages(); }
};

struct ConversionRun {
    ConversionState state;
    ThreadCheckingPanel panel;

    ConversionRun(const std::string& source, const std::string& out, const std::string& method, const std::string& cellSize,
        const std::string& levels, int threads)
    {
        panel.state = &state;
        panel.methodItem = method;
        panel.cellSize = cellSize;
        panel.outputFolder = out;
        state.SourcePath = source;
        state.WorkerThreads = threads;
        ReadSourceHeader(state, panel);
        CountMaxLevels(state, panel);
        panel.levels = levels;
    }
    void start() { SpeedButton3Click(state, panel); }
};

// More threads than the smallest CI machine has cores, so that cells really overtake each other.
int ManyThreads() { return std::max(defaultThreadCount(), 5); }

struct Setting {
    const char* name;
    int bits;
    const char* method;
    const char* quality;
    bool grey;
};

class LevelsOnManyThreads : public testing::TestWithParam<Setting> {};
// Each row prints as its name in the test list.
void PrintTo(const Setting& row, std::ostream* os) { *os << row.name; }

TEST_P(LevelsOnManyThreads, AreByteForByteTheFilesOfOneThread)
{
    const Setting s = GetParam();
    TempDir dir;
    const std::string source = WritePicture(dir, 530, 640, s.bits);  // three levels at most
    for (const char* levels : {"9", "1"}) {
        SCOPED_TRACE(std::string("levels ") + levels);
        std::vector<std::vector<Bytes>> files;
        for (const int threads : {1, 2, ManyThreads()}) {
            SCOPED_TRACE(threads);
            const std::string out = dir.file(std::string("out-") + levels + "-" + std::to_string(threads));
            std::filesystem::create_directories(out);
            ConversionRun run(source, out, s.method, "50", levels, threads);
            run.panel.quality = s.quality;
            run.panel.greyscale = s.grey;
            run.start();
            EXPECT_TRUE(run.panel.completedShown);
            EXPECT_FALSE(run.panel.calledElsewhere) << "the window was called from a worker";
            std::vector<Bytes> level;
            for (int k = 1; k <= run.state.LevelsToWrite; ++k) level.push_back(ReadFile(levelFilePath(out, k)));
            files.push_back(level);
        }
        ASSERT_EQ(files[0].size(), std::string(levels) == "1" ? 1u : 3u);
        EXPECT_EQ(CellCountOf(files[0][0]), std::string(levels) == "1" ? 1 : 11 * 13);
        for (std::size_t t = 1; t < files.size(); ++t) {
            ASSERT_EQ(files[t].size(), files[0].size());
            for (std::size_t k = 0; k < files[0].size(); ++k) EXPECT_TRUE(files[t][k] == files[0][k]) << "level " << k + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, LevelsOnManyThreads,
                         testing::Values(Setting{"JpegOfTrueColour", 24, "jpeg", "50", false},
                                         Setting{"JpegOfPalette", 8, "jpeg", "85", false},
                                         Setting{"GreyJpeg", 24, "jpeg", "20", true},
                                         Setting{"PngOfTrueColour", 24, "png", "50", false},
                                         Setting{"PngOfPalette", 8, "png", "50", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LevelsOnManyThreads, ShowTheCellsDoneInTheOrderTheyAreWritten)
{
    TempDir dir;
    const std::string source = WritePicture(dir, 530, 640, 24);
    ConversionRun run(source, dir.path().string(), "jpeg", "50", "1", ManyThreads());
    run.panel.levels = "2";
    run.start();
    // Level 1 has 11 x 13 cells, level 2 one.
    std::vector<int> expected;
    for (int i = 1; i <= 11 * 13; ++i) expected.push_back(i);
    expected.push_back(1);
    EXPECT_EQ(run.panel.cellsShown, expected);
    EXPECT_EQ(run.state.CellsDone, 1);
    EXPECT_GT(run.panel.pumps, 0);
}

TEST(LevelsOnManyThreads, StopWritesTheCellsInFlightAndFinishesTheLevel)
{
    TempDir dir;
    const std::string source = WritePicture(dir, 1600, 1000, 24);  // 32 x 20 cells of 50
    const std::string whole = dir.file("whole");
    std::filesystem::create_directories(whole);
    ConversionRun reference(source, whole, "jpeg", "50", "3", 1);
    reference.start();
    const Bytes full = ReadFile(levelFilePath(whole, 1));

    // Few threads, so that the level has many more cells than can be in flight.
    const int threads = 2;
    ConversionRun run(source, dir.path().string(), "jpeg", "50", "3", threads);
    run.panel.onCellsDone = [&](int cellsDone) {
        if (run.panel.shownLevel == 1 && cellsDone == 20) Button1Click(run.state);
    };
    run.start();

    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_FALSE(std::filesystem::exists(levelFilePath(dir.path().string(), 2))) << "a level was begun after the stop";
    const Bytes stopped = ReadFile(levelFilePath(dir.path().string(), 1));
    ASSERT_EQ(CellCountOf(stopped), CellCountOf(full));
    const std::int64_t written = run.state.CellsDone;
    // Cells already handed out when the stop came are finished; no more are handed out.
    EXPECT_GE(written, 20);
    EXPECT_LE(written, 20 + threads * PipelineOptions{}.jobsInFlightPerWorker * cellsPerJob(Method::Jpeg) + cellsPerJob(Method::Jpeg));
    EXPECT_LT(written, CellCountOf(full));
    for (std::int64_t i = 0; i < written; ++i) ASSERT_EQ(CellOf(stopped, i), CellOf(full, i)) << "cell " << i;
    for (std::int64_t i = written; i < CellCountOf(stopped); ++i) ASSERT_TRUE(CellOf(stopped, i).empty()) << "cell " << i;
    EXPECT_EQ(static_cast<std::int64_t>(Le32(stopped, 22 + 4 * static_cast<std::size_t>(CellCountOf(stopped) - 1))),
              static_cast<std::int64_t>(stopped.size()));
}

TEST(LevelsOnManyThreads, TakeAQualityChangedDuringALevelFromTheNextCellHandedOut)
{
    TempDir dir;
    const std::string source = WritePicture(dir, 1600, 1000, 24);  // 32 x 20 cells of 50
    auto referenceAt = [&](const char* quality) {
        const std::string out = dir.file(std::string("q") + quality);
        std::filesystem::create_directories(out);
        ConversionRun run(source, out, "jpeg", "50", "2", 1);
        run.panel.quality = quality;
        run.start();
        return ReadFile(levelFilePath(out, 1));
    };
    const Bytes before = referenceAt("50");
    const Bytes after = referenceAt("90");

    const int threads = 2;
    ConversionRun run(source, dir.path().string(), "jpeg", "50", "2", threads);
    run.panel.onCellsDone = [&](int cellsDone) {
        if (cellsDone == 30) run.panel.quality = "90";
    };
    run.start();
    const Bytes mixed = ReadFile(levelFilePath(dir.path().string(), 1));

    // Every cell has one quality or the other, and the change happens once, at a cell handed out
    // after the 30th was written.
    std::int64_t firstNew = -1;
    for (std::int64_t i = 0; i < CellCountOf(mixed); ++i) {
        SCOPED_TRACE(i);
        const Bytes cell = CellOf(mixed, i);
        const bool isBefore = cell == CellOf(before, i);
        const bool isAfter = cell == CellOf(after, i);
        ASSERT_TRUE(isBefore || isAfter);
        if (isAfter && firstNew < 0) firstNew = i;
        if (firstNew >= 0) {
            ASSERT_TRUE(isAfter) << "an old quality after the change";
        }
    }
    EXPECT_GE(firstNew, 30);
    // Cells go out in jobs of neighbouring cells of one cell row, so the change can wait for a job's end.
    EXPECT_LE(firstNew, 30 + threads * PipelineOptions{}.jobsInFlightPerWorker * cellsPerJob(Method::Jpeg) + cellsPerJob(Method::Jpeg));
}

TEST(LevelsOnManyThreads, RefuseAJpegCellWiderThanTheCodecTakesBeforeAnyFileIsMade)
{
    TempDir dir;
    const std::string source = dir.file("wide.bmp");
    ASSERT_TRUE(testsupport::writeBmp(source, 65501, 2, 24, [](int x, int) { return static_cast<std::uint32_t>(x); }));
    ConversionRun run(source, dir.path().string(), "jpeg", "50", "1", 4);
    EXPECT_THROW(run.start(), ECellTooLarge);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << "a level or a temporary file beside the source";

    ConversionRun png(source, dir.path().string(), "png", "50", "1", 4);
    png.start();
    EXPECT_TRUE(png.panel.completedShown);
    EXPECT_TRUE(std::filesystem::exists(levelFilePath(dir.path().string(), 1)));
}

struct StreamRow {
    const char* name;
    int bits;
    Method method;
    bool grey;
    int factor;
};

class StreamedCell : public testing::TestWithParam<StreamRow> {};
// Each row prints as its name in the test list.
void PrintTo(const StreamRow& row, std::ostream* os) { *os << row.name; }

TEST_P(StreamedCell, HasTheBytesOfTheCellEncodedInMemory)
{
    const StreamRow row = GetParam();
    TempDir dir;
    const std::string path = WritePicture(dir, 203, 150, row.bits);
    testsupport::FakeControlPanel panel;
    ConversionState state;
    state.SourcePath = path;
    ReadSourceHeader(state, panel);
    auto file = platform::PositionedFile::open(path, platform::PositionedFile::Mode::Read);
    ASSERT_TRUE(file);

    LevelGeometry level = planLevelGeometry(state.Source, 64, row.factor == 1 ? 1 : 2, 9);
    for (const CellRect place : {CellRect{0, 0}, CellRect{level.Columns - 1, level.Rows - 1}}) {
        CellRect cell = place;
        placeCellIn(state.Source, level, false, cell);
        SCOPED_TRACE(std::to_string(cell.Width) + " x " + std::to_string(cell.Height));
        const JpegCellSettings settings{60, row.grey};

        CellEncoder encoder(state.Source, *file);
        platform::Raster raster;
        platform::MemoryStream inMemory;
        encoder.encode(row.method, level, cell, settings, raster, inMemory);

        Bytes streamed;
        int pieces = 0;
        int betweenRows = 0;
        streamCell(LevelJob{state.Source, level, row.method, {}}, *file, cell, settings,
                   [&](std::span<const std::uint8_t> piece) {
                       ++pieces;
                       streamed.insert(streamed.end(), piece.begin(), piece.end());
                   },
                   [&] { ++betweenRows; });
        EXPECT_TRUE(streamed == Bytes(inMemory.bytes().begin(), inMemory.bytes().end()));
        EXPECT_GT(pieces, 0);
        EXPECT_EQ(betweenRows, cell.Height / 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, StreamedCell,
                         testing::Values(StreamRow{"JpegOfTrueColour", 24, Method::Jpeg, false, 1},
                                         StreamRow{"JpegOfPalette", 8, Method::Jpeg, false, 2},
                                         StreamRow{"GreyJpeg", 24, Method::Jpeg, true, 2},
                                         StreamRow{"PngOfTrueColour", 24, Method::Png, false, 1},
                                         StreamRow{"PngOfPalette", 8, Method::Png, false, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(StreamedCell, WholeImageAsOneCellIsTheSameOnOneAndManyThreads)
{
    // Above streamedCellPixels, so the single cell goes row by row into the file.
    TempDir dir;
    const std::string source = WritePicture(dir, 1100, 1000, 8);
    for (const char* method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        std::vector<Bytes> files;
        for (const int threads : {1, ManyThreads()}) {
            const std::string out = dir.file(std::string(method) + std::to_string(threads));
            std::filesystem::create_directories(out);
            ConversionRun run(source, out, method, "50", "1", threads);
            run.start();
            EXPECT_TRUE(run.panel.completedShown);
            EXPECT_EQ(run.panel.cellsShown, std::vector<int>{1});
            EXPECT_FALSE(run.panel.calledElsewhere);
            files.push_back(ReadFile(levelFilePath(out, 1)));
        }
        ASSERT_EQ(CellCountOf(files[0]), 1);
        EXPECT_EQ(static_cast<std::size_t>(Le32(files[0], 22)), files[0].size());
        EXPECT_TRUE(files[0] == files[1]);
    }
}

using testsupport::FileSizeLimit;

TEST(StreamedCell, AWriteThatFailsOnTheWorkerEndsTheRunAndRemovesTheLevel)
{
    // The streamed cell's pieces are written by the worker thread: its error must reach the run.
    TempDir dir;
    const std::string source = WritePicture(dir, 1100, 1000, 24);
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    for (const char* method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        ConversionRun run(source, out, method, "50", "1", ManyThreads());
        {
            FileSizeLimit limit(20000);
            EXPECT_THROW(run.start(), ELevelFileError);
        }
        EXPECT_FALSE(run.panel.completedShown);
        EXPECT_FALSE(run.panel.calledElsewhere);
        EXPECT_TRUE(std::filesystem::is_empty(out)) << "the half-written level was left behind";
    }
}

}  // namespace
}  // namespace tessaro::engine
