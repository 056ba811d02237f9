#pragma once
// The cells of a level on every core, and the one cell too large to hold in memory streamed row by
// row. The level file comes out byte for byte as one thread writes it.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "engine/cell_encoder.hpp"
#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"
#include "engine/level_writer.hpp"
#include "platform/exception.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// The most worker threads a level uses, whatever was asked: more only add memory.
inline constexpr int maxWorkerThreads = 64;

// Neighbouring cells of a cell row handed to a worker as one job: workers that read the same pages
// of the source slow each other down, so JPEG cells, small and quick, go in long runs; PNG cells,
// larger and slow to compress, in short ones. With the pool's jobs in flight per worker this bounds
// the cells handed out and not yet written to 96 small JPEG or 24 PNG cells per worker.
inline constexpr int maxCellsPerJob = 32;
constexpr int CellsPerJob(std::uint8_t method) { return method == 1 ? 8 : maxCellsPerJob; }
// The run length a level of `cells` cells uses on `workers` workers: CellsPerJob, shorter when the
// level is too small to give every worker several runs (the small levels near the top).
int CellsPerJobOf(std::uint8_t method, std::int64_t cells, int workers);

// Cells of more pixels than this are sampled and encoded row by row and written as they are
// produced; smaller ones are encoded in memory. Only the last level's single cell can be this large.
inline constexpr std::int64_t streamedCellPixels = std::int64_t{1} << 20;

// The worker threads a level is given: WorkerThreads, or the number of cores when it is 0 or less,
// at most maxWorkerThreads.
int WorkerThreadsOf(const ConversionState& state);

// Raises ECellTooLarge when a cell of the level is larger than its method allows.
void CheckLevelFits(const LevelGeometry& level, std::uint8_t method);

// Receives the bytes of a streamed cell in order, as the codec produces them.
using CellSink = std::function<void(std::span<const std::uint8_t>)>;

// Samples the placed cell row by row through a sampler of its own and sends its encoded stream to the
// sink: the bytes of CellEncoder::encodeJpeg (method 0, with the settings) or encodePng (method 1) of
// the same cell, without ever holding the cell. betweenRows, when given, runs after every few rows.
void StreamCell(const SourceRaster& source, const platform::PositionedFile& file, const LevelGeometry& level,
                const CellRect& cell, std::uint8_t method, JpegCellSettings settings, const CellSink& sink,
                const std::function<void()>& betweenRows = {});

// The cells of Level on `threads` worker threads, appended to the writer strictly in index order
// until a stop is requested (tested before each job of CellsPerJobOf neighbouring cells is handed out;
// cells in flight are still written).
// The method and the level are those of the level's start; the quality and the greyscale switch are
// read as each run of cells is handed out. CellsDone and the cells-done label follow the cells written, and
// messages are pumped while the workers encode. A codec error is raised here once every worker has
// stopped. The workers share a handle of their own on SourcePath and copies of the source facts and
// the level, so handlers that run between two cells cannot change what a worker reads.
void WriteLevelCellsInParallel(ConversionState& state, ControlPanel& panel, LevelFileWriter& writer, int threads);

// The single cell of Level (it must have one cell) streamed into the writer: on a worker thread while
// this one pumps messages, or on this thread alone when threads is 1. Counts and shows the cell.
void WriteStreamedCell(ConversionState& state, ControlPanel& panel, LevelFileWriter& writer, int threads);

}  // namespace tessaro::engine
