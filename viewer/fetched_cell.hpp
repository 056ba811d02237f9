#pragma once
// A cell as the workers hand it over: its pixels ready to draw, or why it has none.
#include <QImage>
#include <QString>
#include <cstdint>

#include "viewer/cell_decoder.hpp"
#include "viewer/cell_key.hpp"
#include "viewer/view_pyramid.hpp"

namespace tessaro::viewer {

struct FetchedCell {
    QImage image;     // Format_RGB32, the cell's size reduced by 2^shift; null when the cell has none
    QString problem;  // for a cell without pixels: the reason, naming the file and the cell
    // Not loaded, not damaged: a read from a web server failed (the server went away, answered with
    // an error, sent too slowly), so the cell is asked for again by the next view.
    bool retry = false;
    // Of those, a read that found the pyramid on the server replaced since it was opened (another ETag
    // or size); `problem` then says so of the pyramid, not of the cell.
    bool replaced = false;
    bool hasPixels() const { return !image.isNull(); }
    bool damaged() const { return image.isNull() && !retry; }
    bool loaded() const { return !retry; }
};

// A cell larger than partEdge decoded pixels on a side (the one cell of a level with no coarser one,
// a 16000 x 12000 image whole) is read in parts of that many decoded pixels, so that a view at 1:1
// decodes and keeps only the parts it shows. At a reduction where the whole cell is small enough, it
// is one part.
inline constexpr int partEdge = 1024;
struct PartGrid {
    std::int64_t edge = 0;  // in the cell's own pixels
    int columns = 1;
    int rows = 1;
    int count() const { return columns * rows; }
};
PartGrid partsOf(int cellWidth, int cellHeight, int shift);
// Part `part` of the grid (row by row) in the cell's own pixels.
CellWindow partWindow(const PartGrid& grid, int cellWidth, int cellHeight, int part);

// Reads and decodes one cell of the pyramid at the key's reduction; never raises: a cell that cannot
// be read or decoded, or memory that runs out, gives a damaged cell; a failed read from a web server
// a cell not loaded.
FetchedCell fetchCell(const ViewPyramid& pyramid, const CellKey& key) noexcept;

// The bytes a fetched cell holds, as the cache counts them.
std::int64_t costOf(const FetchedCell& cell);
// The bytes a cell (or part) of this size will hold once decoded at this reduction, to plan before it
// arrives.
std::int64_t costOfCell(int width, int height, int shift = 0);

}  // namespace tessaro::viewer
