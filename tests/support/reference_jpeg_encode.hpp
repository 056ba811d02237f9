#pragma once
// The independent JPEG encode the tests compare cells with: libjpeg called directly, with the settings
// of a cell written out here rather than taken from the codec (R, G, B input one row per call, the
// library's defaults, the quality with baseline forced, greyscale through the JPEG colour space alone).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include <jpeglib.h>

namespace tessaro::testsupport {

// A libjpeg compressor writing to memory, owned for one image. The reference side never meets bad
// input; if the library complains, the test stops loudly.
struct ReferenceCompressor {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    unsigned char* out = nullptr;
    unsigned long size = 0;

    ReferenceCompressor()
    {
        c.err = jpeg_std_error(&e);
        e.error_exit = [](j_common_ptr info) {
            (*info->err->output_message)(info);
            std::abort();
        };
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &out, &size);
    }
    ~ReferenceCompressor()
    {
        jpeg_destroy_compress(&c);
        std::free(out);
    }
    ReferenceCompressor(const ReferenceCompressor&) = delete;
    ReferenceCompressor& operator=(const ReferenceCompressor&) = delete;
    std::vector<std::uint8_t> bytes() const { return std::vector<std::uint8_t>(out, out + size); }
};

// rgb: R, G, B per pixel, rows from the top. An image without pixels gives no bytes.
inline std::vector<std::uint8_t> referenceJpegEncode(std::span<const std::uint8_t> rgb, int width, int height,
                                                      int quality, bool grey)
{
    if (width == 0 || height == 0) return {};
    ReferenceCompressor enc;
    jpeg_compress_struct& c = enc.c;
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (grey) jpeg_set_colorspace(&c, JCS_GRAYSCALE);
    c.dct_method = JDCT_ISLOW;
    c.optimize_coding = FALSE;
    c.smoothing_factor = 0;
    c.restart_interval = 0;
    c.density_unit = 0;
    c.X_density = 1;
    c.Y_density = 1;
    c.write_JFIF_header = TRUE;
    jpeg_start_compress(&c, TRUE);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    while (c.next_scanline < c.image_height) {
        auto* row = const_cast<JSAMPLE*>(rgb.data() + rowBytes * c.next_scanline);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    return enc.bytes();
}

}  // namespace tessaro::testsupport
