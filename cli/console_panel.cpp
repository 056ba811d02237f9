#include "cli/console_panel.hpp"

#include <algorithm>
#include <unistd.h>

namespace tessaro::cli {

std::atomic<bool> stopSignalled{false};

namespace {

constexpr auto barInterval = std::chrono::milliseconds(100);  // a terminal's bar
constexpr auto lineInterval = std::chrono::seconds(5);        // plain lines into a log or a pipe

}  // namespace

ConsolePanel::ConsolePanel(const Options& options, engine::ConversionState& state, std::FILE* progressStream)
    : options_(options), state_(state), progress_(progressStream),
      terminal_(progressStream != nullptr && ::isatty(::fileno(progressStream)) == 1)
{
}

void ConsolePanel::showSourceSize(int width, int height, int bitsPerPixel)
{
    width_ = width;
    height_ = height;
    bits_ = bitsPerPixel;
}

void ConsolePanel::planRun(const std::vector<std::int64_t>& levelPixels)
{
    levelPixels_ = levelPixels;
    totalPixels_ = 0;
    for (const std::int64_t p : levelPixels_) totalPixels_ += static_cast<double>(p);
    start_ = Clock::now();
}

void ConsolePanel::showLevel(int level)
{
    level_ = level;
    cellsDone_ = 0;
    if (progress_ && !options_.quiet && !terminal_) {
        std::fprintf(progress_, "level %d of %zu\n", level, levelPixels_.size());
        std::fflush(progress_);
        lastDraw_ = Clock::now();
    }
}

void ConsolePanel::pumpMessages()
{
    if (stopSignalled.load()) state_.StopRequested = true;
    draw(false);
}

double ConsolePanel::pixelsDone() const
{
    double done = 0;
    const std::size_t finished = level_ > 1 ? static_cast<std::size_t>(level_ - 1) : 0;
    for (std::size_t i = 0; i < finished && i < levelPixels_.size(); ++i) done += static_cast<double>(levelPixels_[i]);
    if (level_ >= 1 && static_cast<std::size_t>(level_) <= levelPixels_.size() && state_.Level.CellCount > 0)
        done += static_cast<double>(levelPixels_[static_cast<std::size_t>(level_ - 1)]) * cellsDone_ /
                static_cast<double>(state_.Level.CellCount);
    return done;
}

void ConsolePanel::draw(bool force)
{
    if (!progress_ || options_.quiet) return;
    const auto now = Clock::now();
    if (!force && now - lastDraw_ < (terminal_ ? std::chrono::duration_cast<Clock::duration>(barInterval)
                                               : std::chrono::duration_cast<Clock::duration>(lineInterval)))
        return;
    lastDraw_ = now;

    const double done = pixelsDone();
    const double percent = totalPixels_ > 0 ? std::min(100.0, 100.0 * done / totalPixels_) : 0.0;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done / seconds / 1e6 : 0.0;
    const long long count = static_cast<long long>(state_.Level.CellCount);
    const std::size_t levels = levelPixels_.size();
    if (terminal_) {
        constexpr int barWidth = 24;
        const int filled = static_cast<int>(percent / 100.0 * barWidth);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(barWidth - filled), '.');
        std::fprintf(progress_, "\r\033[Klevel %d/%zu [%s] %d/%lld cells %5.1f%% %.1f MP/s", level_, levels, bar.c_str(),
                     cellsDone_, count, percent, rate);
        barShown_ = true;
    } else {
        std::fprintf(progress_, "level %d of %zu: %d of %lld cells, %.1f%% of the run, %.1f MP/s\n", level_, levels,
                     cellsDone_, count, percent, rate);
    }
    std::fflush(progress_);
}

void ConsolePanel::endProgress()
{
    if (barShown_ && progress_) {
        std::fputs("\r\033[K", progress_);
        std::fflush(progress_);
        barShown_ = false;
    }
}

}  // namespace tessaro::cli
