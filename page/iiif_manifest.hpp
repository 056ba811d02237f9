#pragma once
// The pyramid as IIIF describes it: the limits of its image service, the size it answers for "max",
// and the Presentation manifest of one canvas whose image is the service's full/max picture. Used by
// tessaro-serve for /iiif/manifest.json and by --write/--web, which write manifest.json beside
// pyramid.json.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tessaro::web {

inline constexpr std::string_view manifestName = "manifest.json";
// What marks manifest.json as one of ours: the link to the pyramid's description it holds.
inline constexpr std::string_view manifestMarker = "\"profile\": \"tessaro-pyramid\"";
// The address a written manifest names when none is given: where tessaro-serve answers by default.
inline constexpr std::string_view defaultPublicUrl = "http://127.0.0.1:8080";

// What the image service answers at most, as its info.json declares.
struct IiifLimits {
    std::int64_t maxWidth = 4096;
    std::int64_t maxHeight = 4096;
    std::int64_t maxArea = std::int64_t{1} << 22;  // 2048 x 2048
};

// The largest size of a w x h region's shape within the limits (at least 1 x 1).
std::pair<std::int64_t, std::int64_t> largestWithin(double w, double h, const IiifLimits& limits);

// The size "max" gives for a region of w x h: the region's own, or the largest within the limits.
std::pair<std::int64_t, std::int64_t> maxSizeOf(std::int64_t w, std::int64_t h, const IiifLimits& limits);

struct ManifestFacts {
    std::string publicUrl;  // scheme, host and port with no "/" at the end: "https://images.example.org"
    std::string label;      // the folder's name, or what the user gave
    std::int64_t width = 0;   // level 1
    std::int64_t height = 0;
    IiifLimits limits;
    std::string serviceId = {};       // empty: publicUrl + "/iiif"
    std::string descriptionUrl = {};  // pyramid.json; empty: publicUrl + "/pyramid.json"
};

// The manifest: ids under publicUrl + "/iiif", the service at publicUrl + "/iiif", pyramid.json at
// publicUrl + "/pyramid.json".
std::string iiifManifest(const ManifestFacts& facts);

// The size request of the manifest's thumbnail ("!256,256", or "max" for an image inside that box)
// and the size it gives.
struct ThumbnailSize {
    std::string request;
    std::int64_t width = 0;
    std::int64_t height = 0;
};
ThumbnailSize thumbnailOf(std::int64_t width, std::int64_t height, const IiifLimits& limits);

}  // namespace tessaro::web
