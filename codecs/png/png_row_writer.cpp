/*
 * Turns raster rows into a PNG datastream that leaves through the sink while it is being built.
 * Construction sends everything up to the palette and opens a single encoder pass, as the image is
 * not interlaced. Each writeRow then converts one row in the encoder's own buffer, and finish
 * closes the image data before the end chunk. The row count and the finished flag enforce that
 * order.
 */
#include "codecs/png/png_row_writer.hpp"

#include <cstring>
#include <stdexcept>

#include "codecs/png/idat_encoder.hpp"
#include "codecs/png/png_rows.hpp"

namespace tessaro::png {

namespace {

// How rows of a raster of that many bits per pixel are written: the header's colour type and depth,
// stored as 24 bits once a 32-bit row has lost its fourth bytes.
RowFormat rasterRowFormat(int bitsPerPixel)
{
    // The size is 0 by 0 because only the colour type and depth are used here; the null gamma
    // means samples are copied unchanged.
    const TIHDRData h = rasterHeader(0, 0, bitsPerPixel);
    return {h.ColorType, h.BitDepth, storedBitsFor(h.ColorType, h.BitDepth), nullptr};
}

}  // namespace

PngRowStreamWriter::PngRowStreamWriter(int width, int height, bool palettized,
                                       std::span<const platform::Colour> palette, Sink sink)
    : PngRowStreamWriter(nullptr, width, height, palettized ? 8 : 24, palette, std::move(sink))
{
}

PngRowStreamWriter::PngRowStreamWriter(int width, int height, bool palettized, std::span<const platform::Colour> palette,
                                       Sink sink, const PngWriteSettings& settings)
    : PngRowStreamWriter(nullptr, width, height, palettized ? 8 : 24, palette, std::move(sink), settings)
{
}

// ownEncoder_ must stay declared before encoder_, which may point into it. A borrowed encoder has
// to outlive the writer's last call.
PngRowStreamWriter::PngRowStreamWriter(IdatEncoder* encoder, int width, int height, int bitsPerPixel,
                                       std::span<const platform::Colour> palette, Sink sink, const PngWriteSettings& settings)
    : ownEncoder_(encoder ? nullptr : std::make_unique<IdatEncoder>()),
      encoder_(encoder ? encoder : ownEncoder_.get()),
      sink_(std::move(sink)),
      width_(width),
      height_(height),
      bits_(bitsPerPixel)
{
    if (width < 0 || height < 0) throw std::invalid_argument("PngRowStreamWriter: negative size");
    const TIHDRData header = rasterHeader(static_cast<std::uint32_t>(width), height, bitsPerPixel);
    const bool palettized = header.ColorType == 3;
    if (palettized && palette.size() > 256) throw std::invalid_argument("PngRowStreamWriter: more than 256 colours");
    // Captures this, so the writer must stay at its address while the encoder uses the sink; it
    // can be neither copied nor moved.
    const ByteSink bytes = [this](std::span<const std::uint8_t> b) { sink_(b); };
    writeSignature(bytes);
    writeHeaderChunk(bytes, header);
    if (palettized) writePaletteChunk(bytes, palette, paletteEntriesFor(bitsPerPixel));
    const RowLayout layout = rowLayoutFor(header.ColorType, header.BitDepth, header.Width);
    rowSize_ = layout.rowSize;
    if (bits_ == 32) reduced_.resize(std::size_t{header.Width} * 3);
    encoder_->begin(settings.level, settings.maxIdatSize, settings.filters, layout.pixelStride, bytes);
    encoder_->beginPass(rowSize_);
}

// Defined here because the header only forward-declares IdatEncoder, which unique_ptr must see
// complete to delete.
PngRowStreamWriter::~PngRowStreamWriter() = default;

void PngRowStreamWriter::writeRow(const std::uint8_t* storedRow)
{
    if (finished_ || rowsWritten_ >= height_) throw std::logic_error("PngRowStreamWriter: more rows than the height");
    if (bits_ == 32) {
        // Pixel 2, for example, goes from bytes 8 to 10 to bytes 6 to 8.
        for (std::size_t x = 0; x < static_cast<std::size_t>(width_); ++x)
            std::memcpy(&reduced_[3 * x], storedRow + 4 * x, 3);
        storedRow = reduced_.data();
    }
    encodeStoredRow(rasterRowFormat(bits_), storedRow, nullptr, 0, 1, static_cast<std::uint32_t>(width_),
                    encoder_->currentRow(), rowSize_);
    encoder_->pushRow();
    ++rowsWritten_;
}

void PngRowStreamWriter::finish()
{
    // An image of height 0 may be finished without any row.
    if (finished_ || rowsWritten_ != height_) throw std::logic_error("PngRowStreamWriter: rows missing or finished twice");
    encoder_->finish();
    finished_ = true;
    writeEndChunk([this](std::span<const std::uint8_t> b) { sink_(b); });
}

}  // namespace tessaro::png
