// Writing the image data of a TPNGObject.
#include "codecs/png/idat_encoder.hpp"
#include "codecs/png/png_object.hpp"
#include "codecs/png/png_rows.hpp"

namespace tessaro::png {

bool TChunkIDAT::SaveToStream(platform::Stream& stream)
{
    TChunkIHDR& header = GetHeader();
    const TIHDRData& h = header.HeaderData;
    const TPNGObject& image = Owner();
    const int storedBits = StoredBitsFor(h.ColorType, h.BitDepth);
    const bool hasAlpha = h.ColorType == 4 || h.ColorType == 6;
    // Rows are taken from the storage as the header describes it; a header changed since the storage
    // was made would send the row encoders beyond its rows.
    const std::int32_t height = h.Height > 0 ? h.Height : 0;
    if ((height > 0 && h.Width > 0 && !header.Pixels()) || header.StoredBitsPerPixel() != storedBits ||
        header.RasterInfo.Header.width != static_cast<std::int32_t>(h.Width) || header.RasterInfo.Header.height != h.Height ||
        (hasAlpha && !header.AlphaPlane()))
        RaiseError<EPngInvalidIHDR>(message::InvalidIhdr);

    const RowFormat format{h.ColorType, h.BitDepth, storedBits, GammaForRows(image.EncodeGammaTable)};
    const RowLayout layout = RowLayoutFor(h.ColorType, h.BitDepth, h.Width);

    IdatEncoder encoder;
    encoder.begin(image.CompressionLevel, image.MaxIdatSize(), image.Filters, layout.pixelStride,
                  [&stream](const std::uint8_t* p, std::size_t n) { stream.write(p, n); });
    EncodeRows(
        encoder, format, h.Width, height, image.InterlaceMethod, [&](std::int32_t y) { return header.GetScanline(y); },
        [&](std::int32_t y) -> const std::uint8_t* {
            return hasAlpha ? header.AlphaPlane() + std::size_t{h.Width} * static_cast<std::size_t>(y) : nullptr;
        });
    encoder.finish();
    return true;
}

}  // namespace tessaro::png
