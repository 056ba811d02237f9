// Levels written by the worker pool against the same run on one thread: identical files for every
// thread count, method and source kind, stops, settings changed during a level, the window touched
// only from the running thread, and the streamed cell against the cell encoded in memory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/cell_driver.hpp"
#include "engine/level_job.hpp"
#include "engine/level_writer.hpp"
#include "engine/pyramid_pass.hpp"
#include "engine/streamed_cell.hpp"
#include "engine/source_reader.hpp"
#include "platform/positioned_file.hpp"
#include "platform/text_number.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

namespace tessaro::engine {
namespace {

using testsupport::Bytes;
using testsupport::TempDir;

std::uint32_t hash(int x, int y)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Gradients with noise and a hard edge, so neighbouring cells encode to different lengths.
platform::Colour picture(int x, int y)
{
    const std::uint32_t n = hash(x, y) & 31;
    return platform::makeColour(static_cast<std::uint8_t>(x + n), static_cast<std::uint8_t>(y * 2 + n),
                                static_cast<std::uint8_t>((x + y) % 61 < 25 ? 230 - n : 20 + n));
}

std::string writePicture(const TempDir& dir, int width, int height, int bits)
{
    const std::string path = dir.file(bits == 8 ? "source8.bmp" : "source24.bmp");
    const auto palette = testsupport::distinctPalette();
    const bool ok = bits == 8 ? testsupport::writeBmp(path, width, height, 8,
                                                      [](int x, int y) { return (x / 3 + y / 4 * 5 + (hash(x, y) & 3)) & 0xFF; },
                                                      palette)
                              : testsupport::writeBmp(path, width, height, 24, [](int x, int y) { return picture(x, y); });
    EXPECT_TRUE(ok) << path;
    return path;
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::int32_t le32(const Bytes& b, std::size_t at)
{
    return static_cast<std::int32_t>(std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
                                     std::uint32_t{b[at + 3]} << 24);
}

// The bytes of cell i of a level file, read through its table.
Bytes cellOf(const Bytes& file, std::int64_t i)
{
    const std::int32_t dataStart = le32(file, 18);
    const std::int32_t begin = i == 0 ? dataStart : le32(file, 22 + 4 * static_cast<std::size_t>(i - 1));
    const std::int32_t end = le32(file, 22 + 4 * static_cast<std::size_t>(i));
    return Bytes(file.begin() + begin, file.begin() + end);
}

std::int64_t cellCountOf(const Bytes& file) { return (le32(file, 18) - 22) / 4; }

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
    std::function<void()> onPump;
    void pumpMessages() override
    {
        check();
        FakeControlPanel::pumpMessages();
        if (onPump) onPump();
    }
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
    // The start command's steps with the pass reading through `reads` instead of the file itself.
    void startReadingThrough(const std::function<PixelReadAt(const platform::PositionedFile&)>& reads)
    {
        state.StopRequested = false;
        state.OutputFolder = panel.outputFolder;
        state.LevelsToWrite = std::min(platform::lenientToInt(panel.levels), state.Source.MaxLevels);
        panel.showLevel(1);
        ReadSourceHeader(state, panel);
        PlanLevel(state, 1);
        const auto file = platform::PositionedFile::open(state.SourcePath, platform::PositionedFile::Mode::Read);
        ASSERT_TRUE(file);
        PassFile pass = passFileOf(state.SourcePath, *file, state.Source);
        pass.read = reads(*file);
        writeLevelsInOnePass(levelJobsOf(state), pass, state, panel, workerThreadsOf(state));
    }
};

// The reads of the first row of a band of level-1 cells (the first read of each of its runs) wait
// until the gate opens, so the test knows which cells the workers have begun.
class GatedReads {
public:
    GatedReads(const SourceFacts& source, int row) : begin_(source.PixelDataEnd - source.RowStride * (row + 1)), end_(begin_ + source.RowStride) {}

    PixelReadAt reads(const platform::PositionedFile& file)
    {
        return [this, &file](std::int64_t offset, std::span<std::uint8_t> out) {
            if (offset >= begin_ && offset < end_) {
                std::unique_lock lock(mutex_);
                ++waiting_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
            }
            return file.readAtReporting(offset, out);
        };
    }
    // The runs waiting at the gate now.
    int waiting()
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    const std::int64_t begin_;
    const std::int64_t end_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Calls `act` once on the running thread, when three cells are done and, with workers, two runs (cells
// 3 and 4) wait at the gate. It looks at each pump, never blocking there: the running thread may still
// have to hand cells 3 and 4 out (their band waits for the read-ahead). After a few seconds without the
// two runs it fails the test and acts all the same, so that nothing hangs.
class WhenCellsThreeAndFourAreBegun {
public:
    WhenCellsThreeAndFourAreBegun(ThreadCheckingPanel& panel, GatedReads& gate, int threads, std::function<void()> act)
        : gate_(gate), threads_(threads), act_(std::move(act))
    {
        panel.onCellsDone = [this](int cellsDone) {
            if (cellsDone != 3 || threeDoneAt_) return;
            threeDoneAt_ = std::chrono::steady_clock::now();
            if (threads_ == 1) fire();
        };
    }
    // To be called from the panel's pumps.
    void look()
    {
        if (done_ || !threeDoneAt_) return;
        if (gate_.waiting() >= 2) {
            fire();
        } else if (std::chrono::steady_clock::now() - *threeDoneAt_ > std::chrono::seconds(5)) {
            ADD_FAILURE() << "the workers did not begin cells 3 and 4";
            fire();
        }
    }
    bool done() const { return done_; }

private:
    void fire()
    {
        done_ = true;
        act_();
    }
    GatedReads& gate_;
    const int threads_;
    std::function<void()> act_;
    std::optional<std::chrono::steady_clock::time_point> threeDoneAt_;
    bool done_ = false;
};

// More threads than the smallest CI machine has cores, so that cells really overtake each other.
int manyThreads() { return std::max(defaultThreadCount(), 5); }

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
    const std::string source = writePicture(dir, 530, 640, s.bits);  // three levels at most
    for (const char* levels : {"9", "1"}) {
        SCOPED_TRACE(std::string("levels ") + levels);
        std::vector<std::vector<Bytes>> files;
        for (const int threads : {1, 2, manyThreads()}) {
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
            for (int k = 1; k <= run.state.LevelsToWrite; ++k) level.push_back(readFile(levelFilePath(out, k)));
            files.push_back(level);
        }
        ASSERT_EQ(files[0].size(), std::string(levels) == "1" ? 1u : 3u);
        EXPECT_EQ(cellCountOf(files[0][0]), std::string(levels) == "1" ? 1 : 11 * 13);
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
    const std::string source = writePicture(dir, 530, 640, 24);
    ConversionRun run(source, dir.path().string(), "jpeg", "50", "1", manyThreads());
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

// A 240 x 320 source in cells of 80: level 1 is 3 x 4 cells, one cell per run on two workers, and
// level 2 one cell.
struct GatedRow {
    const char* name;
    int threads;
    int cellsUnderWay;  // begun when the stop or the change is seen
    friend void PrintTo(const GatedRow& row, std::ostream* os) { *os << row.name; }
};

class StopDuringThePass : public testing::TestWithParam<GatedRow> {};

// Fault guarded: every cell handed out was still encoded and written after a stop, up to dozens per
// worker. The stop now takes effect after the cells under way: with two workers held in cells 3 and 4
// when it comes, those two are finished and none of the cells handed out after them is begun.
TEST_P(StopDuringThePass, EndsLevelOneWithTheCellsUnderWayAndBeginsNoOther)
{
    TempDir dir;
    const std::string source = writePicture(dir, 240, 320, 24);
    const std::string whole = dir.file("whole");
    std::filesystem::create_directories(whole);
    ConversionRun reference(source, whole, "jpeg", "80", "2", 1);
    reference.start();
    const Bytes full = readFile(levelFilePath(whole, 1));

    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    ConversionRun run(source, out, "jpeg", "80", "2", GetParam().threads);
    GatedReads gate(run.state.Source, 80);  // the first row of cells 3 to 5
    WhenCellsThreeAndFourAreBegun stop(run.panel, gate, GetParam().threads, [&] { Button1Click(run.state); });
    // The gate opens once this thread has taken the stop.
    run.panel.onPump = [&] {
        if (stop.done()) {
            gate.open();
            return;
        }
        stop.look();
    };
    if (GetParam().threads == 1) gate.open();
    run.startReadingThrough([&](const platform::PositionedFile& file) { return gate.reads(file); });
    gate.open();

    const std::int64_t written = 3 + GetParam().cellsUnderWay;
    EXPECT_EQ(run.state.CellsDone, written);
    // Level 2, one cell of rows level 1 had not all read, is put in place beside it with no cell.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 2);
    const Bytes stopped2 = readFile(levelFilePath(out, 2));
    ASSERT_EQ(stopped2.size(), 26u);
    EXPECT_EQ(le32(stopped2, 22), 26);
    ASSERT_EQ(run.state.LevelsKept.size(), 2u);
    EXPECT_EQ(run.state.LevelsKept[0].cells, written);
    EXPECT_EQ(run.state.LevelsKept[1].cells, 0);
    const Bytes stopped1 = readFile(levelFilePath(out, 1));
    ASSERT_EQ(cellCountOf(stopped1), 12);
    for (std::int64_t i = 0; i < written; ++i) ASSERT_EQ(cellOf(stopped1, i), cellOf(full, i)) << "cell " << i;
    for (std::int64_t i = written; i < 12; ++i) ASSERT_TRUE(cellOf(stopped1, i).empty()) << "cell " << i;
    EXPECT_EQ(static_cast<std::size_t>(le32(stopped1, 22 + 4 * 11)), stopped1.size());
    EXPECT_FALSE(run.panel.calledElsewhere);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, StopDuringThePass,
                         testing::Values(GatedRow{"OnThisThread", 1, 0}, GatedRow{"OnTwoWorkers", 2, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

class SettingsDuringThePass : public testing::TestWithParam<GatedRow> {};

// A quality typed during the pass is taken by every cell begun after this thread has seen it: with
// the workers held in cells 3 and 4, cells 0 to 2 keep the old quality, cells 5 on have the new one,
// and 3 and 4 may have either (on this thread alone, cell 3 on has the new one).
TEST_P(SettingsDuringThePass, TakeAQualityChangeInEveryCellBegunAfterItIsSeen)
{
    TempDir dir;
    const std::string source = writePicture(dir, 240, 320, 24);
    auto referenceAt = [&](const char* quality) {
        const std::string out = dir.file(std::string("q") + quality);
        std::filesystem::create_directories(out);
        ConversionRun run(source, out, "jpeg", "80", "2", 1);
        run.panel.quality = quality;
        run.start();
        return readFile(levelFilePath(out, 1));
    };
    const Bytes before = referenceAt("50");
    const Bytes after = referenceAt("90");

    ConversionRun run(source, dir.path().string(), "jpeg", "80", "2", GetParam().threads);
    GatedReads gate(run.state.Source, 80);
    int pumpsSinceChange = -1;
    WhenCellsThreeAndFourAreBegun change(run.panel, gate, GetParam().threads, [&] {
        run.panel.quality = "90";
        pumpsSinceChange = 0;
    });
    // The first pump after the change publishes it; the gate opens at the next.
    run.panel.onPump = [&] {
        if (pumpsSinceChange >= 0) {
            if (++pumpsSinceChange == 2) gate.open();
            return;
        }
        change.look();
    };
    if (GetParam().threads == 1) gate.open();
    run.startReadingThrough([&](const platform::PositionedFile& file) { return gate.reads(file); });
    gate.open();

    const Bytes mixed = readFile(levelFilePath(dir.path().string(), 1));
    ASSERT_EQ(cellCountOf(mixed), 12);
    const std::int64_t firstSure = 3 + GetParam().cellsUnderWay;
    for (std::int64_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const Bytes cell = cellOf(mixed, i);
        if (i < 3)
            EXPECT_TRUE(cell == cellOf(before, i)) << "a cell written before the change took it";
        else if (i >= firstSure)
            EXPECT_TRUE(cell == cellOf(after, i)) << "a cell begun after the change kept the old quality";
        else
            EXPECT_TRUE(cell == cellOf(before, i) || cell == cellOf(after, i));
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, SettingsDuringThePass,
                         testing::Values(GatedRow{"OnThisThread", 1, 0}, GatedRow{"OnTwoWorkers", 2, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

// How the reads of a source go wrong: read n (counted from 1) on.
struct ReadFault {
    const char* name;
    int from;        // the first read that goes wrong
    bool once;       // only that read
    int error;       // its system error; 0: the file ends 1000 bytes into its pixel data
    int threads;
    friend void PrintTo(const ReadFault& row, std::ostream* os) { *os << row.name; }
};

class FailingReads : public testing::TestWithParam<ReadFault> {};

// Fault guarded: a read that failed or came up short inside the pixel data gave white pixels, and the
// run put complete-looking level files in place. Now the run ends with an error naming the source and
// the reason, and no level file of it is left, complete or temporary.
TEST_P(FailingReads, EndTheRunWithAnErrorAndLeaveNoLevelFile)
{
    const ReadFault fault = GetParam();
    TempDir dir;
    const std::string source = writePicture(dir, 530, 640, 24);  // three levels
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    ConversionRun run(source, out, "jpeg", "50", "9", fault.threads);
    const std::int64_t shortEnd = run.state.Source.PixelDataOffset + 1000;
    std::atomic<int> reads{0};
    try {
        run.startReadingThrough([&](const platform::PositionedFile& file) -> PixelReadAt {
            return [&, fault](std::int64_t offset, std::span<std::uint8_t> bytes) {
                const int n = ++reads;
                if (n < fault.from || (fault.once && n > fault.from)) return file.readAtReporting(offset, bytes);
                if (fault.error != 0) return platform::ReadOutcome{0, fault.error};
                const std::size_t room = offset < shortEnd ? static_cast<std::size_t>(shortEnd - offset) : 0;
                return file.readAtReporting(offset, bytes.first(std::min(bytes.size(), room)));
            };
        });
        FAIL() << "the run went on over a read that went wrong";
    } catch (const ESourceReadError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("\"" + source + "\""), std::string::npos) << what;
        EXPECT_NE(what.find(fault.error != 0 ? "Input/output error" : "it was shortened or rewritten"), std::string::npos) << what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "a level file of the failed run was left";
    EXPECT_FALSE(run.panel.calledElsewhere);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, FailingReads,
                         testing::Values(ReadFault{"FailsOnce", 3, true, EIO, 1}, ReadFault{"FailsOnceOnWorkers", 3, true, EIO, 5},
                                         ReadFault{"FailsFromTheFifthOn", 5, false, EIO, 1},
                                         ReadFault{"FailsFromTheFifthOnOnWorkers", 5, false, EIO, 5},
                                         ReadFault{"Shrinks", 4, false, 0, 1}, ReadFault{"ShrinksOnWorkers", 4, false, 0, 5}),
                         [](const auto& row) { return std::string(row.param.name); });

// The same through the start command, with the source file itself cut short during the run.
TEST(FailingReads, ASourceTruncatedDuringTheRunEndsItWithAnError)
{
    for (const int threads : {1, 5}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        const std::string source = writePicture(dir, 530, 640, 24);
        const std::string out = dir.file("out");
        std::filesystem::create_directories(out);
        ConversionRun run(source, out, "jpeg", "50", "9", threads);
        run.panel.onCellsDone = [&](int cellsDone) {
            if (cellsDone == 2 && run.panel.shownLevel == 1)
                std::filesystem::resize_file(source, static_cast<std::uintmax_t>(run.state.Source.PixelDataOffset + 1000));
        };
        EXPECT_THROW(run.start(), ESourceReadError);
        EXPECT_FALSE(run.panel.completedShown);
        EXPECT_TRUE(std::filesystem::is_empty(out)) << "a level file of the failed run was left";
    }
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

struct PassRow {
    const char* name;
    int width;
    int height;
    int bits;
    const char* method;
    const char* levels;
    int threads;
    bool lastFillerCut = false;  // the file ends with the last row's pixels, without its filler
    friend void PrintTo(const PassRow& row, std::ostream* os) { *os << row.name; }
};

class OnePass : public testing::TestWithParam<PassRow> {};

// The pass takes every level's pixels from the level-1 rows it reads once, and streams the one large
// cell row by row; the preview's cell encoder reads each cell's own samples from the file and holds the
// whole cell. Every cell of every level must come out byte for byte the same.
TEST_P(OnePass, WritesEveryCellAsItsEncoderReadsItFromTheFile)
{
    const PassRow row = GetParam();
    TempDir dir;
    const std::string source = writePicture(dir, row.width, row.height, row.bits);
    if (row.lastFillerCut) {
        const std::uintmax_t filler = static_cast<std::uintmax_t>(testsupport::bmpRowStride(row.width, row.bits) - row.width * row.bits / 8);
        ASSERT_GT(filler, 0u);
        std::filesystem::resize_file(source, std::filesystem::file_size(source) - filler);
    }
    ConversionRun run(source, dir.path().string(), row.method, "70", row.levels, row.threads);
    run.panel.greyscale = std::string(row.method) == "jpeg" && row.bits == 24;
    run.start();
    ASSERT_TRUE(run.panel.completedShown);

    const auto file = platform::PositionedFile::open(source, platform::PositionedFile::Mode::Read);
    ASSERT_TRUE(file);
    const Method method = std::string(row.method) == "png" ? Method::Png : Method::Jpeg;
    const JpegCellSettings settings{50, run.panel.greyscale};
    CellEncoder encoder(run.state.Source, *file);
    platform::Raster raster;
    platform::MemoryStream expected;
    for (int k = 1; k <= run.state.LevelsToWrite; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        const LevelGeometry level = planLevelGeometry(run.state.Source, 70, k, run.state.LevelsToWrite);
        const Bytes written = readFile(levelFilePath(dir.path().string(), k));
        ASSERT_EQ(cellCountOf(written), level.CellCount);
        for (int r = 0; r < level.Rows; ++r)
            for (int c = 0; c < level.Columns; ++c) {
                CellRect cell{c, r};
                placeCellIn(run.state.Source, level, false, cell);
                // A streamed cell too: it has the bytes of the same cell encoded in memory.
                encoder.encode(method, level, cell, settings, raster, expected);
                const Bytes bytes(expected.bytes().begin(), expected.bytes().end());
                ASSERT_TRUE(cellOf(written, std::int64_t{r} * level.Columns + c) == bytes) << "cell " << c << ", " << r;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, OnePass,
                         testing::Values(PassRow{"GreyJpegOfTrueColour", 601, 913, 24, "jpeg", "9", 1},
                                         PassRow{"GreyJpegOfTrueColourOnWorkers", 601, 913, 24, "jpeg", "9", 5},
                                         PassRow{"PngOfPaletteOnWorkers", 487, 650, 8, "png", "9", 5},
                                         PassRow{"JpegOfPaletteWithAStreamedLastLevel", 3000, 1400, 8, "jpeg", "2", 1},
                                         // Level 2's last cells come after the streamed level 3 is done.
                                         PassRow{"JpegOfPaletteWithAStreamedThirdLevel", 4200, 4000, 8, "jpeg", "3", 1},
                                         PassRow{"PngOfTrueColourWithAStreamedLastLevelOnWorkers", 2100, 2050, 24, "png", "2", 5},
                                         PassRow{"PngOfPaletteWithAStreamedLastLevel", 2100, 1200, 8, "png", "2", 1},
                                         PassRow{"GreyJpegOfTrueColourWithAStreamedLastLevelOnWorkers", 2100, 1200, 24, "jpeg", "2", 5},
                                         // Whole rows are read at once; the last one's filler may be missing.
                                         PassRow{"JpegOfTrueColourWithoutTheLastFillerOnWorkers", 601, 913, 24, "jpeg", "9", 5, true},
                                         PassRow{"PngOfTrueColourWithoutTheLastFillerStreamed", 2101, 2050, 24, "png", "2", 1, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Fault guarded: a stop inside the one streamed cell waited for the whole cell, and then replaced an
// earlier complete 1.tsr with a level of no cell. The cell now stops within a few rows (no more than
// one more piece of rows read), counts as not done, and the run, with no cell finished, puts nothing
// in place: the earlier file stays as it was.
TEST(StreamedCell, StoppedInTheMiddleReadsNoMoreAndLeavesTheEarlierFile)
{
    TempDir dir;
    const std::string source = writePicture(dir, 4000, 3000, 8);  // one cell of 12 megapixels
    for (const int threads : {1, 5}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.file("out" + std::to_string(threads));
        std::filesystem::create_directories(out);
        const Bytes earlier(100, 7);
        writeFile(levelFilePath(out, 1), earlier);
        ConversionRun run(source, out, "png", "50", "1", threads);
        std::atomic<int> reads{0};
        int readsAtStop = -1;
        run.panel.onPump = [&] {
            if (readsAtStop >= 0 || reads.load() == 0) return;
            Button1Click(run.state);
            readsAtStop = reads.load();
        };
        run.startReadingThrough([&](const platform::PositionedFile& file) -> PixelReadAt {
            return [&](std::int64_t offset, std::span<std::uint8_t> bytes) {
                ++reads;
                return file.readAtReporting(offset, bytes);
            };
        });
        ASSERT_GE(readsAtStop, 1);
        EXPECT_LE(reads.load() - readsAtStop, 1) << "the cell went on reading after the stop";
        EXPECT_EQ(run.state.CellsDone, 0);
        EXPECT_TRUE(run.panel.cellsShown.empty());
        EXPECT_EQ(readFile(levelFilePath(out, 1)), earlier) << "the stopped cell replaced the earlier file";
        EXPECT_TRUE(run.state.LevelsKept.empty());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 1);
    }
}


TEST(StreamedCell, WholeImageAsOneCellIsTheSameOnOneAndManyThreads)
{
    // Above streamedCellPixels, so the single cell goes row by row into the file.
    TempDir dir;
    const std::string source = writePicture(dir, 1100, 1000, 8);
    for (const char* method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        std::vector<Bytes> files;
        for (const int threads : {1, manyThreads()}) {
            const std::string out = dir.file(std::string(method) + std::to_string(threads));
            std::filesystem::create_directories(out);
            ConversionRun run(source, out, method, "50", "1", threads);
            run.start();
            EXPECT_TRUE(run.panel.completedShown);
            EXPECT_EQ(run.panel.cellsShown, std::vector<int>{1});
            EXPECT_FALSE(run.panel.calledElsewhere);
            files.push_back(readFile(levelFilePath(out, 1)));
        }
        ASSERT_EQ(cellCountOf(files[0]), 1);
        EXPECT_EQ(static_cast<std::size_t>(le32(files[0], 22)), files[0].size());
        EXPECT_TRUE(files[0] == files[1]);
    }
}

// The streamed cell's thread sleeps until rows come in or the pass stops: a stop early in a run of
// several levels, the cell fed from the rows of level 1, ends the run with the cell kept as no cell
// (a thread that slept through it would keep the pass waiting for ever).
TEST(StreamedCell, OnAThreadOfItsOwnEndsWithAStopEarlyInTheRun)
{
    TempDir dir;
    const std::string source = writePicture(dir, 2200, 2000, 8);  // level 2 of 2: one cell of 1100 x 1000
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    ConversionRun run(source, out, "png", "50", "2", 5);
    run.panel.onPump = [&] { Button1Click(run.state); };
    run.start();
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_FALSE(run.panel.calledElsewhere);
    // The stopped cell is no cell: its level keeps none, if anything was put in place.
    if (!run.state.LevelsKept.empty()) {
        EXPECT_EQ(run.state.LevelsKept.back().cells, 0);
    }
}

using testsupport::FileSizeLimit;

TEST(StreamedCell, AWriteThatFailsOnTheWorkerEndsTheRunAndRemovesTheLevel)
{
    // The streamed cell's pieces are written by the worker thread: its error must reach the run.
    TempDir dir;
    const std::string source = writePicture(dir, 1100, 1000, 24);
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    for (const char* method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        ConversionRun run(source, out, method, "50", "1", manyThreads());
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
