// The ordered worker pool on its own: order, the bound on cells in flight, stops, errors and which
// thread runs which step. Encoders here are plain functions of the task, so any fault in ordering or
// slot reuse shows as wrong bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cell_pipeline.hpp"
#include "platform/exception.hpp"

namespace tessaro::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FakeTask {
    std::int64_t index = -1;
    int setting = 0;  // read when the cell is handed out
};

// Length and content vary with the index so a cell collected in the wrong place, or bytes left over
// from a slot's previous cell, change the result.
Bytes bytesOf(const FakeTask& task)
{
    Bytes bytes(static_cast<std::size_t>(1 + (task.index * 7919) % 97));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(task.index * 31 + task.setting * 7 + static_cast<std::int64_t>(i));
    }
    return bytes;
}

// Uneven work so that later cells often finish before earlier ones.
void churn(std::int64_t index)
{
    const int rounds = static_cast<int>((index * 2654435761u) % 5) * 200;
    for (int i = 0; i < rounds; ++i) std::this_thread::yield();
}

struct Recorder {
    std::vector<std::int64_t> collected;
    Bytes joined;
    std::vector<FakeTask> tasks;
};

CellPipelineSteps<FakeTask> stepsFor(Recorder& recorder, const std::function<int(std::int64_t)>& setting = {})
{
    CellPipelineSteps<FakeTask> steps;
    steps.handOut = [&recorder, setting](std::int64_t index, FakeTask& task) {
        task = FakeTask{index, setting ? setting(index) : 0};
        return true;
    };
    steps.makeWorker = [](int) {
        return [](const FakeTask& task, platform::MemoryStream& out) {
            churn(task.index);
            const Bytes bytes = bytesOf(task);
            out.write(bytes.data(), bytes.size());
        };
    };
    steps.collect = [&recorder](std::int64_t index, const FakeTask& task, std::span<const std::uint8_t> bytes) {
        recorder.collected.push_back(index);
        recorder.tasks.push_back(task);
        recorder.joined.insert(recorder.joined.end(), bytes.begin(), bytes.end());
    };
    return steps;
}

Bytes oneThreadBytes(std::int64_t count)
{
    Bytes joined;
    for (std::int64_t i = 0; i < count; ++i) {
        const Bytes bytes = bytesOf(FakeTask{i, 0});
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    return joined;
}

struct Shape {
    const char* name;
    int workers;
    int perWorker;
    std::int64_t cells;
};

class CellPipelineShape : public testing::TestWithParam<Shape> {};
// Each row prints as its name in the test list.
void PrintTo(const Shape& row, std::ostream* os) { *os << row.name; }

TEST_P(CellPipelineShape, CollectsEveryCellInIndexOrderWithTheBytesOfOneThread)
{
    const Shape shape = GetParam();
    Recorder recorder;
    const std::int64_t collected =
        runCellPipeline<FakeTask>(shape.cells, PipelineOptions{shape.workers, shape.perWorker}, stepsFor(recorder));

    EXPECT_EQ(collected, shape.cells);
    ASSERT_EQ(static_cast<std::int64_t>(recorder.collected.size()), shape.cells);
    for (std::int64_t i = 0; i < shape.cells; ++i) ASSERT_EQ(recorder.collected[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(recorder.joined, oneThreadBytes(shape.cells));
}

INSTANTIATE_TEST_SUITE_P(Pool, CellPipelineShape,
                         testing::Values(Shape{"OneWorkerOneCell", 1, 1, 1}, Shape{"OneWorkerManyCells", 1, 3, 200},
                                         Shape{"FewerCellsThanWorkers", 8, 3, 5},
                                         Shape{"SlotsReusedManyTimes", 4, 1, 500},
                                         Shape{"ManyWorkers", 16, 3, 2000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CellPipeline, RunsNothingForALevelWithoutCells)
{
    Recorder recorder;
    int handedOut = 0;
    CellPipelineSteps<FakeTask> steps = stepsFor(recorder);
    steps.handOut = [&](std::int64_t, FakeTask&) { return ++handedOut, true; };
    EXPECT_EQ(runCellPipeline<FakeTask>(0, PipelineOptions{4}, steps), 0);
    EXPECT_EQ(handedOut, 0);
    EXPECT_TRUE(recorder.collected.empty());
}

TEST(CellPipeline, KeepsAtMostAFixedMultipleOfTheWorkersInFlight)
{
    const int workers = 3;
    const int perWorker = 2;
    Recorder recorder;
    CellPipelineSteps<FakeTask> steps = stepsFor(recorder);
    std::int64_t handedOut = 0;
    std::int64_t collectedSoFar = 0;
    std::int64_t mostInFlight = 0;
    std::atomic<int> encoding{0};
    std::atomic<int> mostEncoding{0};
    steps.handOut = [&](std::int64_t index, FakeTask& task) {
        task = FakeTask{index, 0};
        ++handedOut;
        mostInFlight = std::max(mostInFlight, handedOut - collectedSoFar);
        return true;
    };
    steps.makeWorker = [&](int) {
        return [&](const FakeTask& task, platform::MemoryStream& out) {
            const int now = ++encoding;
            int seen = mostEncoding.load();
            while (now > seen && !mostEncoding.compare_exchange_weak(seen, now)) {
            }
            churn(task.index);
            const Bytes bytes = bytesOf(task);
            out.write(bytes.data(), bytes.size());
            --encoding;
        };
    };
    auto collect = steps.collect;
    steps.collect = [&](std::int64_t index, const FakeTask& task, std::span<const std::uint8_t> bytes) {
        ++collectedSoFar;
        collect(index, task, bytes);
    };

    EXPECT_EQ(runCellPipeline<FakeTask>(300, PipelineOptions{workers, perWorker}, steps), 300);
    EXPECT_LE(mostInFlight, workers * perWorker);
    EXPECT_LE(mostEncoding.load(), workers);
    EXPECT_EQ(recorder.joined, oneThreadBytes(300));
}

TEST(CellPipeline, StopFinishesTheCellsInFlightAndHandsOutNoMore)
{
    Recorder recorder;
    CellPipelineSteps<FakeTask> steps = stepsFor(recorder);
    const std::int64_t stopAt = 37;
    std::vector<std::int64_t> asked;
    steps.handOut = [&](std::int64_t index, FakeTask& task) {
        asked.push_back(index);
        if (index == stopAt) return false;
        task = FakeTask{index, 0};
        return true;
    };

    EXPECT_EQ(runCellPipeline<FakeTask>(100, PipelineOptions{4, 3}, steps), stopAt);
    EXPECT_EQ(recorder.joined, oneThreadBytes(stopAt));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), stopAt) << "a cell was asked for after the stop";
    EXPECT_EQ(static_cast<std::int64_t>(asked.size()), stopAt + 1);
}

TEST(CellPipeline, TakesTheSettingsOfEachCellWhenItIsHandedOut)
{
    // A setting changed while cell 10 is collected applies from the next cell handed out; the encoders
    // see only the value their task carries.
    Recorder recorder;
    int setting = 1;
    CellPipelineSteps<FakeTask> steps = stepsFor(recorder, [&](std::int64_t) { return setting; });
    std::int64_t handedOutAtChange = -1;
    std::int64_t handedOut = 0;
    auto handOut = steps.handOut;
    steps.handOut = [&](std::int64_t index, FakeTask& task) {
        ++handedOut;
        return handOut(index, task);
    };
    auto collect = steps.collect;
    steps.collect = [&](std::int64_t index, const FakeTask& task, std::span<const std::uint8_t> bytes) {
        collect(index, task, bytes);
        if (index == 10) {
            setting = 2;
            handedOutAtChange = handedOut;
        }
    };

    runCellPipeline<FakeTask>(60, PipelineOptions{3, 2}, steps);
    ASSERT_EQ(recorder.tasks.size(), 60u);
    ASSERT_GT(handedOutAtChange, 10);
    Bytes expected;
    for (std::int64_t i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const int want = i < handedOutAtChange ? 1 : 2;
        EXPECT_EQ(recorder.tasks[static_cast<std::size_t>(i)].setting, want);
        const Bytes bytes = bytesOf(FakeTask{i, want});
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(recorder.joined, expected);
}

class CellFailure : public Exception {
public:
    using Exception::Exception;
};

struct FailureRow {
    const char* name;
    int workers;
    std::int64_t failingCell;
};

class CellPipelineFailure : public testing::TestWithParam<FailureRow> {};
// Each row prints as its name in the test list.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

TEST_P(CellPipelineFailure, RaisesTheWorkersErrorAfterTheCellsBeforeItAndJoinsEveryThread)
{
    const FailureRow row = GetParam();
    Recorder recorder;
    CellPipelineSteps<FakeTask> steps = stepsFor(recorder);
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    steps.makeWorker = [&](int) {
        return [&, failing = row.failingCell](const FakeTask& task, platform::MemoryStream& out) {
            ++started;
            churn(task.index);
            if (task.index == failing) {
                ++ended;
                RaiseError<CellFailure>("cell " + std::to_string(task.index) + " cannot be encoded");
            }
            const Bytes bytes = bytesOf(task);
            out.write(bytes.data(), bytes.size());
            ++ended;
        };
    };

    try {
        runCellPipeline<FakeTask>(200, PipelineOptions{row.workers, 3}, steps);
        FAIL() << "the worker's error was lost";
    } catch (const CellFailure& e) {
        EXPECT_EQ(std::string(e.what()), "cell " + std::to_string(row.failingCell) + " cannot be encoded");
    }
    EXPECT_EQ(recorder.joined, oneThreadBytes(row.failingCell));
    EXPECT_EQ(started.load(), ended.load()) << "a worker was still encoding when the run returned";
}

INSTANTIATE_TEST_SUITE_P(Pool, CellPipelineFailure,
                         testing::Values(FailureRow{"FirstCellOneWorker", 1, 0}, FailureRow{"FirstCell", 6, 0},
                                         FailureRow{"MiddleCell", 6, 77}, FailureRow{"LastCell", 6, 199}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CellPipeline, RaisesAnErrorOfTheCollectStepAndJoinsEveryThread)
{
    Recorder recorder;
    CellPipelineSteps<FakeTask> steps = stepsFor(recorder);
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    steps.makeWorker = [&](int) {
        return [&](const FakeTask& task, platform::MemoryStream& out) {
            ++started;
            churn(task.index);
            const Bytes bytes = bytesOf(task);
            out.write(bytes.data(), bytes.size());
            ++ended;
        };
    };
    steps.collect = [](std::int64_t index, const FakeTask&, std::span<const std::uint8_t>) {
        if (index == 5) throw std::runtime_error("disk gone");
    };
    EXPECT_THROW(runCellPipeline<FakeTask>(100, PipelineOptions{4, 3}, steps), std::runtime_error);
    EXPECT_EQ(started.load(), ended.load());
}

TEST(CellPipeline, RunsEveryStepButEncodingOnTheCallingThread)
{
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::thread::id> encoders;
    bool foreignStep = false;
    auto check = [&] { foreignStep = foreignStep || std::this_thread::get_id() != caller; };

    CellPipelineSteps<FakeTask> steps;
    steps.handOut = [&](std::int64_t index, FakeTask& task) {
        check();
        task = FakeTask{index, 0};
        return true;
    };
    steps.makeWorker = [&](int) {
        check();
        return [&](const FakeTask& task, platform::MemoryStream& out) {
            {
                std::lock_guard lock(mutex);
                encoders.insert(std::this_thread::get_id());
            }
            churn(task.index);
            out.write("x", 1);
        };
    };
    steps.collect = [&](std::int64_t, const FakeTask&, std::span<const std::uint8_t>) { check(); };
    steps.idle = check;

    runCellPipeline<FakeTask>(400, PipelineOptions{4, 2, std::chrono::milliseconds{1}}, steps);
    EXPECT_FALSE(foreignStep);
    EXPECT_FALSE(encoders.empty());
    EXPECT_EQ(encoders.count(caller), 0u) << "the running thread encoded a cell itself";
    EXPECT_LE(encoders.size(), 4u);
}

// One worker is no thread: every step, the encode included, runs on the calling thread, and the
// messages are pumped after every job, also after the last.
TEST(CellPipeline, OneWorkerRunsEveryStepOnTheCallingThreadAndIdlesAfterEachJob)
{
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> calls;
    CellPipelineSteps<FakeTask> steps;
    steps.handOut = [&](std::int64_t index, FakeTask& task) {
        calls.push_back("hand out " + std::to_string(index));
        task = FakeTask{index, 0};
        return index < 3;
    };
    steps.makeWorker = [&](int) {
        return [&](const FakeTask& task, platform::MemoryStream& out) {
            calls.push_back(std::string(std::this_thread::get_id() == caller ? "encode " : "elsewhere ") + std::to_string(task.index));
            out.write("x", 1);
        };
    };
    steps.collect = [&](std::int64_t index, const FakeTask&, std::span<const std::uint8_t>) {
        calls.push_back("collect " + std::to_string(index));
    };
    steps.idle = [&] { calls.push_back("idle"); };

    EXPECT_EQ(runCellPipeline<FakeTask>(10, PipelineOptions{1}, steps), 3);
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        for (const char* step : {"hand out ", "encode ", "collect ", "idle"})
            expected.push_back(std::string(step) + (std::string(step) == "idle" ? "" : std::to_string(i)));
    expected.push_back("hand out 3");
    EXPECT_EQ(calls, expected);
}

TEST(CellPipeline, KeepsCallingTheIdleStepWhileAWorkerIsBusy)
{
    // The first cell finishes only after the running thread has called idle (pumped messages) a few
    // times; a running thread that blocked on the worker would never get there.
    std::atomic<int> idles{0};
    CellPipelineSteps<FakeTask> steps;
    steps.handOut = [](std::int64_t index, FakeTask& task) {
        task = FakeTask{index, 0};
        return true;
    };
    steps.makeWorker = [&](int) {
        return [&](const FakeTask& task, platform::MemoryStream& out) {
            if (task.index == 0) {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (idles.load() < 3 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            }
            out.write("x", 1);
        };
    };
    steps.collect = [](std::int64_t, const FakeTask&, std::span<const std::uint8_t>) {};
    steps.idle = [&] { ++idles; };

    runCellPipeline<FakeTask>(4, PipelineOptions{2, 2, std::chrono::milliseconds{1}}, steps);
    EXPECT_GE(idles.load(), 3);
}

TEST(RunOnWorkerThread, RunsTheJobElsewhereAndIdlesUntilItEnds)
{
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> idles{0};
    std::thread::id ranOn;
    runOnWorkerThread(
        [&] {
            ranOn = std::this_thread::get_id();
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (idles.load() < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        },
        [&] { ++idles; }, std::chrono::milliseconds{1});
    EXPECT_NE(ranOn, caller);
    EXPECT_GE(idles.load(), 2);
}

TEST(RunOnWorkerThread, RaisesTheJobsErrorOnTheCallingThread)
{
    EXPECT_THROW(runOnWorkerThread([] { RaiseError<CellFailure>("no"); }, {}), CellFailure);
}

}  // namespace
}  // namespace tessaro::engine
