#pragma once
// Independent codecs for checking cells: a libjpeg encode with the cell settings written out here,
// and a libpng decode. They share no code with the system's codecs.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "platform/colour.hpp"

namespace tessaro::testsupport {

// Baseline JFIF of the pixels (row-major, top row first): RGB input, the library's defaults, the
// quality byte through jpeg_set_quality with force_baseline, greyscale by the JPEG colour space alone,
// accurate integer DCT, standard Huffman tables, one row per call.
inline std::vector<std::uint8_t> ReferenceJpeg(std::span<const platform::Colour> pixels, int width, int height,
                                               std::uint8_t quality, bool grey)
{
    if (width == 0 || height == 0) return {};
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (grey) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    cinfo.smoothing_factor = 0;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    cinfo.write_JFIF_header = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const platform::Colour c = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
            row[3 * static_cast<std::size_t>(x)] = platform::RedOf(c);
            row[3 * static_cast<std::size_t>(x) + 1] = platform::GreenOf(c);
            row[3 * static_cast<std::size_t>(x) + 2] = platform::BlueOf(c);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> bytes(out, out + outSize);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

struct DecodedPng {
    int width = 0;
    int height = 0;
    bool paletted = false;
    std::vector<platform::Colour> pixels;  // row-major from the top-left
};

// Decodes a PNG datastream with libpng into colour values; nullopt with libpng's message on failure.
inline std::optional<DecodedPng> DecodePng(std::span<const std::uint8_t> bytes, std::string& problem)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        problem = image.message;
        return std::nullopt;
    }
    DecodedPng d;
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    d.paletted = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        problem = image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    d.pixels.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height));
    for (std::size_t i = 0; i < d.pixels.size(); ++i) d.pixels[i] = platform::MakeColour(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    return d;
}

}  // namespace tessaro::testsupport
