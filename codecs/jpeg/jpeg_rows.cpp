#include "codecs/jpeg/jpeg_rows.hpp"

#include <algorithm>
#include <vector>

#include <jerror.h>

#include "codecs/jpeg/jpeg_errors.hpp"
#include "codecs/jpeg/jpeg_library.hpp"

namespace tessaro::jpeg {

using codecs::ByteReader;
using detail::JpegDecompressor;
using codecs::CellWindow;
using codecs::reducedEdge;
using codecs::RowSink;

namespace {

// The bytes the source holds at a time.
constexpr std::size_t pieceSize = 64 * 1024;

// Found through client_data, as the destination of the encoder is. Without a reader, the bytes are
// all in the buffer from the start.
struct PullSource {
    jpeg_source_mgr pub{};
    const ByteReader* read = nullptr;
    std::vector<JOCTET> piece;
};

// The end marker put after the bytes of a stream that ends too soon.
constexpr JOCTET fakeEnd[2] = {0xFF, JPEG_EOI};

PullSource& sourceOf(j_decompress_ptr cinfo) { return *static_cast<PullSource*>(cinfo->client_data); }

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// Called inside a guarded library call. At the end of the bytes, an end marker after a warning, as
// the library's own sources do: the warning ends the decode.
boolean fillInput(j_decompress_ptr cinfo)
{
    PullSource& s = sourceOf(cinfo);
    std::size_t got = 0;
    if (s.read)
        detail::runCallback(reinterpret_cast<j_common_ptr>(cinfo), JERR_FILE_READ,
                            [&] { got = std::min((*s.read)(std::span<std::uint8_t>(s.piece.data(), s.piece.size())), s.piece.size()); });
    if (got == 0) {
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s.pub.next_input_byte = fakeEnd;
        s.pub.bytes_in_buffer = sizeof fakeEnd;
        return TRUE;
    }
    s.pub.next_input_byte = s.piece.data();
    s.pub.bytes_in_buffer = got;
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count)
{
    if (count <= 0) return;
    jpeg_source_mgr& src = *cinfo->src;
    while (static_cast<std::size_t>(count) > src.bytes_in_buffer) {
        count -= static_cast<long>(src.bytes_in_buffer);
        fillInput(cinfo);
    }
    src.next_input_byte += count;
    src.bytes_in_buffer -= static_cast<std::size_t>(count);
}

// A warning ends the decode as an error would: the library has met data it can only guess past.
void warningIsError(j_common_ptr cinfo, int level)
{
    if (level < 0) (*cinfo->err->error_exit)(cinfo);
}

// The rows of the window out of a started decompress object.
void readRows(JpegDecompressor& decompressor, int shift, const CellWindow& window, const RowSink& sink)
{
    jpeg_decompress_struct& c = decompressor.get();
    const int scaled = std::min(shift, 3);
    const int extra = shift - scaled;
    // The window in the library's scaled pixels: only its columns are transformed, the rows above it
    // skipped, the rows below it never decoded.
    const int outWidth = reducedEdge(window.width, shift);
    const JDIMENSION top = JDIMENSION(window.y >> scaled);
    const JDIMENSION bottom = std::min<JDIMENSION>(c.output_height, top + JDIMENSION(reducedEdge(window.height, scaled)));
    // One pixel more on each side than the window: the colour's upsampling at a crop's edge would
    // otherwise see no neighbour there, and the edge columns would differ from the whole decode's.
    const JDIMENSION first = JDIMENSION(window.x >> scaled);
    JDIMENSION left = first > 0 ? first - 1 : 0;
    JDIMENSION across = std::min<JDIMENSION>(c.output_width - left, first - left + JDIMENSION(reducedEdge(window.width, scaled)) + 1);
    if (left > 0 || across < c.output_width) decompressor.guarded([&] { jpeg_crop_scanline(&c, &left, &across); });
    const std::size_t skip = std::size_t(first) - left;  // the crop starts at a block's edge
    std::vector<std::uint32_t> row(c.output_width);
    std::vector<std::uint32_t> reduced(extra > 0 ? std::size_t(outWidth) : 0);
    if (top > 0) decompressor.guarded([&] { jpeg_skip_scanlines(&c, top); });
    bool more = true;
    while (c.output_scanline < bottom && more) {
        const int y = int(c.output_scanline - top);
        JSAMPROW samples = reinterpret_cast<JSAMPROW>(row.data());
        JDIMENSION got = 0;
        decompressor.guarded([&] { got = jpeg_read_scanlines(&c, &samples, 1); });
        if (got == 0) detail::raiseLibraryError(JERR_TOO_LITTLE_DATA);  // never spin
        if (y % (1 << extra) != 0) continue;
        const std::uint32_t* from = row.data() + skip;
        if (extra == 0) {
            more = sink(y, from);
            continue;
        }
        for (int x = 0; x < outWidth; ++x) reduced[std::size_t(x)] = from[std::size_t(x) << extra];
        more = sink(y >> extra, reduced.data());
    }
    // A decode ended early is abandoned: the rows below the window never decoded, their damage unseen.
    if (!more || c.output_scanline < c.output_height) return;
    decompressor.guarded([&] { jpeg_finish_decompress(&c); });
}

}  // namespace

namespace {

void decodeFrom(PullSource& source, int width, int height, int shift, const CellWindow& window, const RowSink& sink)
{
    source.pub.init_source = initSource;
    source.pub.fill_input_buffer = fillInput;
    source.pub.skip_input_data = skipInput;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = termSource;
    try {
        JpegDecompressor decompressor;
        jpeg_decompress_struct& c = decompressor.get();
        c.client_data = &source;
        c.src = &source.pub;
        c.err->emit_message = warningIsError;
        decompressor.guarded([&] { jpeg_read_header(&c, TRUE); });
        if (int(c.image_width) != width || int(c.image_height) != height)
            throw codecs::ECellRows(codecs::ECellRows::Reason::WrongSize, {c.image_width, c.image_height});
        decompressor.guarded([&] {
            c.scale_num = 1;
            c.scale_denom = 1u << std::min(shift, 3);
            c.dct_method = JDCT_ISLOW;
            c.do_fancy_upsampling = TRUE;
            c.do_block_smoothing = TRUE;
            // Pixels of 0xFFRRGGBB on a little-endian machine.
            c.out_color_space = JCS_EXT_BGRX;
            jpeg_start_decompress(&c);
        });
        readRows(decompressor, shift, window, sink);
    } catch (const EJPEG& e) {
        throw codecs::ECellRows(codecs::ECellRows::Reason::JpegLibrary, {e.code(), e.value(0), e.value(1)},
                                e.libraryText().empty() ? e.what() : e.libraryText());
    }
}

}  // namespace

void decodeJpegRows(const ByteReader& read, int width, int height, int shift, const CellWindow& window, const RowSink& sink)
{
    PullSource source;  // outlives the decompress object that points at it
    source.read = &read;
    source.piece.resize(pieceSize);
    decodeFrom(source, width, height, shift, window, sink);
}

void decodeJpegRows(std::span<const std::uint8_t> bytes, int width, int height, int shift, const CellWindow& window, const RowSink& sink)
{
    PullSource source;
    source.pub.next_input_byte = bytes.data();
    source.pub.bytes_in_buffer = bytes.size();
    decodeFrom(source, width, height, shift, window, sink);
}

}  // namespace tessaro::jpeg
