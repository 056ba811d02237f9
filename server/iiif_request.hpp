#pragma once
// An image request of the IIIF Image API read against the image's size and the service's limits:
// {region}/{size}/{rotation}/{quality}.{format} turned into pixels, or refused with 400 (not a request
// of the API) or 501 (one the service does not answer).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "page/iiif_manifest.hpp"

namespace tessaro::web {

enum class IiifQuality { Default, Color, Gray, Bitonal };
enum class IiifFormat { Jpg, Png };

struct ImageRequest {
    // The region in the image's pixels, inside the image.
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // The size of the region once scaled, before the rotation.
    std::int64_t outWidth = 0;
    std::int64_t outHeight = 0;
    bool mirror = false;
    int rotation = 0;  // clockwise: 0, 90, 180 or 270
    IiifQuality quality = IiifQuality::Default;
    IiifFormat format = IiifFormat::Jpg;

    // The request in one spelling whatever form it came in: "x,y,w,h/w,h/!90/gray.png".
    std::string canonical() const;
};

struct IiifRefusal {
    int status = 400;
    std::string text;
};

// Reads the four parts of an image request (escapes already decoded) for an image of `width` x
// `height` pixels.
std::variant<ImageRequest, IiifRefusal> parseImageRequest(std::string_view region, std::string_view size, std::string_view rotation,
                                                          std::string_view qualityAndFormat, std::int64_t width, std::int64_t height,
                                                          const IiifLimits& limits);

}  // namespace tessaro::web
