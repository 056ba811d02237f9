#pragma once
// Image files of every format made in test code from interleaved samples, through libvips's own
// writers (the loader only reads); header-only, for the loader, engine and command-line tests.
#include <vips/vips.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::testsupport {

// Interleaved 8-bit samples, rows top to bottom.
struct Pixels {
    int width = 0;
    int height = 0;
    int bands = 3;
    std::vector<std::uint8_t> samples;

    std::uint8_t& at(int x, int y, int band)
    {
        return samples[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * static_cast<std::size_t>(bands) +
                       static_cast<std::size_t>(band)];
    }
    std::uint8_t at(int x, int y, int band) const { return const_cast<Pixels*>(this)->at(x, y, band); }
};

// A pattern whose bands, columns and rows all differ, so that a swap, a flip or a shift shows.
inline Pixels patternPixels(int width, int height, int bands = 3)
{
    Pixels p{width, height, bands, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands))};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b)
                p.at(x, y, b) = static_cast<std::uint8_t>(b == 0   ? x * 7 + y * 3
                                                          : b == 1 ? x * y + 11
                                                          : b == 2 ? 255 - x * 5 + y * 13
                                                                   : (x * 31 + y * 17) % 256);
    return p;
}

inline void startVipsForTests()
{
    if (VIPS_INIT("tessaro-tests") != 0) throw std::runtime_error("libvips does not start");
}

// What a file written below carries beside its samples.
struct Tags {
    int orientation = 1;             // 2 to 8: written as an EXIF block (and a TIFF's own tag)
    std::vector<std::uint8_t> icc;   // an embedded colour profile
};

// The smallest EXIF block that holds an orientation: one IFD of one entry.
inline std::vector<std::uint8_t> exifWithOrientation(int orientation)
{
    return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
}

// Writes samples of any format as `path` with the writer's options in brackets ("x.tif[compression=lzw]").
inline void saveSamples(const void* data, std::size_t bytes, int width, int height, int bands, VipsBandFormat format,
                        VipsInterpretation interpretation, const std::string& pathWithOptions, const Tags& tags = {})
{
    startVipsForTests();
    VipsImage* image = vips_image_new_from_memory_copy(data, bytes, width, height, bands, format);
    if (!image) throw std::runtime_error(vips_error_buffer());
    VipsImage* tagged = nullptr;
    if (vips_copy(image, &tagged, "interpretation", interpretation, nullptr) != 0) {
        g_object_unref(image);
        throw std::runtime_error(vips_error_buffer());
    }
    g_object_unref(image);
    if (tags.orientation != 1) {
        const std::vector<std::uint8_t> exif = exifWithOrientation(tags.orientation);
        vips_image_set_blob_copy(tagged, VIPS_META_EXIF_NAME, exif.data(), exif.size());
        vips_image_set_int(tagged, VIPS_META_ORIENTATION, tags.orientation);
    }
    if (!tags.icc.empty()) vips_image_set_blob_copy(tagged, VIPS_META_ICC_NAME, tags.icc.data(), tags.icc.size());
    const int status = vips_image_write_to_file(tagged, pathWithOptions.c_str(), nullptr);
    g_object_unref(tagged);
    if (status != 0) {
        const std::string reason = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error("cannot write " + pathWithOptions + ": " + reason);
    }
}

inline void saveImage(const Pixels& p, const std::string& pathWithOptions, const Tags& tags = {})
{
    const VipsInterpretation interpretation = p.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    saveSamples(p.samples.data(), p.samples.size(), p.width, p.height, p.bands, VIPS_FORMAT_UCHAR, interpretation, pathWithOptions, tags);
}

}  // namespace tessaro::testsupport
