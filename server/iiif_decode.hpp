#pragma once
// JPEG cells decoded reduced by 2, 4 or 8 through libjpeg's own scaling, for a made picture that
// needs a cell's pixels only at a fraction of its size: a pyramid without the level between, or the
// one large cell of its last level.
#include <cstdint>
#include <span>

#include "reader/level_file.hpp"

namespace tessaro::web {

// The cell (column, row) of a JPEG level decoded reduced by 2^shift (shift 0 to 3): ceil(w / 2^shift)
// x ceil(h / 2^shift) pixels, each the mean of the block of the cell it stands for. Raises
// reader::ECellInvalid, as LevelFile::decodeCell does, for a cell that is empty, does not decode, or
// holds another size than the grid gives it (refused before its pixels are allocated).
void decodeReducedCell(const reader::LevelFile& level, int column, int row, int shift, reader::CellImage& image);

}  // namespace tessaro::web
