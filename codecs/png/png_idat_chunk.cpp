/*
 * Converts between the pixel storage held by the header chunk and the compressed, filtered rows of
 * IDAT. Both directions first check that the storage fits the header, then derive the row format
 * and layout from colour type and bit depth. Saving feeds stored rows through encodeRows into the
 * encoder; loading reads each row, undoes its filter against the row above and decodes it into
 * place. Colour and alpha lie in separate planes, so two row pointers travel together.
 */
#include "codecs/png/png_idat_chunk.hpp"

#include <algorithm>
#include <vector>

#include "codecs/png/idat_encoder.hpp"
#include "codecs/png/idat_reader.hpp"
#include "codecs/png/png_rows.hpp"

namespace tessaro::png {

namespace {

// The storage must be the one the header describes: rows taken from or put into any other would run
// beyond it.
bool storageMatchesHeader(const TChunkIHDR& header)
{
    const TIHDRData& h = header.HeaderData;
    const bool hasAlpha = h.ColorType == 4 || h.ColorType == 6;
    return header.storedBitsPerPixel() == storedBitsFor(h.ColorType, h.BitDepth) &&
           header.RasterInfo.Header.width == static_cast<std::int32_t>(h.Width) &&
           header.RasterInfo.Header.height == h.Height && (!hasAlpha || header.AlphaPlane());
}

std::uint8_t* alphaRowOf(const TChunkIHDR& header, std::int32_t y)
{
    const TIHDRData& h = header.HeaderData;
    const bool hasAlpha = h.ColorType == 4 || h.ColorType == 6;
    // The alpha plane has one byte per pixel and no row padding: at width 10, row 3 starts at byte
    // 30. The product is formed in size_t so that it is not cut to 32 bits.
    return hasAlpha ? header.AlphaPlane() + std::size_t{h.Width} * static_cast<std::size_t>(y) : nullptr;
}

}  // namespace

bool TChunkIDAT::SaveToStream(platform::Stream& stream)
{
    TChunkIHDR& header = GetHeader();
    const TIHDRData& h = header.HeaderData;
    const ImageState& image = Owner();
    // A negative height counts as no rows, and an image without pixels may be saved with no
    // storage at all.
    const std::int32_t height = h.Height > 0 ? h.Height : 0;
    if ((height > 0 && h.Width > 0 && !header.Pixels()) || !storageMatchesHeader(header))
        RaiseError<EPngInvalidIHDR>(message::InvalidIhdr);

    const RowFormat format{h.ColorType, h.BitDepth, storedBitsFor(h.ColorType, h.BitDepth),
                           gammaForRows(image.EncodeGammaTable)};
    const RowLayout layout = rowLayoutFor(h.ColorType, h.BitDepth, h.Width);

    IdatEncoder encoder;
    encoder.begin(image.CompressionLevel, image.MaxIdatSize(), image.Filters, layout.pixelStride, sinkOf(stream));
    encodeRows(
        encoder, format, h.Width, height, image.InterlaceMethod, [&](std::int32_t y) { return header.GetScanline(y); },
        [&](std::int32_t y) -> const std::uint8_t* { return alphaRowOf(header, y); });
    encoder.finish();
    return true;
}

bool TChunkIDAT::LoadFromStream(platform::Stream& stream, const TChunkName&, std::uint32_t size)
{
    TChunkIHDR& header = GetHeader();
    const TIHDRData& h = header.HeaderData;
    ImageState& image = Owner();
    const int storedBits = storedBitsFor(h.ColorType, h.BitDepth);
    // Stricter than saving: an image with no rows or columns is refused, so the code below can
    // rely on at least one pixel and existing storage.
    if (!header.Pixels() || h.Width == 0 || h.Height <= 0 || !storageMatchesHeader(header) ||
        !isStandardFormat(h.ColorType, h.BitDepth))
        RaiseError<EPngInvalidIHDR>(message::InvalidIhdr);

    if (header.UsesColourTable && (h.ColorType == 0 || h.ColorType == 4)) {
        const int entries = 1 << storedBits;
        for (int k = 0; k < entries; ++k) {
            // Spreads the indices evenly over 0..255 before the gamma lookup: with 16 entries,
            // index 5 becomes 5 * 255 / 15 = 85. The last index gives 255, so the table is never
            // read out of range.
            const std::uint8_t grey = image.DecodeGammaTable[static_cast<std::size_t>(k * 255 / (entries - 1))];
            header.RasterInfo.Colors[static_cast<std::size_t>(k)] = {grey, grey, grey, 0};
        }
    }

    const RowFormat format{h.ColorType, h.BitDepth, storedBits, gammaForRows(image.DecodeGammaTable)};
    const RowLayout full = rowLayoutFor(h.ColorType, h.BitDepth, h.Width);
    IdatReader reader(stream, size);
    // Each buffer holds the filter byte and one row of the full width. A pass is no wider than the
    // image, so the same pair serves all passes.
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(std::size_t{full.rowSize} + 1),
                                            std::vector<std::uint8_t>(std::size_t{full.rowSize} + 1)};
    // Decodes the rows of one pass (or of the whole image) of passWidth pixels.
    auto decodePass = [&](std::uint32_t startRow, std::uint32_t rowStep, std::uint32_t startColumn,
                          std::uint32_t columnStep, std::uint32_t passPixels) {
        const std::uint32_t rowSize = rowLayoutFor(h.ColorType, h.BitDepth, passPixels).rowSize;
        // A pass without columns has no bytes in the datastream, not even filter bytes, so nothing
        // may be read for it. An image one pixel wide has no second Adam7 pass, which starts at
        // column 4.
        if (rowSize == 0) return;
        // The first row of each pass is filtered against a row of zeros. Buffer 0 is that row,
        // because current starts at 1; leftovers of an earlier pass would corrupt the result.
        std::fill_n(buffers[0].begin(), rowSize + 1, std::uint8_t{0});
        int current = 1;
        // The 64-bit counter keeps y + rowStep from overflowing at heights near the 32-bit limit.
        for (std::int64_t y = startRow; y < h.Height; y += rowStep) {
            std::uint8_t* row = buffers[current].data();
            const std::uint8_t* previous = buffers[1 - current].data();
            reader.read(row, std::size_t{rowSize} + 1);
            // Works in place, and previous already holds unfiltered bytes, as the filters require.
            // The filter distance depends on the pixel format and not on the width, so the full
            // layout's value fits every pass.
            unfilterRow(row[0], row + 1, previous + 1, rowSize, full.pixelStride);
            const auto imageRow = static_cast<std::int32_t>(y);
            decodeToStoredRow(format, row + 1, header.GetScanline(imageRow), alphaRowOf(header, imageRow), startColumn,
                              columnStep, passPixels);
            // The row just decoded becomes the previous one, and the older buffer is overwritten
            // next.
            current = 1 - current;
        }
    };
    if (h.InterlaceMethod == imAdam7) {
        for (const Adam7Pass& pass : adam7Passes)
            decodePass(pass.startRow, pass.rowStep, pass.startColumn, pass.columnStep, passWidth(pass, h.Width));
    } else {
        decodePass(0, 1, 0, 1, h.Width);
    }
    reader.finish();
    return true;
}

}  // namespace tessaro::png
