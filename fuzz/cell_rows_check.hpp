#pragma once
// The reduced decode of codecs/cell_rows.hpp on a fuzz input, for the JPEG and PNG targets: the
// cell's size from the caller, the shift and a window from an option byte. Only tessaro::Exception
// may come out; the rows come in order, as many as the window has at that shift, each once.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codecs/cell_rows.hpp"

namespace tessaro::fuzzing {

inline void checkCellRows(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, std::uint8_t option)
{
    if (width < 1 || height < 1 || std::int64_t{width} * height > (std::int64_t{1} << 22)) return;
    const int shift = option & 7;
    std::optional<codecs::CellWindow> window;
    if (option & 8) {
        // A window of the cell's lower right part, its corner on the shift's grid.
        const int x = (width / 3) >> shift << shift, y = (height / 2) >> shift << shift;
        window = codecs::CellWindow{x, y, width - x, height - y};
    }
    const codecs::CellWindow w = window.value_or(codecs::CellWindow{0, 0, width, height});
    const int rows = codecs::reducedEdge(w.height, shift);
    // Bytes a piece at a time, of a size the option picks.
    const std::size_t piece = option & 16 ? 1 : option & 32 ? 7 : bytes.size() + 1;
    std::size_t at = 0;
    int next = 0;
    try {
        codecs::decodeCellRows(
            method,
            [&](std::span<std::uint8_t> out) {
                const std::size_t n = std::min({out.size(), bytes.size() - at, piece});
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
                at += n;
                return n;
            },
            width, height, shift,
            [&](int y, const std::uint32_t* row) {
                if (y != next || y >= rows || row == nullptr) std::abort();
                ++next;
                return true;
            },
            window);
    } catch (const Exception&) {
        return;
    }
    if (next != rows) std::abort();  // a decode that ends without error gave every row
}

}  // namespace tessaro::fuzzing
