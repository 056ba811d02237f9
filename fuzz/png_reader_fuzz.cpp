// Feeds any bytes to the PNG reader, then makes a raster of the image and, on request, writes it
// again and reads that back; the same bytes also go through the reduced row decode at the header's
// size. Only the codec's own errors may come out; nothing may crash or hang.
// The last input byte chooses the options, so mutations of it explore them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_object.hpp"
#include "fuzz/cell_rows_check.hpp"
#include "platform/level_layout.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace {

using namespace tessaro;

constexpr std::size_t maxInputSize = 1 << 20;
constexpr std::uint64_t maxPixels = 1 << 22;

// Makes every complete chunk's CRC right, so mutations reach the chunk parsers.
void fixCrcs(std::vector<std::uint8_t>& bytes)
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

// A header naming a huge image would only measure the machine's memory.
bool tooLarge(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < 24) return false;
    const std::uint64_t width = png::readBigEndian(&bytes[16]), height = png::readBigEndian(&bytes[20]);
    return width <= 65535 && height <= 65535 && width * height > maxPixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > maxInputSize) return 0;
    const std::uint8_t options = data[size - 1];
    std::vector<std::uint8_t> bytes(data, data + size - 1);
    if (options & 1) fixCrcs(bytes);
    if (tooLarge(bytes)) return 0;
    if (bytes.size() >= 24)
        fuzzing::checkCellRows(platform::layout::methodPng, bytes, static_cast<int>(png::readBigEndian(&bytes[16]) & 0xFFFF),
                               static_cast<int>(png::readBigEndian(&bytes[20]) & 0xFFFF), static_cast<std::uint8_t>(options >> 4 | (options & 1) << 4));

    platform::MemoryStream stream(bytes);
    png::TPNGObject image;
    try {
        image.LoadFromStream(stream);
    } catch (const Exception&) {
        // A failed read keeps the chunks read so far; they must still be usable.
        if (image.HeaderPresent()) (void)image.GetWidth();
        return 0;
    }
    platform::Raster raster;
    image.AssignTo(raster);
    (void)image.GetTransparencyMode();
    if (options & 2) {
        image.InterlaceMethod = (options & 4) ? png::imAdam7 : png::imNone;
        if (options & 8) image.Filters = {png::pfNone, png::pfSub, png::pfUp, png::pfAverage, png::pfPaeth};
        platform::MemoryStream written;
        image.SaveToStream(written);
        written.setPosition(0);
        png::TPNGObject again;
        again.LoadFromStream(written);  // our own output must read back without error
        platform::Raster second;
        again.AssignTo(second);
        if (second.width() != raster.width() || second.height() != raster.height()) __builtin_trap();
    }
    return 0;
}
