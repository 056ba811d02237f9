// tessaro-convert: the pyramid of a source written by the same engine and settings as the window's
// start command, without the window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/console_panel.hpp"
#include "cli/json_output.hpp"
#include "cli/options.hpp"
#include "cli/verify.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/conversion_run.hpp"
#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/level_writer.hpp"
#include "engine/source_reader.hpp"
#include "platform/level_layout.hpp"
#include "page/web_site.hpp"

#ifndef TESSARO_VERSION
#define TESSARO_VERSION "0.4.0"
#endif

namespace {

using namespace tessaro;
using namespace tessaro::cli;

constexpr const char* programName = "tessaro-convert";

// A failed write to stdout or stderr (closed, a pipe whose reader left) is ignored: what the
// program prints never changes the outcome of the conversion.
int fail(int status, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", programName, message.c_str());
    return status;
}

// The message of an error met while memory is short: built only if it can be.
template <class MakeMessage>
int failShort(int status, MakeMessage makeMessage)
{
    try {
        return fail(status, makeMessage());
    } catch (const std::bad_alloc&) {
        std::fputs("tessaro-convert: out of memory\n", stderr);
        return status;
    }
}

// Standard streams that the caller closed are opened on /dev/null, so no file the run opens takes
// their number and receives the program's messages.
void keepStandardStreamsOpen()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

extern "C" void onStopSignal(int signal) { stopSignal.store(signal); }

void installSignalHandlers()
{
    // A write past the file-size limit fails with EFBIG and is reported like any failed write; a
    // write to a broken pipe fails with EPIPE and is ignored like any failed message.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // One signal stops after the cells under way; a second one ends the program at once (the levels
    // then stay under their temporary names, never as k.tsr files that look complete).
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void printFacts(const ConsolePanel& panel, const engine::ConversionState& state)
{
    if (const auto& d = state.Source.Decoded) {
        // An image read through libvips: what the file holds, then what the reading makes of it.
        std::printf("format: %s\n", d->format.c_str());
        std::printf("width: %d\n", panel.width());
        std::printf("height: %d\n", panel.height());
        std::printf("bands: %d (%s%s)\n", d->bands, d->colours.c_str(), d->alpha ? " and alpha" : "");
        std::printf("bits per sample: %d%s\n", d->bitsPerSample, d->sampleKind == "float" ? " (float)" : "");
        if (d->pages > 1) std::printf("page: %d of %d\n", d->page + 1, d->pages);
        std::printf("reading: %s\n", d->treatment.c_str());
        if (!d->decodedWhole.empty())
            std::printf("decoded whole: yes (%s), within the limit of %lld pixels (--max-pixels)\n", d->decodedWhole.c_str(),
                        static_cast<long long>(d->maxPixels));
        std::printf("data size: %lld (as 8-bit RGB)\n", static_cast<long long>(panel.dataSize()));
        std::printf("max levels: %d\n", state.Source.MaxLevels);
        return;
    }
    std::printf("width: %d\n", panel.width());
    std::printf("height: %d\n", panel.height());
    std::printf("bits per pixel: %d\n", panel.bitsPerPixel());
    std::printf("data size: %lld\n", static_cast<long long>(panel.dataSize()));
    std::printf("max levels: %d\n", state.Source.MaxLevels);
}

// Opens the source as the window's open command does: header, facts, maximum number of levels.
void openSource(engine::ConversionState& state, ConsolePanel& panel, const std::string& path)
{
    state.SourcePath = path;
    engine::ReadSourceHeader(state, panel);
    engine::CountMaxLevels(state, panel);
}

// The options of a source that the image loader reads.
void takeSourceOptions(const Options& options, engine::ConversionState& state)
{
    state.SourceOptions.page = options.page - 1;
    state.SourceOptions.background = options.background;
    state.SourceOptions.keepOrientation = options.keepOrientation;
    state.SourceOptions.maxPixels = options.maxPixels;
    state.SourceOptions.acceptDamaged = options.acceptDamaged;
    state.AveragedLevels = options.averaged;
}

int runInfo(const Options& options)
{
    engine::ConversionState state;
    takeSourceOptions(options, state);
    ConsolePanel panel(options, state, nullptr);
    if (!options.json) {
        openSource(state, panel, options.source);
        printFacts(panel, state);
        return exitOk;
    }
    try {
        openSource(state, panel, options.source);
    } catch (const engine::ESourceError& e) {
        // The document tells the refusal too; the message and the status stay those of --info.
        printJson(sourceInfoJson(options.source, std::nullopt, {e.what()}));
        throw;
    }
    SourceFacts facts{panel.width(), panel.height(), panel.bitsPerPixel(), panel.dataSize(), state.Source.MaxLevels, std::nullopt};
    if (const auto& d = state.Source.Decoded)
        facts.decoded = SourceFacts::Decoded{d->format, d->bands, d->bitsPerSample, d->treatment, d->orientation, d->decodedWhole, d->maxPixels};
    printJson(sourceInfoJson(options.source, facts, {}));
    return exitOk;
}

// Whether the path leads to something that is neither a regular file nor a folder (a FIFO, a socket,
// a device), which reading would block on or never end.
bool isSpecialFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// What a run was doing when it failed, for the messages that carry no file name of their own.
std::string doing(const ConsolePanel& panel, const engine::ConversionState& state)
{
    if (panel.levelShown() == 0) return "reading the source \"" + state.SourcePath + "\"";
    return "writing level " + std::to_string(panel.levelShown()) + " (" +
           engine::levelFilePath(state.OutputFolder, panel.levelShown()) + ")";
}

// The numbers of the level files in the folder above `written`: levels of an earlier run, which this
// one neither wrote nor removed.
std::vector<int> levelsAbove(const std::string& folder, int written)
{
    std::vector<int> levels;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::optional<int> k = platform::layout::levelNumberOf(it->path().filename().string());
        if (k && *k > written) levels.push_back(*k);
    }
    std::sort(levels.begin(), levels.end());
    return levels;
}

// Says which level files in the folder are not part of the pyramid just written; they stay as they are.
void noteEarlierLevels(const std::string& folder, int written)
{
    const std::vector<int> earlier = levelsAbove(folder, written);
    if (earlier.empty()) return;
    std::string names;
    for (const int k : earlier) names += (names.empty() ? "" : ", ") + engine::levelFileName(k);
    const bool one = earlier.size() == 1;
    std::fprintf(stderr, "%s: %s in %s %s from an earlier run and %s not part of this pyramid\n", programName, names.c_str(),
                 folder.empty() ? "." : folder.c_str(), one ? "is" : "are", one ? "is" : "are");
}

// What a stop kept: "stopped: level 1 84 % of its cells, level 2 88 %, level 3 complete, level 4 none".
std::string stopSummary(const std::vector<engine::LevelKept>& kept)
{
    if (kept.empty()) return "stopped before any cell was finished: no level file was put in place, the folder is as it was";
    std::string text = "stopped:";
    bool sharesSaid = false;  // the first share is said in full
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const engine::LevelKept& k = kept[i];
        text += (i == 0 ? " level " : ", level ") + std::to_string(i + 1) + " ";
        if (k.cells == k.cellCount) {
            text += "complete";
        } else if (k.cells == 0) {
            text += "none";
        } else {
            // Rounded down: a stopped level never shows 100 %.
            text += std::to_string(100 * k.cells / k.cellCount) + " %" + (sharesSaid ? "" : " of its cells");
            sharesSaid = true;
        }
    }
    return text;
}

// The folders a run made for its output, removed again when the run ends without a level file in
// them (a source refused at its first row): a failed run leaves the file system as it found it.
class MadeFolders {
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders()
    {
        // Innermost first; a folder that holds anything is no longer only the run's, and stays.
        std::error_code ec;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if (!std::filesystem::remove(*it, ec)) break;
    }
    // Notes the folders of `folder`'s path that are missing now, outermost first.
    void noteMissing(const std::string& folder)
    {
        std::error_code ec;
        std::vector<std::filesystem::path> missing;
        for (std::filesystem::path p(folder); !p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec)); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        made_.assign(missing.rbegin(), missing.rend());
    }
    // The run kept its files: the folders are the user's from now on.
    void keep() { made_.clear(); }

private:
    std::vector<std::filesystem::path> made_;
};

// Makes the output folder; an empty name is the current directory, as an empty output-folder field is.
// A folder the file system refuses (a symlink loop, a name too long) is reported as such, not as the
// library's own text.
bool makeOutputFolder(const std::string& folder, MadeFolders& made, std::string& problem)
{
    if (folder.empty()) return true;
    made.noteMissing(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::error_code statError;
    if (std::filesystem::is_directory(folder, statError)) return true;
    if (!ec) ec = statError;
    problem = "the output folder \"" + folder + "\" cannot be created: " +
              (ec ? ec.message() : std::string("a file of that name is in the way"));
    return false;
}

int runConversion(const Options& options)
{
    engine::ConversionState state;
    ConsolePanel panel(options, state, stderr);
    state.WorkerThreads = options.threads;
    takeSourceOptions(options, state);
    try {
        openSource(state, panel, options.source);
    } catch (const std::bad_alloc&) {
        return failShort(exitFailed, [&] { return "out of memory while " + doing(panel, state); });
    }
    // What the user would type into the levels field after opening the source.
    if (options.levels) panel.setLevelsText(std::to_string(*options.levels));

    const int maxLevels = state.Source.MaxLevels;
    const int levels = options.levels ? std::min(*options.levels, maxLevels) : maxLevels;
    if (!options.quiet) {
        std::printf("source: %s\n", options.source.c_str());
        printFacts(panel, state);
        std::printf("levels: %d%s, cell size %d, method %s", levels,
                    options.levels && *options.levels > maxLevels ? " (limited to the source's maximum)" : "",
                    options.cellSize, options.method.c_str());
        if (options.method == "jpeg") std::printf(", quality \"%s\"%s", options.quality.c_str(), options.grey ? ", grey" : "");
        std::printf("\noutput: %s\n", options.outputFolder.c_str());
        std::fflush(stdout);
        if (options.grey && options.method == "png")
            std::fprintf(stderr, "%s: warning: --grey has no effect with --method png: PNG cells keep their colours\n",
                         programName);
    }

    // --web without the page's library would convert, then write a page that cannot show anything;
    // into a folder holding files that are not the page's, it would convert, then refuse to write it.
    if (options.web) {
        try {
            const std::string root = web::findSiteRoot();
            web::requireLibrary(web::loadSite(root), root);
            web::checkSiteFiles(options.outputFolder.empty() ? "." : options.outputFolder, options.force);
        } catch (const Exception& e) {
            return fail(exitWriteFailed, e.what());
        }
    }

    MadeFolders made;
    std::string problem;
    if (!makeOutputFolder(options.outputFolder, made, problem)) return fail(exitWriteFailed, problem);

    // The levels come from the run's own plan as it begins (showRunPlan); the clock starts here.
    panel.planRun({}, ConsolePanel::ProgressForm::WholeRun);

    const auto start = std::chrono::steady_clock::now();
    try {
        engine::SpeedButton3Click(state, panel);
    } catch (const std::bad_alloc&) {
        panel.endProgress();
        return failShort(exitFailed, [&] { return "out of memory while " + doing(panel, state); });
    } catch (const EStreamError& e) {
        // A cell's buffer that cannot grow: memory ran out too.
        panel.endProgress();
        return failShort(exitFailed, [&] { return "out of memory while " + doing(panel, state) + ": " + e.what(); });
    } catch (const std::filesystem::filesystem_error&) {
        panel.endProgress();
        throw;
    } catch (const std::system_error& e) {
        panel.endProgress();
        // The one system error of a run that is not a file's: a worker thread the system refuses.
        if (e.code() == std::errc::resource_unavailable_try_again)
            return fail(exitFailed, "cannot start " + std::to_string(options.threads) + " worker threads: " + e.code().message());
        throw;
    } catch (...) {
        panel.endProgress();
        throw;
    }
    panel.endProgress();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The files of this run: every level, also after a stop, unless the stop came before any cell was
    // finished (then none).
    const int written = panel.completed() ? state.LevelsToWrite : static_cast<int>(state.LevelsKept.size());
    if (written > 0) made.keep();
    if (!options.quiet) {
        std::int64_t bytes = 0;
        for (int k = 1; k <= written; ++k) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(engine::levelFilePath(options.outputFolder, k), ec);
            if (!ec) bytes += static_cast<std::int64_t>(size);
        }
        // The source pixels of the cells written: all of them unless a stop came first.
        const double megapixels = static_cast<double>(state.Source.Width) * state.Source.Height / 1e6 * panel.shareDone();
        const double rate = seconds > 0 ? megapixels / seconds : 0.0;
        if (panel.completed())
            std::printf("wrote %d level file%s, %lld bytes, in %.2f s (%.1f source megapixels per second)\n", written,
                        written == 1 ? "" : "s", static_cast<long long>(bytes), seconds, rate);
        else if (written == 0)
            std::printf("stopped: no level file was put in place, in %.2f s\n", seconds);
        else
            std::printf("stopped: %d level file%s kept with the cells finished, %lld bytes, in %.2f s (%.1f source megapixels per second)\n",
                        written, written == 1 ? "" : "s", static_cast<long long>(bytes), seconds, rate);
        std::fflush(stdout);
    }
    if (!options.quiet && written > 0) noteEarlierLevels(options.outputFolder, written);
    // Damage let pass (--accept-damaged) is said even with --quiet: the pyramid is not the whole picture.
    if (const auto& damage = state.SourceDamage) {
        std::string rows = damage->firstRow < 0 ? std::string("before its first row")
                           : damage->firstRow == 0 && damage->lastRow == state.Source.Height - 1
                               ? std::string("while the whole image was decoded")
                               : "while rows " + std::to_string(damage->firstRow) + " to " + std::to_string(damage->lastRow) + " of " +
                                     std::to_string(state.Source.Height) + " were read (rows above them are whole)";
        std::fprintf(stderr, "%s: warning: the source file \"%s\" is damaged: %s; met %s, the rest as the decoder gave it\n", programName,
                     options.source.c_str(), damage->reason.c_str(), rows.c_str());
    }
    if (options.web && written > 0) {
        try {
            const std::string page = web::writeSite(options.outputFolder.empty() ? "." : options.outputFolder, options.force);
            if (!options.quiet) std::printf("web page: %s\n", page.c_str());
            std::fflush(stdout);
        } catch (const Exception& e) {  // the page's files missing, not ours or not writable, the pyramid unreadable
            return fail(exitWriteFailed, e.what());
        }
    }
    if (!panel.completed()) {
        std::fprintf(stderr, "%s: %s\n", programName, stopSummary(state.LevelsKept).c_str());
        const int signal = stopSignal.load();
        return signal != 0 ? 128 + signal : exitStopped;
    }
    return exitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    keepStandardStreamsOpen();
    Options options;
    try {
        options = parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const UsageError& e) {
        return fail(exitBadOptions, std::string(e.what()) + " (see --help)");
    } catch (const std::bad_alloc&) {
        return failShort(exitFailed, [] { return std::string("out of memory while reading the command line"); });
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return exitOk;
    }
    if (options.version) {
        std::printf("%s %s\n", programName, TESSARO_VERSION);
        return exitOk;
    }

    installSignalHandlers();
    try {
        if (options.verify) return runVerify(options);
        // A FIFO or a device is never read to tell a level file from a source: the source's own open
        // refuses it at once.
        if (options.info && !isSpecialFile(options.source) && isLevelInfoTarget(options.source)) return runLevelInfo(options);
        return options.info ? runInfo(options) : runConversion(options);
    } catch (const engine::ESourceError& e) {
        return fail(exitBadSource, e.what());
    } catch (const engine::ELevelFileError& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const engine::EOutputFolderError& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const engine::EOutputFolderBusy& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const engine::ELevelTooLarge& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const tessaro::Exception& e) {
        return fail(exitFailed, e.what());
    } catch (const std::bad_alloc&) {
        // Before the run had its own account of what was under way.
        return failShort(exitFailed, [&] { return "out of memory while preparing the conversion of \"" + options.source + "\""; });
    } catch (const std::filesystem::filesystem_error& e) {
        // A folder the file system refuses, named with the system's reason.
        return fail(exitWriteFailed, "the output folder \"" + options.outputFolder + "\" cannot be used: " + e.code().message());
    } catch (const std::exception& e) {
        return fail(exitFailed, e.what());
    }
}
