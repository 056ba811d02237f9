/*
 * Drives libjpeg directly to encode and decode pictures, and walks the marker segments of a JPEG,
 * so that tests have results to compare with. Encoding goes through a ReferenceCompressor, whose
 * bytes are taken once compression has finished; decoding holds its own libjpeg state from create
 * to destroy. A libjpeg error while decoding ends the process, whereas a malformed stream given to
 * the segment reader throws std::runtime_error. No state is shared between calls.
 */
#include "reference_jpeg.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

#include "tests/support/reference_jpeg_encode.hpp"

namespace tessaro::jpegtest {

namespace {

// The reference side never meets bad input; if the library complains, the test binary stops loudly.
[[noreturn]] void stopOnError(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::abort();
}

void silent(j_common_ptr, int) {}

}  // namespace

std::vector<std::uint8_t> rgbOf(const platform::Raster& raster)
{
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(raster.width()) * static_cast<std::size_t>(raster.height()) * 3);
    for (int y = 0; y < raster.height(); ++y)
        for (int x = 0; x < raster.width(); ++x) {
            const platform::Colour c = raster.pixel(x, y);
            rgb.push_back(platform::redOf(c));
            rgb.push_back(platform::greenOf(c));
            rgb.push_back(platform::blueOf(c));
        }
    return rgb;
}

Bytes referenceEncode(const platform::Raster& raster, int quality, bool grayscale)
{
    return testsupport::referenceJpegEncode(rgbOf(raster), raster.width(), raster.height(), quality, grayscale);
}

Bytes libraryEncode(int width, int height, int components, int inSpace, int jpegSpace, bool progressive)
{
    testsupport::ReferenceCompressor enc;
    jpeg_compress_struct& c = enc.c;
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = static_cast<J_COLOR_SPACE>(inSpace);
    // The defaults depend on in_color_space, so that is set first. They also choose a JPEG colour
    // space, so jpeg_set_colorspace must follow, and the progressive scans are laid out for the
    // components that call sets up.
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, static_cast<J_COLOR_SPACE>(jpegSpace));
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width * components));
    while (c.next_scanline < c.image_height) {
        // Sample values wrap at 256: sample 50 of row 2 is 250 + 22 = 272, stored as 16.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<JSAMPLE>(i * 5 + c.next_scanline * 11);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    return enc.bytes();
}

ReferenceImage referenceDecode(std::span<const std::uint8_t> bytes, bool grayscale)
{
    jpeg_decompress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    e.error_exit = stopOnError;
    e.emit_message = silent;
    jpeg_create_decompress(&c);
    // libjpeg reads from the caller's bytes without copying them, so they must stay alive until
    // the decode ends.
    jpeg_mem_src(&c, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&c, TRUE);
    c.do_block_smoothing = TRUE;
    if (grayscale) c.out_color_space = JCS_GRAYSCALE;
    // jpeg_read_header picks a default output space, so a grey JPEG takes this branch even when
    // grayscale is false. These settings must come after the header is read and before
    // decompression starts.
    if (c.out_color_space == JCS_GRAYSCALE) {
        c.quantize_colors = TRUE;
        c.desired_number_of_colors = 236;
    }
    jpeg_start_decompress(&c);
    ReferenceImage image;
    image.width = static_cast<int>(c.output_width);
    image.height = static_cast<int>(c.output_height);
    image.components = c.output_components;
    const std::size_t rowBytes = c.output_width * static_cast<std::size_t>(c.output_components);
    image.samples.resize(rowBytes * c.output_height);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = image.samples.data() + rowBytes * c.output_scanline;
        jpeg_read_scanlines(&c, &row, 1);
    }
    // The colour map belongs to the decompressor, so it is copied out before that is destroyed.
    if (c.quantize_colors)
        image.greys.assign(c.colormap[0], c.colormap[0] + c.actual_number_of_colors);
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return image;
}

std::vector<Segment> segmentsOf(std::span<const std::uint8_t> jpeg)
{
    std::vector<Segment> segments;
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw std::runtime_error("no SOI");
    segments.push_back({0xD8, {}});
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) throw std::runtime_error("no marker where one belongs");
        const std::uint8_t marker = jpeg[at + 1];
        // Big-endian, and it counts its own two bytes: 00 43 is 67, so 65 payload bytes follow and
        // the next marker lies 69 bytes after this one.
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) throw std::runtime_error("segment runs past the end");
        segments.push_back({marker, Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                          jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length))});
        at += 2 + length;
        // Entropy-coded data without a length field follows SOS, so the walk cannot go on past it.
        if (marker == 0xDA) return segments;
    }
    throw std::runtime_error("no SOS");
}

std::vector<Segment> segmentsWith(std::span<const std::uint8_t> jpeg, std::uint8_t marker)
{
    std::vector<Segment> found;
    for (auto& s : segmentsOf(jpeg))
        if (s.marker == marker) found.push_back(std::move(s));
    return found;
}

}  // namespace tessaro::jpegtest
