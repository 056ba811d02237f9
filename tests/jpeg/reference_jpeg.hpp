#pragma once
// The independent side of the JPEG tests: libjpeg called directly, with the settings of a cell written
// out here rather than taken from the codec, and a reader of the marker segments of a stream.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/raster.hpp"

namespace tessaro::jpegtest {

using Bytes = std::vector<std::uint8_t>;

// Every pixel as R, G, B, rows from the top.
std::vector<std::uint8_t> rgbOf(const platform::Raster& raster);

// A cell encoded the plain way: R, G, B input, one row per call, defaults, quality with baseline
// forced, greyscale through the JPEG colour space.
Bytes referenceEncode(const platform::Raster& raster, int quality, bool grayscale);

// Any JPEG made with libjpeg's own settings, for streams the codec never writes (CMYK, progressive).
Bytes libraryEncode(int width, int height, int components, int inSpace, int jpegSpace, bool progressive);

struct ReferenceImage {
    int width = 0;
    int height = 0;
    int components = 0;          // per pixel in samples: 3 for colour, 1 for palette indices
    std::vector<std::uint8_t> samples;
    std::vector<std::uint8_t> greys;  // the colour map of a quantised decode
};

// Decodes like a cell decode: full size, block smoothing, and 236 greys by the one-pass quantiser
// whenever the output is greyscale.
ReferenceImage referenceDecode(std::span<const std::uint8_t> bytes, bool grayscale);

struct Segment {
    std::uint8_t marker = 0;  // the byte after FF
    Bytes payload;            // after the length field
};

// The segments from SOI up to and including SOS (SOI itself has no payload).
std::vector<Segment> segmentsOf(std::span<const std::uint8_t> jpeg);

// Every segment with this marker.
std::vector<Segment> segmentsWith(std::span<const std::uint8_t> jpeg, std::uint8_t marker);

}  // namespace tessaro::jpegtest
