#pragma once
// The ordered worker pool: the running thread hands jobs (a cell, or a few neighbouring cells) out in
// index order to a few worker threads, each with its own raster, buffers and codec objects, and takes
// their encoded bytes back strictly in index order, so the result is exactly that of one thread. At
// most workers x jobsInFlightPerWorker jobs are handed out and not yet taken back, which bounds the
// memory to a few cells per worker. One worker means no thread at all: every step runs in turn on the
// running thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/stream.hpp"

namespace tessaro::engine {

// The number of cores, at least 1.
int defaultThreadCount();

struct PipelineOptions {
    int workers = 1;                 // worker threads; values below 1 count as 1
    int jobsInFlightPerWorker = 3;  // jobs handed out and not yet taken back, per worker
    // The longest the running thread waits for a worker before it calls the idle step again.
    std::chrono::milliseconds waitSlice{10};
};

// The steps of a pipeline run. Every step but the worker's encode runs on the thread that called
// runCellPipeline, so objects that belong to that thread (the window) are only touched there.
template <class Task>
struct CellPipelineSteps {
    // Encodes one job into out (emptied before); runs on the worker's own thread only, and may note
    // what it made in the task (where each cell of a group ends), which collect then sees.
    using Encode = std::function<void(Task& task, platform::MemoryStream& out)>;

    // Before job `index` is handed out: fills the task (the settings of its cells are read here);
    // false hands out no more jobs: those in flight are still encoded and collected.
    std::function<bool(std::int64_t index, Task& task)> handOut;
    // Called once per worker before the workers start; the encoder it returns is used by that worker alone.
    std::function<Encode(int worker)> makeWorker;
    // The encoded bytes of job `index`, strictly in index order.
    std::function<void(std::int64_t index, const Task& task, std::span<const std::uint8_t> bytes)> collect;
    // Lets the running thread's messages run: after every job with one worker; with more, at least
    // once per wait slice while they encode and once after the last job is collected. May be empty.
    std::function<void()> idle;
};

// The synchronisation of the pool, apart from what a job is: jobs are numbered 0, 1, 2, ... in the
// order they are submitted, job j lives in slot j % slotCount, and its results are retired in order.
// All members but the constructor's job run on the owning thread.
class OrderedWorkQueue {
public:
    using RunJob = std::function<void(int worker, int slot)>;

    OrderedWorkQueue(int workers, int slots, RunJob run);
    // Abandons the jobs not yet begun, waits for those under way and joins every worker.
    ~OrderedWorkQueue();
    OrderedWorkQueue(const OrderedWorkQueue&) = delete;
    OrderedWorkQueue& operator=(const OrderedWorkQueue&) = delete;

    int slotCount() const { return static_cast<int>(slots_.size()); }
    std::int64_t submitted() const { return submitted_; }
    std::int64_t retired() const { return retired_; }
    bool full() const { return submitted_ - retired_ >= slotCount(); }
    // The slot of the next job to be submitted; free while the queue is not full.
    int nextSlot() const { return static_cast<int>(submitted_ % slotCount()); }
    int oldestSlot() const { return static_cast<int>(retired_ % slotCount()); }

    // Queues the job in nextSlot() for the workers; the queue must not be full.
    void submit();
    // Waits at most `timeout` for the oldest job in flight to finish; true when it has (its slot may then
    // be read). There must be a job in flight.
    bool waitOldest(std::chrono::milliseconds timeout);
    // The error the finished oldest job raised, or null.
    std::exception_ptr oldestError();
    // Frees the slot of the finished oldest job.
    void retireOldest();
    // Drops the jobs not yet begun, lets those under way finish and joins the workers.
    void shutDown();

private:
    enum class SlotState { Free, Queued, Running, Finished };
    struct Slot {
        SlotState state = SlotState::Free;
        std::exception_ptr error;
    };

    void workerLoop(int worker);

    RunJob run_;
    std::mutex mutex_;
    std::condition_variable work_;      // a job was queued, or the pool closes
    std::condition_variable finished_;  // a job finished
    std::deque<int> queue_;             // slots queued, oldest first
    std::vector<Slot> slots_;
    bool closing_ = false;
    bool ownerWaiting_ = false;  // the owner sleeps in waitOldest
    int idleWorkers_ = 0;        // workers asleep for want of a job
    std::int64_t submitted_ = 0;
    std::int64_t retired_ = 0;
    std::vector<std::thread> threads_;
};

// Runs jobs 0 .. jobCount - 1 through the pool and returns how many were collected (fewer when
// handOut stopped the run). An error raised by a worker or a step ends the run once every thread has
// been joined: the jobs before a failed job have been collected, none after it, and the error is
// raised again on the calling thread.
template <class Task>
std::int64_t runCellPipeline(std::int64_t jobCount, const PipelineOptions& options, const CellPipelineSteps<Task>& steps)
{
    if (jobCount <= 0) return 0;
    const int workers = options.workers < 1 ? 1 : options.workers;
    if (workers == 1) {
        Task task{};
        platform::MemoryStream out;
        const auto encode = steps.makeWorker(0);
        std::int64_t index = 0;
        for (; index < jobCount && steps.handOut(index, task); ++index) {
            out.clear();
            encode(task, out);
            steps.collect(index, task, out.bytes());
            if (steps.idle) steps.idle();
        }
        return index;
    }
    const int perWorker = options.jobsInFlightPerWorker < 1 ? 1 : options.jobsInFlightPerWorker;
    const std::int64_t slotsWanted = std::min<std::int64_t>(jobCount, std::int64_t{workers} * perWorker);
    const int slots = static_cast<int>(slotsWanted);
    const int threads = std::min(workers, slots);

    // Declared before the queue so they outlive its threads.
    std::vector<Task> tasks(static_cast<std::size_t>(slots));
    std::vector<platform::MemoryStream> outputs(static_cast<std::size_t>(slots));
    std::vector<typename CellPipelineSteps<Task>::Encode> encoders;
    encoders.reserve(static_cast<std::size_t>(threads));
    for (int w = 0; w < threads; ++w) encoders.push_back(steps.makeWorker(w));

    OrderedWorkQueue queue(threads, slots, [&](int worker, int slot) {
        platform::MemoryStream& out = outputs[static_cast<std::size_t>(slot)];
        out.clear();
        encoders[static_cast<std::size_t>(worker)](tasks[static_cast<std::size_t>(slot)], out);
    });

    using Clock = std::chrono::steady_clock;
    auto lastIdle = Clock::now();
    bool handingOut = true;
    while (true) {
        while (handingOut && queue.submitted() < jobCount && !queue.full()) {
            if (!steps.handOut(queue.submitted(), tasks[static_cast<std::size_t>(queue.nextSlot())])) {
                handingOut = false;
                break;
            }
            queue.submit();
        }
        if (queue.retired() == queue.submitted()) break;

        const bool ready = queue.waitOldest(options.waitSlice);
        if (ready) {
            if (std::exception_ptr error = queue.oldestError()) {
                queue.shutDown();
                std::rethrow_exception(error);
            }
            const auto slot = static_cast<std::size_t>(queue.oldestSlot());
            steps.collect(queue.retired(), tasks[slot], outputs[slot].bytes());
            queue.retireOldest();
        }
        const auto now = Clock::now();
        if (steps.idle && (!ready || now - lastIdle >= options.waitSlice)) {
            steps.idle();
            lastIdle = Clock::now();
        }
    }
    queue.shutDown();
    if (steps.idle) steps.idle();
    return queue.retired();
}

// Runs one job on a thread of its own while the calling thread calls idle at least once per wait slice
// (a cell too large for the pool's buffers, streamed straight into its file). An error of the job is
// raised again here once its thread has been joined.
void runOnWorkerThread(const std::function<void()>& job, const std::function<void()>& idle,
                       std::chrono::milliseconds waitSlice = std::chrono::milliseconds{10});

}  // namespace tessaro::engine
