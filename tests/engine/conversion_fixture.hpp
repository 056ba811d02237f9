#pragma once
// Sources, panels and expectations shared by the conversion tests.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/conversion_run.hpp"
#include "engine/conversion_state.hpp"
#include "engine/geometry.hpp"
#include "engine/source_reader.hpp"
#include "platform/halftone_palette.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

namespace tessaro::testsupport {

inline std::uint32_t noise(int x, int y)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// A 24-bit picture with gradients, noise and a hard diagonal edge; red and blue differ everywhere,
// so a swap of the two shows.
inline platform::Colour scene(int x, int y)
{
    const std::uint32_t n = noise(x, y) & 15;
    const auto r = static_cast<std::uint8_t>((x / 2 + n) & 0xFF);
    const auto g = static_cast<std::uint8_t>((y / 3 + 2 * n) & 0xFF);
    const auto b = static_cast<std::uint8_t>(((x + y) % 97 < 40 ? 220 : 35) + (n & 7));
    return platform::makeColour(r, g, b);
}

// Palette indices of an 8-bit picture: bands and noise over all 256 entries.
inline std::uint32_t sceneIndex(int x, int y) { return (static_cast<std::uint32_t>(x / 3 + (y / 5) * 7) + (noise(x, y) & 3)) & 0xFF; }

// Writes a source of the scene; returns its path.
inline std::string writeScene(const TempDir& dir, int width, int height, int bits, const std::string& name = "source.bmp")
{
    const std::string path = dir.file(name);
    const auto palette = distinctPalette();
    const bool ok = bits == 8 ? writeBmp(path, width, height, 8, sceneIndex, palette)
                              : writeBmp(path, width, height, 24, [](int x, int y) { return scene(x, y); });
    if (!ok) throw std::runtime_error("cannot write " + path);
    return path;
}

// The colour a source pixel shows.
inline platform::Colour sourceColour(int bits, int x, int y)
{
    return bits == 8 ? distinctPalette()[sceneIndex(x, y)] : scene(x, y);
}

// The nearest halftone colour by squared distance, lowest index on ties, by scanning every entry.
inline platform::Colour nearestHalftoneColour(platform::Colour c)
{
    const auto& table = platform::halftonePalette();
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < 256; ++i) {
        const platform::Colour t = table[static_cast<std::size_t>(i)];
        const long dr = long{platform::redOf(t)} - platform::redOf(c);
        const long dg = long{platform::greenOf(t)} - platform::greenOf(c);
        const long db = long{platform::blueOf(t)} - platform::blueOf(c);
        const long d = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return table[static_cast<std::size_t>(best)];
}

// The fake window, with a hook at every message pump and a stop after a given number of pumps.
struct RunPanel : FakeControlPanel {
    engine::ConversionState* state = nullptr;
    int stopAfterPumps = -1;
    std::function<void()> onPump;
    std::vector<int> levelsShown;
    engine::RunPlan planShown;
    int plansShown = 0;

    void showRunPlan(const engine::RunPlan& plan) override
    {
        planShown = plan;
        ++plansShown;
    }
    void showLevel(int level) override
    {
        FakeControlPanel::showLevel(level);
        levelsShown.push_back(level);
    }
    void pumpMessages() override
    {
        FakeControlPanel::pumpMessages();
        if (onPump) onPump();
        if (pumps == stopAfterPumps) engine::Button1Click(*state);
    }
};

// A window with a source opened, as the open command leaves it. Cells are encoded on the running
// thread alone unless threads says otherwise (0: every core), so a pump follows every cell.
struct OpenedSource {
    engine::ConversionState state;
    RunPanel panel;

    explicit OpenedSource(const std::string& path, const std::string& outputFolder, const std::string& cellSize = "110",
                          int threads = 1)
    {
        state.WorkerThreads = threads;
        panel.state = &state;
        panel.cellSize = cellSize;
        panel.outputFolder = outputFolder;
        state.SourcePath = path;
        engine::ReadSourceHeader(state, panel);
        engine::CountMaxLevels(state, panel);
    }
    void start() { engine::SpeedButton3Click(state, panel); }
};

// Names of the files in a folder, sorted.
inline std::vector<std::string> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tessaro::testsupport
