/*
 * Picks the JPEG or the PNG row decoder by the cell's method and words the errors a decode can
 * raise. Both decodeCellRows overloads bring the shift into range, fill in a missing window and
 * hand control to the decoder, which gets the sink for its rows. In memory, a JPEG goes on as the
 * span itself, while a PNG is first wrapped by readerOf.
 */
#include "codecs/cell_rows.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/jpeg/jpeg_rows.hpp"
#include "codecs/png/png_reduced_rows.hpp"
#include "platform/level_layout.hpp"
#include "platform/message_format.hpp"

namespace tessaro::codecs {

namespace {

std::string wordingOf(ECellRows::Reason reason, std::initializer_list<std::int64_t> v, const std::string& text)
{
    using R = ECellRows::Reason;
    // Values not given stay 0 and those past the third are dropped, so the indexes below hold for
    // a list of any length.
    std::int64_t values[3] = {};
    std::copy_n(v.begin(), std::min<std::size_t>(v.size(), 3), values);
    switch (reason) {
    case R::JpegLibrary: return text;
    case R::WrongSize: return platform::formatMessage("a picture of %d x %d", {values[0], values[1]});
    case R::PngNoSignature: return "no PNG signature";
    case R::PngCutShort: return "the PNG stream is cut short";
    case R::PngBadCrc: return platform::formatMessage("chunk %s has a wrong CRC", {text});
    case R::PngNoHeader: return "no IHDR chunk first";
    case R::PngUnsupported:
        return platform::formatMessage("bit depth %d, colour type %d, interlace %d: no cell is written so", {values[0], values[1], values[2]});
    case R::PngDataDamaged: return "the compressed data is damaged (zlib: " + (text.empty() ? std::string("no reason given") : text) + ")";
    case R::PngBadFilter: return platform::formatMessage("filter %d in row %d", {values[0], values[1]});
    case R::PngRowsMissing: return platform::formatMessage("only %d of %d rows", {values[0], values[1]});
    }
    return text;
}

}  // namespace

// The base is built first, so wordingOf still sees the whole text before it is moved into text_.
ECellRows::ECellRows(Reason reason, std::initializer_list<std::int64_t> values, std::string text)
    : Exception(wordingOf(reason, values, text)), reason_(reason), text_(std::move(text))
{
    std::copy_n(values.begin(), std::min<std::size_t>(values.size(), 3), values_);
}

ByteReader readerOf(std::span<const std::uint8_t> bytes)
{
    // The lambda holds the span and its own position, not the bytes: they must outlive the reader,
    // and a copy of it reads on independently.
    return [bytes, at = std::size_t{0}](std::span<std::uint8_t> out) mutable {
        // at never passes the end, so the subtraction cannot wrap: 10 bytes read 4 at a time give
        // 4, 4, 2, then 0.
        const std::size_t n = std::min(out.size(), bytes.size() - at);
        std::memcpy(out.data(), bytes.data() + at, n);
        at += n;
        return n;
    };
}

void decodeCellRows(std::uint8_t method, const ByteReader& read, int width, int height, int shift, const RowSink& sink,
                    std::optional<CellWindow> window)
{
    shift = std::clamp(shift, 0, maxShift);
    // The default window is in full-size pixels, whatever the shift.
    const CellWindow w = window.value_or(CellWindow{0, 0, width, height});
    if (method == platform::layout::methodJpeg) return jpeg::decodeJpegRows(read, width, height, shift, w, sink);
    png::decodePngRows(read, width, height, shift, w, sink);
}

void decodeCellRows(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift, const RowSink& sink,
                    std::optional<CellWindow> window)
{
    shift = std::clamp(shift, 0, maxShift);
    const CellWindow w = window.value_or(CellWindow{0, 0, width, height});
    if (method == platform::layout::methodJpeg) return jpeg::decodeJpegRows(bytes, width, height, shift, w, sink);
    png::decodePngRows(readerOf(bytes), width, height, shift, w, sink);
}

}  // namespace tessaro::codecs
