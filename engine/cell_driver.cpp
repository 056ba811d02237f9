#include "engine/cell_driver.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "engine/cell_pipeline.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::engine {
namespace {

// Neighbouring cells of one cell row, handed to a worker together: their stored rows lie side by
// side, so the worker reads them in a few pieces rather than row by row for every cell.
struct CellRun {
    int count = 0;
    std::array<CellRect, maxCellsPerJob> cells;
    JpegCellSettings settings;                       // read when the run was handed out
    std::array<std::size_t, maxCellsPerJob> ends{};  // where each cell's bytes end in the job's output
};

// Read-ahead budgets of a worker among several: a JPEG run of cells is four times as wide as a PNG
// one. One worker reads whole band rows ahead with the encoder's own budget.
constexpr std::size_t workerReadAheadJpeg = std::size_t{1} << 21;
constexpr std::size_t workerReadAheadPng = std::size_t{1} << 20;

struct Worker {
    Worker(const SourceFacts& source, const platform::PositionedFile& file, std::size_t budget) : encoder(source, file, budget) {}
    CellEncoder encoder;
    platform::Raster raster;
    platform::MemoryStream cell;
};

}  // namespace

int workerThreadsOf(const ConversionState& state)
{
    const int asked = state.WorkerThreads > 0 ? state.WorkerThreads : defaultThreadCount();
    return std::min(asked, maxWorkerThreads);
}

int cellsPerJobOf(Method method, std::int64_t cells, int workers)
{
    // Enough runs for every worker to take several, so none waits idle at the level's end.
    constexpr std::int64_t runsPerWorker = 8;
    const std::int64_t runs = runsPerWorker * std::max(workers, 1);
    const std::int64_t length = (std::max<std::int64_t>(cells, 1) + runs - 1) / runs;
    return static_cast<int>(std::clamp<std::int64_t>(length, 1, cellsPerJob(method)));
}

CellRange wholeGridOf(const LevelGeometry& level) { return {0, level.Rows, 0, level.Columns}; }

void driveCells(const LevelJob& job, const platform::PositionedFile& file, const CellRange& range, int workers,
                const CellDriverSteps& steps)
{
    const int columns = std::max(0, range.endColumn - range.firstColumn);
    const int rows = std::max(0, range.endRow - range.firstRow);
    const std::int64_t cells = std::int64_t{columns} * rows;
    if (cells == 0) return;
    // A single cell is encoded here: a worker would only delay it by its start.
    const int threads = cells > 1 ? std::max(workers, 1) : 1;
    const int perJob = threads > 1 ? cellsPerJobOf(job.method, cells, threads) : 1;
    const std::int64_t runsPerRow = (columns + perJob - 1) / perJob;
    const bool jpeg = job.method == Method::Jpeg;

    CellPipelineSteps<CellRun> pipeline;
    pipeline.handOut = [&](std::int64_t index, CellRun& run) {
        if (!steps.proceed()) return false;
        const int row = range.firstRow + static_cast<int>(index / runsPerRow);
        const int firstColumn = range.firstColumn + static_cast<int>(index % runsPerRow) * perJob;
        run.count = std::min(perJob, range.endColumn - firstColumn);
        for (int j = 0; j < run.count; ++j) run.cells[static_cast<std::size_t>(j)] = steps.place(row, firstColumn + j);
        if (jpeg) run.settings = steps.settings();
        return true;
    };
    pipeline.makeWorker = [&](int) -> CellPipelineSteps<CellRun>::Encode {
        const std::size_t budget = threads == 1 ? CellEncoder::defaultReadAheadBudget
                                   : jpeg       ? workerReadAheadJpeg
                                                : workerReadAheadPng;
        auto worker = std::make_shared<Worker>(job.source, file, budget);
        return [worker, &job, threads](CellRun& run, platform::MemoryStream& out) {
            // Read ahead over this run of cells only: the cells right of it are another worker's.
            const CellRect& last = run.cells[static_cast<std::size_t>(run.count - 1)];
            if (threads > 1) worker->encoder.setReadAheadEnd(last.Column * job.level.CellSize + last.Width);
            if (run.count == 1) {  // straight into the job's output
                worker->encoder.encode(job.method, job.level, run.cells[0], run.settings, worker->raster, out);
                run.ends[0] = out.size();
                return;
            }
            for (int j = 0; j < run.count; ++j) {
                worker->encoder.encode(job.method, job.level, run.cells[static_cast<std::size_t>(j)], run.settings,
                                       worker->raster, worker->cell);
                out.write(worker->cell.data(), worker->cell.size());
                run.ends[static_cast<std::size_t>(j)] = out.size();
            }
        };
    };
    pipeline.collect = [&](std::int64_t, const CellRun& run, std::span<const std::uint8_t> bytes) {
        std::size_t begin = 0;
        for (int j = 0; j < run.count; ++j) {
            const std::size_t end = run.ends[static_cast<std::size_t>(j)];
            steps.collect(run.cells[static_cast<std::size_t>(j)], run.settings, bytes.subspan(begin, end - begin));
            begin = end;
        }
    };
    pipeline.idle = steps.idle;

    PipelineOptions options;
    options.workers = threads;
    runCellPipeline<CellRun>(runsPerRow * rows, options, pipeline);
}

}  // namespace tessaro::engine
