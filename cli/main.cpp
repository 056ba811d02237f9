// tessaro-convert: the pyramid of a source written by the same engine and settings as the window's
// start command, without the window.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/console_panel.hpp"
#include "cli/options.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/conversion_run.hpp"
#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/level_writer.hpp"
#include "engine/source_reader.hpp"
#include "reader/pyramid.hpp"
#include "server/web_errors.hpp"
#include "server/web_site.hpp"

#ifndef TESSARO_VERSION
#define TESSARO_VERSION "0.4.0"
#endif

namespace {

using namespace tessaro;
using namespace tessaro::cli;

constexpr const char* programName = "tessaro-convert";

int fail(int status, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", programName, message.c_str());
    return status;
}

extern "C" void onInterrupt(int) { stopSignalled.store(true); }

void installStopHandler()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // One Ctrl-C stops after the cells under way; a second one ends the program at once (the level
    // under way then stays under its temporary name, never as a k.tsr that looks complete).
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

void printFacts(const ConsolePanel& panel, const engine::ConversionState& state)
{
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

int runInfo(const Options& options)
{
    engine::ConversionState state;
    ConsolePanel panel(options, state, nullptr);
    openSource(state, panel, options.source);
    printFacts(panel, state);
    return exitOk;
}

int runConversion(const Options& options)
{
    installStopHandler();
    engine::ConversionState state;
    ConsolePanel panel(options, state, stderr);
    state.WorkerThreads = options.threads;
    openSource(state, panel, options.source);
    // What the user would type into the levels field after opening the source.
    if (options.levels) panel.setLevelsText(std::to_string(*options.levels));

    const int maxLevels = state.Source.MaxLevels;
    const int levels = options.levels ? std::min(*options.levels, maxLevels) : maxLevels;
    std::printf("source: %s\n", options.source.c_str());
    printFacts(panel, state);
    std::printf("levels: %d%s, cell size %d, method %s", levels,
                options.levels && *options.levels > maxLevels ? " (limited to the source's maximum)" : "",
                options.cellSize, options.method.c_str());
    if (options.method == "jpeg") std::printf(", quality \"%s\"%s", options.quality.c_str(), options.grey ? ", grey" : "");
    std::printf("\noutput: %s\n", options.outputFolder.c_str());
    std::fflush(stdout);

    // An empty OUTPUT_FOLDER is the current directory, as an empty output-folder field is.
    std::error_code ec;
    if (!options.outputFolder.empty()) std::filesystem::create_directories(options.outputFolder, ec);
    if (!options.outputFolder.empty() && !std::filesystem::is_directory(options.outputFolder))
        return fail(exitWriteFailed, "the output folder \"" + options.outputFolder + "\" cannot be created: " +
                                         (ec ? ec.message() : std::string("a file of that name is in the way")));

    std::vector<std::int64_t> levelPixels;
    for (int k = 1; k <= levels; ++k) {
        const engine::LevelGeometry g = engine::PlanLevelGeometry(state.Source, options.cellSize, k, levels);
        levelPixels.push_back(std::int64_t{g.Width} * g.Height);
    }
    panel.planRun(levelPixels);

    const auto start = std::chrono::steady_clock::now();
    try {
        engine::SpeedButton3Click(state, panel);
    } catch (...) {
        panel.endProgress();
        throw;
    }
    panel.endProgress();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The files of this run: every level begun; the one under way at a stop is finished too.
    const int written = panel.completed() ? state.LevelsToWrite : panel.levelShown();
    std::int64_t bytes = 0;
    for (int k = 1; k <= written; ++k) {
        const auto size = std::filesystem::file_size(engine::LevelFilePath(options.outputFolder, k), ec);
        if (!ec) bytes += static_cast<std::int64_t>(size);
    }
    const double megapixels = static_cast<double>(state.Source.Width) * state.Source.Height / 1e6;
    std::printf("wrote %d level file%s, %lld bytes, in %.2f s (%.1f source megapixels per second)\n", written,
                written == 1 ? "" : "s", static_cast<long long>(bytes), seconds, seconds > 0 ? megapixels / seconds : 0.0);
    std::fflush(stdout);
    if (options.web && written > 0) {
        std::printf("web page: %s\n", web::writeSite(options.outputFolder.empty() ? "." : options.outputFolder).c_str());
        std::fflush(stdout);
    }
    if (!panel.completed()) {
        std::fprintf(stderr, "%s: stopped: level %d was finished with %d of its %lld cells\n", programName,
                     panel.levelShown(), state.CellsDone, static_cast<long long>(state.Level.CellCount));
        return exitStopped;
    }
    return exitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Options options;
    try {
        options = ParseOptions(args);
    } catch (const UsageError& e) {
        return fail(exitBadOptions, std::string(e.what()) + " (see --help)");
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return exitOk;
    }
    if (options.version) {
        std::printf("%s %s\n", programName, TESSARO_VERSION);
        return exitOk;
    }

    try {
        return options.info ? runInfo(options) : runConversion(options);
    } catch (const engine::ESourceError& e) {
        return fail(exitBadSource, e.what());
    } catch (const engine::ELevelFileError& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const engine::ELevelTooLarge& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const web::ESiteError& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const reader::EPyramidUnreadable& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const tessaro::Exception& e) {
        return fail(exitFailed, e.what());
    } catch (const std::bad_alloc&) {
        return fail(exitFailed, "out of memory");
    } catch (const std::exception& e) {
        return fail(exitFailed, e.what());
    }
}
