#pragma once
// One cell of the pyramid: its level (1-based), its place in that level's grid, and the reduction it
// is decoded at (by 2^shift; 0 for its own size).
#include <compare>
#include <cstddef>
#include <functional>

namespace tessaro::viewer {

struct CellKey {
    int level = 0;
    int column = 0;
    int row = 0;
    int shift = 0;
    int part = 0;  // of a cell read in parts (see PartGrid), row by row; 0 for a cell read whole
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
};

struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept
    {
        std::size_t h = static_cast<std::size_t>(k.level);
        h = h * 0x9E3779B97F4A7C15ull + static_cast<std::size_t>(k.column);
        h = h * 0x9E3779B97F4A7C15ull + static_cast<std::size_t>(k.row);
        h = h * 0x9E3779B97F4A7C15ull + static_cast<std::size_t>(k.shift);
        h = h * 0x9E3779B97F4A7C15ull + static_cast<std::size_t>(k.part);
        return h ^ (h >> 29);
    }
};

}  // namespace tessaro::viewer
