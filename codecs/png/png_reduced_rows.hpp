#pragma once
// The PNG part of codecs/cell_rows.hpp (private to the codec).
#include "codecs/cell_rows.hpp"

namespace tessaro::png {

// decodeCellRows for a PNG stream; shift within 0 to maxShift, the window inside the cell.
void decodePngRows(const codecs::ByteReader& read, int width, int height, int shift, const codecs::CellWindow& window,
                   const codecs::RowSink& sink);

}  // namespace tessaro::png
