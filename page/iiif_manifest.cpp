/*
 * Builds a IIIF Presentation 3 manifest, as JSON text, for one image shown on one canvas. The
 * sizing functions work out the pixel sizes the manifest states: the body's from the service
 * limits, the thumbnail's from a 256-pixel box. iiifManifest then appends the JSON in document
 * order, deriving the ids from one base so that they agree. The functions share no state.
 */
#include "page/iiif_manifest.hpp"

#include <algorithm>
#include <cmath>

#include "platform/json_text.hpp"

namespace tessaro::web {
namespace {

// Callers write no quote marks around the result, so they rely on it being a complete JSON string.
std::string quoted(std::string_view text)
{
    std::string out;
    platform::appendJsonString(out, text);
    return out;
}

std::string number(std::int64_t v) { return std::to_string(v); }

// The service as a manifest names it, indented by `indent`.
std::string serviceOf(const std::string& service, const std::string& indent)
{
    // Ends without a comma or newline; the caller adds what its position needs.
    return indent + "\"service\": [{\"id\": " + quoted(service) + ", \"type\": \"ImageService3\", \"profile\": \"level2\"}]";
}

}  // namespace

// Both sides must be above zero, as they are divisors, and each limit at least 1. The scale may
// exceed 1, so a small input would be enlarged; maxSizeOf returns early to prevent that.
std::pair<std::int64_t, std::int64_t> largestWithin(double w, double h, const IiifLimits& limits)
{
    double scale = std::min(static_cast<double>(limits.maxWidth) / w, static_cast<double>(limits.maxHeight) / h);
    scale = std::min(scale, std::sqrt(static_cast<double>(limits.maxArea) / (w * h)));
    // Rounding down keeps the area in bounds: 10000x5000 with sides up to 4096 and area 4000000
    // scales by about 0.2828 to 2828x1414. Raising a very thin side to 1 can break the area limit
    // again, hence the trimming loop below.
    std::int64_t ow = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(w * scale)), 1, limits.maxWidth);
    std::int64_t oh = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(h * scale)), 1, limits.maxHeight);
    while (ow * oh > limits.maxArea) (ow >= oh ? ow : oh) -= 1;
    return {ow, oh};
}

std::pair<std::int64_t, std::int64_t> maxSizeOf(std::int64_t w, std::int64_t h, const IiifLimits& limits)
{
    // The side checks come first, so the product is only formed from sides already within limits.
    if (w <= limits.maxWidth && h <= limits.maxHeight && w * h <= limits.maxArea) return {w, h};
    return largestWithin(static_cast<double>(w), static_cast<double>(h), limits);
}

ThumbnailSize thumbnailOf(std::int64_t width, std::int64_t height, const IiifLimits& limits)
{
    constexpr std::int64_t box = 256;
    // The box arithmetic below would enlarge such an image, stating 256x128 for 100x50.
    if (width <= box && height <= box) {
        const auto [w, h] = maxSizeOf(width, height, limits);
        return {"max", w, h};
    }
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    // As the service reads "!w,h": the box's side on the axis that limits, the other in proportion.
    if (static_cast<double>(box) / w <= static_cast<double>(box) / h)
        return {"!256,256", box, std::min<std::int64_t>(box, std::llround(h * box / w))};
    return {"!256,256", std::min<std::int64_t>(box, std::llround(w * box / h)), box};
}

std::string iiifManifest(const ManifestFacts& f)
{
    const std::string base = f.serviceId.empty() ? f.publicUrl + "/iiif" : f.serviceId;
    // Must describe what the "max" request in the body returns, while the canvas keeps the full
    // dimensions.
    const auto [bodyWidth, bodyHeight] = maxSizeOf(f.width, f.height, f.limits);
    const ThumbnailSize thumb = thumbnailOf(f.width, f.height, f.limits);
    const std::string canvas = base + "/canvas/1";
    std::string j = "{\n";
    j += "  \"@context\": \"http://iiif.io/api/presentation/3/context.json\",\n";
    j += "  \"id\": " + quoted(base + "/" + std::string(manifestName)) + ",\n";
    j += "  \"type\": \"Manifest\",\n";
    j += "  \"label\": {\"none\": [" + quoted(f.label) + "]},\n";
    j += "  \"thumbnail\": [{\n";
    j += "    \"id\": " + quoted(base + "/full/" + thumb.request + "/0/default.jpg") + ",\n";
    j += "    \"type\": \"Image\",\n    \"format\": \"image/jpeg\",\n";
    j += "    \"width\": " + number(thumb.width) + ",\n    \"height\": " + number(thumb.height) + ",\n";
    j += serviceOf(base, "    ") + "\n  }],\n";
    j += "  \"seeAlso\": [{\"id\": " + quoted(f.descriptionUrl.empty() ? f.publicUrl + "/pyramid.json" : f.descriptionUrl) +
         ", \"type\": \"Dataset\", \"format\": \"application/json\", \"profile\": \"tessaro-pyramid\"}],\n";
    j += "  \"items\": [{\n";
    j += "    \"id\": " + quoted(canvas) + ",\n    \"type\": \"Canvas\",\n";
    j += "    \"width\": " + number(f.width) + ",\n    \"height\": " + number(f.height) + ",\n";
    j += "    \"items\": [{\n";
    j += "      \"id\": " + quoted(canvas + "/page/1") + ",\n      \"type\": \"AnnotationPage\",\n";
    j += "      \"items\": [{\n";
    j += "        \"id\": " + quoted(canvas + "/page/1/image") + ",\n        \"type\": \"Annotation\",\n";
    j += "        \"motivation\": \"painting\",\n";
    // Has to equal the canvas id above, or the image is not painted on it.
    j += "        \"target\": " + quoted(canvas) + ",\n";
    j += "        \"body\": {\n";
    j += "          \"id\": " + quoted(base + "/full/max/0/default.jpg") + ",\n";
    j += "          \"type\": \"Image\",\n          \"format\": \"image/jpeg\",\n";
    j += "          \"width\": " + number(bodyWidth) + ",\n          \"height\": " + number(bodyHeight) + ",\n";
    j += serviceOf(base, "          ") + "\n";
    j += "        }\n      }]\n    }]\n  }]\n}\n";
    return j;
}

}  // namespace tessaro::web
