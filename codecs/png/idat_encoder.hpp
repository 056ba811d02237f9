#pragma once
// Filters rows, deflates them as one zlib stream and cuts the stream into IDAT chunks (private to
// the codec). One encoder can serve many images in turn: its deflate stream and buffers are reused.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/png/png_format.hpp"
#include "codecs/png/png_rows.hpp"
#include "codecs/png/zlib_streams.hpp"

namespace tessaro::png {

class IdatEncoder {
public:
    // Starts the compressed stream of one image.
    void begin(int level, std::uint32_t maxIdatSize, TFilters filters, std::uint32_t pixelStride, ByteSink sink);
    // Starts a run of rows of rowSize bytes filtered against a previous row of zeros: the image, or
    // one interlace pass.
    void beginPass(std::uint32_t rowSize);
    // The row to fill before pushRow, rowSize bytes.
    std::uint8_t* currentRow() { return buffers_[5].data(); }
    // Filters the current row and feeds its filter byte and bytes to the compressor.
    void pushRow();
    // Ends the stream and writes the last IDAT chunk.
    void finish();

private:
    void feed(const std::uint8_t* bytes, std::size_t count);
    std::uint8_t chooseFilter();
    void giveOutputRoom();
    void emitChunk();
    [[noreturn]] void fail(int status);

    std::optional<DeflateStream> deflate_;
    ByteSink sink_;
    TFilters filters_;
    std::uint32_t pixelStride_ = 1;
    std::uint32_t rowSize_ = 0;
    bool keepPrevious_ = true;
    // 0: previous row (and the output of None), 1..4: outputs of Sub, Up, Average, Paeth, 5: current row.
    std::array<std::vector<std::uint8_t>, 6> buffers_;
    std::vector<std::uint8_t> out_;
    std::size_t chunkLimit_ = defaultMaxIdatSize;
};

// Encodes every row of an image, top row first, or pass by pass for Adam7. rowAt(y) gives the stored
// row of image row y, alphaAt(y) its alpha bytes (or null).
template <class RowAt, class AlphaAt>
void encodeRows(IdatEncoder& encoder, const RowFormat& format, std::uint32_t width, std::int32_t height,
                TInterlaceMethod interlace, RowAt rowAt, AlphaAt alphaAt)
{
    if (interlace != imAdam7) {
        const std::uint32_t rowSize = rowLayoutFor(format.colourType, format.bitDepth, width).rowSize;
        encoder.beginPass(rowSize);
        for (std::int32_t y = 0; y < height; ++y) {
            encodeStoredRow(format, rowAt(y), alphaAt(y), 0, 1, width, encoder.currentRow(), rowSize);
            encoder.pushRow();
        }
        return;
    }
    for (const Adam7Pass& pass : adam7Passes) {
        const std::uint32_t pixels = passWidth(pass, width);
        const std::uint32_t rowSize = rowLayoutFor(format.colourType, format.bitDepth, pixels).rowSize;
        if (rowSize == 0) continue;
        encoder.beginPass(rowSize);
        for (std::int64_t y = pass.startRow; y < height; y += pass.rowStep) {
            const auto row = static_cast<std::int32_t>(y);
            encodeStoredRow(format, rowAt(row), alphaAt(row), pass.startColumn, pass.columnStep, pixels,
                            encoder.currentRow(), rowSize);
            encoder.pushRow();
        }
    }
}

}  // namespace tessaro::png
