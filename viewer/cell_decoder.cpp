/*
 * Turns one JPEG or PNG cell held in memory into rows of 32-bit pixels, shrunk by a power of two
 * and cut to a window. decodeCellRows picks the codec and pushes the rows, top down, into the
 * caller's sink, which can end the decode by returning false; decodeCellImage supplies a sink that
 * copies them into a QImage. Either codec compares the size in the stream's header with the
 * expected one before a row goes out. Damaged data is reported as ECellProblem, and some rows may
 * already have been delivered by then.
 */
#include "viewer/cell_decoder.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "platform/level_layout.hpp"
#include "viewer/reader_translation.hpp"
#include "viewer/view_pyramid.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

// The most pixels one decoded cell may have (1 GiB of RGB32): a hostile header asks for no more.
constexpr std::int64_t maxDecodedPixels = std::int64_t{1} << 28;

// ---- JPEG -----------------------------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to it, which jumpOnError casts to
    // the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
    int code;
    int values[2];
};

// Stands in for libjpeg's error_exit, which must not return to the library. The text is formatted
// before the jump because the code at the setjmp destroys the decompressor that format_message
// needs.
extern "C" void jumpOnError(j_common_ptr info)
{
    auto* e = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, e->text);
    e->code = info->err->msg_code;
    e->values[0] = info->err->msg_parm.i[0];
    e->values[1] = info->err->msg_parm.i[1];
    std::longjmp(e->jump, 1);
}

// A warning ends the decode as an error would: the library has met data it can only guess past.
extern "C" void warningIsError(j_common_ptr info, int level)
{
    // Negative levels are warnings; zero and above are trace messages, which are dropped.
    if (level < 0) jumpOnError(info);
}

// What the decode gives back; lives in the caller's frame, so nothing in it is lost to the jump.
struct JpegResult {
    // One scanline as the library writes it. As a local of decodeJpegInto its destructor would be
    // skipped by the longjmp.
    std::vector<std::uint8_t> row;
    // Must be set before decodeJpegInto runs, which dereferences it even when no reduction of its
    // own is needed.
    std::vector<QRgb>* reduced = nullptr;
    bool wrongSize = false;
    int streamWidth = 0;
    int streamHeight = 0;
    bool failed = false;
};

// Only libjpeg calls and plain stores between the setjmp and the library's last call.
void decodeJpegInto(std::span<const std::uint8_t> bytes, int width, int height, int shift, const CellWindow& window, const RowSink& sink,
                    JpegError& error, JpegResult& out)
{
    jpeg_decompress_struct c{};
    c.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jumpOnError;
    error.manager.emit_message = warningIsError;
    // Set before the decompressor is created, since creating it can already fail. A jump comes
    // back here with a nonzero value; c was zeroed, so destroying it works even if little of it
    // was set up.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&c);
        out.failed = true;
        return;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    // Only noted here and thrown by decodeJpeg, once the decompressor is gone.
    if (int(c.image_width) != width || int(c.image_height) != height) {
        out.wrongSize = true;
        out.streamWidth = int(c.image_width);
        out.streamHeight = int(c.image_height);
        jpeg_destroy_decompress(&c);
        return;
    }
    // The library shrinks by at most 8 here, and the rest is done by dropping pixels. A shift of 5
    // gives scaled 3 and extra 2: the library decodes at 1/8, then every 4th row and column is
    // kept, 1/32 in all.
    const int scaled = std::min(shift, 3);
    const int extra = shift - scaled;
    c.scale_num = 1;
    c.scale_denom = 1u << scaled;
    c.dct_method = JDCT_ISLOW;
    c.do_fancy_upsampling = TRUE;
    c.do_block_smoothing = TRUE;
    c.out_color_space = JCS_EXT_BGRX;  // the bytes of Format_RGB32 on a little-endian machine
    jpeg_start_decompress(&c);
    // The window in the library's scaled pixels: only its columns are transformed, the rows above it
    // skipped, the rows below it never decoded.
    const int outWidth = reducedEdge(window.width, shift);
    const JDIMENSION top = JDIMENSION(window.y >> scaled);
    const JDIMENSION bottom = std::min<JDIMENSION>(c.output_height, top + JDIMENSION(reducedEdge(window.height, scaled)));
    // One pixel more on each side than the window: the colour's upsampling at a crop's edge would
    // otherwise see no neighbour there, and the edge columns would differ from the whole decode's.
    const JDIMENSION first = JDIMENSION(window.x >> scaled);
    // With first at 100 and a scaled window 50 wide, left is 99 and across is 1 + 50 + 1 = 52, so
    // columns 99 to 150 are asked for. At the cell's own edges the extra column is left out.
    JDIMENSION left = first > 0 ? first - 1 : 0;
    JDIMENSION across = std::min<JDIMENSION>(c.output_width - left, first - left + JDIMENSION(reducedEdge(window.width, scaled)) + 1);
    // Allowed only between the start of decompression and the first row read. It moves left down
    // to a block's edge, widens across to match and changes c.output_width, so the row buffer is
    // sized after it.
    if (left > 0 || across < c.output_width) jpeg_crop_scanline(&c, &left, &across);
    // If left went from 99 down to 96, the window's column 100 is found 4 pixels into the row.
    const std::size_t skip = std::size_t(first) - left;  // the crop starts at a block's edge
    out.row.resize(std::size_t{4} * c.output_width);
    std::vector<QRgb>& reduced = *out.reduced;
    if (extra > 0) reduced.resize(std::size_t(outWidth));
    if (top > 0) jpeg_skip_scanlines(&c, top);
    bool more = true;
    while (c.output_scanline < bottom && more) {
        // Taken before the read, which advances output_scanline.
        const int y = int(c.output_scanline - top);
        JSAMPROW row = out.row.data();
        jpeg_read_scanlines(&c, &row, 1);
        // Rows are counted from the window's top: with extra 2, rows 0, 4 and 8 reach the sink as
        // 0, 1 and 2, and those between are decoded and dropped.
        if (y % (1 << extra) != 0) continue;
        const QRgb* from = reinterpret_cast<const QRgb*>(out.row.data()) + skip;
        if (extra == 0) {
            more = sink(y, from);
            continue;
        }
        for (int x = 0; x < outWidth; ++x) reduced[std::size_t(x)] = from[std::size_t(x) << extra];
        more = sink(y >> extra, reduced.data());
    }
    // jpeg_finish_decompress raises an error while rows are still unread, so a window that ends
    // above the bottom is aborted, just as when the sink stops.
    if (c.output_scanline < c.output_height) more = false;
    if (!more) {
        jpeg_abort_decompress(&c);
        jpeg_destroy_decompress(&c);
        return;
    }
    // Reads on to the end marker, so a stream cut off after its last row can still fail here, with
    // its rows already delivered.
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
}

// Owns everything that must survive the jump and throws only after decodeJpegInto has returned, so
// no exception starts inside libjpeg's C frames.
void decodeJpeg(std::span<const std::uint8_t> bytes, int width, int height, int shift, const CellWindow& window, const QString& cell,
                const RowSink& sink)
{
    JpegError error{};
    JpegResult result;
    std::vector<QRgb> reduced;
    result.reduced = &reduced;
    decodeJpegInto(bytes, width, height, shift, window, sink, error, result);
    if (result.failed) {
        // libjpeg's own words only for a reason the viewer has no Russian for.
        const QString why = jpegReason(error.code, error.values[0], error.values[1]);
        throw ECellProblem(cell + texts::cellDoesNotDecode.arg(why.isNull() ? texts::jpegDamaged.arg(QString::fromLocal8Bit(error.text))
                                                                             : texts::jpegDamagedBecause.arg(why)));
    }
    if (result.wrongSize)
        throw ECellProblem(cell + texts::cellWrongSize.arg(result.streamWidth).arg(result.streamHeight).arg(width).arg(height));
}

// ---- PNG ------------------------------------------------------------------------------------------

std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]; }

// Ties inflateEnd to scope, so the exceptions thrown while rows are inflated do not leak zlib's
// state. It is not copyable because two owners would end the same stream. A failed start is
// reported as bad_alloc, which decodeCellRows words as lack of memory.
struct InflateOwner {
    z_stream z{};
    InflateOwner()
    {
        if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    }
    ~InflateOwner() { inflateEnd(&z); }
    InflateOwner(const InflateOwner&) = delete;
    InflateOwner& operator=(const InflateOwner&) = delete;
};

// PNG's predictor: whichever of left (a), above (b) and upper left (c) is nearest to a + b - c,
// ties going to a, then b. For 10, 30 and 12 the estimate is 28, the distances are 18, 2 and 16,
// and the result is 30.
std::uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Inflates straight into a buffer of one row; whenever it fills, takeRow unfilters it, passes on
// the kept pixels and saves it as the row above for the next one. The sink is held by reference
// and must outlive the object. The palette has to be set before the rows that use it are fed.
class PngRows {
public:
    PngRows(int width, int height, int colourType, int shift, const QString& cell, const RowSink& sink)
        : width_(width), height_(height), colourType_(colourType), shift_(shift), cell_(cell), sink_(sink)
    {
        // Bytes per pixel at 8 bits a channel, the one depth decodePng lets through. An RGB cell
        // 256 wide has a stride of 768 and a buffer of 769, with the filter byte.
        bpp_ = colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1;
        stride_ = std::size_t(width) * std::size_t(bpp_);
        current_.assign(stride_ + 1, 0);
        // Zeros, because PNG's filters take the row above the first one as zero.
        previous_.assign(stride_, 0);
        out_.resize(std::size_t(reducedEdge(width, shift)));
        for (int i = 0; i < 256; ++i) palette_[std::size_t(i)] = 0xFF000000u;  // past the table: black
    }

    void setPalette(const std::uint8_t* p, std::uint32_t bytes)
    {
        // A trailing part of an entry is ignored: 10 bytes set 3 colours.
        for (std::uint32_t i = 0; i < bytes / 3 && i < 256; ++i) palette_[i] = qRgb(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    }

    // Feeds compressed image data; false once the stream is complete.
    bool feed(const std::uint8_t* data, std::uint32_t size)
    {
        if (ended_) return false;
        z_.z.next_in = const_cast<Bytef*>(data);
        z_.z.avail_in = size;
        while (z_.z.avail_in > 0 && !ended_) {
            // Continues where the last call stopped, as a row may be split between IDAT chunks at
            // any byte.
            z_.z.next_out = current_.data() + filled_;
            z_.z.avail_out = static_cast<uInt>(current_.size() - filled_);
            const int r = inflate(&z_.z, Z_NO_FLUSH);
            filled_ = current_.size() - z_.z.avail_out;
            // Z_BUF_ERROR only means that no progress was possible, so it is not damage.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
            {
                const QString why = zlibReason(z_.z.msg);
                throw ECellProblem(cell_ + texts::cellDoesNotDecode.arg(why.isNull() ? texts::pngDataDamaged.arg(QString::fromUtf8(z_.z.msg ? z_.z.msg : "zlib"))
                                                                                     : texts::pngDataDamagedBecause.arg(why)));
            }
            if (filled_ == current_.size()) {
                // Both flags are set so that decodePng can tell a stop asked for by the sink from
                // the end of the data.
                if (row_ < height_ && !takeRow()) ended_ = stopped_ = true;
                filled_ = 0;
                if (row_ == height_) ended_ = true;  // bytes after the last row are left alone
            }
            // A row left partly filled at this point is not counted, which is how rowsDone shows
            // that data is missing.
            if (r == Z_STREAM_END) ended_ = true;
            // No progress with room still in the buffer: another round would repeat the same call
            // without end.
            if (r == Z_BUF_ERROR && z_.z.avail_out != 0) break;
        }
        return !ended_;
    }

    // Counts the rows unfiltered, including those the reduction drops and the one the sink stopped
    // at.
    int rowsDone() const { return row_; }
    bool stopped() const { return stopped_; }

private:
    // Unfilters the row that just came in and hands it on when it is kept; false when the sink wants
    // no more rows.
    bool takeRow()
    {
        std::uint8_t* row = current_.data() + 1;
        const std::uint8_t* up = previous_.data();
        const std::size_t n = stride_;
        const std::size_t b = std::size_t(bpp_);
        // Filters are undone in place from left to right, so row[i - b] is already restored when
        // it is read. Sums wrap at 256, as PNG defines: 200 + 100 gives 44.
        switch (current_[0]) {
        case 0: break;
        case 1: for (std::size_t i = b; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - b]); break;
        case 2: for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + up[i]); break;
        // The sum is taken as an int and halved before it is cut to a byte: 255 and 254 average to
        // 254.
        case 3:
            for (std::size_t i = 0; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + ((i >= b ? row[i - b] : 0) + up[i]) / 2);
            break;
        case 4:
            for (std::size_t i = 0; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + paeth(i >= b ? row[i - b] : 0, up[i], i >= b ? up[i - b] : 0));
            break;
        default: throw ECellProblem(cell_ + texts::cellDoesNotDecode.arg(texts::pngBadFilter.arg(current_[0]).arg(row_)));
        }
        bool more = true;
        // Comes after the unfiltering, which dropped rows need too because the next row is
        // predicted from them. With a shift of 2, rows 0, 4 and 8 go out as 0, 1 and 2.
        if (row_ % (1 << shift_) == 0) {
            QRgb* to = out_.data();
            const int step = 1 << shift_;
            for (int x = 0, o = 0; x < width_; x += step, ++o) {
                const std::uint8_t* p = row + std::size_t(x) * b;
                switch (colourType_) {
                case 2:
                // Alpha is ignored, here and for grey with alpha below.
                case 6: to[o] = qRgb(p[0], p[1], p[2]); break;
                case 3: to[o] = palette_[p[0]]; break;
                default: to[o] = qRgb(p[0], p[0], p[0]); break;
                }
            }
            more = sink_(row_ >> shift_, to);
        }
        // Saved unfiltered and for dropped rows as well, since the next row's filter refers to it.
        std::memcpy(previous_.data(), row, n);
        ++row_;
        return more;
    }

    int width_, height_, colourType_, shift_;
    QString cell_;
    const RowSink& sink_;
    bool stopped_ = false;
    std::vector<QRgb> out_;  // the kept pixels of the row
    int bpp_ = 1;
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> current_;  // the filter byte, then the row
    std::vector<std::uint8_t> previous_;
    // Bytes of current_ inflated so far; kept between calls of feed.
    std::size_t filled_ = 0;
    int row_ = 0;
    bool ended_ = false;
    QRgb palette_[256];
    InflateOwner z_;
};

// Walks the chunks up to IEND, checking each one's length and CRC before using it. Types it does
// not know are passed over once their CRC matches.
void decodePng(std::span<const std::uint8_t> b, int width, int height, int shift, const CellWindow& window, const QString& cell,
               const RowSink& whole)
{
    // The rows of the window out of the rows of the whole cell, every one of which is inflated.
    const int top = window.y >> shift, count = reducedEdge(window.height, shift), left = window.x >> shift;
    // Works in reduced rows. With top 128 and count 64, rows 0 to 127 are swallowed, 128 to 191 go
    // out as 0 to 63, and row 192 ends the decode.
    const RowSink sink = [&](int y, const QRgb* row) {
        if (y < top) return true;
        if (y >= top + count) return false;
        return whole(y - top, row + left);
    };
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto fail = [&](const QString& why) { return ECellProblem(cell + texts::cellDoesNotDecode.arg(why)); };
    if (b.size() < 8 || std::memcmp(b.data(), signature, 8) != 0) throw fail(texts::pngNoSignature);
    std::size_t at = 8;
    std::optional<PngRows> rows;
    bool first = true;
    while (true) {
        // The 12 bytes are the length, type and CRC around a chunk's data. The position never
        // passes the end, so the subtraction cannot wrap; a stream without IEND ends up here.
        if (b.size() - at < 12) throw fail(texts::pngCutShort);
        const std::uint32_t length = be32(&b[at]);
        // Compared by subtraction because adding to a length near 4294967295 could wrap where
        // size_t has 32 bits.
        if (length > b.size() - at - 12) throw fail(texts::pngCutShort);
        const std::uint8_t* type = &b[at + 4];
        const std::uint8_t* data = &b[at + 8];
        // The CRC covers the type and the data but not the length, hence the 4 added bytes.
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), type, length + 4));
        if (crc != be32(data + length)) throw fail(texts::pngBadCrc.arg(QString::fromLatin1(reinterpret_cast<const char*>(type), 4)));
        at += std::size_t{12} + length;
        // Insisting on IHDR first guarantees that rows exists before a PLTE or IDAT chunk uses it.
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length < 13) throw fail(texts::pngNoHeader);
            first = false;
            // Held in 64 bits, so a width of 4294967295 stays positive in the comparison and in
            // the message.
            const std::int64_t w = be32(data), h = be32(data + 4);
            if (w != width || h != height) throw ECellProblem(cell + texts::cellWrongSize.arg(w).arg(h).arg(width).arg(height));
            const int depth = data[8], colourType = data[9], interlace = data[12];
            const bool known = colourType == 0 || colourType == 2 || colourType == 3 || colourType == 4 || colourType == 6;
            if (depth != 8 || !known || interlace != 0) throw fail(texts::pngUnsupported.arg(depth).arg(colourType).arg(interlace));
            rows.emplace(width, height, colourType, shift, cell, sink);
            continue;
        }
        if (std::memcmp(type, "PLTE", 4) == 0) {
            rows->setPalette(data, length);
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // Leaves at once only if the sink stopped. When the data simply ended, the remaining
            // chunks are still walked and checked.
            if (!rows->feed(data, length) && rows->stopped()) return;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
    }
    // Rows are required only down to the window's lower edge: for a window of rows 0 to 99 in a
    // cell 256 high, 100 are enough.
    if (rows->rowsDone() < std::min(height, window.y + window.height)) throw fail(texts::pngRowsMissing.arg(rows->rowsDone()).arg(height));
}

}  // namespace

// A method other than JPEG is read as PNG. Without a window the whole cell is decoded; a given one
// is in unreduced pixels and must lie inside the cell. Running out of memory becomes an
// ECellProblem like the other failures.
void decodeCellRows(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift, const QString& cell,
                    const RowSink& sink, std::optional<CellWindow> window)
{
    shift = std::clamp(shift, 0, maxShift);
    const CellWindow w = window.value_or(CellWindow{0, 0, width, height});
    try {
        if (method == platform::layout::methodJpeg) return decodeJpeg(bytes, width, height, shift, w, cell, sink);
        decodePng(bytes, width, height, shift, w, cell, sink);
    } catch (const std::bad_alloc&) {
        throw ECellProblem(cell + texts::cellDoesNotDecode.arg(texts::outOfMemory));
    }
}

QImage decodeCellImage(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift,
                       const QString& cell, std::optional<CellWindow> window)
{
    // Clamped here as well because the image is sized from the shift before decodeCellRows is
    // called.
    shift = std::clamp(shift, 0, maxShift);
    const CellWindow whole = window.value_or(CellWindow{0, 0, width, height});
    const int w = reducedEdge(whole.width, shift), h = reducedEdge(whole.height, shift);
    // Multiplied in 64 bits so the product cannot overflow. 16384 x 16384 is exactly the limit and
    // still passes. The window's reduced size is what counts, though the message names the full
    // cell.
    if (std::int64_t{w} * h > maxDecodedPixels) throw ECellProblem(cell + texts::cellTooLarge.arg(width).arg(height));
    // The grid's size, bounded above: a stream of another size is refused before its first row.
    QImage image(w, h, QImage::Format_RGB32);
    if (image.isNull()) throw ECellProblem(cell + texts::cellDoesNotDecode.arg(texts::outOfMemory));
    decodeCellRows(
        method, bytes, width, height, shift, cell,
        [&](int y, const QRgb* row) {
            // Keeps the copy inside the image; returning false also ends the decode.
            if (y >= h) return false;
            std::memcpy(image.scanLine(y), row, std::size_t(w) * 4);
            return true;
        },
        whole);
    return image;
}

}  // namespace tessaro::viewer
