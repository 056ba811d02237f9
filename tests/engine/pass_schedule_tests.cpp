// The pass's schedule on its own, driven step by step as the running thread drives it, without files
// or threads: every run of every level handed out once and in order, a higher level's band only once
// level 1 has given it every row, level 1 held back while a ring is full or its rows are not read in,
// and a stop that cuts each level after its contiguous cells.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "engine/geometry.hpp"
#include "engine/pass_schedule.hpp"

namespace tessaro::engine {
namespace {

// A 1000 x 2000 source at cell size 110, four levels: 10 x 19 cells, 5 x 10, 3 x 5, then one.
PassSchedule scheduleOf(std::vector<int> cellsPerJob, int aheadBands = 1)
{
    SourceFacts source;
    source.Width = 1000;
    source.Height = 2000;
    source.BytesPerPixel = 3;
    std::vector<LevelGeometry> geometry;
    for (int k = 1; k <= 4; ++k) geometry.push_back(planLevelGeometry(source, 110, k, 4));
    return PassSchedule(planPass(geometry, aheadBands), std::move(cellsPerJob), source.Height);
}

// Drives the schedule as the workers would, with `inFlight` runs handed out before the oldest is
// written back (in order); `rowsIn` says which level-1 bands are read in. Returns the runs in the
// order handed out.
std::vector<PassJob> drive(PassSchedule& s, std::size_t inFlight, const std::function<bool(int)>& rowsIn = [](int) { return true; })
{
    std::vector<PassJob> order;
    std::deque<PassJob> flying;
    while (true) {
        while (flying.size() < inFlight) {
            const int i = s.next(rowsIn);
            if (i < 0) break;
            PassJob job;
            s.handOut(i, job);
            order.push_back(job);
            flying.push_back(job);
        }
        if (flying.empty()) break;
        PassJob job = flying.front();
        flying.pop_front();
        job.encoded = job.count;
        for (int j = 0; j < job.count; ++j) EXPECT_TRUE(s.cellWritten(job.level, job.band, job.firstColumn + j));
        s.runWrittenBack(job);
    }
    return order;
}

TEST(PassSchedule, HandsOutEveryRunOnceInOrderAndAHigherBandOnlyOnceItsRowsAreIn)
{
    for (const std::size_t inFlight : {std::size_t{1}, std::size_t{3}, std::size_t{12}}) {
        SCOPED_TRACE(std::to_string(inFlight) + " runs in flight");
        PassSchedule s = scheduleOf({4, 2, 1, 1}, inFlight > 1 ? 3 : 1);
        const std::vector<PassJob> order = drive(s, inFlight);
        std::vector<std::int64_t> handedOut(4, 0);
        for (const PassJob& job : order) {
            const PassLevel& level = s.level(job.level);
            const int perJob = std::vector<int>{4, 2, 1, 1}[static_cast<std::size_t>(job.level)];
            const int runsPerBand = (level.geometry.Columns + perJob - 1) / perJob;
            // In order within the level: band by band, left to right.
            EXPECT_EQ(std::int64_t{job.band} * runsPerBand + job.firstColumn / perJob, handedOut[static_cast<std::size_t>(job.level)]++);
        }
        EXPECT_EQ(handedOut[3], 1) << "the last level's one cell is a run like the others";
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("level " + std::to_string(i + 1));
            EXPECT_TRUE(s.complete(i));
            EXPECT_EQ(s.cellsWritten(i), s.level(i).geometry.CellCount);
            EXPECT_EQ(s.pixelsWritten(i), std::int64_t{s.level(i).geometry.Width} * s.level(i).geometry.Height);
        }
        EXPECT_TRUE(s.drained(false));
    }
}

TEST(PassSchedule, GivesAHigherLevelsBandOnlyTheRowsLevelOneHasRead)
{
    PassSchedule s = scheduleOf({10, 5, 3, 1});
    // One run per band: each level-1 run written back reads 110 more source rows.
    int level1Written = 0;
    while (true) {
        const int i = s.next([](int) { return true; });
        if (i < 0) break;
        PassJob job;
        s.handOut(i, job);
        if (i > 0) {
            // The band's last row, level row bandEnd - 1, is source row (bandEnd - 1) x factor.
            const PassLevel& level = s.level(i);
            const std::int64_t lastSourceRow = std::int64_t{level.bandEnd(job.band) - 1} * level.factor;
            EXPECT_LT(lastSourceRow, std::min<std::int64_t>(2000, std::int64_t{level1Written} * 110)) << "level " << i + 1 << " band " << job.band;
        }
        job.encoded = job.count;
        for (int j = 0; j < job.count; ++j) s.cellWritten(job.level, job.band, job.firstColumn + j);
        s.runWrittenBack(job);
        if (i == 0) ++level1Written;
    }
    EXPECT_EQ(level1Written, 19);
    EXPECT_TRUE(s.drained(false));
}

TEST(PassSchedule, HoldsLevelOneBackWhileItsRowsAreNotInOrARingIsFull)
{
    PassSchedule s = scheduleOf({10, 5, 3, 1});
    // Band 0 not read in yet.
    EXPECT_EQ(s.next([](int band) { return band > 0; }), -1);
    EXPECT_EQ(s.waitingForRows(), 0);
    // Read in, but nothing written back: with one band ahead, level 2's ring (a band of its own, 110
    // rows, and the 55 rows one level-1 band gives) holds the rows of three level-1 bands, so a fourth
    // waits.
    for (int band = 0; band < 3; ++band) {
        ASSERT_EQ(s.next([](int) { return true; }), 0);
        PassJob job;
        s.handOut(0, job);
        EXPECT_EQ(job.band, band);
    }
    EXPECT_EQ(s.next([](int) { return true; }), -1) << "the rings have no room for a fourth level-1 band";
    EXPECT_EQ(s.waitingForRows(), -1);
}

TEST(PassSchedule, AStopCutsEachLevelAfterItsContiguousCells)
{
    PassSchedule s = scheduleOf({4, 2, 1, 1});
    PassJob first;
    PassJob second;
    ASSERT_EQ(s.next([](int) { return true; }), 0);
    s.handOut(0, first);
    ASSERT_EQ(s.next([](int) { return true; }), 0);
    s.handOut(0, second);
    // The first run stopped after two of its four cells; the second, begun before, is then left out.
    first.encoded = 2;
    EXPECT_TRUE(s.cellWritten(0, first.band, 0));
    EXPECT_TRUE(s.cellWritten(0, first.band, 1));
    s.runWrittenBack(first);
    second.encoded = second.count;
    EXPECT_FALSE(s.cellWritten(0, second.band, second.firstColumn)) << "a cell after the cut was kept";
    s.runWrittenBack(second);
    EXPECT_EQ(s.cellsWritten(0), 2);
    EXPECT_FALSE(s.complete(0));
    EXPECT_FALSE(s.drained(false));
    EXPECT_TRUE(s.drained(true)) << "after a stop, nothing in flight is the end";
}

}  // namespace
}  // namespace tessaro::engine
