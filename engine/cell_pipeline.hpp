#pragma once
// The ordered worker pool of the pass: the running thread hands jobs (runs of neighbouring cells) out
// in order to a few worker threads, each with its own raster, buffers and codec objects, and takes
// them back strictly in that order, so the result is exactly that of one thread. At most as many jobs
// as it has slots are handed out and not yet taken back, which bounds the memory to a few runs of
// cells per worker.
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

// The synchronisation of the pool, apart from what a job is: jobs are numbered 0, 1, 2, ... in the
// order they are submitted, job j lives in slot j % slotCount, and its results are retired in order.
// All members but the constructor's job run on the owning thread.
class OrderedWorkQueue {
public:
    using RunJob = std::function<void(int worker, int slot)>;

    // `oldestFinished`, when given, is called on a worker's thread whenever the oldest job in flight
    // finishes, so the owner may sleep on a signal of its own instead of waitOldest.
    OrderedWorkQueue(int workers, int slots, RunJob run, std::function<void()> oldestFinished = {});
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
    // Whether the oldest job in flight has finished, without waiting. There must be a job in flight.
    bool oldestFinished();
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
    std::function<void()> oldestFinished_;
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

}  // namespace tessaro::engine
