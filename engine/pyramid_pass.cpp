#include "engine/pyramid_pass.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/cell_driver.hpp"
#include "engine/cell_encoder.hpp"
#include "engine/cell_pipeline.hpp"
#include "engine/decoded_source.hpp"
#include "engine/geometry.hpp"
#include "engine/level_writer.hpp"
#include "engine/pixel_reads.hpp"
#include "engine/source_reader.hpp"
#include "engine/streamed_cell.hpp"

namespace tessaro::engine {

PassFile passFileOf(const std::string& path, const platform::PositionedFile& file, const SourceFacts& source)
{
    // The reads ahead go through a handle of their own, so the system sees them come in order, apart
    // from the workers' reads; without one, through the file itself.
    auto own = platform::PositionedFile::open(path, platform::PositionedFile::Mode::Read);
    std::shared_ptr<const platform::PositionedFile> ahead =
        own ? std::make_shared<const platform::PositionedFile>(std::move(*own))
            : std::shared_ptr<const platform::PositionedFile>(&file, [](const platform::PositionedFile*) {});
    PassFile pass{path, [&file](std::int64_t offset, std::span<std::uint8_t> out) { return file.readAtReporting(offset, out); },
                  [ahead](std::int64_t offset, std::int64_t length) { return ahead->prefetch(offset, length); },
                  {}};
    const std::int64_t room = platform::fileCacheRoom();
    if (room > 0 && source.PixelDataEnd - source.PixelDataOffset > room / 2)
        pass.release = [ahead](std::int64_t offset, std::int64_t length) { ahead->release(offset, length); };
    return pass;
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs handed out and not yet written back, per worker. They are written back in the order handed
// out, so runs finished behind a slow one keep their slots until it is done: JPEG runs, short and
// small, get more slots; PNG runs, long and far larger, keep the workers busy with three.
constexpr int jobsInFlightPerWorker(Method method) { return method == Method::Png ? 3 : 5; }
// The most level-1 bands the higher levels hold rows for beyond their own band.
constexpr int maxAheadBands = 10;
// How long the running thread waits for a worker or the streamed level before it pumps again.
constexpr std::chrono::milliseconds waitSlice{10};
// Rows of a streamed cell between two looks at the stop (and, on one thread, two pumps).
constexpr int streamRowsPerLook = 16;

// The JPEG settings as the workers read them: published by the running thread at each pump.
class PublishedSettings {
public:
    void publish(JpegCellSettings s) { packed_.store(static_cast<std::uint16_t>(s.JpegQuality | (s.JpegGrayscale ? 0x100 : 0))); }
    JpegCellSettings read() const
    {
        const std::uint16_t p = packed_.load();
        return {static_cast<std::uint8_t>(p & 0xFF), (p & 0x100) != 0};
    }

private:
    std::atomic<std::uint16_t> packed_{50};
};

// A run of neighbouring cells of one band of one level, as a worker encodes it.
struct PassJob {
    int level = 0;  // index in the pass: 0 is level 1
    int band = 0;
    int firstColumn = 0;
    int count = 0;
    int encoded = 0;  // cells encoded: fewer than count when the stop came first
    std::array<std::size_t, maxCellsPerJob> ends{};  // where each cell's bytes end in the job's output
};

// What every worker reads: fixed for the pass, apart from the stop and the settings.
struct PassContext {
    const SourceFacts& source;
    Method method;
    const PassFile& file;
    const std::vector<PassLevel>& levels;
    std::vector<BandRing>& rings;            // index 0 unused: level 1 is read from the file
    std::vector<SampleTarget> targets;       // every higher level, filled from the level-1 runs
    std::vector<int> cellsPerJob;            // per level
    std::atomic<bool> stop{false};
    PublishedSettings settings;
    // Averaged levels: the level-1 runs copy their rows whole into levelOneRows (palette indices as the
    // colours of bgrOfIndex), and each level above is made from the rows of the one below, 2 x 2 at a
    // time; the higher levels' rings then hold colours as blue, green, red, drawn through colourFacts.
    bool averaged = false;
    bool levelTwoFromRuns = false;  // an even cell size: the level-1 runs make level 2 themselves
    BandRing* levelOneRows = nullptr;
    std::array<std::uint8_t, 768> bgrOfIndex{};
    SourceFacts colourFacts;
    int higherBytesPerPixel() const { return averaged ? 3 : source.BytesPerPixel; }

    std::int64_t rowStart(std::int64_t y) const { return source.PixelDataEnd - source.RowStride * (y + 1); }
    // The filler after a stored row's last pixel. A read of whole rows ends at its last row's last
    // pixel: the filler carries nothing, and the last row of a whole source may lack it.
    std::size_t rowFiller() const
    {
        return static_cast<std::size_t>(source.RowStride - std::int64_t{source.Width} * source.BytesPerPixel);
    }
};

// One worker's objects, kept from one job to the next.
class PassWorker {
public:
    PassWorker(PassContext& context) : context_(context), encoder_(context.source), colourEncoder_(context.colourFacts) {}

    // Encodes the job's cells into out, testing the stop before each one; afterCell, when given,
    // runs after each cell with its bytes (one thread: the cell is written and counted at once) and
    // false from it ends the job.
    void run(PassJob& job, platform::MemoryStream& out,
             const std::function<bool(const PassJob&, std::span<const std::uint8_t>)>& afterCell = {})
    {
        job.encoded = 0;
        if (context_.stop.load()) return;
        const PassLevel& level = context_.levels[static_cast<std::size_t>(job.level)];
        const int n = context_.source.BytesPerPixel;
        const int cellSize = level.geometry.CellSize;
        const int y0 = level.bandBegin(job.band);
        const int height = level.bandEnd(job.band) - y0;
        const int x0 = job.firstColumn * cellSize;

        const std::uint8_t* top = nullptr;  // level 1: the run's stored rows, top row first
        std::ptrdiff_t stride = 0;
        if (job.level == 0) {
            const int x1 = std::min(context_.source.Width, (job.firstColumn + job.count) * cellSize);
            readRun(y0, height, x0, x1, top, stride);
            if (context_.levelTwoFromRuns)
                averagePieceIntoLevelTwo(top, stride, y0, height, x0, x1 - x0, n,
                                         n == 1 ? std::span<const std::uint8_t>(context_.bgrOfIndex) : std::span<const std::uint8_t>(),
                                         context_.rings[1], context_.levels[1].geometry.Width, context_.levels[1].geometry.Height);
            else if (context_.averaged)
                copyLevelOneRows(top, stride, y0, height, x0, x1 - x0, n, n == 1 ? std::span<const std::uint8_t>(context_.bgrOfIndex) : std::span<const std::uint8_t>(),
                                 *context_.levelOneRows);
            else
                copySamples(top, stride, y0, height, x0, x1 - x0, n, context_.targets);
        }
        const int step = job.level == 0 ? n : context_.higherBytesPerPixel();
        for (int j = 0; j < job.count; ++j) {
            // The first cell began with the run's reads, before them the stop was tested.
            if (j > 0 && context_.stop.load()) return;
            const int column = job.firstColumn + j;
            const int width = column == level.geometry.Columns - 1 ? level.geometry.LastColumnWidth : cellSize;
            rows_.resize(static_cast<std::size_t>(height));
            for (int i = 0; i < height; ++i) {
                rows_[static_cast<std::size_t>(i)] =
                    job.level == 0 ? top + stride * i + static_cast<std::ptrdiff_t>((column * cellSize - x0) * n)
                                   : context_.rings[static_cast<std::size_t>(job.level)].row(y0 + i) +
                                         static_cast<std::size_t>(column * cellSize * step);
            }
            if (job.level > 0 && context_.averaged && n == 1)
                encodeAveragedPaletteCell(width);
            else
                encoder_.encode(context_.method, width, rows_, static_cast<std::size_t>(step), context_.settings.read(), raster_, cell_);
            job.encoded = j + 1;
            if (afterCell) {
                if (!afterCell(job, cell_.bytes())) return;
                continue;
            }
            out.write(cell_.data(), cell_.size());
            job.ends[static_cast<std::size_t>(j)] = out.size();
        }
    }

private:
    // A cell of an averaged level of a palette source from its rows of colours: a JPEG of the colours,
    // or a PNG of them mapped to the halftone palette, as the cells of the levels point-sampled are.
    void encodeAveragedPaletteCell(int width)
    {
        const JpegCellSettings settings = context_.settings.read();
        if (context_.method == Method::Jpeg) {
            colourEncoder_.encode(context_.method, width, rows_, 3, settings, raster_, cell_);
            return;
        }
        colourEncoder_.prepare(true, width, static_cast<int>(rows_.size()), raster_);
        colours_.resize(static_cast<std::size_t>(width));
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const std::uint8_t* bgr = rows_[i];
            for (int x = 0; x < width; ++x, bgr += 3) colours_[static_cast<std::size_t>(x)] = platform::makeColour(bgr[2], bgr[1], bgr[0]);
            colourEncoder_.drawColourRow(raster_, static_cast<int>(i), colours_);
        }
        colourEncoder_.encodeRaster(context_.method, settings, raster_, cell_);
    }

    // The stored rows y0 .. y0 + height - 1, source columns x0 .. x1 - 1, into run_: one read when the
    // run spans whole rows, else one per row.
    void readRun(int y0, int height, int x0, int x1, const std::uint8_t*& top, std::ptrdiff_t& stride)
    {
        const SourceFacts& s = context_.source;
        const std::int64_t n = s.BytesPerPixel;
        if (x0 == 0 && x1 == s.Width) {
            const std::size_t bytes = static_cast<std::size_t>(s.RowStride) * static_cast<std::size_t>(height);
            run_.resize(bytes);
            readPixelBytes(context_.file.read, context_.file.path, context_.rowStart(y0 + height - 1),
                           std::span<std::uint8_t>(run_.data(), bytes - context_.rowFiller()));
            // The file stores the bottom row first.
            top = run_.data() + (height - 1) * s.RowStride;
            stride = -static_cast<std::ptrdiff_t>(s.RowStride);
            return;
        }
        const std::size_t span = static_cast<std::size_t>((x1 - x0) * n);
        run_.resize(span * static_cast<std::size_t>(height));
        for (int i = 0; i < height; ++i)
            readPixelBytes(context_.file.read, context_.file.path, context_.rowStart(y0 + i) + x0 * n,
                           std::span<std::uint8_t>(run_.data() + span * static_cast<std::size_t>(i), span));
        top = run_.data();
        stride = static_cast<std::ptrdiff_t>(span);
    }

    PassContext& context_;
    StoredCellEncoder encoder_;
    StoredCellEncoder colourEncoder_;
    std::vector<Colour> colours_;
    platform::Raster raster_;
    platform::MemoryStream cell_;
    std::vector<std::uint8_t> run_;
    std::vector<const std::uint8_t*> rows_;
};

// The last level's one cell, too large to hold, encoded row by row as its rows come in: from the
// higher-level ring the level-1 jobs fill, or, when it is level 1, straight from the file.
class StreamedLevel {
public:
    StreamedLevel(PassContext& context, int level, LevelFileWriter& writer, SourcePrefetch* prefetch)
        : context_(context), level_(context.levels[static_cast<std::size_t>(level)]), index_(level), writer_(writer),
          prefetch_(prefetch)
    {
    }

    // Rows 0 .. rows - 1 are in (the running thread, as the level-1 bands are written).
    void rowsIn(int rows)
    {
        {
            std::lock_guard lock(mutex_);
            available_ = std::max(available_, rows);
        }
        moved_.notify_all();
    }
    int rowsTaken() const { return taken_.load(); }
    bool done() const { return done_.load(); }
    // Whether the cell was stopped before its end; its pieces are then no cell.
    bool abandoned() const { return abandoned_; }

    // Encodes the rows in so far (all of them from the file), looking at the stop every few rows and
    // calling between() there; returns when no row is in or the cell is done or stopped.
    void advance(const std::function<void()>& between = {})
    {
        if (done_.load()) return;
        const int height = level_.geometry.Height;
        if (!stream_) begin();
        while (taken_.load() < height) {
            const int y = taken_.load();
            if (y % streamRowsPerLook == 0 && y > 0) {
                if (between) between();
                if (context_.stop.load()) {
                    abandoned_ = true;
                    done_.store(true);
                    return;
                }
            }
            const std::uint8_t* row = nullptr;
            if (index_ == 0) {
                row = readRow(y);
            } else {
                std::lock_guard lock(mutex_);
                if (y >= available_) return;
                row = context_.rings[static_cast<std::size_t>(index_)].row(y);
            }
            stream_->writeRow(row);
            taken_.store(y + 1);
            moved_.notify_all();
        }
        stream_->finish();
        writer_.endCell();
        done_.store(true);
        moved_.notify_all();
    }

    // The cell on a thread of its own: waits for its rows until it is done, stopped or failed.
    void runOnThread()
    {
        try {
            while (!done_.load()) {
                advance();
                if (done_.load()) break;
                std::unique_lock lock(mutex_);
                moved_.wait_for(lock, waitSlice, [&] { return available_ > taken_.load() || context_.stop.load(); });
                if (context_.stop.load() && available_ <= taken_.load()) {
                    abandoned_ = true;
                    done_.store(true);
                }
            }
        } catch (...) {
            error_ = std::current_exception();
            done_.store(true);
        }
        moved_.notify_all();
    }
    std::exception_ptr error() const { return done_.load() ? error_ : nullptr; }

    // Waits at most `timeout` for the cell to take a row or end (the running thread, with nothing else
    // to wait for).
    void waitForProgress(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        const int taken = taken_.load();
        moved_.wait_for(lock, timeout, [&] { return taken_.load() != taken || done_.load(); });
    }

private:
    void begin()
    {
        CellRect cell{0, 0};
        placeCellIn(context_.source, level_.geometry, false, cell);
        // Averaged, its rows are colours whatever the source stores.
        stream_.emplace(index_ > 0 && context_.averaged ? context_.colourFacts : context_.source, context_.method, cell.Width, cell.Height, context_.settings.read(),
                        [this](std::span<const std::uint8_t> piece) { writer_.appendPiece(piece); });
    }

    // Row y of the source, read in pieces of a few rows.
    const std::uint8_t* readRow(int y)
    {
        const SourceFacts& s = context_.source;
        if (y < pieceBegin_ || y >= pieceBegin_ + pieceRows_) {
            const int rows = std::min<int>(streamRowsPerLook, s.Height - y);
            piece_.resize(static_cast<std::size_t>(s.RowStride) * static_cast<std::size_t>(rows));
            const std::int64_t offset = context_.rowStart(y + rows - 1);
            if (prefetch_) {
                prefetch_->consumed(context_.rowStart(y - 1));
                prefetch_->reached(offset);
            }
            readPixelBytes(context_.file.read, context_.file.path, offset,
                           std::span<std::uint8_t>(piece_.data(), piece_.size() - context_.rowFiller()));
            pieceBegin_ = y;
            pieceRows_ = rows;
        }
        return piece_.data() + static_cast<std::size_t>(pieceRows_ - 1 - (y - pieceBegin_)) * static_cast<std::size_t>(s.RowStride);
    }

    PassContext& context_;
    const PassLevel& level_;
    const int index_;
    LevelFileWriter& writer_;
    SourcePrefetch* prefetch_;
    std::optional<StoredRowStream> stream_;
    std::mutex mutex_;
    std::condition_variable moved_;
    int available_ = 0;             // rows in
    std::atomic<int> taken_{0};     // rows encoded
    std::atomic<bool> done_{false};
    bool abandoned_ = false;
    std::exception_ptr error_;
    std::vector<std::uint8_t> piece_;
    int pieceBegin_ = 0;
    int pieceRows_ = 0;
};

// Joins the streamed level's thread however the pass ends; an error of the pass stops the cell first.
class StreamThread {
public:
    explicit StreamThread(std::atomic<bool>& stop) : stop_(stop) {}
    ~StreamThread()
    {
        if (thread_.joinable()) stop_.store(true);
        join();
    }
    StreamThread(const StreamThread&) = delete;
    StreamThread& operator=(const StreamThread&) = delete;
    void start(StreamedLevel& level) { thread_ = std::thread([&level] { level.runOnThread(); }); }
    void join()
    {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool>& stop_;
    std::thread thread_;
};

// The bookkeeping of one level in the pass, on the running thread.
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

}  // namespace

void writeLevelsInOnePass(const std::vector<LevelJob>& jobs, const PassFile& file, ConversionState& state,
                          ControlPanel& panel, int workers)
{
    state.LevelsKept.clear();
    if (jobs.empty()) return;
    const SourceFacts& source = jobs.front().source;
    const Method method = jobs.front().method;
    std::vector<LevelGeometry> geometries;
    for (const LevelJob& job : jobs) geometries.push_back(job.level);
    const int n = source.BytesPerPixel;
    workers = std::max(workers, 1);

    // Runs of cells: those of level 1 hold their stored rows, within level1RunBudget for all workers,
    // and are short enough that every worker finds several in a band.
    std::vector<int> cellsPerJob;
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        const LevelGeometry& g = geometries[i];
        int perJob = workers > 1 ? cellsPerJobOf(method, g.CellCount, workers) : maxCellsPerJob;
        if (i == 0) {
            const std::int64_t cellBytes = std::int64_t{g.CellSize} * std::min(g.CellSize, g.Height) * n;
            const std::int64_t byMemory = level1RunBudget / workers / std::max<std::int64_t>(cellBytes, 1);
            const std::int64_t byWorkers = workers > 1 ? (g.Columns + workers - 1) / workers : g.Columns;
            perJob = static_cast<int>(std::clamp<std::int64_t>(std::min<std::int64_t>({perJob, byMemory, byWorkers}), 1, maxCellsPerJob));
        }
        cellsPerJob.push_back(std::max(1, std::min(perJob, g.Columns)));
    }
    // Enough level-1 bands ahead of the higher levels' bands to keep the workers busy, as far as
    // ringBudget allows (one band at least). A higher level's band is handed out behind the level-1
    // runs that fill the job slots, and its rows come free only once it is written back, in order,
    // after them: meanwhile the level-1 runs go on for about two slot-fulls of bands and the band's own
    // encoding. One worker takes every run in turn and needs no band ahead.
    const int runsPerFirstBand = (geometries.front().Columns + cellsPerJob.front() - 1) / cellsPerJob.front();
    const int slots = jobsInFlightPerWorker(method) * workers;
    const int slotBands = (slots + runsPerFirstBand - 1) / runsPerFirstBand;
    int aheadBands = workers > 1 ? std::clamp(2 * slotBands + 2, 1, maxAheadBands) : 1;
    // Averaged levels hold level 1's rows whole for the bands ahead as well, and colours above it.
    const bool averaged = state.AveragedLevels && geometries.size() > 1;
    const int bandRows = std::min(geometries.front().CellSize, geometries.front().Height);
    // With an even cell size every 2 x 2 block of level 1 lies in one run, which makes level 2 itself;
    // an odd one holds level 1's rows whole until the level above is made from them.
    const bool levelTwoFromRuns = averaged && geometries.front().CellSize % 2 == 0;
    const auto levelOneRowsFor = [&](int ahead) { return levelTwoFromRuns ? 1 : (ahead + 1) * bandRows + 1; };
    const auto heldBytes = [&](const std::vector<PassLevel>& planned, int ahead) {
        if (!averaged) return ringBytesOf(planned, n);
        return ringBytesOf(planned, 3) + std::int64_t{levelOneRowsFor(ahead)} * geometries.front().Width * 3;
    };
    std::vector<PassLevel> levels = planPass(geometries, aheadBands);
    while (aheadBands > 1 && heldBytes(levels, aheadBands) > ringBudget) levels = planPass(geometries, --aheadBands);
    const int count = static_cast<int>(levels.size());

    // Every level's file from the start, each under its temporary name until its turn to be put in place.
    std::optional<platform::OutputFolder> ownFolder;
    platform::OutputFolder& folder = runFolderOf(state, ownFolder);
    std::vector<std::unique_ptr<LevelFileWriter>> writers;
    for (int k = 1; k <= count; ++k) {
        const LevelJob& job = jobs[static_cast<std::size_t>(k - 1)];
        writers.push_back(std::make_unique<LevelFileWriter>(folder, k, makeLevelHeader(job), job.level.CellCount));
    }

    std::vector<BandRing> rings(levels.size());
    PassContext context{source, method, file, levels, rings, {}, cellsPerJob, {}, {}, false, false, nullptr, {}, {}};
    BandRing levelOneRows;
    if (averaged) {
        context.averaged = true;
        context.levelTwoFromRuns = levelTwoFromRuns;
        if (!levelTwoFromRuns) levelOneRows = BandRing(geometries.front().Width, 3, levelOneRowsFor(aheadBands));
        context.levelOneRows = &levelOneRows;
        for (std::size_t i = 0; i < 256; ++i) {
            const Colour c = i < source.Palette.size() ? source.Palette[i] : platform::Black;
            context.bgrOfIndex[3 * i] = platform::blueOf(c);
            context.bgrOfIndex[3 * i + 1] = platform::greenOf(c);
            context.bgrOfIndex[3 * i + 2] = platform::redOf(c);
        }
        context.colourFacts = source;
        context.colourFacts.PixelKind = 0;
        context.colourFacts.BytesPerPixel = 3;
        context.colourFacts.Palette.clear();
    }
    for (int i = 1; i < count; ++i) {
        const PassLevel& level = levels[static_cast<std::size_t>(i)];
        rings[static_cast<std::size_t>(i)] = BandRing(level.geometry.Width, context.higherBytesPerPixel(), level.ringRows);
        context.targets.push_back({level.factor, level.geometry.Width, level.geometry.Height, &rings[static_cast<std::size_t>(i)]});
    }
    // Averaged: the rows made so far of each level (index 0: level 1's rows in).
    std::vector<int> averagedRows(levels.size(), 0);
    const PassLevel& first = levels.front();
    std::vector<LevelProgress> progress(levels.size());
    for (int i = 0; i < count; ++i) {
        const PassLevel& level = levels[static_cast<std::size_t>(i)];
        LevelProgress& p = progress[static_cast<std::size_t>(i)];
        p.runsPerBand = (level.geometry.Columns + cellsPerJob[static_cast<std::size_t>(i)] - 1) / cellsPerJob[static_cast<std::size_t>(i)];
        p.jobs = level.streamed ? 0 : std::int64_t{p.runsPerBand} * level.bands();
        p.bandsReady = i == 0 ? level.bands() : 0;
    }
    context.settings.publish(readJpegSettings(panel));

    const std::int64_t bandBytes = source.RowStride * std::min(first.geometry.CellSize, source.Height);
    const bool ownReadsAhead = file.chunk > 0;
    SourcePrefetch prefetch(file.prefetch, source.PixelDataOffset, source.PixelDataEnd,
                            ownReadsAhead ? file.aheadBands * bandBytes + file.aheadBytes
                                          : std::max(prefetchAhead, prefetchReaders * prefetchChunk + 3 * bandBytes),
                            ownReadsAhead ? file.chunk : prefetchChunk, ownReadsAhead ? file.readers : prefetchReaders, file.release,
                            bandBytes);

    const int last = count - 1;
    std::optional<StreamedLevel> streamed;
    if (levels.back().streamed) streamed.emplace(context, last, *writers.back(), last == 0 ? &prefetch : nullptr);
    StreamThread streamThread(context.stop);
    if (streamed && workers > 1) streamThread.start(*streamed);

    // The level shown: its number in the label, its cells in CellsDone.
    int shown = 0;
    bool shownFinished = false;
    state.Level = first.geometry;
    state.CellsDone = 0;
    bool stopping = false;
    // A stop is taken as soon as this thread sees it: the workers test it before each cell.
    auto noticeStop = [&] {
        if (state.StopRequested && !stopping) {
            stopping = true;
            context.stop.store(true);
        }
    };
    RunProgress run;
    for (const PassLevel& level : levels) {
        run.cellCount += level.geometry.CellCount;
        run.pixelCount += std::int64_t{level.geometry.Width} * level.geometry.Height;
    }
    auto reportProgress = [&] {
        run.cellsDone = 0;
        run.pixelsDone = 0;
        for (const LevelProgress& p : progress) {
            run.cellsDone += p.cellsWritten;
            run.pixelsDone += p.pixelsWritten;
        }
        if (streamed) {
            run.cellsDone += streamed->done() && !streamed->abandoned() ? 1 : 0;
            run.pixelsDone += std::int64_t{streamed->rowsTaken()} * levels.back().geometry.Width;
        }
        panel.showRunProgress(run);
    };
    auto pump = [&] {
        reportProgress();
        panel.pumpMessages();
        context.settings.publish(readJpegSettings(panel));
        noticeStop();
    };

    auto rowsFree = [&](int i) {
        const PassLevel& level = levels[static_cast<std::size_t>(i)];
        const int givenBack = level.streamed ? streamed->rowsTaken() : progress[static_cast<std::size_t>(i)].rowsGivenBack;
        return givenBack + level.ringRows;
    };
    // Whether level-1 band `band` finds room in every ring for the rows it gives.
    auto roomFor = [&](int band) {
        const std::int64_t through = sourceRowsThrough(first, band, source.Height);
        // Level 1's rows are let go once the level above is made from them, two at a time.
        if (averaged && !levelTwoFromRuns && through - 2 * std::int64_t{averagedRows[1]} > levelOneRows.capacity()) return false;
        for (int i = 1; i < count; ++i)
            if (levelRowsBefore(levels[static_cast<std::size_t>(i)], through) > rowsFree(i)) return false;
        return true;
    };
    // The level to hand a run of next, if any may go: the higher levels' ready bands first, so their
    // rows are given back soon.
    // The lowest offset of level-1 band `band`'s rows.
    auto bandOffset = [&](int band) { return context.rowStart(first.bandEnd(band) - 1); };
    // A level-1 band waiting for its rows to come in, or -1.
    int waitingForRows = -1;
    auto nextLevel = [&]() -> int {
        waitingForRows = -1;
        for (int i = 1; i < count; ++i) {
            const LevelProgress& p = progress[static_cast<std::size_t>(i)];
            if (p.handedOut < p.jobs && p.handedOut / p.runsPerBand < p.bandsReady) return i;
        }
        const LevelProgress& p = progress.front();
        if (p.handedOut >= p.jobs) return -1;
        const int band = static_cast<int>(p.handedOut / p.runsPerBand);
        if (!roomFor(band)) return -1;
        if (!prefetch.covers(bandOffset(band))) {
            waitingForRows = band;
            return -1;
        }
        return 0;
    };
    auto fill = [&](int i, PassJob& job) {
        LevelProgress& p = progress[static_cast<std::size_t>(i)];
        const int perJob = context.cellsPerJob[static_cast<std::size_t>(i)];
        job.level = i;
        job.band = static_cast<int>(p.handedOut / p.runsPerBand);
        job.firstColumn = static_cast<int>(p.handedOut % p.runsPerBand) * perJob;
        job.count = std::min(perJob, levels[static_cast<std::size_t>(i)].geometry.Columns - job.firstColumn);
        job.encoded = 0;
        if (i == 0 && job.firstColumn == 0) prefetch.reached(bandOffset(job.band));
        ++p.handedOut;
    };

    // The levels complete in turn are put in place, and the next one is shown.
    auto levelComplete = [&](int i) {
        const LevelProgress& p = progress[static_cast<std::size_t>(i)];
        if (levels[static_cast<std::size_t>(i)].streamed) return streamed->done() && !streamed->abandoned();
        return p.collected == p.jobs && !p.cut;
    };
    auto showNext = [&] {
        while (!shownFinished) {
            // The streamed cell is counted once it is done.
            if (levels[static_cast<std::size_t>(shown)].streamed && state.CellsDone == 0 && levelComplete(shown)) {
                state.CellsDone = 1;
                panel.showCellsDone(state.CellsDone);
            }
            if (!levelComplete(shown)) return;
            writers[static_cast<std::size_t>(shown)]->seal();
            shownFinished = true;
            // As at the end of every level, a stop may arrive before the next one is shown.
            pump();
            if (shown + 1 == count || stopping) return;
            ++shown;
            shownFinished = false;
            panel.showLevel(shown + 1);
            state.Level = levels[static_cast<std::size_t>(shown)].geometry;
            state.CellsDone = static_cast<int>(progress[static_cast<std::size_t>(shown)].cellsWritten);
            if (state.CellsDone > 0) panel.showCellsDone(state.CellsDone);
        }
    };

    // A cell written back, in the level's index order.
    auto takeCell = [&](int i, int band, int column, std::span<const std::uint8_t> bytes) {
        LevelProgress& p = progress[static_cast<std::size_t>(i)];
        if (p.cut) return;
        writers[static_cast<std::size_t>(i)]->appendCell(bytes);
        ++p.cellsWritten;
        const LevelGeometry& g = levels[static_cast<std::size_t>(i)].geometry;
        p.pixelsWritten += std::int64_t{column == g.Columns - 1 ? g.LastColumnWidth : g.CellSize} *
                           (band == g.Rows - 1 ? g.LastRowHeight : g.CellSize);
        if (i == shown) {
            state.Cell.Row = band;
            state.Cell.Column = column;
            state.CellsDone = static_cast<int>(p.cellsWritten);
            panel.showCellsDone(state.CellsDone);
        }
        noticeStop();
    };
    // A run written back: a band of level 1 gives rows to the higher levels, a band of a higher level
    // gives its rows back.
    auto runDone = [&](const PassJob& job) {
        LevelProgress& p = progress[static_cast<std::size_t>(job.level)];
        if (job.encoded < job.count) p.cut = true;
        ++p.collected;
        if (p.collected % p.runsPerBand != 0) return;
        if (job.level == 0) {
            prefetch.consumed(bandOffset(job.band));
            const std::int64_t through = sourceRowsThrough(first, job.band, source.Height);
            if (averaged) {
                // Each level made from the rows of the one below as far as they go, in order.
                averagedRows[0] = static_cast<int>(through);
                // Level 2's rows of the band are in already when the runs made them.
                if (levelTwoFromRuns) averagedRows[1] = std::min(levels[1].geometry.Height, averagedRows[0] / 2);
                for (int i = levelTwoFromRuns ? 2 : 1; i < count; ++i) {
                    const LevelGeometry& g = levels[static_cast<std::size_t>(i)].geometry;
                    const int end = std::min(g.Height, averagedRows[static_cast<std::size_t>(i - 1)] / 2);
                    const BandRing& below = i == 1 ? levelOneRows : rings[static_cast<std::size_t>(i - 1)];
                    averageRows(below, rings[static_cast<std::size_t>(i)], g.Width, averagedRows[static_cast<std::size_t>(i)], end);
                    averagedRows[static_cast<std::size_t>(i)] = std::max(averagedRows[static_cast<std::size_t>(i)], end);
                }
            }
            for (int i = 1; i < count; ++i) {
                const PassLevel& level = levels[static_cast<std::size_t>(i)];
                const int rows = averaged ? averagedRows[static_cast<std::size_t>(i)] : levelRowsBefore(level, through);
                if (level.streamed) {
                    streamed->rowsIn(rows);
                    continue;
                }
                int& ready = progress[static_cast<std::size_t>(i)].bandsReady;
                while (ready < level.bands() && level.bandEnd(ready) <= rows) ++ready;
            }
        } else {
            p.rowsGivenBack = levels[static_cast<std::size_t>(job.level)].bandEnd(job.band);
        }
    };
    auto allDone = [&] {
        for (int i = 0; i < count; ++i) {
            const LevelProgress& p = progress[static_cast<std::size_t>(i)];
            if (p.collected < p.jobs && !(stopping && p.handedOut == p.collected)) return false;
        }
        return !streamed || streamed->done();
    };

    if (workers == 1) {
        // Every cell on this thread, each written, counted and followed by a pump as soon as it is
        // encoded; the streamed level takes its rows as each level-1 band comes in.
        PassWorker worker(context);
        platform::MemoryStream unused;
        PassJob job;
        auto afterCell = [&](const PassJob& j, std::span<const std::uint8_t> bytes) {
            takeCell(j.level, j.band, j.firstColumn + j.encoded - 1, bytes);
            pump();
            return !stopping;
        };
        auto between = [&] { pump(); };
        while (!stopping) {
            if (streamed) streamed->advance(between);
            showNext();
            const int i = nextLevel();
            if (i < 0 && waitingForRows >= 0) {
                prefetch.waitToCover(bandOffset(waitingForRows), waitSlice);
                pump();
                continue;
            }
            if (i < 0) break;
            fill(i, job);
            worker.run(job, unused, afterCell);
            runDone(job);
        }
        if (streamed && !streamed->done()) streamed->advance(between);
        showNext();
    } else {
        // The cells on the workers, written back in index order here, with the window pumped while
        // they encode.
        std::vector<PassJob> tasks(static_cast<std::size_t>(slots));
        std::vector<platform::MemoryStream> outputs(tasks.size());
        std::vector<std::unique_ptr<PassWorker>> passWorkers;
        for (int w = 0; w < workers; ++w) passWorkers.push_back(std::make_unique<PassWorker>(context));
        OrderedWorkQueue queue(workers, static_cast<int>(tasks.size()), [&](int w, int slot) {
            platform::MemoryStream& out = outputs[static_cast<std::size_t>(slot)];
            out.clear();
            passWorkers[static_cast<std::size_t>(w)]->run(tasks[static_cast<std::size_t>(slot)], out);
        });
        auto lastPump = Clock::now();
        while (true) {
            while (!stopping && !queue.full()) {
                const int i = nextLevel();
                if (i < 0) break;
                fill(i, tasks[static_cast<std::size_t>(queue.nextSlot())]);
                queue.submit();
            }
            if (streamed) {
                if (const std::exception_ptr error = streamed->error()) std::rethrow_exception(error);
            }
            showNext();
            if (queue.retired() == queue.submitted()) {
                if ((allDone() || stopping) && (!streamed || streamed->done())) break;
                // Nothing in flight and nothing to hand out: only the rows coming in or the streamed
                // cell can let the pass go on.
                if (!streamed && waitingForRows < 0) throw std::logic_error("a pass found nothing to hand out before its end");
            }
            bool ready = false;
            if (queue.retired() == queue.submitted() && waitingForRows >= 0) {
                prefetch.waitToCover(bandOffset(waitingForRows), waitSlice);
            } else if (queue.retired() < queue.submitted()) {
                ready = queue.waitOldest(waitSlice);
                if (ready) {
                    if (const std::exception_ptr error = queue.oldestError()) std::rethrow_exception(error);
                    const auto slot = static_cast<std::size_t>(queue.oldestSlot());
                    const PassJob& job = tasks[slot];
                    const std::span<const std::uint8_t> bytes = outputs[slot].bytes();
                    std::size_t begin = 0;
                    for (int j = 0; j < job.encoded; ++j) {
                        const std::size_t end = job.ends[static_cast<std::size_t>(j)];
                        takeCell(job.level, job.band, job.firstColumn + j, bytes.subspan(begin, end - begin));
                        begin = end;
                    }
                    runDone(job);
                    queue.retireOldest();
                }
            } else if (streamed) {
                streamed->waitForProgress(waitSlice);
            }
            const auto now = Clock::now();
            if (!ready || now - lastPump >= waitSlice) {
                pump();
                lastPump = Clock::now();
            }
        }
        queue.shutDown();
        streamThread.join();
        if (streamed) {
            if (const std::exception_ptr error = streamed->error()) std::rethrow_exception(error);
        }
        showNext();
        panel.pumpMessages();
    }

    reportProgress();
    // A stop: every level ends with its contiguous run of finished cells. The streamed cell's pieces,
    // when it was stopped, are no cell: its level keeps none.
    if (streamed && (!streamed->done() || streamed->abandoned())) {
        const LevelJob& job = jobs[static_cast<std::size_t>(last)];
        writers.back().reset();
        writers.back() = std::make_unique<LevelFileWriter>(folder, count, makeLevelHeader(job), job.level.CellCount);
    }
    std::vector<LevelKept> kept;
    std::vector<LevelFileWriter*> sealed;
    std::int64_t cellsKept = 0;
    for (const std::unique_ptr<LevelFileWriter>& writer : writers) {
        writer->seal();
        kept.push_back({writer->cellsKept(), writer->cellCount()});
        sealed.push_back(writer.get());
        cellsKept += writer->cellsKept();
    }
    // A stop before any cell was finished puts nothing in place: the earlier files stay as they were.
    if (cellsKept == 0) return;
    publishLevels(folder, sealed);
    state.LevelsKept = std::move(kept);
}

std::vector<LevelJob> levelJobsOf(const ConversionState& state)
{
    std::vector<LevelJob> jobs;
    for (int k = 1; k <= state.LevelsToWrite; ++k) {
        LevelJob job{state.Source, planLevelGeometry(state.Source, state.CellSize, k, state.LevelsToWrite), state.Method,
                     levelFilePath(state.OutputFolder, k)};
        jobs.push_back(std::move(job));
    }
    return jobs;
}

void writeLevelFiles(ConversionState& state, ControlPanel& panel)
{
    if (state.Source.Decoded) {
        DecodedRows rows(state.SourcePath, state.Source, state.SourceOptions, workerThreadsOf(state));
        writeLevelsInOnePass(levelJobsOf(state), rows.passFile(), state, panel, workerThreadsOf(state));
        return;
    }
    const SourceScope source(state);
    writeLevelsInOnePass(levelJobsOf(state), passFileOf(state.SourcePath, source.file(), state.Source), state, panel,
                         workerThreadsOf(state));
}

}  // namespace tessaro::engine
