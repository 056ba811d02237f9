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
#include "tests/support/reference_jpeg_encode.hpp"

namespace tessaro::testsupport {

// Baseline JFIF of the pixels (row-major, top row first), encoded by the independent reference.
inline std::vector<std::uint8_t> referenceJpeg(std::span<const platform::Colour> pixels, int width, int height,
                                               std::uint8_t quality, bool grey)
{
    std::vector<std::uint8_t> rgb;
    rgb.reserve(pixels.size() * 3);
    for (const platform::Colour c : pixels) {
        rgb.push_back(platform::redOf(c));
        rgb.push_back(platform::greenOf(c));
        rgb.push_back(platform::blueOf(c));
    }
    return referenceJpegEncode(rgb, width, height, quality, grey);
}

struct DecodedPng {
    int width = 0;
    int height = 0;
    bool paletted = false;
    std::vector<platform::Colour> pixels;  // row-major from the top-left
};

// Decodes a PNG datastream with libpng into colour values; nullopt with libpng's message on failure.
inline std::optional<DecodedPng> decodePng(std::span<const std::uint8_t> bytes, std::string& problem)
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
    for (std::size_t i = 0; i < d.pixels.size(); ++i) d.pixels[i] = platform::makeColour(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    return d;
}

}  // namespace tessaro::testsupport
