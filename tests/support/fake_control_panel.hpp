/*
 * Stores the settings as plain fields that the getters hand back unconverted, and keeps the last
 * value given to each show call. A test sets the fields, passes the object on as an
 * engine::ControlPanel, then reads the results. The order of calls goes into one shared list,
 * which the frequent or purely counted calls stay out of.
 */
#pragma once
// The main window as tests see it: settings are plain strings, and what the engine shows is recorded.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/control_panel.hpp"

namespace tessaro::testsupport {

struct FakeControlPanel : engine::ControlPanel {
    // Settings, as typed.
    std::string methodItem;  // "" = no item selected
    std::string cellSize = "110";
    std::string levels = "1";
    std::string quality = "50";
    bool greyscale = false;
    std::string outputFolder;

    // What the engine showed last.
    std::string levelsShown;
    // -1 means not shown yet, so a 0 that was really shown can be told apart.
    int shownWidth = -1;
    int shownHeight = -1;
    int shownBits = -1;
    std::int64_t shownDataSize = -1;
    int shownLevel = -1;
    int shownCellsDone = -1;
    bool completedShown = false;
    std::int64_t shownEstimate = -1;
    int previewSwitchedOff = 0;
    int pumps = 0;
    std::vector<std::string> calls;  // order of the show calls

    std::string selectedMethodItem() const override { return methodItem; }
    std::string cellSizeText() const override { return cellSize; }
    std::string levelsText() const override { return levels; }
    std::string qualityText() const override { return quality; }
    bool grayscale() const override { return greyscale; }
    std::string outputFolderText() const override { return outputFolder; }

    // Changes the setting as well as the record: with levels at "9", a call with "4" makes
    // levelsText() return "4" from then on.
    void setLevelsText(const std::string& text) override { levels = levelsShown = text; calls.push_back("levels"); }
    void showSourceSize(int width, int height, int bitsPerPixel) override
    {
        shownWidth = width;
        shownHeight = height;
        shownBits = bitsPerPixel;
        calls.push_back("size");
    }
    void showDataSize(std::int64_t bytes) override { shownDataSize = bytes; calls.push_back("data"); }
    void showLevel(int level) override { shownLevel = level; calls.push_back("level"); }
    // Adds nothing to calls, so the recorded order does not depend on how often progress is
    // reported.
    void showCellsDone(int cellsDone) override { shownCellsDone = cellsDone; }
    void showCompleted(bool shown) override { completedShown = shown; calls.push_back("completed"); }
    void showEstimate(std::int64_t bytes) override { shownEstimate = bytes; calls.push_back("estimate"); }
    void switchPreviewOff() override { ++previewSwitchedOff; }
    void pumpMessages() override { ++pumps; }
};

}  // namespace tessaro::testsupport
