/*
 * Turns the engine's reports into progress on one stream: a bar redrawn in place on a terminal,
 * plain lines elsewhere. The engine's calls mostly just store figures; pumpMessages then draws
 * from them at a limited rate, and also passes a pending stop signal on to the conversion state.
 * Shares are measured in pixels against the plan from planRun or showRunPlan, until the engine
 * reports whole-run figures, which then take precedence. planRun starts the clock behind rate and
 * time left, so it comes before the work, and endProgress comes before other text is printed.
 */
#include "cli/console_panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <unistd.h>

namespace tessaro::cli {

std::atomic<int> stopSignal{0};

namespace {

constexpr auto barInterval = std::chrono::milliseconds(100);  // a terminal's bar
constexpr auto lineInterval = std::chrono::seconds(5);        // plain lines into a log or a pipe

// Whether the stream is a terminal that understands the bar's escape sequences.
bool takesEscapes(std::FILE* stream)
{
    // The null test must come first, since fileno needs a real stream; a panel made without one
    // shows no progress.
    if (stream == nullptr || ::isatty(::fileno(stream)) != 1) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

std::string timeLeftText(double seconds)
{
    // Rounding up comes before the unit is chosen, so 3599.5 becomes 3600 and reads "1 h 00 min",
    // never "59 min 60 s". Negative input and NaN fail the comparison and give 0.
    const long long s = seconds > 0 ? static_cast<long long>(std::ceil(seconds)) : 0;
    char text[64];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    } else {
        // Minutes round up as well: 7201 s gives 7260 / 60 = 121, shown as "2 h 01 min".
        const long long minutes = (s + 59) / 60;
        std::snprintf(text, sizeof text, "%lld h %02lld min", minutes / 60, minutes % 60);
    }
    return text;
}

std::string progressLine(const ProgressFigures& f, bool terminal)
{
    char text[256];
    if (terminal) {
        constexpr int barWidth = 24;
        // The cast truncates, so 99.9 % fills 23 of 24 places and only 100 % fills the bar. The
        // clamp also keeps both lengths from going negative before they are cast to an unsigned
        // size.
        const int filled = std::clamp(static_cast<int>(f.percent / 100.0 * barWidth), 0, barWidth);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(barWidth - filled), '.');
        if (f.wholeRun)
            std::snprintf(text, sizeof text, "%zu levels [%s] %lld/%lld cells %5.1f%% %.1f MP/s", f.levels, bar.c_str(),
                          f.cellsDone, f.cellCount, f.percent, f.megapixelsPerSecond);
        else
            std::snprintf(text, sizeof text, "level %d/%zu [%s] %lld/%lld cells %5.1f%% %.1f MP/s", f.level, f.levels,
                          bar.c_str(), f.cellsDone, f.cellCount, f.percent, f.megapixelsPerSecond);
    } else if (f.wholeRun) {
        std::snprintf(text, sizeof text, "%zu levels: %lld of %lld cells, %.1f%% of the run, %.1f MP/s", f.levels, f.cellsDone,
                      f.cellCount, f.percent, f.megapixelsPerSecond);
    } else {
        std::snprintf(text, sizeof text, "level %d of %zu: %lld of %lld cells, %.1f%% of the run, %.1f MP/s", f.level, f.levels,
                      f.cellsDone, f.cellCount, f.percent, f.megapixelsPerSecond);
    }
    std::string line = text;
    if (f.secondsLeft) line += (terminal ? ", " : ", about ") + timeLeftText(*f.secondsLeft) + " left";
    return line;
}

// Options and state are held by reference and must outlive the panel. The stream is not closed
// here.
ConsolePanel::ConsolePanel(const Options& options, engine::ConversionState& state, std::FILE* progressStream)
    : options_(options), state_(state), progress_(progressStream),
      terminal_(takesEscapes(progressStream))
{
}

void ConsolePanel::showSourceSize(int width, int height, int bitsPerPixel)
{
    width_ = width;
    height_ = height;
    bits_ = bitsPerPixel;
}

void ConsolePanel::planRun(const std::vector<std::int64_t>& levelPixels, ProgressForm form)
{
    levelPixels_ = levelPixels;
    form_ = form;
    start_ = Clock::now();
    // A whole run's first plain line comes after one interval, as a level's after its "level k of N".
    if (form_ == ProgressForm::WholeRun && !terminal_) lastDraw_ = start_;
}

void ConsolePanel::showRunPlan(const engine::RunPlan& plan)
{
    levelPixels_.clear();
    // Widened before multiplying: 100000 by 100000 pixels is 10^10, more than 32 bits hold.
    for (const engine::LevelJob& job : plan) levelPixels_.push_back(std::int64_t{job.level.Width} * job.level.Height);
}

void ConsolePanel::showLevel(int level)
{
    level_ = level;
    // Without this reset the new level would start with the cell count of the one before it.
    cellsDone_ = 0;
    if (progress_ && !options_.quiet && !terminal_ && form_ == ProgressForm::EachLevel) {
        std::fprintf(progress_, "level %d of %zu\n", level, levelPixels_.size());
        std::fflush(progress_);
        // The heading counts as a draw, so the first cell line follows a full interval later.
        lastDraw_ = Clock::now();
    }
}

void ConsolePanel::pumpMessages()
{
    // The signal number is left in place, because the exit status is computed from it after the
    // run.
    if (stopSignal.load() != 0) state_.StopRequested = true;
    draw(false);
}

// Adds the finished levels to a share of the current one, taking its cells as equal in size. With
// levels of 400 and 100 pixels, level 2 at 5 of 10 cells gives 400 + 50 = 450.
double ConsolePanel::pixelsDone() const
{
    if (run_.pixelCount > 0) return static_cast<double>(run_.pixelsDone);
    double done = 0;
    const std::size_t finished = level_ > 1 ? static_cast<std::size_t>(level_ - 1) : 0;
    for (std::size_t i = 0; i < finished && i < levelPixels_.size(); ++i) done += static_cast<double>(levelPixels_[i]);
    // Level 0 means none has begun, and a cell count of 0 would divide by zero.
    if (level_ >= 1 && static_cast<std::size_t>(level_) <= levelPixels_.size() && state_.Level.CellCount > 0)
        done += static_cast<double>(levelPixels_[static_cast<std::size_t>(level_ - 1)]) * cellsDone_ /
                static_cast<double>(state_.Level.CellCount);
    return done;
}

double ConsolePanel::totalPixels() const
{
    // The type of the start value is the type of the sum; a plain 0 would add up in int.
    const std::int64_t planned = std::accumulate(levelPixels_.begin(), levelPixels_.end(), std::int64_t{0});
    return static_cast<double>(run_.pixelCount > 0 ? run_.pixelCount : planned);
}

double ConsolePanel::shareDone() const
{
    if (completed_) return 1.0;
    const double total = totalPixels();
    return total > 0 ? std::min(1.0, pixelsDone() / total) : 0.0;
}

void ConsolePanel::draw(bool force)
{
    if (!progress_ || options_.quiet) return;
    // The whole run is told once the engine has reported it, never a level of it.
    if (form_ == ProgressForm::WholeRun && run_.pixelCount == 0) return;
    const auto now = Clock::now();
    // Both intervals are cast to the clock's own duration, as the two arms of the conditional need
    // a common type.
    if (!force && now - lastDraw_ < (terminal_ ? std::chrono::duration_cast<Clock::duration>(barInterval)
                                               : std::chrono::duration_cast<Clock::duration>(lineInterval)))
        return;
    lastDraw_ = now;

    const double done = pixelsDone();
    const double total = totalPixels();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    ProgressFigures figures;
    figures.level = level_;
    figures.levels = levelPixels_.size();
    figures.wholeRun = run_.pixelCount > 0;
    figures.cellsDone = figures.wholeRun ? run_.cellsDone : cellsDone_;
    figures.cellCount = static_cast<long long>(figures.wholeRun ? run_.cellCount : state_.Level.CellCount);
    figures.percent = total > 0 ? std::min(100.0, 100.0 * done / total) : 0.0;
    // With 3 of 12 megapixels done in 30 s, this gives 0.1 MP/s, and the time left below is 30 * 9
    // / 3 = 90 s.
    figures.megapixelsPerSecond = seconds > 0 ? done / seconds / 1e6 : 0.0;
    // The run so far at its mean rate: the pixels left take as long per pixel as those done.
    if (done > 0 && seconds > 0 && total >= done) figures.secondsLeft = seconds * (total - done) / done;
    const std::string line = progressLine(figures, terminal_);
    if (terminal_) {
        // The carriage return and the erase sequence clear the old bar, so a shorter line leaves
        // no remains. No line end is written, which is why the flush below is needed to make it
        // appear.
        std::fprintf(progress_, "\r\033[K%s", line.c_str());
        barShown_ = true;
    } else {
        std::fprintf(progress_, "%s\n", line.c_str());
    }
    std::fflush(progress_);
}

void ConsolePanel::endProgress()
{
    // The flag keeps a repeated call from telling the final figures twice. The draw is forced
    // because the interval since the last one may not have passed.
    if (completed_ && run_.pixelCount > 0 && !finalShown_) {
        finalShown_ = true;
        draw(true);
    }
    // True only after a bar was drawn, so escape sequences never reach a log or a pipe.
    if (barShown_ && progress_) {
        std::fputs("\r\033[K", progress_);
        std::fflush(progress_);
        barShown_ = false;
    }
}

}  // namespace tessaro::cli
