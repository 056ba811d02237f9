#pragma once
// The schedule of the one pass: which run of cells goes next (the higher levels' ready bands first,
// level 1's next band once every ring has room for the rows it gives and its rows are read in), the
// runs in flight, and what each level has written and finished. Plain data on the running thread: no
// file, no thread, no clock, so the tests drive it step by step.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/source_pass.hpp"

namespace tessaro::engine {

// The longest run of neighbouring cells of a band handed to a worker as one job.
inline constexpr int maxCellsPerJob = 32;

// A run of neighbouring cells of one band of one level, as a worker encodes it.
struct PassJob {
    int level = 0;  // index in the pass: 0 is level 1
    int band = 0;
    int firstColumn = 0;
    int count = 0;
    int encoded = 0;  // cells encoded: fewer than count when the stop came first
    std::array<std::size_t, maxCellsPerJob> ends{};  // where each cell's bytes end in the job's output
};

class PassSchedule {
public:
    // The levels of the pass (level 1 first, from planPass) and the cells per run of each.
    PassSchedule(std::vector<PassLevel> levels, std::vector<int> cellsPerJob, int sourceHeight);

    const std::vector<PassLevel>& levels() const { return levels_; }
    int levelCount() const { return static_cast<int>(levels_.size()); }
    const PassLevel& level(int i) const { return levels_[static_cast<std::size_t>(i)]; }
    // Whether the last level is the streamed one cell, whose rows the schedule gives and whose
    // progress the pass tells it (streamedRowsTaken).
    bool hasStreamedLevel() const { return levels_.back().streamed; }

    // The level to hand a run of next, or -1 when none may go. Level 1's next band waits for room in
    // every ring and for its rows to be in (`rowsIn(band)`); waitingForRows() then names it.
    int next(const std::function<bool(int band)>& rowsIn);
    int waitingForRows() const { return waitingForRows_; }
    // Fills `job` with the next run of level i and counts it handed out.
    void handOut(int i, PassJob& job);
    // A cell of a run written back, in the level's index order; false when the level was cut by a stop
    // and keeps no more cells.
    bool cellWritten(int i, int band, int column);
    // A run written back, in the order handed out. Returns the level-1 band it completed, or -1.
    int runWrittenBack(const PassJob& job);
    // Averaged levels: level k's rows are made from level k - 1's two at a time, so a level has a row
    // once both rows below it are in (not as soon as its one sampled row is). With levelOneCapacity,
    // level 1's rows are held in a ring of that many until level 2 is made from them.
    void averageLevels(int levelOneCapacity);
    // Averaged: the rows of level i made once the level-1 bands through `band` are in.
    int averagedRowsIn(int i, int band) const;

    // The rows the streamed level has taken, so its ring may be refilled.
    void streamedRowsTaken(int rows) { streamedTaken_ = rows; }
    // The streamed level's rows in, once the level-1 runs through `band` are written back.
    int streamedRowsIn(int band) const;

    // Whether every run of level i (not the streamed one) is written back, none cut by a stop.
    bool complete(int i) const;
    // Whether no run is left to hand out or to take back (after a stop: none in flight).
    bool drained(bool stopping) const;
    std::int64_t cellsWritten(int i) const { return progress_[static_cast<std::size_t>(i)].cellsWritten; }
    std::int64_t pixelsWritten(int i) const { return progress_[static_cast<std::size_t>(i)].pixelsWritten; }
    // The lowest source row of level-1 band `band`, counted from the top.
    int lowestRowOf(int band) const { return levels_.front().bandEnd(band) - 1; }

private:
    struct LevelProgress {
        int runsPerBand = 1;
        std::int64_t jobs = 0;          // runs of cells in the level
        std::int64_t handedOut = 0;     // runs handed out, in order
        std::int64_t collected = 0;     // runs written back, in order
        int bandsReady = 0;             // bands whose rows are all in (level 1: every band)
        int rowsGivenBack = 0;          // rows whose cells are written: their ring slots may be refilled
        std::int64_t cellsWritten = 0;  // the contiguous run of cells in the file
        std::int64_t pixelsWritten = 0; // their level pixels
        bool cut = false;               // a cell was left out by a stop: nothing more is appended
    };

    // Whether level-1 band `band` finds room in every ring for the rows it gives.
    bool roomFor(int band) const;

    std::vector<PassLevel> levels_;
    std::vector<int> cellsPerJob_;
    int sourceHeight_;
    std::vector<LevelProgress> progress_;
    int streamedTaken_ = 0;
    bool averaged_ = false;
    int levelOneCapacity_ = 0;
    int levelOneBandsIn_ = 0;  // averaged: level-1 bands written back, in order
    int waitingForRows_ = -1;
};

}  // namespace tessaro::engine
