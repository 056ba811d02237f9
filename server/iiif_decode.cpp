/*
 * Decodes one JPEG cell, at full size or at a half, a quarter or an eighth of it, by setting
 * libjpeg's scale before decompression starts. Each calling thread keeps its own decompressor and
 * buffer of compressed bytes from call to call, so a call first puts the decompressor back to
 * idle, then goes through source, header, size check, start, rows and finish in that order. What
 * libjpeg reports as an error or a warning leaves as reader::ECellInvalid with the cell's place in
 * the level.
 */
#include "server/iiif_decode.hpp"

#include <string_view>
#include <vector>

#include "codecs/jpeg/jpeg_library.hpp"  // jpeglib.h first

#include <jerror.h>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "platform/message_format.hpp"
#include "reader/reader_messages.hpp"

namespace tessaro::web {
namespace {

using jpeg::detail::JpegDecompressor;

// A warning ends the decode as an error would: a damaged cell never passes as a picture.
void warningIsError(j_common_ptr cinfo, int level)
{
    // libjpeg gives warnings the level -1 and trace messages 0 or more, so traces pass without
    // effect.
    if (level < 0) (*cinfo->err->error_exit)(cinfo);
}

// Every scan is a pass over the image: a stream of many empty scans is refused.
void checkScans(j_common_ptr common)
{
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > 500) ERREXIT1(cinfo, JERR_BAD_SCAN_SCRIPT, cinfo->input_scan_number);
}

// libjpeg keeps bare pointers into this struct, so it has to stay where it was built. scanLimit is
// declared before the decompressor and therefore outlives it.
struct Decoder {
    jpeg_progress_mgr scanLimit{};
    JpegDecompressor decompressor;
    Decoder()
    {
        scanLimit.progress_monitor = checkScans;
        decompressor.get().progress = &scanLimit;
        decompressor.get().err->emit_message = warningIsError;
    }
};

}  // namespace

void decodeReducedCell(const reader::LevelFile& level, int column, int row, int shift, reader::CellImage& image)
{
    thread_local std::vector<std::uint8_t> bytes;
    level.cellBytes(column, row, bytes);
    const std::int64_t index = level.cellIndex(column, row);
    const auto doesNotDecode = [&](std::string_view why) {
        return reader::ECellInvalid(level.path(), platform::formatMessage(reader::message::CellDoesNotDecode, {index, column, row, why}));
    };
    if (bytes.empty()) throw reader::ECellInvalid(level.path(), platform::formatMessage(reader::message::CellEmpty, {index, column, row}));
    const int w = level.cellWidth(column), h = level.cellHeight(row);
    thread_local Decoder decoder;
    jpeg_decompress_struct& c = decoder.decompressor.get();
    try {
        // A call that threw halfway leaves the decompressor in the middle of an image; this makes
        // it ready for a new one and keeps the handlers set by Decoder.
        decoder.decompressor.guarded([&] { jpeg_abort_decompress(&c); });
        // The source reads from `bytes` without copying them: the buffer must stay unchanged until
        // the decode ends.
        decoder.decompressor.guarded([&] { jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size())); });
        decoder.decompressor.guarded([&] { jpeg_read_header(&c, TRUE); });
        if (static_cast<int>(c.image_width) != w || static_cast<int>(c.image_height) != h)
            throw reader::ECellInvalid(level.path(), platform::formatMessage(reader::message::CellWrongSize,
                                                                             {index, column, row, std::int64_t{c.image_width},
                                                                              std::int64_t{c.image_height}, std::int64_t{w}, std::int64_t{h}}));
        // jpeg_read_header sets these fields to defaults, so they are set after it and before the
        // start. With shift 2 a cell 250 pixels wide comes out ceil(250 / 4) = 63 wide.
        decoder.decompressor.guarded([&] {
            c.out_color_space = JCS_RGB;  // grey streams too: each grey repeated three times
            c.quantize_colors = FALSE;
            c.scale_num = 1;
            c.scale_denom = 1u << shift;
            jpeg_start_decompress(&c);
        });
        image.width = static_cast<int>(c.output_width);
        image.height = static_cast<int>(c.output_height);
        image.rgb.resize(std::size_t{3} * c.output_width * c.output_height);
        while (c.output_scanline < c.output_height) {
            JSAMPROW rowPointer = image.rgb.data() + std::size_t{3} * c.output_width * c.output_scanline;
            JDIMENSION got = 0;
            decoder.decompressor.guarded([&] { got = jpeg_read_scanlines(&c, &rowPointer, 1); });
            if (got == 0) throw doesNotDecode("the stream ends early");
        }
        // Reads on to the end marker, so a stream cut off after its last row still fails here
        // through the warning.
        decoder.decompressor.guarded([&] { jpeg_finish_decompress(&c); });
    } catch (const reader::ECellInvalid&) {
        // These messages already name the cell and pass unchanged, not wrapped as the reason of
        // another.
        throw;
    } catch (const Exception& e) {
        throw doesNotDecode(e.what());
    }
}

}  // namespace tessaro::web
