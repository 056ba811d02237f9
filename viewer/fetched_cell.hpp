#pragma once
// A cell as the workers hand it over: its pixels ready to draw, or why it has none.
#include <QImage>
#include <QString>
#include <cstdint>

#include "viewer/cell_key.hpp"
#include "viewer/view_pyramid.hpp"

namespace tessaro::viewer {

struct FetchedCell {
    QImage image;     // Format_RGB32, the cell's size reduced by 2^shift; null when the cell is damaged
    QString problem;  // for a damaged cell: the reason, naming the file and the cell
    bool damaged() const { return image.isNull(); }
};

// Reads and decodes one cell of the pyramid at the key's reduction; never raises: a cell that cannot
// be read or decoded, or memory that runs out, gives a damaged cell.
FetchedCell fetchCell(const ViewPyramid& pyramid, const CellKey& key) noexcept;

// The bytes a fetched cell holds, as the cache counts them.
std::int64_t costOf(const FetchedCell& cell);
// The bytes a cell of this size will hold once decoded at this reduction, to plan before it arrives.
std::int64_t costOfCell(int width, int height, int shift = 0);

}  // namespace tessaro::viewer
