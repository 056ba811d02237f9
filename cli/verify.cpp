#include "cli/verify.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "cli/console_panel.hpp"
#include "cli/json_output.hpp"
#include "engine/conversion_state.hpp"
#include "platform/message_format.hpp"
#include "reader/pyramid.hpp"
#include "reader/reader_messages.hpp"

namespace tessaro::cli {

namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;
using reader::LevelFile;

constexpr const char* programName = "tessaro-convert";

using layout::levelFileName;

const char* methodName(int method) { return method == layout::methodPng ? "png" : "jpeg"; }

// A cell that failed, by its index in the level.
using CellProblems = std::vector<std::pair<std::int64_t, std::string>>;

struct LevelResult {
    CellProblems problems;
    std::atomic<std::int64_t> done{0};    // cells taken care of
    std::atomic<std::int64_t> pixels{0};  // of the cells that decoded
};

// The memory the decoded cells of all workers may take together. A worker holds its buffer's share
// while it decodes; one that needs more than is left gives its own share back and waits for the
// rest, so no number of threads multiplies it. A cell larger than all of it is decoded alone.
constexpr std::int64_t decodeBudgetBytes = std::int64_t{1} << 30;

// What decoding a cell of the grid's size takes: its red, green and blue rows, and for PNG the
// decoder's own rows of the picture as well.
std::int64_t decodeCost(const LevelFile& f, int column, int row)
{
    const std::int64_t pixels = std::int64_t{f.cellWidth(column)} * f.cellHeight(row);
    // A cell checked a row at a time holds a few rows and a piece of its bytes.
    if (pixels > reader::maxCellPixels) return (std::int64_t{1} << 20) + 64 * std::int64_t{f.cellWidth(column)};
    return std::min(decodeBudgetBytes, pixels * (f.header().method == layout::methodPng ? 6 : 3));
}

// Shares of decodeBudgetBytes, taken and given back by the workers.
class DecodeBudget {
public:
    // Waits until `bytes` more are free, then takes them; takers are served in turn, so a large
    // share is not passed over by small ones for ever.
    void take(std::int64_t bytes)
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = nextTicket_++;
        ++waiting_;
        freed_.wait(lock, [&] { return serving_ == ticket && used_ + bytes <= decodeBudgetBytes; });
        --waiting_;
        ++serving_;
        used_ += bytes;
        lock.unlock();
        freed_.notify_all();
    }
    void giveBack(std::int64_t bytes)
    {
        {
            const std::lock_guard lock(mutex_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }
    bool someoneWaits() const
    {
        const std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::int64_t used_ = 0;
    int waiting_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

// Decodes every written cell of every level, in order, on `threads` threads that take cells in turn
// across the levels (no thread waits for a level to end), their decoded pixels within one budget.
// `onProgress` runs on the calling thread about every 100 ms and whenever a level is done.
class PyramidDecode {
public:
    PyramidDecode(const std::vector<const LevelFile*>& levels, int threads) : levels_(levels), results_(levels.size())
    {
        for (const LevelFile* f : levels) {
            total_ += f->cellCount();
            firstCell_.push_back(total_);
        }
        running_ = static_cast<int>(std::min<std::int64_t>(std::max(threads, 1), total_));
    }

    template <typename Progress>
    void run(Progress&& onProgress)
    {
        std::vector<std::thread> workers;
        for (int t = running_; t > 0; --t) workers.emplace_back([this] { work(); });
        std::unique_lock lock(mutex_);
        while (running_ > 0) {
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            onProgress();
            lock.lock();
        }
        lock.unlock();
        for (auto& w : workers) w.join();
        for (auto& r : results_) std::sort(r.problems.begin(), r.problems.end());
        onProgress();
    }

    const LevelResult& result(std::size_t level) const { return results_[level]; }
    std::int64_t cellCount() const { return total_; }
    bool levelDone(std::size_t level) const { return results_[level].done.load() == levels_[level]->cellCount(); }

private:
    void work()
    {
        reader::CellImage image;  // one buffer for every cell this thread decodes
        std::int64_t held = 0;    // the budget's share this thread's buffer holds
        const auto letGo = [&] {
            image.rgb = {};
            budget_.giveBack(held);
            held = 0;
        };
        // A stop signal ends the check after the cells under way.
        for (std::int64_t n = next_++; n < total_ && stopSignal.load() == 0; n = next_++) {
            // firstCell_ holds the running totals: the level of cell n is the first whose total exceeds n.
            const auto level = static_cast<std::size_t>(std::upper_bound(firstCell_.begin(), firstCell_.end(), n) - firstCell_.begin());
            const LevelFile& f = *levels_[level];
            LevelResult& r = results_[level];
            const std::int64_t i = n - (firstCell_[level] - f.cellCount());
            if (!f.cellEmpty(i) && !f.cellCut(i)) {  // the cells past a broken table are named by it
                const int column = static_cast<int>(i % f.columns());
                const int row = static_cast<int>(i / f.columns());
                if (const std::int64_t cost = decodeCost(f, column, row); cost > held) {
                    letGo();  // never wait while holding a share
                    budget_.take(cost);
                    held = cost;
                }
                try {
                    // A cell too large to hold decoded (the one cell of a large last level) is checked a
                    // row at a time.
                    if (std::int64_t{f.cellWidth(column)} * f.cellHeight(row) > reader::maxCellPixels)
                        f.checkCell(column, row);
                    else
                        f.decodeCell(column, row, image);
                    r.pixels += std::int64_t{f.cellWidth(column)} * f.cellHeight(row);
                } catch (const reader::ECellInvalid& e) {
                    const std::lock_guard lock(mutex_);
                    r.problems.emplace_back(i, e.reason());
                }
            }
            // A worker waiting for a larger share gets this one's as soon as its cell is done.
            if (held > 0 && budget_.someoneWaits()) letGo();
            if (++r.done == f.cellCount()) changed_.notify_all();
        }
        letGo();
        const std::lock_guard lock(mutex_);
        if (--running_ == 0) changed_.notify_all();
    }

    const std::vector<const LevelFile*>& levels_;
    std::vector<LevelResult> results_;
    std::vector<std::int64_t> firstCell_;  // running totals of cells up to and with each level
    std::int64_t total_ = 0;
    std::atomic<std::int64_t> next_{0};
    int running_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    DecodeBudget budget_;
};

void printLine(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int runVerify(const Options& options)
{
    reader::Pyramid pyramid;
    std::map<int, LevelFile> kept;  // the levels the strict reading refuses, as far as their tables read
    try {
        // Each level file opened once, kept as far as its table reads: the pyramid's checks see the
        // strict reading's refusal, and the cells before a broken table are read all the same.
        pyramid = reader::Pyramid::inspect(options.folder, [&kept](const std::string& path) {
            LevelFile f = LevelFile::open(path, reader::TableReading::KeepCellsBeforeCut);
            if (f.refusal().empty()) return f;
            const std::string why = f.refusal();
            if (const auto k = layout::levelNumberOf(fs::path(path).filename().string())) kept.insert_or_assign(*k, std::move(f));
            throw reader::ELevelFileInvalid(path, why);
        });
    } catch (const reader::EPyramidUnreadable& e) {
        if (options.json) {
            VerifyReport report(options.folder);
            report.addProblem(0, e.what());
            printJson(report.document(0, 0.0, false));
        }
        std::fprintf(stderr, "%s: %s\n", programName, e.what());
        return exitBadSource;
    }
    // Every level that opens and belongs with level 1 is read, whatever a level before it holds, and
    // a level whose table breaks a rule as far as its table reads.
    std::vector<std::pair<int, const LevelFile*>> numbered;
    for (std::size_t i = 0; i < pyramid.levels().size(); ++i) numbered.emplace_back(static_cast<int>(i + 1), &pyramid.levels()[i]);
    for (const reader::NumberedLevel& later : pyramid.laterLevels()) numbered.emplace_back(later.level, &later.file);
    for (const auto& [k, f] : kept) {
        const bool judged = k == 1 ? pyramid.levels().empty() : !pyramid.levels().empty() && reader::whyNotBelonging(f, k, pyramid.levels().front()).empty();
        if (judged) numbered.emplace_back(k, &f);
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const LevelFile*> levels;
    std::vector<int> numbers;
    for (const auto& [k, f] : numbered) {
        numbers.push_back(k);
        levels.push_back(f);
    }
    // --json gathers what the lines would say into one document; --quiet keeps only the problems.
    std::optional<VerifyReport> report;
    if (options.json) report.emplace(options.folder);

    // The panel shows progress as for a conversion: the level under way and its cells, over the
    // pixels of every level.
    engine::ConversionState state;
    ConsolePanel panel(options, state, options.json ? nullptr : stderr);  // --json: stderr for problems only
    std::vector<std::int64_t> levelPixels;
    for (const LevelFile* f : levels) levelPixels.push_back(std::int64_t{f->width()} * f->height());
    panel.planRun(levelPixels);

    const auto start = std::chrono::steady_clock::now();
    std::size_t problemCount = 0;
    std::int64_t cells = 0;
    std::int64_t pixels = 0;
    auto printPyramidProblems = [&](auto&& wanted) {
        for (const reader::Problem& p : pyramid.problems())
            if (wanted(p.level)) {
                if (report)
                    report->addProblem(p.level, p.message);
                else
                    printLine(p.message);
                ++problemCount;
            }
    };
    // Each level's lines as soon as it and every level before it are done.
    std::size_t printed = 0;
    // A later level's empty cells, which the pyramid's problems name only for the levels of its run.
    const std::size_t inRun = pyramid.levels().size();
    auto laterEmptyCells = [&](std::size_t i) {
        const LevelFile& f = *levels[i];
        if (i < inRun || f.emptyCells() == 0) return;
        const std::string message = levelFileName(numbers[i]) + ": " +
                                    platform::formatMessage(reader::message::EmptyCells, {f.emptyCells(), f.cellCount()});
        if (report)
            report->addProblem(numbers[i], message);
        else
            printLine(message);
        ++problemCount;
    };
    // The problems of a level not read (damaged, missing, not belonging) in the order of the levels.
    const std::set<int> decoded(numbers.begin(), numbers.end());
    int toldThrough = 0;
    auto tellUnreadBelow = [&](int below) {
        printPyramidProblems([&](int level) { return level >= 1 && level > toldThrough && level < below && !decoded.contains(level); });
        toldThrough = std::max(toldThrough, below - 1);
    };
    auto printLevel = [&](const PyramidDecode& decode, std::size_t i) {
        const LevelFile& f = *levels[i];
        const LevelResult& result = decode.result(i);
        const int k = numbers[i];
        tellUnreadBelow(k);
        // In the order of the cells, whichever thread met them first (a level is told as soon as it is
        // done, before the run's end).
        CellProblems problems = result.problems;
        std::sort(problems.begin(), problems.end());
        cells += f.cellCount() - f.cutCells();  // the cells past a broken table are not read
        pixels += result.pixels.load();
        const bool complete = f.complete() && problems.empty();
        if (report) {
            report->addLevel(k, f, static_cast<std::int64_t>(problems.size()), complete);
            printPyramidProblems([k](int level) { return level == k; });
            laterEmptyCells(i);
            for (const auto& [index, reason] : problems) report->addCellProblem(k, f, index, levelFileName(k) + ": " + reason);
            problemCount += problems.size();
            return;
        }
        if (!options.quiet)
            std::printf("%s: %lld cell%s of %d, %d x %d, %s, %s\n", levelFileName(k).c_str(), static_cast<long long>(f.cellCount()),
                        f.cellCount() == 1 ? "" : "s", f.cellSize(), f.width(), f.height(), methodName(f.header().method),
                        complete ? "complete" : "incomplete");
        printPyramidProblems([k](int level) { return level == k; });
        laterEmptyCells(i);
        for (const auto& [index, reason] : problems) printLine(levelFileName(k) + ": " + reason);
        problemCount += problems.size();
        std::fflush(stdout);
    };
    PyramidDecode decode(levels, options.threads);
    std::size_t shownLevel = 0;  // the level the progress shows, 1-based
    auto show = [&](std::size_t i) {
        if (shownLevel == i + 1) return;
        shownLevel = i + 1;
        state.Level.CellCount = levels[i]->cellCount();
        panel.showLevel(static_cast<int>(shownLevel));
    };
    decode.run([&] {
        // The progress shows the first level not yet done, as a conversion shows the level it writes;
        // every level is shown, however fast it went.
        for (; printed < levels.size() && decode.levelDone(printed); ++printed) {
            show(printed);
            panel.endProgress();
            printLevel(decode, printed);
        }
        if (printed < levels.size()) {
            show(printed);
            panel.showCellsDone(static_cast<int>(decode.result(printed).done.load()));
            panel.pumpMessages();
        }
    });
    panel.endProgress();
    if (const int signal = stopSignal.load(); signal != 0) {
        std::int64_t checked = 0;
        for (std::size_t i = 0; i < levels.size(); ++i) checked += decode.result(i).done.load();
        if (report)
            printJson(report->document(cells, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), true));
        std::fprintf(stderr, "%s: stopped: %lld of %lld cells checked\n", programName, static_cast<long long>(checked),
                     static_cast<long long>(decode.cellCount()));
        return 128 + signal;
    }
    const int shown = static_cast<int>(levels.size());
    printPyramidProblems([&](int level) { return level < 1 || (level > toldThrough && !decoded.contains(level)); });

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (report) {
        printJson(report->document(cells, seconds, false));
        return problemCount == 0 ? exitOk : exitProblemsFound;
    }
    if (options.quiet) return problemCount == 0 ? exitOk : exitProblemsFound;
    std::printf("verified %d level file%s, %lld cell%s, in %.2f s (%.1f megapixels of cells per second): ", shown,
                shown == 1 ? "" : "s", static_cast<long long>(cells), cells == 1 ? "" : "s", seconds,
                seconds > 0 ? static_cast<double>(pixels) / 1e6 / seconds : 0.0);
    if (problemCount == 0)
        std::printf("complete\n");
    else
        std::printf("%zu problem%s\n", problemCount, problemCount == 1 ? "" : "s");
    std::fflush(stdout);
    return problemCount == 0 ? exitOk : exitProblemsFound;
}

bool isLevelInfoTarget(const std::string& path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tsr") == 0) return true;
    // Opened without waiting: a pipe is no level file, and is not waited on.
    const auto file = reader::FileSource::open(path);
    std::array<std::uint8_t, sizeof layout::signature> start{};
    return file && file->readAt(0, start).bytes == start.size() && std::equal(start.begin(), start.end(), layout::signature);
}

namespace {

// The facts of one level file's header, then of its table when the file keeps every rule; false (the
// problem told on stderr) when it does not.
bool printLevelFacts(const std::string& path)
{
    std::printf("file: %s\n", path.c_str());
    const auto bytes = reader::readHeaderBytes(path);  // a pipe is refused at once, never waited on
    if (const auto h = bytes ? layout::decodeHeader(bytes->data()) : std::nullopt) {
        std::printf("width: %d\n", h->width);
        std::printf("height: %d\n", h->height);
        std::printf("pixel kind: %d%s\n", h->pixelKind,
                    h->pixelKind == layout::pixelKind24 ? " (24-bit)" : h->pixelKind == layout::pixelKind8 ? " (8-bit with a palette)" : "");
        std::printf("cell size: %d\n", h->cellSize);
        std::printf("method: %d%s\n", h->method,
                    h->method == layout::methodJpeg ? " (jpeg)" : h->method == layout::methodPng ? " (png)" : "");
        std::printf("decimation: %d\n", h->decimation);
        std::printf("data start: %d\n", h->dataStart);
    }
    try {
        const LevelFile f = LevelFile::open(path);
        std::printf("grid: %d x %d cells\n", f.columns(), f.rows());
        std::printf("file size: %lld\n", static_cast<long long>(f.fileSize()));
        std::printf("empty cells: %lld\n", static_cast<long long>(f.emptyCells()));
        std::fflush(stdout);
        return true;
    } catch (const reader::ELevelFileInvalid& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", programName, e.what());
        return false;
    }
}

}  // namespace

int runLevelInfo(const Options& options)
{
    if (options.json) return runLevelInfoJson(options);
    std::error_code ec;
    if (!fs::is_directory(options.source, ec)) {
        if (!fs::exists(options.source, ec)) {
            std::fprintf(stderr, "%s: %s: %s\n", programName, options.source.c_str(),
                         platform::formatMessage(reader::message::CannotOpen, {"No such file or directory"}).c_str());
            return exitBadSource;
        }
        return printLevelFacts(options.source) ? exitOk : exitProblemsFound;
    }
    // Every level file of the folder by its number, whether or not the levels belong together.
    std::map<int, std::string> found;
    try {
        found = reader::findLevelFiles(options.source);
    } catch (const reader::EPyramidUnreadable& e) {
        std::fprintf(stderr, "%s: %s\n", programName, e.what());
        return exitBadSource;
    }
    bool good = true;
    bool first = true;
    for (const auto& [k, path] : found) {
        if (!first) std::printf("\n");
        first = false;
        good = printLevelFacts(path) && good;
    }
    return good ? exitOk : exitProblemsFound;
}

}  // namespace tessaro::cli
