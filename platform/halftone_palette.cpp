#include "platform/halftone_palette.hpp"

#include <algorithm>
#include <vector>

namespace tessaro::platform {
namespace {

constexpr int cubeStart = 10;
constexpr int greyStart = 226;
constexpr std::array<std::uint8_t, 6> cubeLevels{0, 51, 102, 153, 204, 255};

std::array<Colour, 256> makeHalftone()
{
    std::array<Colour, 256> p{};
    constexpr std::array<Colour, 10> low{
        makeColour(0, 0, 0),       makeColour(128, 0, 0),   makeColour(0, 128, 0),     makeColour(128, 128, 0),
        makeColour(0, 0, 128),     makeColour(128, 0, 128), makeColour(0, 128, 128),   makeColour(192, 192, 192),
        makeColour(192, 220, 192), makeColour(166, 202, 240)};
    constexpr std::array<Colour, 10> high{
        makeColour(255, 251, 240), makeColour(160, 160, 164), makeColour(128, 128, 128), makeColour(255, 0, 0),
        makeColour(0, 255, 0),     makeColour(255, 255, 0),   makeColour(0, 0, 255),     makeColour(255, 0, 255),
        makeColour(0, 255, 255),   makeColour(255, 255, 255)};
    std::copy(low.begin(), low.end(), p.begin());
    int i = cubeStart;
    for (auto r : cubeLevels)
        for (auto g : cubeLevels)
            for (auto b : cubeLevels) p[i++] = makeColour(r, g, b);
    // Twenty greys that the cube lacks: four between each pair of its grey levels.
    for (int k = 0; k < 20; ++k) {
        int step = k / 4, sub = k % 4 + 1;
        auto v = static_cast<std::uint8_t>(cubeLevels[step] + (51 * sub + 2) / 5);
        p[greyStart + k] = makeColour(v, v, v);
    }
    std::copy(high.begin(), high.end(), p.begin() + 246);
    return p;
}

int distance(Colour a, Colour b)
{
    int dr = redOf(a) - redOf(b), dg = greenOf(a) - greenOf(b), db = blueOf(a) - blueOf(b);
    return dr * dr + dg * dg + db * db;
}

// For each 8-bit channel value the cube levels worth testing: the nearest one and, near a midpoint, both.
struct Candidates {
    std::array<std::array<std::uint8_t, 2>, 256> level{};
    std::array<std::uint8_t, 256> count{};
};

const Candidates& cubeCandidates()
{
    static const Candidates c = [] {
        Candidates t;
        for (int v = 0; v < 256; ++v) {
            int lower = std::min(v / 51, 5);
            int upper = std::min(lower + 1, 5);
            t.level[v][0] = static_cast<std::uint8_t>(lower);
            t.level[v][1] = static_cast<std::uint8_t>(upper);
            t.count[v] = static_cast<std::uint8_t>(upper == lower ? 1 : 2);
        }
        return t;
    }();
    return c;
}

// Entries outside the cube: the system colours and the greys, scanned for every lookup.
const std::vector<int>& nonCubeIndices()
{
    static const std::vector<int> v = [] {
        std::vector<int> r;
        for (int i = 0; i < 256; ++i)
            if (i < cubeStart || i >= greyStart) r.push_back(i);
        return r;
    }();
    return v;
}

}  // namespace

const std::array<Colour, 256>& halftonePalette()
{
    static const std::array<Colour, 256> palette = makeHalftone();
    return palette;
}

std::uint8_t nearestIndex(std::span<const Colour> table, Colour colour)
{
    int best = 0, bestDistance = 1 << 30;
    for (std::size_t i = 0; i < table.size(); ++i) {
        int d = distance(table[i], colour);
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
            if (d == 0) break;
        }
    }
    return static_cast<std::uint8_t>(best);
}

std::uint8_t nearestHalftoneIndex(Colour colour)
{
    // The nearest cube entry lies among the two levels around each channel: at most 8 candidates,
    // then the 40 entries outside the cube. Indices are visited so that ties keep the lowest index.
    const auto& palette = halftonePalette();
    const auto& c = cubeCandidates();
    int best = 256, bestDistance = 1 << 30;
    auto consider = [&](int index) {
        int d = distance(palette[index], colour);
        if (d < bestDistance || (d == bestDistance && index < best)) {
            bestDistance = d;
            best = index;
        }
    };
    const int r = redOf(colour), g = greenOf(colour), b = blueOf(colour);
    for (int i = 0; i < c.count[r]; ++i)
        for (int j = 0; j < c.count[g]; ++j)
            for (int k = 0; k < c.count[b]; ++k) consider(cubeStart + c.level[r][i] * 36 + c.level[g][j] * 6 + c.level[b][k]);
    for (int index : nonCubeIndices()) consider(index);
    return static_cast<std::uint8_t>(best);
}

}  // namespace tessaro::platform
