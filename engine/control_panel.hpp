#pragma once
// The main window as the engine sees it. The settings are read as typed, at the moment they are needed,
// so a value changed between two cells applies from the next cell on. The Qt window, the command-line
// converter and the tests each implement it.
#include <cstdint>
#include <string>

#include "engine/level_job.hpp"

namespace tessaro::engine {

// The whole run's work so far: the cells of every level written, and their level pixels (a cell
// streamed row by row counts the rows encoded).
struct RunProgress {
    std::int64_t cellsDone = 0;
    std::int64_t cellCount = 0;
    std::int64_t pixelsDone = 0;
    std::int64_t pixelCount = 0;
};

class ControlPanel {
public:
    virtual ~ControlPanel() = default;

    // Settings.
    virtual std::string selectedMethodItem() const = 0;  // the method list's selected item; "" when none
    virtual std::string cellSizeText() const = 0;        // cell-size field
    virtual std::string levelsText() const = 0;          // levels field
    virtual std::string qualityText() const = 0;         // quality field
    virtual bool grayscale() const = 0;                  // greyscale switch
    virtual std::string outputFolderText() const = 0;    // output-folder field

    // What the engine shows.
    virtual void setLevelsText(const std::string& text) = 0;                  // levels field
    virtual void showSourceSize(int width, int height, int bitsPerPixel) = 0;  // the three fact labels
    virtual void showDataSize(std::int64_t bytes) = 0;                         // the file-size label
    // The source's format ("BMP" for our own bitmap layout, "PNG", "TIFF", ...) and, for one the image
    // loader reads, what the reading does to it ("alpha drawn over white"; empty for a bitmap).
    virtual void showSourceFormat(const std::string& /*format*/, const std::string& /*treatment*/) {}
    virtual void showLevel(int level) = 0;                                     // current-level label
    virtual void showCellsDone(int cellsDone) = 0;                             // cells-processed label
    // The levels of a run as planned, once they are checked and before any is written.
    virtual void showRunPlan(const RunPlan&) {}
    // The run as a whole, before each pump; the window's labels show the level under way instead.
    virtual void showRunProgress(const RunProgress&) {}
    virtual void showCompleted(bool shown) = 0;                                // the "готово" label
    virtual void showEstimate(std::int64_t bytes) = 0;                         // expected output size
    // Unticks the preview switch, which hides the preview window.
    virtual void switchPreviewOff() = 0;
    // Lets pending window messages run, so a stop request can arrive between two cells.
    virtual void pumpMessages() = 0;
};

}  // namespace tessaro::engine
