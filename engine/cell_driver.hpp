#pragma once
// The one loop over the cells of a level: a rectangle of its grid, walked row by row from the top
// left, each cell placed and encoded, and handed back strictly in index order on the thread that
// called it. The level writer and both passes of the preview are callbacks of it. One worker runs
// every step on this thread, a cell at a time; more hand runs of neighbouring cells to the ordered
// worker pool, and the results are byte for byte those of one worker.
#include <cstdint>
#include <functional>
#include <span>

#include "engine/cell_encoder.hpp"
#include "engine/conversion_state.hpp"
#include "engine/level_job.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// The most worker threads a level uses, whatever was asked: more only add memory.
inline constexpr int maxWorkerThreads = 64;

// The worker threads a level is given: WorkerThreads, or the number of cores when it is 0 or less,
// at most maxWorkerThreads.
int workerThreadsOf(const ConversionState& state);

// Neighbouring cells of a cell row handed to a worker as one job: workers that read the same pages
// of the source slow each other down, so JPEG cells, small and quick, go in long runs; PNG cells,
// larger and slow to compress, in short ones. With the pool's jobs in flight per worker this bounds
// the cells handed out and not yet written to 96 small JPEG or 24 PNG cells per worker.
inline constexpr int maxCellsPerJob = 32;
constexpr int cellsPerJob(Method method) { return method == Method::Png ? 8 : maxCellsPerJob; }
// The run length `cells` cells use on `workers` workers: cellsPerJob, shorter when there are too few
// cells to give every worker several runs (the small levels near the top).
int cellsPerJobOf(Method method, std::int64_t cells, int workers);

// Rows firstRow .. endRow - 1 and columns firstColumn .. endColumn - 1 of a grid; the range may
// reach past the grid (the preview's detail).
struct CellRange {
    int firstRow = 0;
    int endRow = 0;
    int firstColumn = 0;
    int endColumn = 0;
};
CellRange wholeGridOf(const LevelGeometry& level);

// The callbacks of a drive; all run on the calling thread.
struct CellDriverSteps {
    // Before each run of cells is handed out (each cell, with one worker): false hands out no more,
    // and the runs already handed out are still encoded and collected.
    std::function<bool()> proceed;
    // The cell at (row, column), placed as it is to be encoded.
    std::function<CellRect(int row, int column)> place;
    // The JPEG settings of the run about to be handed out (JPEG levels only).
    std::function<JpegCellSettings()> settings;
    // The encoded bytes of each cell, strictly in index order, with the settings it was encoded with.
    std::function<void(const CellRect& cell, const JpegCellSettings& settings, std::span<const std::uint8_t> bytes)> collect;
    // Lets messages run: after every cell with one worker; with more, while they encode and once at the end.
    std::function<void()> idle;
};

// Encodes the cells of the range of the job's level through the opened source file on `workers`
// threads (a range of one cell is encoded on this thread). An error of a worker or a step is raised
// here once every worker has stopped; the cells before it have been collected, none after it.
void driveCells(const LevelJob& job, const platform::PositionedFile& file, const CellRange& range, int workers,
                const CellDriverSteps& steps);

}  // namespace tessaro::engine
