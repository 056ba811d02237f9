#include "engine/pyramid_pass.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/cell_encoder.hpp"
#include "engine/cell_pipeline.hpp"
#include "engine/decoded_source.hpp"
#include "engine/geometry.hpp"
#include "engine/level_writer.hpp"
#include "engine/pass_schedule.hpp"
#include "engine/pass_signal.hpp"
#include "engine/pixel_reads.hpp"
#include "engine/source_reader.hpp"
#include "engine/streamed_cell.hpp"

namespace tessaro::engine {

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

namespace {

using Clock = std::chrono::steady_clock;

// Runs handed out and not yet written back, per worker. They are written back in the order handed
// out, so runs finished behind a slow one keep their slots until it is done: JPEG runs, short and
// small, get more slots; PNG runs, long and far larger, keep the workers busy with three.
constexpr int jobsInFlightPerWorker(Method method) { return method == Method::Png ? 3 : 5; }
// The most level-1 bands the higher levels hold rows for beyond their own band.
constexpr int maxAheadBands = 10;
// The longest the running thread goes between two pumps of the window's messages while it waits.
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


// How the levels above level 1 are made from the rows the level-1 runs read.
enum class HigherLevels {
    Sampled,           // their samples copied out of the runs' rows into their rings
    AveragedFromRuns,  // averaged, an even cell size: the runs make level 2 from their own rows
    AveragedFromRows,  // averaged, an odd cell size: the runs copy their rows whole for level 2
};

// Averaged levels with an odd cell size: the rows of level 1 held whole for level 2, twice level 2's
// own rows and one more, so every band ahead of level 2's finds room and an odd row waits for its pair.
std::int64_t levelOneRowsHeld(const std::vector<PassLevel>& levels)
{
    return levels.size() > 1 ? 2 * std::int64_t{levels[1].ringRows} + 1 : 1;
}

// The colours of a palette source's 256 indices as blue, green, red (black past its entries).
std::array<std::uint8_t, 768> bgrOfIndexOf(const SourceFacts& source)
{
    std::array<std::uint8_t, 768> bgr{};
    for (std::size_t i = 0; i < 256; ++i) {
        const Colour c = i < source.Palette.size() ? source.Palette[i] : platform::Black;
        bgr[3 * i] = platform::blueOf(c);
        bgr[3 * i + 1] = platform::greenOf(c);
        bgr[3 * i + 2] = platform::redOf(c);
    }
    return bgr;
}

// The source as rows of colours: blue, green, red, no palette.
SourceFacts colourFactsOf(SourceFacts source)
{
    source.PixelKind = 0;
    source.BytesPerPixel = 3;
    source.Palette.clear();
    return source;
}

// What every worker reads: fixed once the pass is made, apart from the stop, the settings and the
// rows the rings hold.
struct PassContext {
    // The pass over `passLevels` (level 1 first; they, the source and the file outlive it), its higher
    // levels made as `higher` says. Each level above level 1 gets a ring of its ringRows rows (of
    // colours when averaged) and a sample target on it; levelOneRows holds rows only when level 2 is
    // averaged from level 1's rows held whole.
    PassContext(const SourceFacts& facts, Method cellMethod, const PassFile& passFile, const std::vector<PassLevel>& passLevels,
                HigherLevels higher)
        : source(facts), method(cellMethod), file(passFile), levels(passLevels), averaged(higher != HigherLevels::Sampled),
          levelTwoFromRuns(higher == HigherLevels::AveragedFromRuns), bgrOfIndex(bgrOfIndexOf(facts)),
          colourFacts(colourFactsOf(facts)), rings(passLevels.size())
    {
        if (higher == HigherLevels::AveragedFromRows) levelOneRows = BandRing(source.Width, 3, static_cast<int>(levelOneRowsHeld(levels)));
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const PassLevel& level = levels[i];
            rings[i] = BandRing(level.geometry.Width, higherBytesPerPixel(), level.ringRows);
            targets.push_back({level.factor, level.geometry.Width, level.geometry.Height, &rings[i]});
        }
    }
    PassContext(const PassContext&) = delete;
    PassContext& operator=(const PassContext&) = delete;

    const SourceFacts& source;
    const Method method;
    const PassFile& file;
    const std::vector<PassLevel>& levels;
    // Averaged levels: each level above level 1 is made from the rows of the one below, 2 x 2 at a
    // time, and the higher levels' rings hold colours as blue, green, red, drawn through colourFacts.
    // With an even cell size the level-1 runs make level 2 from their own rows; with an odd one they
    // copy their rows whole into levelOneRows (palette indices as the colours of bgrOfIndex).
    const bool averaged;
    const bool levelTwoFromRuns;
    const std::array<std::uint8_t, 768> bgrOfIndex;
    const SourceFacts colourFacts;
    std::vector<BandRing> rings;        // index 0 unused: level 1 is read from the file
    std::vector<SampleTarget> targets;  // every higher level, filled from the level-1 runs
    BandRing levelOneRows;              // averaged from level 1's rows held whole: those rows
    std::atomic<bool> stop{false};
    PublishedSettings settings;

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
            const std::span<const std::uint8_t> bgrOfIndex =
                n == 1 ? std::span<const std::uint8_t>(context_.bgrOfIndex) : std::span<const std::uint8_t>();
            if (context_.levelTwoFromRuns)
                averagePieceIntoLevelTwo(top, stride, y0, height, x0, x1 - x0, n, bgrOfIndex, context_.rings[1],
                                         context_.levels[1].geometry.Width, context_.levels[1].geometry.Height);
            else if (context_.averaged)
                copyLevelOneRows(top, stride, y0, height, x0, x1 - x0, n, bgrOfIndex, context_.levelOneRows);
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
    // `signal`, when given, hears of the cell's progress (it runs on a thread of its own).
    StreamedLevel(PassContext& context, int level, LevelFileWriter& writer, SourcePrefetch* prefetch, PassSignal* signal)
        : context_(context), level_(context.levels[static_cast<std::size_t>(level)]), index_(level), writer_(writer),
          prefetch_(prefetch), signal_(signal)
    {
    }

    // Rows 0 .. rows - 1 are in (the running thread, as the level-1 bands are written).
    void rowsIn(int rows)
    {
        available_.store(std::max(available_.load(), rows));
        moved_.notify();
    }
    // The stop was asked for (the running thread): the cell's thread looks at once.
    void wake() { moved_.notify(); }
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
                if (y >= available_.load()) return;
                row = context_.rings[static_cast<std::size_t>(index_)].row(y);
            }
            stream_->writeRow(row);
            taken_.store(y + 1);
            // The rows taken free the ring for more level-1 bands.
            if (signal_ && (y + 1) % streamRowsPerLook == 0) signal_->notify();
        }
        stream_->finish();
        writer_.endCell();
        done_.store(true);
    }

    // The cell on a thread of its own: sleeps until more rows are in or the pass stops, until it is
    // done, stopped or failed.
    void runOnThread()
    {
        try {
            while (!done_.load()) {
                // Rows that come in or a stop from here on end the wait below.
                const std::uint64_t seen = moved_.seen();
                advance();
                if (done_.load()) break;
                if (context_.stop.load() && available_.load() <= taken_.load()) {
                    abandoned_ = true;
                    done_.store(true);
                    break;
                }
                moved_.waitAfter(seen);
            }
        } catch (...) {
            error_ = std::current_exception();
            done_.store(true);
        }
        if (signal_) signal_->notify();
    }
    std::exception_ptr error() const { return done_.load() ? error_ : nullptr; }

private:
    void begin()
    {
        CellRect cell{0, 0};
        placeCellIn(context_.source, level_.geometry, false, cell);
        // Averaged, its rows are colours whatever the source stores; a palette source's PNG cell holds
        // them as halftone entries, as its level's header says.
        const bool colours = index_ > 0 && context_.averaged;
        stream_.emplace(colours ? context_.colourFacts : context_.source, context_.method, cell.Width, cell.Height, context_.settings.read(),
                        [this](std::span<const std::uint8_t> piece) { writer_.appendPiece(piece); },
                        colours && context_.source.BytesPerPixel == 1);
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
    PassSignal* signal_;
    std::optional<StoredRowStream> stream_;
    PassSignal moved_;               // what the cell's thread sleeps on: rows in, or the stop
    std::atomic<int> available_{0};  // rows in
    std::atomic<int> taken_{0};     // rows encoded
    std::atomic<bool> done_{false};
    bool abandoned_ = false;
    std::exception_ptr error_;
    std::vector<std::uint8_t> piece_;
    int pieceBegin_ = 0;
    int pieceRows_ = 0;
};

// The level files of the jobs, each made under its temporary name in the folder.
std::vector<std::unique_ptr<LevelFileWriter>> makeWriters(platform::OutputFolder& folder, const RunPlan& jobs)
{
    std::vector<std::unique_ptr<LevelFileWriter>> writers;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        writers.push_back(std::make_unique<LevelFileWriter>(folder, static_cast<int>(i + 1), makeLevelHeader(jobs[i]), jobs[i].level.CellCount));
    return writers;
}

// The stored bytes of one band of level-1 rows.
std::int64_t bandBytesOf(const SourceFacts& source, const PassLevel& first)
{
    return source.RowStride * std::min(first.geometry.CellSize, source.Height);
}

// The stored bytes the pass takes from the source at once: a band of level-1 rows, or, when level 1
// is the streamed cell, the few rows that cell reads at a time (a band of it is the whole image).
std::int64_t passReadBytesOf(const SourceFacts& source, const PassLevel& first)
{
    return first.streamed ? source.RowStride * std::min(streamRowsPerLook, source.Height) : bandBytesOf(source, first);
}

// Joins the streamed level's thread however the pass ends; an error of the pass stops the cell first.
class StreamThread {
public:
    explicit StreamThread(std::atomic<bool>& stop) : stop_(stop) {}
    ~StreamThread()
    {
        if (thread_.joinable()) {
            stop_.store(true);
            level_->wake();
        }
        join();
    }
    StreamThread(const StreamThread&) = delete;
    StreamThread& operator=(const StreamThread&) = delete;
    void start(StreamedLevel& level)
    {
        level_ = &level;
        thread_ = std::thread([&level] { level.runOnThread(); });
    }
    void join()
    {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool>& stop_;
    StreamedLevel* level_ = nullptr;
    std::thread thread_;
};

// Runs of cells per level: those of level 1 hold their stored rows, within level1RunBudget for all
// workers, and are short enough that every worker finds several in a band.
std::vector<int> runLengthsOf(const std::vector<LevelGeometry>& geometries, Method method, int bytesPerPixel, int workers)
{
    std::vector<int> cellsPerJob;
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        const LevelGeometry& g = geometries[i];
        int perJob = workers > 1 ? cellsPerJobOf(method, g.CellCount, workers) : maxCellsPerJob;
        if (i == 0) {
            const std::int64_t cellBytes = std::int64_t{g.CellSize} * std::min(g.CellSize, g.Height) * bytesPerPixel;
            const std::int64_t byMemory = level1RunBudget / workers / std::max<std::int64_t>(cellBytes, 1);
            const std::int64_t byWorkers = workers > 1 ? (g.Columns + workers - 1) / workers : g.Columns;
            perJob = static_cast<int>(std::clamp<std::int64_t>(std::min<std::int64_t>({perJob, byMemory, byWorkers}), 1, maxCellsPerJob));
        }
        cellsPerJob.push_back(std::max(1, std::min(perJob, g.Columns)));
    }
    return cellsPerJob;
}

// The levels of the pass with enough level-1 bands ahead of the higher levels' bands to keep the
// workers busy, as far as ringBudget allows (one band at least). A higher level's band is handed out
// behind the level-1 runs that fill the job slots, and its rows come free only once it is written
// back, in order, after them: meanwhile the level-1 runs go on for about two slot-fulls of bands and
// the band's own encoding. One worker takes every run in turn and needs no band ahead.
// Averaged levels with an odd cell size hold level 1's rows whole as well (holdLevelOne).
std::vector<PassLevel> passLevelsOf(const std::vector<LevelGeometry>& geometries, const std::vector<int>& cellsPerJob, int slots,
                                    int bytesPerPixel, int workers, bool holdLevelOne = false)
{
    const int runsPerFirstBand = (geometries.front().Columns + cellsPerJob.front() - 1) / cellsPerJob.front();
    const int slotBands = (slots + runsPerFirstBand - 1) / runsPerFirstBand;
    int aheadBands = workers > 1 ? std::clamp(2 * slotBands + 2, 1, maxAheadBands) : 1;
    const auto held = [&](const std::vector<PassLevel>& planned) {
        const std::int64_t levelOne = holdLevelOne ? levelOneRowsHeld(planned) * geometries.front().Width * 3 : 0;
        return ringBytesOf(planned, bytesPerPixel) + levelOne;
    };
    std::vector<PassLevel> levels = planPass(geometries, aheadBands);
    while (aheadBands > 1 && held(levels) > ringBudget) levels = planPass(geometries, --aheadBands);
    return levels;
}

std::vector<LevelGeometry> geometriesOf(const RunPlan& jobs)
{
    std::vector<LevelGeometry> geometries;
    for (const LevelJob& job : jobs) geometries.push_back(job.level);
    return geometries;
}

// The runs handed out and not yet written back: on the workers, in the slots of an ordered queue; or,
// with one worker, one run at a time encoded on this thread as it is handed out, each cell given to
// `afterCell` (written, counted, followed by a pump) as soon as it is encoded.
class RunsInFlight {
public:
    using AfterCell = std::function<bool(const PassJob&, std::span<const std::uint8_t>)>;

    RunsInFlight(PassContext& context, int workers, int slots, AfterCell afterCell, std::function<void()> oldestFinished)
        : afterCell_(std::move(afterCell)), tasks_(static_cast<std::size_t>(workers > 1 ? slots : 1)), outputs_(tasks_.size())
    {
        for (int w = 0; w < workers; ++w) workers_.push_back(std::make_unique<PassWorker>(context));
        if (workers == 1) return;
        queue_.emplace(workers, slots, [this](int w, int slot) {
            platform::MemoryStream& out = outputs_[static_cast<std::size_t>(slot)];
            out.clear();
            workers_[static_cast<std::size_t>(w)]->run(tasks_[static_cast<std::size_t>(slot)], out);
        }, std::move(oldestFinished));
    }
    RunsInFlight(const RunsInFlight&) = delete;
    RunsInFlight& operator=(const RunsInFlight&) = delete;

    // Whether the cells of a run are written as they are encoded, on this thread.
    bool alone() const { return !queue_; }
    bool full() const { return queue_ ? queue_->full() : held_; }
    bool empty() const { return queue_ ? queue_->retired() == queue_->submitted() : !held_; }
    // The run to fill before submit.
    PassJob& next() { return tasks_[static_cast<std::size_t>(queue_ ? queue_->nextSlot() : 0)]; }
    void submit()
    {
        if (queue_) {
            queue_->submit();
            return;
        }
        held_ = true;
        workers_.front()->run(tasks_.front(), outputs_.front(), afterCell_);
    }
    // Whether the oldest run is encoded; its error, if any, is raised here.
    bool oldestFinished()
    {
        if (!queue_) return held_;
        if (empty() || !queue_->oldestFinished()) return false;
        if (const std::exception_ptr error = queue_->oldestError()) std::rethrow_exception(error);
        return true;
    }
    const PassJob& oldest() const { return tasks_[static_cast<std::size_t>(queue_ ? queue_->oldestSlot() : 0)]; }
    std::span<const std::uint8_t> oldestBytes() const { return outputs_[static_cast<std::size_t>(queue_ ? queue_->oldestSlot() : 0)].bytes(); }
    void retireOldest()
    {
        if (queue_)
            queue_->retireOldest();
        else
            held_ = false;
    }
    void shutDown()
    {
        if (queue_) queue_->shutDown();
    }

private:
    AfterCell afterCell_;
    // Declared before the queue, so they outlive its threads.
    std::vector<PassJob> tasks_;
    std::vector<platform::MemoryStream> outputs_;
    std::vector<std::unique_ptr<PassWorker>> workers_;
    std::optional<OrderedWorkQueue> queue_;
    bool held_ = false;  // alone: the run encoded and not yet written back
};

// How the run's levels above level 1 are made: averaged only when there are any.
HigherLevels higherLevelsOf(bool averagedLevels, const RunPlan& jobs)
{
    if (!averagedLevels || jobs.size() < 2) return HigherLevels::Sampled;
    return jobs.front().level.CellSize % 2 == 0 ? HigherLevels::AveragedFromRuns : HigherLevels::AveragedFromRows;
}

// One pass writing every level of a run: the schedule, the files, the rows held for the higher
// levels, the reads ahead and the streamed cell, driven from the running thread.
class OnePass {
public:
    OnePass(const RunPlan& jobs, const PassFile& file, ConversionState& state, ControlPanel& panel, int workers);
    OnePass(const OnePass&) = delete;
    OnePass& operator=(const OnePass&) = delete;

    void run()
    {
        drive();
        reportProgress();
        keepLevels();
    }

private:
    int slots() const { return jobsInFlightPerWorker(method_) * workers_; }
    std::int64_t bandOffset(int band) const { return context_.rowStart(schedule_.lowestRowOf(band)); }

    void noticeStop();
    void reportProgress();
    void pump();
    int nextLevel();
    void fill(int i, PassJob& job);
    bool levelComplete(int i) const;
    void showNext();
    void takeCell(int i, int band, int column, std::span<const std::uint8_t> bytes);
    void runDone(const PassJob& job);
    void averageThrough(int band);
    bool allDone() const { return schedule_.drained(stopping_) && (!streamed_ || streamed_->done()); }
    void drive();
    void handOut(RunsInFlight& runs);
    void takeBack(RunsInFlight& runs);
    void waitForWork(RunsInFlight& runs, std::uint64_t seen, Clock::time_point& lastPump);
    void keepLevels();

    const RunPlan& jobs_;
    ConversionState& state_;
    ControlPanel& panel_;
    const int workers_;
    const SourceFacts& source_;
    const Method method_;
    const HigherLevels higher_;
    const std::vector<int> cellsPerJob_;
    PassSchedule schedule_;
    std::optional<platform::OutputFolder> ownFolder_;
    platform::OutputFolder& folder_;
    std::vector<std::unique_ptr<LevelFileWriter>> writers_;
    std::vector<int> averagedRows_;     // averaged: the rows made so far of each level above level 1
    PassContext context_;
    PassSignal signal_;  // what the running thread sleeps on while the workers encode
    SourcePrefetch prefetch_;
    std::optional<StreamedLevel> streamed_;
    StreamThread streamThread_;
    int shown_ = 0;  // the level shown: its number in the label, its cells in CellsDone
    bool shownFinished_ = false;
    bool stopping_ = false;
    RunProgress progress_;
};

OnePass::OnePass(const RunPlan& jobs, const PassFile& file, ConversionState& state, ControlPanel& panel, int workers)
    : jobs_(jobs), state_(state), panel_(panel), workers_(std::max(workers, 1)), source_(jobs.front().source),
      method_(jobs.front().method), higher_(higherLevelsOf(state.AveragedLevels, jobs)),
      cellsPerJob_(runLengthsOf(geometriesOf(jobs), method_, source_.BytesPerPixel, workers_)),
      schedule_(passLevelsOf(geometriesOf(jobs), cellsPerJob_, slots(), higher_ == HigherLevels::Sampled ? source_.BytesPerPixel : 3,
                             workers_, higher_ == HigherLevels::AveragedFromRows),
                cellsPerJob_, source_.Height),
      folder_(runFolderOf(state, ownFolder_)), writers_(makeWriters(folder_, jobs)),
      context_(source_, method_, file, schedule_.levels(), higher_),
      // A file is read ahead into the system's cache; a source decoded as it is read says how far.
      prefetch_(file.prefetch, source_.PixelDataOffset, source_.PixelDataEnd,
                file.chunk > 0 ? file.aheadBands * passReadBytesOf(source_, schedule_.level(0)) + file.aheadBytes
                               : std::max(prefetchAhead, prefetchReaders * prefetchChunk + 3 * bandBytesOf(source_, schedule_.level(0))),
                file.chunk > 0 ? file.chunk : prefetchChunk, file.chunk > 0 ? file.readers : prefetchReaders, file.release,
                bandBytesOf(source_, schedule_.level(0)), [this] { signal_.notify(); }),
      streamThread_(context_.stop)
{
    const int count = schedule_.levelCount();
    if (context_.averaged) {
        schedule_.averageLevels(context_.levelTwoFromRuns ? 0 : context_.levelOneRows.capacity());
        averagedRows_.assign(static_cast<std::size_t>(count), 0);
    }
    for (const PassLevel& level : schedule_.levels()) {
        progress_.cellCount += level.geometry.CellCount;
        progress_.pixelCount += std::int64_t{level.geometry.Width} * level.geometry.Height;
    }
    context_.settings.publish(readJpegSettings(panel_));
    const int last = count - 1;
    if (schedule_.hasStreamedLevel())
        streamed_.emplace(context_, last, *writers_.back(), last == 0 ? &prefetch_ : nullptr, workers_ > 1 ? &signal_ : nullptr);
    if (streamed_ && workers_ > 1) streamThread_.start(*streamed_);
    state_.Level = schedule_.level(0).geometry;
    state_.CellsDone = 0;
}

// A stop is taken as soon as this thread sees it: the workers test it before each cell.
void OnePass::noticeStop()
{
    if (state_.StopRequested && !stopping_) {
        stopping_ = true;
        context_.stop.store(true);
        if (streamed_) streamed_->wake();
    }
}

void OnePass::reportProgress()
{
    progress_.cellsDone = 0;
    progress_.pixelsDone = 0;
    for (int i = 0; i < schedule_.levelCount(); ++i) {
        progress_.cellsDone += schedule_.cellsWritten(i);
        progress_.pixelsDone += schedule_.pixelsWritten(i);
    }
    if (streamed_) {
        progress_.cellsDone += streamed_->done() && !streamed_->abandoned() ? 1 : 0;
        progress_.pixelsDone += std::int64_t{streamed_->rowsTaken()} * schedule_.levels().back().geometry.Width;
    }
    panel_.showRunProgress(progress_);
}

void OnePass::pump()
{
    reportProgress();
    panel_.pumpMessages();
    context_.settings.publish(readJpegSettings(panel_));
    noticeStop();
}

int OnePass::nextLevel()
{
    if (streamed_) schedule_.streamedRowsTaken(streamed_->rowsTaken());
    return schedule_.next([this](int band) { return prefetch_.covers(bandOffset(band)); });
}

void OnePass::fill(int i, PassJob& job)
{
    schedule_.handOut(i, job);
    if (i == 0 && job.firstColumn == 0) prefetch_.reached(bandOffset(job.band));
}

bool OnePass::levelComplete(int i) const
{
    if (schedule_.level(i).streamed) return streamed_->done() && !streamed_->abandoned();
    return schedule_.complete(i);
}

// The levels complete in turn are sealed, and the next one is shown.
void OnePass::showNext()
{
    while (!shownFinished_) {
        // The streamed cell is counted once it is done.
        if (schedule_.level(shown_).streamed && state_.CellsDone == 0 && levelComplete(shown_)) {
            state_.CellsDone = 1;
            panel_.showCellsDone(state_.CellsDone);
        }
        if (!levelComplete(shown_)) return;
        writers_[static_cast<std::size_t>(shown_)]->seal();
        shownFinished_ = true;
        // As at the end of every level, a stop may arrive before the next one is shown.
        pump();
        if (shown_ + 1 == schedule_.levelCount() || stopping_) return;
        ++shown_;
        shownFinished_ = false;
        panel_.showLevel(shown_ + 1);
        state_.Level = schedule_.level(shown_).geometry;
        state_.CellsDone = static_cast<int>(schedule_.cellsWritten(shown_));
        if (state_.CellsDone > 0) panel_.showCellsDone(state_.CellsDone);
    }
}

// A cell written back, in the level's index order.
void OnePass::takeCell(int i, int band, int column, std::span<const std::uint8_t> bytes)
{
    if (!schedule_.cellWritten(i, band, column)) return;
    writers_[static_cast<std::size_t>(i)]->appendCell(bytes);
    if (i == shown_) {
        state_.Cell.Row = band;
        state_.Cell.Column = column;
        state_.CellsDone = static_cast<int>(schedule_.cellsWritten(i));
        panel_.showCellsDone(state_.CellsDone);
    }
    noticeStop();
}

// A run written back: a band of level 1 done lets the reads ahead go on and gives the streamed level
// its rows.
void OnePass::runDone(const PassJob& job)
{
    const int band = schedule_.runWrittenBack(job);
    if (band < 0) return;
    prefetch_.consumed(bandOffset(band));
    if (context_.averaged) averageThrough(band);
    if (streamed_ && schedule_.levelCount() > 1) streamed_->rowsIn(schedule_.streamedRowsIn(band));
}

// Averaged levels, once level-1 band `band` is written back: each level above made from the rows of
// the one below as far as they go, in order (level 2 the runs made already with an even cell size),
// before any of their bands is handed out.
void OnePass::averageThrough(int band)
{
    for (int i = context_.levelTwoFromRuns ? 2 : 1; i < schedule_.levelCount(); ++i) {
        const int end = schedule_.averagedRowsIn(i, band);
        const BandRing& below = i == 1 ? context_.levelOneRows : context_.rings[static_cast<std::size_t>(i - 1)];
        int& made = averagedRows_[static_cast<std::size_t>(i)];
        averageRows(below, context_.rings[static_cast<std::size_t>(i)], schedule_.level(i).geometry.Width, made, end);
        made = std::max(made, end);
    }
}

// Hands out runs while there is room and a run may go (none after a stop). Alone, each is encoded
// as it goes out, and one at a time.
void OnePass::handOut(RunsInFlight& runs)
{
    while (!stopping_ && !runs.full()) {
        const int i = nextLevel();
        if (i < 0) return;
        fill(i, runs.next());
        runs.submit();
    }
}

// The oldest run, encoded: its cells written in order (alone, they were as they were encoded).
void OnePass::takeBack(RunsInFlight& runs)
{
    const PassJob& job = runs.oldest();
    if (!runs.alone()) {
        const std::span<const std::uint8_t> bytes = runs.oldestBytes();
        std::size_t begin = 0;
        for (int j = 0; j < job.encoded; ++j) {
            const std::size_t end = job.ends[static_cast<std::size_t>(j)];
            takeCell(job.level, job.band, job.firstColumn + j, bytes.subspan(begin, end - begin));
            begin = end;
        }
    }
    runDone(job);
    runs.retireOldest();
}

// Nothing to take back yet. Alone: the rows of the next band may still be coming in, and the window
// is pumped after the wait. With workers: sleeps on the pass's signal until a worker, the reads ahead
// or the streamed cell tell of something, pumping every waitSlice.
void OnePass::waitForWork(RunsInFlight& runs, std::uint64_t seen, Clock::time_point& lastPump)
{
    if (runs.alone()) {
        if (schedule_.waitingForRows() >= 0) {
            prefetch_.waitToCover(bandOffset(schedule_.waitingForRows()), waitSlice);
            pump();
        }
        return;
    }
    const auto now = Clock::now();
    if (now - lastPump >= waitSlice) {
        pump();
        lastPump = Clock::now();
    } else {
        signal_.waitAfter(seen, lastPump + waitSlice - now);
    }
}

// The one loop of the pass, for one worker and for many: hand out what may go, write back the oldest
// run once it is encoded, and wait otherwise, until every run is written back (after a stop: those in
// flight) and the streamed cell is done. Alone, the streamed cell takes its rows here as each level-1
// band comes in; with workers it has a thread of its own.
void OnePass::drive()
{
    RunsInFlight runs(
        context_, workers_, slots(),
        [this](const PassJob& job, std::span<const std::uint8_t> bytes) {
            takeCell(job.level, job.band, job.firstColumn + job.encoded - 1, bytes);
            pump();
            return !stopping_;
        },
        [this] { signal_.notify(); });
    const auto between = [this] { pump(); };
    auto lastPump = Clock::now();
    while (true) {
        // Whatever the workers, the reads ahead or the streamed cell do from here on ends the wait below.
        const std::uint64_t seen = signal_.seen();
        if (streamed_ && runs.alone()) streamed_->advance(between);
        if (streamed_) {
            if (const std::exception_ptr error = streamed_->error()) std::rethrow_exception(error);
        }
        showNext();
        handOut(runs);
        if (runs.empty()) {
            // Alone after a stop, the streamed cell gets no more rows: it ended at its last look or
            // is left unfinished.
            const bool streamedEnded = !streamed_ || streamed_->done() || (runs.alone() && stopping_);
            if ((allDone() || stopping_) && streamedEnded) break;
            // Nothing in flight and nothing to hand out: only the rows coming in or the streamed
            // cell can let the pass go on.
            if (!streamed_ && schedule_.waitingForRows() < 0) throw std::logic_error("a pass found nothing to hand out before its end");
        }
        if (runs.oldestFinished()) {
            takeBack(runs);
            if (!runs.alone() && Clock::now() - lastPump >= waitSlice) {
                pump();
                lastPump = Clock::now();
            }
            continue;
        }
        waitForWork(runs, seen, lastPump);
    }
    runs.shutDown();
    streamThread_.join();
    if (streamed_) {
        if (const std::exception_ptr error = streamed_->error()) std::rethrow_exception(error);
    }
    showNext();
    if (!runs.alone()) panel_.pumpMessages();
}

// Every level ends with its contiguous run of finished cells (all of them, unless a stop came) and all
// are put in place together. The streamed cell's pieces, when it was stopped, are no cell: its level
// keeps none. A stop before any cell was finished puts nothing in place: the earlier files stay.
void OnePass::keepLevels()
{
    const int count = schedule_.levelCount();
    if (streamed_ && (!streamed_->done() || streamed_->abandoned())) {
        const LevelJob& job = jobs_[static_cast<std::size_t>(count - 1)];
        writers_.back().reset();
        writers_.back() = std::make_unique<LevelFileWriter>(folder_, count, makeLevelHeader(job), job.level.CellCount);
    }
    std::vector<LevelKept> kept;
    std::vector<LevelFileWriter*> sealed;
    std::int64_t cellsKept = 0;
    for (const std::unique_ptr<LevelFileWriter>& writer : writers_) {
        writer->seal();
        kept.push_back({writer->cellsKept(), writer->cellCount()});
        sealed.push_back(writer.get());
        cellsKept += writer->cellsKept();
    }
    if (cellsKept == 0) return;
    publishLevels(folder_, sealed);
    state_.LevelsKept = std::move(kept);
}

}  // namespace

void writeLevelsInOnePass(const RunPlan& jobs, const PassFile& file, ConversionState& state,
                          ControlPanel& panel, int workers)
{
    state.LevelsKept.clear();
    if (jobs.empty()) return;
    OnePass(jobs, file, state, panel, workers).run();
}

void writeLevelFiles(ConversionState& state, ControlPanel& panel, const RunPlan& plan)
{
    // A source of another format: its rows decoded once, top to bottom, behind the same reads.
    if (state.Source.Decoded) {
        state.SourceDamage.reset();
        DecodedRows rows(state.SourcePath, state.Source, state.SourceOptions, workerThreadsOf(state));
        writeLevelsInOnePass(plan, rows.passFile(), state, panel, workerThreadsOf(state));
        state.SourceDamage = rows.damage();
        return;
    }
    const SourceScope source(state);
    writeLevelsInOnePass(plan, passFileOf(state.SourcePath, source.file(), state.Source), state, panel,
                         workerThreadsOf(state));
}

}  // namespace tessaro::engine
