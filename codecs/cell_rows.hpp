#pragma once
// Cells decoded a row at a time, at full size or reduced by 2, 4, 8, …: a JPEG cell through libjpeg's
// own scaling (1/2 to 1/8, then every other pixel), a PNG cell with only every 2^shift-th row and pixel
// kept as its rows are inflated. The encoded bytes are pulled in pieces and the rows handed on one by
// one, so a decode holds a few rows and one piece whatever the cell's size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/exception.hpp"

namespace tessaro::codecs {

// The edge of a cell of `edge` pixels reduced by 2^shift: rounded up, so the last pixels count.
inline int reducedEdge(int edge, int shift) { return static_cast<int>((std::int64_t{edge} + (std::int64_t{1} << shift) - 1) >> shift); }

// The largest reduction: a cell of 65535 pixels still has a pixel. Larger shifts are taken as this.
inline constexpr int maxShift = 15;

// A part of a cell, in the cell's own pixels; x and y are multiples of 2^shift of the decode.
struct CellWindow {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Row y of the decoded (reduced) cell or window: reducedEdge(width, shift) pixels, each 0xFFRRGGBB;
// false to stop there.
using RowSink = std::function<bool(int y, const std::uint32_t* row)>;

// The next bytes of the encoded cell into `out`: how many were put there, 0 once they end. Whatever it
// throws ends the decode and reaches the caller.
using ByteReader = std::function<std::size_t(std::span<std::uint8_t> out)>;

// A reader of bytes held in memory.
ByteReader readerOf(std::span<const std::uint8_t> bytes);

// Why a cell's bytes do not decode, as a reason and its values for each caller to word in its own
// language; what() is the English wording.
class ECellRows : public Exception {
public:
    enum class Reason {
        JpegLibrary,     // values: libjpeg's message code and its first two numbers; text: libjpeg's words
        WrongSize,       // values: the stream's width and height
        PngNoSignature,
        PngCutShort,
        PngBadCrc,       // text: the chunk's type
        PngNoHeader,
        PngUnsupported,  // values: bit depth, colour type, interlace method
        PngDataDamaged,  // text: zlib's message, empty when it gave none
        PngBadFilter,    // values: the filter type, the row
        PngRowsMissing,  // values: the rows decoded, the rows of the cell
    };
    ECellRows(Reason reason, std::initializer_list<std::int64_t> values, std::string text = {});
    Reason reason() const { return reason_; }
    std::int64_t value(std::size_t i) const { return i < 3 ? values_[i] : 0; }
    const std::string& text() const { return text_; }

private:
    Reason reason_;
    std::int64_t values_[3] = {};
    std::string text_;
};

// Decodes the cell of `method` (a level file's method) and width x height pixels into `sink`, reduced
// by 2^shift. Raises ECellRows, std::bad_alloc, or what `read` raises. With a window, only its rows
// (from 0) and its columns: a JPEG cell's rows below it are never decoded, those above it skipped and
// its other columns not transformed. Pixel (x, y) of a PNG decode is pixel (x * 2^shift, y * 2^shift)
// of the cell; of a JPEG decode at shifts 1 to 3, the mean libjpeg's scaled transform gives for that
// block. A warning of libjpeg (corrupt data it would guess past) ends the decode as an error.
void decodeCellRows(std::uint8_t method, const ByteReader& read, int width, int height, int shift, const RowSink& sink,
                    std::optional<CellWindow> window = std::nullopt);
// The same for bytes held in memory, which a JPEG decode reads in place.
void decodeCellRows(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift, const RowSink& sink,
                    std::optional<CellWindow> window = std::nullopt);

}  // namespace tessaro::codecs
