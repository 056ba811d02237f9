#pragma once
// The main window as tessaro-convert plays it: the settings come from the command line, and what the
// engine shows becomes progress on stderr.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"

namespace tessaro::cli {

// The signal that asked for a stop (SIGINT, SIGTERM or SIGHUP), 0 for none; set by the signal
// handler, handed to the run by the panel's message pump as the stop command.
extern std::atomic<int> stopSignal;

// What one progress line shows.
struct ProgressFigures {
    int level = 0;
    std::size_t levels = 0;
    long long cellsDone = 0;  // of the level under way, or of the whole run
    long long cellCount = 0;
    double percent = 0;      // of the whole run, by pixels
    double megapixelsPerSecond = 0;
    std::optional<double> secondsLeft;  // none until a part of the run is done
    bool wholeRun = false;   // the cells are those of every level (a conversion: all levels at once)
};

// "12 s", "3 min 05 s", "2 h 07 min": a time left, rounded up to what it shows.
std::string timeLeftText(double seconds);
// The bar redrawn in place on a terminal, or a plain line for a log, a pipe or a terminal of
// TERM=dumb (no line end).
std::string progressLine(const ProgressFigures& figures, bool terminal);

class ConsolePanel final : public engine::ControlPanel {
public:
    ConsolePanel(const Options& options, engine::ConversionState& state, std::FILE* progressStream);

    std::string selectedMethodItem() const override { return options_.method; }
    std::string cellSizeText() const override { return std::to_string(options_.cellSize); }
    std::string levelsText() const override { return levels_; }
    std::string qualityText() const override { return options_.quality; }
    bool grayscale() const override { return options_.grey; }
    std::string outputFolderText() const override { return options_.outputFolder; }

    void setLevelsText(const std::string& text) override { levels_ = text; }
    void showSourceSize(int width, int height, int bitsPerPixel) override;
    void showDataSize(std::int64_t bytes) override { dataSize_ = bytes; }
    void showLevel(int level) override;
    void showCellsDone(int cellsDone) override { cellsDone_ = cellsDone; }
    void showRunPlan(const engine::RunPlan& plan) override;
    void showRunProgress(const engine::RunProgress& progress) override { run_ = progress; }
    void showCompleted(bool shown) override { completed_ = shown; }
    void showEstimate(std::int64_t) override {}
    void switchPreviewOff() override {}
    void pumpMessages() override;

    // How progress is told: level by level (a check of the levels in turn: "level k of N" as each
    // begins, then its cells), or for the whole run alone (a conversion writes every level at once).
    enum class ProgressForm { EachLevel, WholeRun };
    // The progress plan: level pixels of each level of the run, so the percentage covers the whole run.
    void planRun(const std::vector<std::int64_t>& levelPixels, ProgressForm form = ProgressForm::EachLevel);
    // Clears the progress bar (a terminal) before the summary; a complete conversion shows its last
    // figures first, the whole run done.
    void endProgress();

    bool completed() const { return completed_; }
    // The share of the run's level pixels in the cells written, 0 to 1 (1 once the run is complete):
    // a stopped run's rate counts the cells done, not the whole source.
    double shareDone() const;
    int levelShown() const { return level_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int bitsPerPixel() const { return bits_; }
    std::int64_t dataSize() const { return dataSize_; }

private:
    using Clock = std::chrono::steady_clock;
    double pixelsDone() const;
    double totalPixels() const;
    void draw(bool force);

    const Options& options_;
    engine::ConversionState& state_;
    std::FILE* progress_;
    bool terminal_;  // a terminal that takes the bar's escape sequences (not TERM=dumb)
    ProgressForm form_ = ProgressForm::EachLevel;
    std::string levels_;
    int width_ = 0;
    int height_ = 0;
    int bits_ = 0;
    std::int64_t dataSize_ = 0;
    int level_ = 0;
    int cellsDone_ = 0;
    bool completed_ = false;
    engine::RunProgress run_;  // a conversion's whole run, as the engine reports it
    std::vector<std::int64_t> levelPixels_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
    bool barShown_ = false;
    bool finalShown_ = false;
};

}  // namespace tessaro::cli
