// The fetch queue: workers take the most urgent request first, a new list drops the requests not yet
// started, no cell is fetched twice while it is under way or waiting to be taken, and the queue stops
// without waiting for requests nobody started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "viewer/fetch_queue.hpp"

namespace tessaro::viewer {
namespace {

CellKey cell(int i) { return {1, i, 0}; }

// Work that records the cells it is given and holds each one until the test lets it go.
class Gate {
public:
    int work(const CellKey& key)
    {
        std::unique_lock lock(m_);
        started_.push_back(key);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ > 0; });
        --open_;
        return key.column * 10;
    }
    void release(int n = 1)
    {
        std::lock_guard lock(m_);
        open_ += n;
        changed_.notify_all();
    }
    void waitStarted(std::size_t n)
    {
        std::unique_lock lock(m_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= n; }));
    }
    std::vector<CellKey> started()
    {
        std::lock_guard lock(m_);
        return started_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<CellKey> started_;
    int open_ = 0;
};

// Takes results until n have arrived.
std::vector<std::pair<CellKey, int>> takeAll(FetchQueue<int>& q, std::size_t n)
{
    std::vector<std::pair<CellKey, int>> all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (all.size() < n && std::chrono::steady_clock::now() < until) {
        for (auto& r : q.take()) all.push_back(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return all;
}

TEST(FetchQueue, TakesTheMostUrgentFirstAndDropsWhatScrolledAway)
{
    Gate gate;
    std::atomic<int> notified{0};
    FetchQueue<int> q(1, [&](const CellKey& k) { return gate.work(k); }, [&] { ++notified; });
    q.want({cell(0), cell(1), cell(2), cell(3)});
    gate.waitStarted(1);  // the worker holds cell 0
    // The view moved: 1 to 3 are no longer wanted, 7 and 8 are, 7 the more urgent.
    q.want({cell(7), cell(8), cell(0)});
    EXPECT_EQ(q.pending(), 2u);  // 0 is under way and is not asked for again
    gate.release(3);
    const auto results = takeAll(q, 3);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(gate.started(), (std::vector<CellKey>{cell(0), cell(7), cell(8)}));
    EXPECT_EQ(results[0], std::make_pair(cell(0), 0));
    EXPECT_EQ(results[2], std::make_pair(cell(8), 80));
    EXPECT_GE(notified.load(), 1);
    EXPECT_TRUE(q.idle());
}

TEST(FetchQueue, AFinishedCellIsNotFetchedAgainBeforeItIsTaken)
{
    Gate gate;
    gate.release(100);
    FetchQueue<int> q(2, [&](const CellKey& k) { return gate.work(k); }, {});
    q.want({cell(5)});
    gate.waitStarted(1);
    while (q.pending() != 0) std::this_thread::yield();
    // Under way or waiting in the mailbox: either way not asked for again.
    q.want({cell(5), cell(5), cell(6)});
    const auto results = takeAll(q, 2);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(gate.started().size(), 2u);
    // Once taken, the cell can be asked for again (it left the cache, say).
    q.want({cell(5)});
    EXPECT_EQ(takeAll(q, 1).size(), 1u);
    EXPECT_EQ(gate.started().size(), 3u);
}

TEST(FetchQueue, StopsWithoutFetchingTheRequestsNotStarted)
{
    Gate gate;
    std::vector<CellKey> many;
    for (int i = 0; i < 1000; ++i) many.push_back(cell(i));
    auto q = std::make_unique<FetchQueue<int>>(3, [&](const CellKey& k) { return gate.work(k); }, FetchQueue<int>::Notify{});
    q->want(many);
    gate.waitStarted(3);
    // The three cells under way are let go once the queue is being destroyed; had it kept the
    // requests not yet started, its workers would go on with them.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.release(1000);
    });
    q.reset();
    releaser.join();
    EXPECT_EQ(gate.started().size(), 3u);
}

}  // namespace
}  // namespace tessaro::viewer
