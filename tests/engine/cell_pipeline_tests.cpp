// The ordered worker pool of the pass on its own: jobs retired in the order submitted with their own
// results, no more in flight than its slots, the oldest job's end told to the owner's signal, a job's
// error carried to the owner, and a shut-down that drops the jobs not begun and joins every worker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cell_pipeline.hpp"
#include "engine/pass_signal.hpp"

namespace tessaro::engine {
namespace {

using namespace std::chrono_literals;

// Each slot holds the number of the job that last ran in it, squared: a job retired out of order, or
// a slot read before its job finished, shows as a wrong number.
struct Jobs {
    std::vector<std::int64_t> number;  // per slot, set when submitted
    std::vector<std::int64_t> result;  // per slot, set by the job
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};

    explicit Jobs(int slots) : number(static_cast<std::size_t>(slots), -1), result(static_cast<std::size_t>(slots), -1) {}
    void run(int slot)
    {
        const int now = ++running;
        int most = mostRunning.load();
        while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
        }
        const std::int64_t n = number[static_cast<std::size_t>(slot)];
        // Uneven work, so later jobs often finish before earlier ones.
        std::this_thread::sleep_for(std::chrono::microseconds((n * 7919) % 5 == 0 ? 800 : 50));
        result[static_cast<std::size_t>(slot)] = n * n;
        --running;
    }
};

TEST(OrderedWorkQueue, RetiresEveryJobInTheOrderSubmittedWithItsOwnResult)
{
    struct Shape {
        int workers;
        int slots;
    };
    for (const Shape shape : {Shape{1, 1}, Shape{1, 4}, Shape{4, 4}, Shape{4, 12}, Shape{7, 20}}) {
        SCOPED_TRACE(std::to_string(shape.workers) + " workers, " + std::to_string(shape.slots) + " slots");
        Jobs jobs(shape.slots);
        OrderedWorkQueue queue(shape.workers, shape.slots, [&](int, int slot) { jobs.run(slot); });
        constexpr std::int64_t count = 150;
        std::int64_t mostInFlight = 0;
        while (queue.retired() < count) {
            while (queue.submitted() < count && !queue.full()) {
                jobs.number[static_cast<std::size_t>(queue.nextSlot())] = queue.submitted();
                queue.submit();
            }
            mostInFlight = std::max(mostInFlight, queue.submitted() - queue.retired());
            if (!queue.waitOldest(5ms)) continue;
            ASSERT_FALSE(queue.oldestError());
            const std::int64_t n = queue.retired();
            ASSERT_EQ(jobs.result[static_cast<std::size_t>(queue.oldestSlot())], n * n) << "job " << n;
            queue.retireOldest();
        }
        EXPECT_LE(mostInFlight, shape.slots);
        EXPECT_LE(jobs.mostRunning.load(), shape.workers);
    }
}

// The pass's running thread sleeps on a signal of its own, woken when the oldest job finishes: it must
// never sleep through the job it waits for.
TEST(OrderedWorkQueue, TellsWhenTheOldestJobFinishesSoTheOwnerNeverSleepsThroughIt)
{
    constexpr int slots = 6;
    Jobs jobs(slots);
    PassSignal signal;
    OrderedWorkQueue queue(3, slots, [&](int, int slot) { jobs.run(slot); }, [&] { signal.notify(); });
    constexpr std::int64_t count = 120;
    int sleptThrough = 0;
    while (queue.retired() < count) {
        const std::uint64_t seen = signal.seen();
        while (queue.submitted() < count && !queue.full()) {
            jobs.number[static_cast<std::size_t>(queue.nextSlot())] = queue.submitted();
            queue.submit();
        }
        if (queue.oldestFinished()) {
            const std::int64_t n = queue.retired();
            ASSERT_EQ(jobs.result[static_cast<std::size_t>(queue.oldestSlot())], n * n);
            queue.retireOldest();
            continue;
        }
        // Far longer than any job: a wake-up missed shows as a wait that ran out.
        signal.waitAfter(seen, 10s);
        if (signal.seen() == seen) ++sleptThrough;
    }
    EXPECT_EQ(sleptThrough, 0);
}

TEST(OrderedWorkQueue, CarriesAJobsErrorToTheOwnerAndKeepsTheOthersApart)
{
    OrderedWorkQueue queue(3, 6, [](int, int slot) {
        if (slot == 2) throw std::runtime_error("cell 2 failed");
    });
    for (int i = 0; i < 6; ++i) queue.submit();
    for (int i = 0; i < 6; ++i) {
        while (!queue.waitOldest(5ms)) {
        }
        const std::exception_ptr error = queue.oldestError();
        EXPECT_EQ(error != nullptr, i == 2) << "job " << i;
        if (error) {
            EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
        }
        queue.retireOldest();
    }
}

TEST(OrderedWorkQueue, ShutDownDropsTheJobsNotBegunAndJoinsEveryWorker)
{
    std::atomic<int> ran{0};
    {
        OrderedWorkQueue queue(1, 8, [&](int, int) {
            std::this_thread::sleep_for(20ms);
            ++ran;
        });
        for (int i = 0; i < 8; ++i) queue.submit();
        queue.shutDown();
        const int afterShutDown = ran.load();
        EXPECT_LT(afterShutDown, 8);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(ran.load(), afterShutDown) << "a job ran after the workers were joined";
    }
}

}  // namespace
}  // namespace tessaro::engine
