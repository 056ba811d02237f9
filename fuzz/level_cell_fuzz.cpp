// Any bytes as the one cell of a level file: the cell is decoded through the reader, which must give
// a picture of exactly the size the grid gives the cell or refuse with its own error. The last three
// bytes choose the level: the method (bit 0; bit 1 makes every PNG chunk's CRC right, so mutations
// reach the chunk parsers), then the width and the height less one (1 to 256 pixels).
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/png/png_crc.hpp"
#include "fuzz/memory_file.hpp"
#include "platform/level_layout.hpp"
#include "reader/level_file.hpp"

namespace {

using namespace tessaro;
namespace layout = platform::layout;

constexpr std::size_t maxInputSize = 1 << 20;

void fixCrcs(std::span<std::uint8_t> bytes)
{
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const std::uint64_t length = png::readBigEndian(&bytes[at]);
        if (at + 12 + length > bytes.size()) break;
        const auto crc = png::chunkCrc(reinterpret_cast<const char*>(&bytes[at + 4]), &bytes[at + 8], length);
        png::writeBigEndian(&bytes[at + 8 + length], crc);
        at += 12 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3 || size > maxInputSize) return 0;
    const std::uint8_t options = data[size - 3];
    const int width = data[size - 2] + 1;
    const int height = data[size - 1] + 1;
    const std::size_t cellSize = size - 3;

    layout::Header h;
    h.width = width;
    h.height = height;
    h.pixelKind = layout::pixelKind24;
    h.cellSize = static_cast<std::uint16_t>(std::max(width, height));
    h.method = (options & 1) ? layout::methodPng : layout::methodJpeg;
    h.decimation = 1;
    h.dataStart = static_cast<std::int32_t>(layout::dataStartFor(1));
    const auto header = layout::encodeHeader(h);
    std::vector<std::uint8_t> level(header.begin(), header.end());
    level.resize(static_cast<std::size_t>(h.dataStart) + cellSize);
    layout::putLe(&level[layout::headerSize], static_cast<std::uint32_t>(level.size()), 4);
    std::copy(data, data + cellSize, level.begin() + h.dataStart);
    if (h.method == layout::methodPng && (options & 2)) fixCrcs(std::span(level).subspan(static_cast<std::size_t>(h.dataStart)));

    static const fuzzing::MemoryFile file;
    file.replace(level);
    const reader::LevelFile f = reader::LevelFile::open(file.path());  // a good level file: it must open
    try {
        const reader::CellImage image = f.decodeCell(0, 0);
        if (image.width != width || image.height != height || image.rgb.size() != std::size_t{3} * width * height)
            __builtin_trap();
    } catch (const reader::ECellInvalid&) {
    }
    // The row-at-a-time check of the same cell, its bytes read in pieces, raises only the reader's
    // error either.
    try {
        f.checkCell(0, 0);
    } catch (const reader::ECellInvalid&) {
    }
    return 0;
}
