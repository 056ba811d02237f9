#pragma once
// Every level of a run written in one pass over the source (source_pass.hpp): the level-1 cells of
// each band of rows and the samples of the higher levels come from one read of those rows, and each
// higher level's cells are encoded as soon as a band of its rows is in. All level files are written
// at once, each by its own writer under its temporary name, on the same workers.
//
// As the window and the user see it, the pass is level 1: its label shows 1 and CellsDone counts the
// level-1 cells written. The higher levels finish with it or right after it and are then shown in
// turn; the panel also hears the whole run's progress (RunProgress). Each level is sealed (its table
// written, its file on disk) once complete, and all are put in place together at the end
// (publishLevels). A stop ends every level with its contiguous run of finished cells and puts them all
// in place, or nothing when no cell was finished; the cells under way finish (at most one per worker:
// the workers test the stop before each cell), and those handed out but not begun are not encoded.
//
// Memory: the higher levels hold their rows for the level-1 bands ahead of theirs, at most ringBudget
// or, when one band ahead takes more, about 4/3 x CellSize x Width x BytesPerPixel (ringBytesOf); the
// level-1 workers together hold the rows of their runs of cells, at most level1RunBudget; each worker
// besides holds one cell's raster and encoded bytes, and the runs in flight their encoded cells.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"
#include "engine/level_job.hpp"
#include "engine/pass_file.hpp"
#include "engine/pass_schedule.hpp"

namespace tessaro::engine {

// The most worker threads a pass uses, whatever was asked: more only add memory.
inline constexpr int maxWorkerThreads = 64;

// The worker threads a pass is given: WorkerThreads, or the number of cores when it is 0 or less, at
// most maxWorkerThreads.
int workerThreadsOf(const ConversionState& state);

// Neighbouring cells of a band handed to a worker as one job (at most maxCellsPerJob): workers that
// read the same pages of the source slow each other down, so JPEG cells, small and quick, go in long
// runs; PNG cells, larger and slow to compress, in short ones.
constexpr int cellsPerJob(Method method) { return method == Method::Png ? 8 : maxCellsPerJob; }
// The run length `cells` cells use on `workers` workers: cellsPerJob, shorter when there are too few
// cells to give every worker several runs (the small levels near the top).
int cellsPerJobOf(Method method, std::int64_t cells, int workers);

// The stored rows all level-1 workers hold at once for their runs of cells.
inline constexpr std::int64_t level1RunBudget = std::int64_t{16} << 20;

// The rows the higher levels hold for the level-1 bands ahead of theirs, beyond one band ahead.
inline constexpr std::int64_t ringBudget = std::int64_t{24} << 20;

// How far ahead of the pass the file is brought into the cache (at least this, and a chunk for each
// reader and three level-1 bands), in chunks of prefetchChunk bytes on prefetchReaders threads.
inline constexpr std::int64_t prefetchAhead = std::int64_t{96} << 20;
inline constexpr std::int64_t prefetchChunk = std::int64_t{32} << 20;
inline constexpr int prefetchReaders = 2;

// Writes the levels of the plan (level 1 first; the method, the facts and the geometries fixed at
// the run's start) in one pass on `workers` threads (1: this thread alone, with a reader ahead of it).
// The panel is touched on this thread only; the quality and the greyscale switch are read at each
// pump and taken by every cell begun after it. An error of a read, a codec or a writer ends the pass
// once every thread has stopped, with no level file of this run put in place. LevelsKept tells, after
// it, what each level put in place holds.
void writeLevelsInOnePass(const RunPlan& plan, const PassFile& file, ConversionState& state, ControlPanel& panel,
                          int workers);

// The levels of the run's plan (the header read just before, every level checked with checkRunFits)
// through SourcePath on WorkerThreads threads. Raises ESourceError when the source cannot be opened,
// ESourceReadError for a read that fails or comes up short, and the errors of the writers and the
// codecs.
void writeLevelFiles(ConversionState& state, ControlPanel& panel, const RunPlan& plan);

}  // namespace tessaro::engine
