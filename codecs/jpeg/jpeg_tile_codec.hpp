#pragma once
// Baseline JFIF coding of one cell raster, and decoding it back for the preview.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/colour.hpp"
#include "codecs/jpeg/jpeg_errors.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::jpeg {

// The largest width or height the library accepts; callers can refuse larger cells before any work.
inline constexpr int maxJpegSide = 65500;

// Decoding refuses images of more pixels than this with EJPEG: a few header bytes could otherwise ask
// for a raster of many gigabytes. Every stream the system decodes is far smaller (one side of the
// preview's overview cell is under 600 pixels, the other at most maxJpegSide).
inline constexpr std::int64_t maxDecodePixels = std::int64_t{1} << 26;

// The quality byte made from the quality field's text: lenient conversion, low 8 bits.
std::uint8_t QualityFromText(std::string_view text);

// Appends the JPEG stream of the raster to out, in one piece once compression has finished; a raster
// without pixels appends nothing. Raises EJPEG.
void EncodeJpegTile(const platform::Raster& raster, std::uint8_t quality, bool grayscale, platform::MemoryStream& out);

// Decodes a JPEG stream into a 24-bit raster, or an 8-bit raster of 236 greys for greyscale output.
platform::Raster DecodeJpegTile(std::span<const std::uint8_t> bytes, bool grayscale);
// The same, refusing with EJPEG an image of more than maxPixels pixels before allocating it.
platform::Raster DecodeJpegTile(std::span<const std::uint8_t> bytes, bool grayscale, std::int64_t maxPixels);

// Decodes a JPEG stream straight into rows of red, green and blue, top row first, 3 x width bytes a
// row without padding; a grey stream gives three equal components. `destination` is called once, with
// the image's width and height, once the stream's header is read and before anything is allocated for
// the pixels: it returns where the rows go, or throws to refuse the size. Unlike the preview's decode,
// corrupt data the library would decode past with a warning raises EJPEG: a damaged stream never
// passes as a picture.
using RgbDestination = std::function<std::uint8_t*(int width, int height)>;
void decodeJpegRgb(std::span<const std::uint8_t> bytes, const RgbDestination& destination);

// decodeJpegRgb for many streams in a row: keeps one decompress object, so a stream costs no library
// set-up. One per thread; after an error (EJPEG, or whatever the destination threw) it is ready for
// the next stream.
class JpegRgbDecoder {
public:
    JpegRgbDecoder();
    ~JpegRgbDecoder();
    JpegRgbDecoder(JpegRgbDecoder&&) noexcept;
    JpegRgbDecoder& operator=(JpegRgbDecoder&&) noexcept;

    void decode(std::span<const std::uint8_t> bytes, const RgbDestination& destination);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// EncodeJpegTile for many cells in a row: keeps one compress object and its buffers, so a cell costs
// no library set-up. The bytes are those of EncodeJpegTile. One per thread; instances share nothing.
// After an error the encoder is ready for the next cell.
class JpegTileEncoder {
public:
    JpegTileEncoder();
    ~JpegTileEncoder();
    JpegTileEncoder(JpegTileEncoder&&) noexcept;
    JpegTileEncoder& operator=(JpegTileEncoder&&) noexcept;

    void encode(const platform::Raster& raster, std::uint8_t quality, bool grayscale, platform::MemoryStream& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Encodes an image row by row without holding it, for a cell larger than memory: the stream goes to
// the sink in 4096-byte pieces (the last one shorter) as the library produces it, and the bytes are
// those of EncodeJpegTile of the same pixels. An image without pixels produces no bytes. A side above
// maxJpegSide raises EJPEG in the constructor. After an error (EJPEG, or whatever the sink threw) the
// encoder refuses further rows.
class JpegRowStreamEncoder {
public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;
    enum class RowLayout {
        Colours,  // platform::Colour values, one per pixel
        Rgb,      // three bytes per pixel: red, green, blue
        Bgr,      // three bytes per pixel as 24-bit rasters and source files store them
    };

    JpegRowStreamEncoder(int width, int height, std::uint8_t quality, bool grayscale, Sink sink,
                         RowLayout layout = RowLayout::Colours);
    ~JpegRowStreamEncoder();
    JpegRowStreamEncoder(JpegRowStreamEncoder&&) noexcept;
    JpegRowStreamEncoder& operator=(JpegRowStreamEncoder&&) noexcept;

    // The next row from the top: width values (layout Colours). Throws std::invalid_argument for a
    // row of another length, a row of the wrong layout or one row too many.
    void writeRow(std::span<const platform::Colour> row);
    // The next row from the top: 3 x width bytes (layouts Rgb and Bgr).
    void writeRow(std::span<const std::uint8_t> row);
    int rowsWritten() const;
    // Ends the stream after the last row and hands over the rest of it; EJPEG if rows are missing.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessaro::jpeg
