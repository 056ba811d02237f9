// Our reading of a TIFF's directory on arbitrary bytes, and the pieces we hand to the image library as
// files of their own: whatever the file, no read strays outside it, and each piece's file, read back
// the same way, is an image of exactly the piece's size whose strips or tiles are the piece's own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "loader/tiff_layout.hpp"

using namespace tessaro::loader;

namespace {

ReadAt readerOf(const std::vector<std::uint8_t>& bytes)
{
    return [&bytes](std::int64_t at, void* out, std::size_t n) {
        if (at < 0 || static_cast<std::uint64_t>(at) > bytes.size() || n > bytes.size() - static_cast<std::size_t>(at)) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
    };
}

void checkPiece(const TiffLayout& layout, const std::vector<std::uint8_t>& file, const TiffPiece& piece)
{
    const PieceFile pieceFile = pieceFileOf(layout, piece, file.data());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pieceFile.size()));
    if (readPieceFile(pieceFile, layout.fileSize, readerOf(file), 0, bytes.data(), pieceFile.size()) != pieceFile.size()) std::abort();
    TiffLayout again;
    if (!readTiffLayout(pieceFile.size(), readerOf(bytes), again)) std::abort();
    const PieceArea area = areaOf(layout, piece);
    if (again.width != area.width || again.height != area.height || again.tiled != layout.tiled) std::abort();
    if (layout.tiled && (again.unitWidth != layout.unitWidth || again.unitHeight != layout.unitHeight)) std::abort();
    if (again.offsets.size() != std::size_t{piece.rows} * piece.columns) std::abort();
    for (std::uint32_t r = 0, k = 0; r < piece.rows; ++r)
        for (std::uint32_t c = 0; c < piece.columns; ++c, ++k) {
            const std::size_t unit = std::size_t{piece.firstRow + r} * layout.across + piece.firstColumn + c;
            if (again.offsets[k] != layout.offsets[unit] || again.counts[k] != layout.counts[unit]) std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20)) return 0;
    const std::vector<std::uint8_t> file(data, data + size);
    TiffLayout layout;
    if (!readTiffLayout(static_cast<std::int64_t>(size), readerOf(file), layout)) return 0;
    if (layout.offsets.size() != std::size_t{layout.across} * layout.down || layout.counts.size() != layout.offsets.size()) std::abort();
    for (std::size_t u = 0; u < layout.offsets.size(); ++u)
        if (std::uint64_t{layout.offsets[u]} + layout.counts[u] > size) std::abort();
    // The first unit, the last row of units whole, and the middle columns of the middle row.
    checkPiece(layout, file, {0, 1, 0, 1});
    checkPiece(layout, file, {layout.down - 1, 1, 0, layout.across});
    const std::uint32_t column = layout.across / 2;
    checkPiece(layout, file, {layout.down / 2, std::min<std::uint32_t>(2, layout.down - layout.down / 2), column, layout.across - column});
    return 0;
}
