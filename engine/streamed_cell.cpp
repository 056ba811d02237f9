/*
 * Encodes one large cell row by row, passing the encoder's output to a sink instead of holding the
 * whole image. The constructor picks one encoder and, for an 8-bit source, prepares lookup tables;
 * writeRow then converts each stored row into the form that encoder takes, and finish closes it.
 * Callers write the rows from the top and call finish once after the last.
 */
#include "engine/streamed_cell.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "engine/geometry.hpp"
#include "platform/halftone_palette.hpp"

namespace tessaro::engine {
bool isStreamedLevel(const LevelGeometry& level)
{
    // Widened before multiplying so a large level cannot overflow int. A cell of 1024 x 1024 is
    // exactly at the limit and is not streamed.
    return level.CellCount == 1 && std::int64_t{level.Width} * level.Height > streamedCellPixels;
}

// Exactly one of the two encoders is filled, and later calls test jpeg to tell which.
struct StoredRowStream::Codec {
    std::optional<jpeg::JpegRowStreamEncoder> jpeg;
    std::optional<png::PngRowStreamWriter> png;
    platform::HalftoneIndexCache nearest;
};

StoredRowStream::StoredRowStream(const SourceFacts& source, Method method, int width, int height, JpegCellSettings settings,
                                 CellSink sink, bool halftoneColours)
    : width_(std::max(width, 0)), bytesPerPixel_(source.BytesPerPixel), codec_(std::make_unique<Codec>()),
      halftoneColours_(halftoneColours && bytesPerPixel_ == 3 && method == Method::Png)
{
    const bool palettized = bytesPerPixel_ == 1;
    if (palettized) {
        platform::HalftoneIndexCache nearest;
        // Working out the nearest entry once per palette colour spares a search per pixel; indices
        // beyond the palette count as black.
        for (std::size_t i = 0; i < 256; ++i) {
            const Colour c = i < source.Palette.size() ? source.Palette[i] : platform::Black;
            bgr_[3 * i] = platform::blueOf(c);
            bgr_[3 * i + 1] = platform::greenOf(c);
            bgr_[3 * i + 2] = platform::redOf(c);
            halftone_[i] = nearest.indexOf(c);
        }
    }
    if (method == Method::Jpeg) {
        codec_->jpeg.emplace(width, height, settings.JpegQuality, settings.JpegGrayscale, std::move(sink),
                             jpeg::JpegRowStreamEncoder::RowLayout::Bgr);
        if (palettized) row_.resize(3 * static_cast<std::size_t>(width_));
    } else {
        codec_->png.emplace(width, height, palettized || halftoneColours_, platform::halftonePalette(), std::move(sink));
        // A 24-bit source without halftoning leaves row_ empty, as its rows go to the encoder
        // unconverted.
        if (palettized || halftoneColours_) row_.resize(static_cast<std::size_t>(width_));
    }
}

StoredRowStream::~StoredRowStream() = default;

void StoredRowStream::writeRow(const std::uint8_t* stored)
{
    const std::size_t width = static_cast<std::size_t>(width_);
    if (bytesPerPixel_ == 1) {
        std::uint8_t* out = row_.data();
        if (codec_->jpeg) {
            // Index 5 copies bytes 15 to 17 of the table.
            for (std::size_t j = 0; j < width; ++j, out += 3) std::memcpy(out, &bgr_[3 * std::size_t{stored[j]}], 3);
        } else {
            for (std::size_t j = 0; j < width; ++j) out[j] = halftone_[stored[j]];
        }
        stored = row_.data();
    } else if (halftoneColours_) {
        std::uint8_t* out = row_.data();
        // Stored order is blue, green, red, hence the reversed subscripts.
        for (std::size_t j = 0; j < width; ++j, stored += 3) out[j] = codec_->nearest.indexOf(platform::makeColour(stored[2], stored[1], stored[0]));
        stored = row_.data();
    }
    if (codec_->jpeg)
        codec_->jpeg->writeRow(std::span<const std::uint8_t>(stored, 3 * width));
    else
        codec_->png->writeRow(stored);
}

void StoredRowStream::finish()
{
    if (codec_->jpeg)
        codec_->jpeg->finish();
    else
        codec_->png->finish();
}

}  // namespace tessaro::engine
