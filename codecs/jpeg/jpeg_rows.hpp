#pragma once
// The JPEG part of codecs/cell_rows.hpp (private to the codec).
#include "codecs/cell_rows.hpp"

namespace tessaro::jpeg {

// decodeCellRows for a JPEG stream; shift within 0 to maxShift, the window inside the cell.
void decodeJpegRows(const codecs::ByteReader& read, int width, int height, int shift, const codecs::CellWindow& window,
                    const codecs::RowSink& sink);
// The same for bytes in memory, read in place.
void decodeJpegRows(std::span<const std::uint8_t> bytes, int width, int height, int shift, const codecs::CellWindow& window,
                    const codecs::RowSink& sink);

}  // namespace tessaro::jpeg
