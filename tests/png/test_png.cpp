/*
 * Builds small PNG datastreams byte by byte, takes them apart again, and decodes them with libpng
 * for comparison. Writing runs from raw filtered rows through zlib into length-type-data-CRC
 * chunks behind the signature. Reading back has two separate routes: a walk over the chunk headers
 * that feeds zlib's inflate, and a libpng read from memory. The helpers share no state between
 * calls. In the libpng route the callbacks reach the caller's reader and error text through
 * pointers, and a failure returns by a long jump instead of an exception.
 */
#include "test_png.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>

#include <png.h>
#include <zlib.h>

namespace testpng {

// PNG stores its integers with the most significant byte first: 0x01020304 becomes 01 02 03 04.
void appendBigEndian(Bytes& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The type must have four characters: the CRC reads exactly four bytes of it, and listChunks
// expects the data at offset 8.
Bytes chunk(const std::string& type, const Bytes& data)
{
    Bytes out;
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length field.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), 4);
    // An empty vector may give a null pointer, for which zlib's crc32 returns its start value,
    // losing the CRC of the type.
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
    return out;
}

Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t bitDepth, std::uint8_t colourType,
           std::uint8_t interlace)
{
    Bytes d;
    appendBigEndian(d, width);
    appendBigEndian(d, height);
    // The two zeros are the compression and filter methods. With the sizes they make 13 bytes of
    // data.
    d.insert(d.end(), {bitDepth, colourType, 0, 0, interlace});
    return chunk("IHDR", d);
}

Bytes zlibCompress(const Bytes& raw)
{
    // size goes in as the room available and comes back as the bytes used, hence the resize after
    // compress.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

// The casts keep the low eight bits, so larger images wrap: at x = 7, y = 0 channel 0 is 280 - 256
// = 24.
std::uint8_t rgbSample(std::uint32_t x, std::uint32_t y, int channel)
{
    switch (channel) {
    case 0: return static_cast<std::uint8_t>(40 * x + 7 * y);
    case 1: return static_cast<std::uint8_t>(100 + 3 * x);
    default: return static_cast<std::uint8_t>(200 - 5 * y);
    }
}

Bytes makePng(const Spec& spec)
{
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const Bytes header = ihdr(spec.width, spec.height, spec.bitDepth, spec.colourType, spec.interlace);
    out.insert(out.end(), header.begin(), header.end());
    // These chunks are copied as they stand, so a test can supply any bytes here, wrong CRCs
    // included.
    for (const Bytes& c : spec.beforeData) out.insert(out.end(), c.begin(), c.end());
    if (!spec.palette.empty()) {
        const Bytes p = chunk("PLTE", spec.palette);
        out.insert(out.end(), p.begin(), p.end());
    }
    const Bytes packed = zlibCompress(spec.raw);
    const int parts = std::max(spec.idatChunks, 1);
    // Rounded up so the parts cover the whole stream: 10 bytes in 4 parts give a step of 3 and
    // pieces of 3, 3, 3 and 1.
    const std::size_t step = (packed.size() + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
    for (int i = 0; i < parts; ++i) {
        // The clamps let late parts come out empty: 5 bytes in 4 parts give 2, 2, 1 and 0, the
        // last a valid IDAT without data.
        const std::size_t from = std::min(packed.size(), static_cast<std::size_t>(i) * step);
        const std::size_t to = std::min(packed.size(), from + step);
        const Bytes c = chunk("IDAT", Bytes(packed.begin() + static_cast<std::ptrdiff_t>(from),
                                            packed.begin() + static_cast<std::ptrdiff_t>(to)));
        out.insert(out.end(), c.begin(), c.end());
    }
    const Bytes end = chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

Bytes makePng(std::uint32_t width, std::uint32_t height)
{
    Spec spec;
    spec.width = width;
    spec.height = height;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Filter type 0 leads the row, so the samples after it are stored unchanged.
        spec.raw.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) spec.raw.push_back(rgbSample(x, y, c));
    }
    return makePng(spec);
}

std::vector<ChunkAt> listChunks(const Bytes& png)
{
    std::vector<ChunkAt> chunks;
    std::size_t at = 8;
    // Twelve bytes are the length, type and CRC, the smallest possible chunk; a shorter rest ends
    // the walk.
    while (at + 12 <= png.size()) {
        // The bytes are widened to unsigned before the shift, since a byte of 0x80 or more would
        // otherwise reach an int's sign bit.
        const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                                     (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
        chunks.push_back({at, length, std::string(png.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                                                  png.begin() + static_cast<std::ptrdiff_t>(at) + 8)});
        at += 12 + std::size_t{length};
    }
    return chunks;
}

// The IDAT chunks are joined before inflating because one zlib stream may be cut between them at
// any byte. The result still holds the filter bytes.
Bytes inflateImageData(const Bytes& png)
{
    Bytes packed;
    for (const ChunkAt& c : listChunks(png))
        if (c.type == "IDAT")
            packed.insert(packed.end(), png.begin() + static_cast<std::ptrdiff_t>(c.offset) + 8,
                          png.begin() + static_cast<std::ptrdiff_t>(c.offset + 8 + c.length));
    z_stream z{};
    inflateInit(&z);
    Bytes out;
    std::uint8_t piece[65536];
    z.next_in = packed.data();
    z.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    // Z_STREAM_END or an error ends the loop; a stream cut short ends it with Z_BUF_ERROR and
    // keeps the bytes obtained so far.
    while (status == Z_OK) {
        z.next_out = piece;
        z.avail_out = sizeof piece;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), piece, piece + (sizeof piece - z.avail_out));
    }
    inflateEnd(&z);
    return out;
}

namespace {
struct MemoryReader {
    const Bytes* bytes;
    std::size_t at = 0;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t count)
{
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // png_error does not return: it reaches onError, which jumps, so the copy below is skipped.
    if (reader->at + count > reader->bytes->size()) png_error(png, "read beyond the end");
    std::memcpy(out, reader->bytes->data() + reader->at, count);
    reader->at += count;
}

// libpng requires that an error handler does not return. The message is stored first, then control
// goes back to the setjmp in decodeWithLibpng.
void onError(png_structp png, png_const_charp message)
{
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    *text = message;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}
}  // namespace

Decoded decodeWithLibpng(const Bytes& bytes)
{
    Decoded result;
    MemoryReader reader{&bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &result.error, onError, onWarning);
    png_infop info = png_create_info_struct(png);
    // Both vectors are declared before setjmp, so a jump back does not skip their destructors.
    std::vector<png_bytep> rows;
    std::vector<std::uint8_t> pixels;
    // setjmp gives 0 on the first pass and 1 after onError jumps, which leads here with
    // result.error already filled.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        result.ok = false;
        return result;
    }
    png_set_read_fn(png, &reader, readFromMemory);
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.colourType = png_get_color_type(png, info);
    result.bitDepth = png_get_bit_depth(png, info);
    png_fixed_point gamma = 0;
    if (png_get_gAMA_fixed(png, info, &gamma)) {
        result.hasGamma = true;
        result.gamma = static_cast<std::uint32_t>(gamma);
    }
    png_set_strip_16(png);
    if (result.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (result.colourType == PNG_COLOR_TYPE_GRAY && result.bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (result.colourType == PNG_COLOR_TYPE_GRAY || result.colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    // Must follow the transformations above: only then do the channel count and row size describe
    // the converted rows.
    png_read_update_info(png, info);
    const std::size_t channels = png_get_channels(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    pixels.resize(rowBytes * result.height);
    rows.resize(result.height);
    for (std::uint32_t y = 0; y < result.height; ++y) rows[y] = pixels.data() + rowBytes * y;
    // Needs row pointers for the whole image, since the passes of an interlaced file return to the
    // same rows.
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    // Grey with alpha has been widened to four channels by now, so alpha is at p[3] for both
    // types.
    const bool fileAlpha = result.colourType == 4 || result.colourType == 6;
    for (std::uint32_t y = 0; y < result.height; ++y)
        for (std::uint32_t x = 0; x < result.width; ++x) {
            const std::uint8_t* p = rows[y] + channels * x;
            result.rgb.insert(result.rgb.end(), p, p + 3);
            if (fileAlpha) result.alpha.push_back(p[3]);
        }
    result.ok = true;
    return result;
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testpng
