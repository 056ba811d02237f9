/*
 * Passes slot numbers from an owning thread to workers through a mutex-guarded deque, and results
 * back through slot states. The owner's submit queues a slot, a worker runs it with the mutex
 * released and marks it Finished, and the owner then waits for, inspects and retires the oldest.
 * Jobs may finish in any order, yet the submitted and retired counters keep retirement in
 * submission order.
 */
#include "engine/cell_pipeline.hpp"

#include <utility>

#include "platform/core_count.hpp"

namespace tessaro::engine {

int defaultThreadCount() { return platform::coreCount(); }

OrderedWorkQueue::OrderedWorkQueue(int workers, int slots, RunJob run, std::function<void()> oldestFinished)
    : run_(std::move(run)), oldestFinished_(std::move(oldestFinished)), slots_(static_cast<std::size_t>(slots < 1 ? 1 : slots))
{
    const int count = workers < 1 ? 1 : workers;
    threads_.reserve(static_cast<std::size_t>(count));
    try {
        for (int w = 0; w < count; ++w) threads_.emplace_back([this, w] { workerLoop(w); });
    } catch (...) {
        // A throwing constructor skips the destructor, and destroying a joinable std::thread
        // terminates the program, so workers already started are joined here.
        shutDown();
        throw;
    }
}

OrderedWorkQueue::~OrderedWorkQueue() { shutDown(); }

void OrderedWorkQueue::submit()
{
    {
        std::lock_guard lock(mutex_);
        // With 4 slots, job 6 lands in slot 6 % 4 = 2, so job 2 must already be retired.
        const int slot = nextSlot();
        slots_[static_cast<std::size_t>(slot)] = Slot{SlotState::Queued, nullptr};
        queue_.push_back(slot);
        ++submitted_;
        // Workers that are all busy will find the job themselves: no wake-up call then.
        if (idleWorkers_ == 0) return;
    }
    work_.notify_one();
}

bool OrderedWorkQueue::waitOldest(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    const Slot& slot = slots_[static_cast<std::size_t>(oldestSlot())];
    ownerWaiting_ = true;
    const bool finished = finished_.wait_for(lock, timeout, [&] { return slot.state == SlotState::Finished; });
    ownerWaiting_ = false;
    return finished;
}

bool OrderedWorkQueue::oldestFinished()
{
    std::lock_guard lock(mutex_);
    return slots_[static_cast<std::size_t>(oldestSlot())].state == SlotState::Finished;
}

std::exception_ptr OrderedWorkQueue::oldestError()
{
    std::lock_guard lock(mutex_);
    return slots_[static_cast<std::size_t>(oldestSlot())].error;
}

void OrderedWorkQueue::retireOldest()
{
    std::lock_guard lock(mutex_);
    slots_[static_cast<std::size_t>(oldestSlot())] = Slot{};
    ++retired_;
}

void OrderedWorkQueue::shutDown()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

void OrderedWorkQueue::workerLoop(int worker)
{
    std::unique_lock lock(mutex_);
    while (true) {
        ++idleWorkers_;
        work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        --idleWorkers_;
        if (closing_) return;
        const int slot = queue_.front();
        queue_.pop_front();
        slots_[static_cast<std::size_t>(slot)].state = SlotState::Running;
        lock.unlock();

        std::exception_ptr error;
        try {
            run_(worker, slot);
        } catch (...) {
            // An exception leaving a thread's function would terminate the program, so it is kept
            // for oldestError().
            error = std::current_exception();
        }

        lock.lock();
        slots_[static_cast<std::size_t>(slot)].error = error;
        slots_[static_cast<std::size_t>(slot)].state = SlotState::Finished;
        // The owner waits only for the oldest job; any other finishing need not wake it.
        if (slot == oldestSlot()) {
            if (ownerWaiting_) finished_.notify_one();
            // Called with mutex_ held, so the callback must not call members that lock it. A job
            // that finished before becoming the oldest triggers no call; the owner checks
            // oldestFinished() after retiring.
            if (oldestFinished_) oldestFinished_();
        }
    }
}

}  // namespace tessaro::engine
