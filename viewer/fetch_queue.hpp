#pragma once
// Cells fetched and decoded on worker threads, most urgent first. The window thread says which cells
// it wants, in order, and each new list replaces the requests not yet started, so cells that scrolled
// away are never fetched. Finished cells wait in a mailbox until the window thread takes them.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "viewer/cell_key.hpp"

namespace tessaro::viewer {

template <class Result>
class FetchQueue {
public:
    // Fetches and decodes one cell on a worker thread; it must not raise (a cell that fails is a
    // result too).
    using Work = std::function<Result(const CellKey&)>;
    // Runs on a worker thread when a result lands in an empty mailbox: one call per batch until the
    // mailbox is taken.
    using Notify = std::function<void()>;

    FetchQueue(int threads, Work work, Notify notify) : work_(std::move(work)), notify_(std::move(notify))
    {
        for (int i = 0; i < std::max(threads, 1); ++i) workers_.emplace_back([this] { run(); });
    }

    // Drops every request not yet started and waits for the cells under way.
    ~FetchQueue()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            pending_.clear();
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    FetchQueue(const FetchQueue&) = delete;
    FetchQueue& operator=(const FetchQueue&) = delete;

    // The cells wanted now, most urgent first. Replaces every request not yet started; cells under way
    // or waiting in the mailbox are not asked for again.
    void want(const std::vector<CellKey>& keys)
    {
        {
            std::lock_guard lock(mutex_);
            pending_.clear();
            std::unordered_set<CellKey, CellKeyHash> seen;
            for (const CellKey& k : keys)
                if (!busy_.count(k) && seen.insert(k).second) pending_.push_back(k);
        }
        wake_.notify_all();
    }

    // The finished cells, in the order they finished; empties the mailbox.
    std::vector<std::pair<CellKey, Result>> take()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<CellKey, Result>> out;
        out.swap(done_);
        for (const auto& [key, result] : out) busy_.erase(key);
        return out;
    }

    // Requests not yet started.
    std::size_t pending() const
    {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // Requests started, whether finished or not, and not yet taken.
    std::size_t underWay() const
    {
        std::lock_guard lock(mutex_);
        return busy_.size();
    }
    bool idle() const
    {
        std::lock_guard lock(mutex_);
        return pending_.empty() && busy_.empty();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            const CellKey key = pending_.front();
            pending_.pop_front();
            busy_.insert(key);
            lock.unlock();
            Result result = work_(key);
            lock.lock();
            const bool first = done_.empty();
            done_.emplace_back(key, std::move(result));
            if (first && notify_) {
                lock.unlock();
                notify_();
                lock.lock();
            }
        }
    }

    Work work_;
    Notify notify_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CellKey> pending_;
    // Started and not yet taken: under way, or finished and waiting in the mailbox.
    std::unordered_set<CellKey, CellKeyHash> busy_;
    std::vector<std::pair<CellKey, Result>> done_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last: started once everything above exists
};

}  // namespace tessaro::viewer
