#include "engine/level_pipeline.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "engine/cell_pipeline.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/sampler.hpp"
#include "platform/halftone_palette.hpp"
#include "platform/message_format.hpp"
#include "platform/raster.hpp"

namespace tessaro::engine {
namespace {

// The facts the workers read, copied at the level's start: the window may run handlers between two
// cells, and nothing it does to the state may reach a worker in the middle of a level.
SourceRaster FactsOf(const SourceRaster& s)
{
    SourceRaster f;
    f.PixelKind = s.PixelKind;
    f.BytesPerPixel = s.BytesPerPixel;
    f.BitsPerPixel = s.BitsPerPixel;
    f.Width = s.Width;
    f.Height = s.Height;
    f.PixelDataOffset = s.PixelDataOffset;
    f.RowStride = s.RowStride;
    f.PixelDataEnd = s.PixelDataEnd;
    f.PaletteOffset = s.PaletteOffset;
    f.PaletteEntries = s.PaletteEntries;
    f.Palette = s.Palette;
    f.CellCountEstimate = s.CellCountEstimate;
    f.MaxLevels = s.MaxLevels;
    return f;
}

// The handle the workers share for the level. It is the level's own, opened beside Source.SourceHandle,
// so that nothing a window handler does to the state between two cells can close it under a worker.
platform::PositionedFile openSource(const ConversionState& state)
{
    auto handle = platform::PositionedFile::open(state.SourcePath, platform::PositionedFile::Mode::Read);
    if (!handle) RaiseError<ESourceError>(platform::formatMessage(message::SourceCannotOpen, {state.SourcePath}));
    return std::move(*handle);
}

// Neighbouring cells of one cell row, handed to a worker together: their stored rows lie side by
// side, so the worker reads them in a few pieces rather than row by row for every cell.
struct CellGroup {
    int count = 0;
    std::array<CellRect, maxCellsPerJob> cells;
    JpegCellSettings settings;                    // read when the group was handed out
    std::array<std::size_t, maxCellsPerJob> ends{};  // where each cell's bytes end in the job's output
};

// Read-ahead budgets of a worker: a JPEG run of cells is four times as wide as a PNG one.
constexpr std::size_t workerReadAheadJpeg = std::size_t{1} << 21;
constexpr std::size_t workerReadAheadPng = std::size_t{1} << 20;

// Rows between two calls of the betweenRows step of a streamed cell.
constexpr int rowsPerPump = 16;

}  // namespace

int CellsPerJobOf(std::uint8_t method, std::int64_t cells, int workers)
{
    // Enough runs for every worker to take several, so none waits idle at the level's end.
    constexpr std::int64_t runsPerWorker = 8;
    const std::int64_t runs = runsPerWorker * std::max(workers, 1);
    const std::int64_t length = (std::max<std::int64_t>(cells, 1) + runs - 1) / runs;
    return static_cast<int>(std::clamp<std::int64_t>(length, 1, CellsPerJob(method)));
}

int WorkerThreadsOf(const ConversionState& state)
{
    const int asked = state.WorkerThreads > 0 ? state.WorkerThreads : DefaultThreadCount();
    return std::min(asked, maxWorkerThreads);
}

void CheckLevelFits(const LevelGeometry& level, std::uint8_t method)
{
    if (method != 1) {
        // The largest cell of a level is its first: every other one is the same or cut at an edge.
        const int width = std::min(level.CellSize, level.Width);
        const int height = std::min(level.CellSize, level.Height);
        if (width > jpeg::maxJpegSide || height > jpeg::maxJpegSide)
            RaiseError<ECellTooLarge>(platform::formatMessage(message::JpegCellTooLarge, {width, height, jpeg::maxJpegSide}));
    }
}

void StreamCell(const SourceRaster& source, const platform::PositionedFile& file, const LevelGeometry& level,
                const CellRect& cell, std::uint8_t method, JpegCellSettings settings, const CellSink& sink,
                const std::function<void()>& betweenRows)
{
    CellSampler sampler(source, file);
    std::vector<Colour> row(static_cast<std::size_t>(std::max(cell.Width, 0)));
    if (method != 1) {
        jpeg::JpegRowStreamEncoder encoder(cell.Width, cell.Height, settings.JpegQuality, settings.JpegGrayscale, sink);
        for (int i = 0; i < cell.Height; ++i) {
            sampler.sampleRow(level, cell, i, row);
            encoder.writeRow(row);
            if (betweenRows && (i + 1) % rowsPerPump == 0) betweenRows();
        }
        encoder.finish();
        return;
    }
    // The rows as a raster stores them: 8-bit halftone indices for an 8-bit source, else blue, green, red.
    const bool palettized = source.BytesPerPixel == 1;
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(std::max(cell.Width, 0)) * (palettized ? 1 : 3));
    platform::HalftoneIndexCache halftone;
    png::PngRowStreamWriter writer(cell.Width, cell.Height, palettized, platform::HalftonePalette(), sink);
    for (int i = 0; i < cell.Height; ++i) {
        sampler.sampleRow(level, cell, i, row);
        std::uint8_t* out = stored.data();
        if (palettized) {
            for (const Colour c : row) *out++ = halftone.indexOf(c);
        } else {
            for (const Colour c : row) {
                *out++ = platform::BlueOf(c);
                *out++ = platform::GreenOf(c);
                *out++ = platform::RedOf(c);
            }
        }
        writer.writeRow(stored.data());
        if (betweenRows && (i + 1) % rowsPerPump == 0) betweenRows();
    }
    writer.finish();
}

void WriteLevelCellsInParallel(ConversionState& state, ControlPanel& panel, LevelFileWriter& writer, int threads)
{
    const platform::PositionedFile file = openSource(state);
    const SourceRaster source = FactsOf(state.Source);
    const LevelGeometry level = state.Level;
    const std::uint8_t method = state.Method;
    const int perJob = CellsPerJobOf(method, level.CellCount, threads);
    const std::int64_t groupsPerRow = (level.Columns + perJob - 1) / perJob;

    struct Worker {
        // A worker reads ahead over its own run of cells only, so it needs less than one thread that
        // reads whole band rows; every worker's bytes count toward the run's memory.
        Worker(const SourceRaster& s, const platform::PositionedFile& f, std::size_t budget) : encoder(s, f, budget) {}
        CellEncoder encoder;
        platform::Raster raster;
        platform::MemoryStream cell;
    };

    CellPipelineSteps<CellGroup> steps;
    steps.handOut = [&](std::int64_t index, CellGroup& group) {
        if (state.StopRequested) return false;
        const int row = static_cast<int>(index / groupsPerRow);
        const int firstColumn = static_cast<int>(index % groupsPerRow) * perJob;
        group.count = std::min(perJob, level.Columns - firstColumn);
        for (int j = 0; j < group.count; ++j) {
            state.Cell.Row = row;
            state.Cell.Column = firstColumn + j;
            PlaceCellIn(source, level, false, state.Cell);
            group.cells[static_cast<std::size_t>(j)] = state.Cell;
        }
        if (method != 1) group.settings = ReadJpegSettings(panel);
        return true;
    };
    steps.makeWorker = [&](int) -> CellPipelineSteps<CellGroup>::Encode {
        auto worker = std::make_shared<Worker>(source, file, method != 1 ? workerReadAheadJpeg : workerReadAheadPng);
        return [worker, &level, method](CellGroup& group, platform::MemoryStream& out) {
            // Read ahead over this run of cells only: the cells right of it are another worker's.
            const CellRect& last = group.cells[static_cast<std::size_t>(group.count - 1)];
            worker->encoder.setReadAheadEnd(last.Column * level.CellSize + last.Width);
            for (int j = 0; j < group.count; ++j) {
                const CellRect& cell = group.cells[static_cast<std::size_t>(j)];
                if (method != 1)
                    worker->encoder.encodeJpeg(level, cell, group.settings, worker->raster, worker->cell);
                else
                    worker->encoder.encodePng(level, cell, worker->raster, worker->cell);
                out.write(worker->cell.data(), worker->cell.size());
                group.ends[static_cast<std::size_t>(j)] = out.size();
            }
        };
    };
    steps.collect = [&](std::int64_t, const CellGroup& group, std::span<const std::uint8_t> bytes) {
        std::size_t begin = 0;
        for (int j = 0; j < group.count; ++j) {
            const std::size_t end = group.ends[static_cast<std::size_t>(j)];
            writer.appendCell(bytes.subspan(begin, end - begin));
            begin = end;
            ++state.CellsDone;
            panel.showCellsDone(state.CellsDone);
        }
    };
    steps.idle = [&] { panel.pumpMessages(); };

    state.CellsDone = 0;
    PipelineOptions options;
    options.workers = threads;
    RunCellPipeline<CellGroup>(groupsPerRow * level.Rows, options, steps);
    // The last pump of a level happens after its last cell is written, as with one thread.
    panel.pumpMessages();
}

void WriteStreamedCell(ConversionState& state, ControlPanel& panel, LevelFileWriter& writer, int threads)
{
    const platform::PositionedFile file = openSource(state);
    const SourceRaster source = FactsOf(state.Source);
    const LevelGeometry level = state.Level;
    const std::uint8_t method = state.Method;

    state.CellsDone = 0;
    if (state.StopRequested) return;
    state.Cell.Row = 0;
    state.Cell.Column = 0;
    PlaceCellIn(source, level, false, state.Cell);
    const CellRect cell = state.Cell;
    const JpegCellSettings settings = method != 1 ? ReadJpegSettings(panel) : JpegCellSettings{};

    auto sink = [&writer](std::span<const std::uint8_t> piece) { writer.appendPiece(piece); };
    if (threads <= 1) {
        StreamCell(source, file, level, cell, method, settings, sink, [&] { panel.pumpMessages(); });
    } else {
        RunOnWorkerThread([&] { StreamCell(source, file, level, cell, method, settings, sink); },
                          [&] { panel.pumpMessages(); });
    }
    writer.endCell();
    ++state.CellsDone;
    panel.showCellsDone(state.CellsDone);
    panel.pumpMessages();
}

}  // namespace tessaro::engine
