#pragma once
// A cell as the workers hand it over: its pixels ready to draw, or why it has none.
#include <QImage>
#include <cstdint>
#include <string>

#include "reader/pyramid.hpp"
#include "viewer/cell_key.hpp"

namespace tessaro::viewer {

struct FetchedCell {
    QImage image;         // Format_RGB32, the cell's own size; null when the cell is damaged
    std::string problem;  // for a damaged cell: the reader's message, naming the file and the cell
    bool damaged() const { return image.isNull(); }
};

// Reads and decodes one cell of the pyramid; never raises: a cell that cannot be read or decoded, or
// memory that runs out, gives a damaged cell.
FetchedCell fetchCell(const reader::Pyramid& pyramid, const CellKey& key) noexcept;

// The bytes a fetched cell holds, as the cache counts them.
std::int64_t costOf(const FetchedCell& cell);
// The bytes a cell of this size will hold once decoded, to plan before it arrives.
std::int64_t costOfCell(int width, int height);

}  // namespace tessaro::viewer
