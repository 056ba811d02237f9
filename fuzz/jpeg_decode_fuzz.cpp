// Any bytes through the JPEG decoder: only tessaro::Exception may come out, and what comes out is a
// raster of the header's size in one of the two decoded forms. Then the same bytes through the
// reduced row decode, at the raster's size (or a small one when none decoded). The last byte picks
// the greyscale switch and the reduced decode's options; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "fuzz/cell_rows_check.hpp"
#include "platform/level_layout.hpp"

namespace {
// Far below the decoder's own limit, so one input stays within the fuzzer's memory and time.
constexpr std::int64_t maxFuzzPixels = std::int64_t{1} << 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const bool grayscale = size > 0 && (data[size - 1] & 1) != 0;
    const std::span<const std::uint8_t> stream(data, size > 0 ? size - 1 : 0);
    const std::uint8_t option = size > 0 ? static_cast<std::uint8_t>(data[size - 1] >> 1) : 0;
    int width = 1 + (option & 31), height = 1 + (option >> 2);
    try {
        const tessaro::platform::Raster raster = tessaro::jpeg::DecodeJpegTile(stream, grayscale, maxFuzzPixels);
        width = raster.width();
        height = raster.height();
        using tessaro::platform::PixelFormat;
        const bool indexed = raster.pixelFormat() == PixelFormat::Bits8;
        if (!indexed && raster.pixelFormat() != PixelFormat::Bits24) std::abort();
        if (indexed && raster.palette().size() != 236) std::abort();
        if (grayscale && !indexed) std::abort();
        if (static_cast<std::int64_t>(raster.width()) * raster.height() > maxFuzzPixels) std::abort();
    } catch (const tessaro::Exception&) {
    }
    tessaro::fuzzing::checkCellRows(tessaro::platform::layout::methodJpeg, stream, width, height, option);
    return 0;
}
