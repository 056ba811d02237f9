/*
 * Turns the text of an image request into whole pixels of the image, or into a refusal. The region
 * comes first, because the size is worked out from the region as already cut at the image's edge;
 * rotation, quality and format follow. A part that is malformed or out of bounds ends the parse at
 * once with a 400, while a 501 is held back until the last part has been read. No state is kept
 * between calls.
 */
#include "server/iiif_request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

namespace tessaro::web {
namespace {

// Larger numbers than this are no size of any image: refused before any arithmetic on them.
constexpr std::int64_t largestNumber = std::int64_t{1} << 40;

// Empty parts are kept, so "500," gives "500" and "", by which readSize tells a missing height
// from a missing width. An empty text gives one empty part. The parts point into the caller's
// text.
std::vector<std::string_view> split(std::string_view s, char by)
{
    std::vector<std::string_view> parts;
    for (std::size_t at; (at = s.find(by)) != std::string_view::npos; s.remove_prefix(at + 1)) parts.push_back(s.substr(0, at));
    parts.push_back(s);
    return parts;
}

std::optional<std::int64_t> wholeNumber(std::string_view s)
{
    // Digits are checked first because from_chars would accept a minus sign. A number too long for
    // 64 bits comes back as an error below.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (error != std::errc() || end != s.data() + s.size() || v > largestNumber) return std::nullopt;
    return v;
}

// A number of digits with an optional fraction ("12", "12.5", ".5"); no sign, no exponent.
std::optional<double> decimalNumber(std::string_view s)
{
    const std::size_t dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // A second dot ends up in the fraction and is refused here as no digit.
    if (whole.find_first_not_of("0123456789") != std::string_view::npos || fraction.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (whole.empty() && fraction.empty()) return std::nullopt;
    // At most 15 digits before the dot keep the value below 10^15, where a double still holds
    // whole numbers exactly and rounding to 64 bits cannot overflow.
    if (whole.size() > 15) return std::nullopt;
    double v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::llround(v)); }

IiifRefusal bad(std::string text) { return {400, "Bad Request: " + std::move(text)}; }
IiifRefusal notServed(std::string text) { return {501, "Not Implemented: " + std::move(text)}; }

struct Region {
    std::int64_t x = 0, y = 0, w = 0, h = 0;
};

std::variant<Region, IiifRefusal> readRegion(std::string_view text, std::int64_t W, std::int64_t H)
{
    if (text == "full") return Region{0, 0, W, H};
    if (text == "square") {
        const std::int64_t side = std::min(W, H);
        // An odd pixel left over goes to the right or the bottom: 1001 x 600 gives x = 200, with
        // 201 columns left out on the right.
        return Region{(W - side) / 2, (H - side) / 2, side, side};
    }
    const bool percent = text.substr(0, 4) == "pct:";
    const auto v = split(percent ? text.substr(4) : text, ',');
    if (v.size() != 4) return bad("the region is not full, square, x,y,w,h or pct:x,y,w,h");
    double x, y, w, h;
    if (percent) {
        const auto a = decimalNumber(v[0]), b = decimalNumber(v[1]), c = decimalNumber(v[2]), d = decimalNumber(v[3]);
        if (!a || !b || !c || !d) return bad("the region's percentages are not numbers");
        x = *a * W / 100, y = *b * H / 100, w = *c * W / 100, h = *d * H / 100;
    } else {
        const auto a = wholeNumber(v[0]), b = wholeNumber(v[1]), c = wholeNumber(v[2]), d = wholeNumber(v[3]);
        if (!a || !b || !c || !d) return bad("the region's numbers are not whole numbers");
        x = static_cast<double>(*a), y = static_cast<double>(*b), w = static_cast<double>(*c), h = static_cast<double>(*d);
    }
    // The edges are rounded, not the width and height, so regions that touch in percentages touch
    // in pixels. In an image 10 wide, 0 to 25% is x 0, w 3 and 25 to 50% is x 3, w 2; rounding
    // each width of 2.5 to 3 would make them overlap.
    Region r{rounded(x), rounded(y), rounded(x + w) - rounded(x), rounded(y + h) - rounded(y)};
    // A region given in percentages can be above 0 and still round to no pixel: 1% of a width of
    // 20, from x = 0, is refused.
    if (w <= 0 || h <= 0 || r.w <= 0 || r.h <= 0) return bad("the region has no width or no height");
    // Tested before the cut, which then leaves at least one pixel: x = 990, w = 100 in an image
    // 1000 wide becomes w = 10.
    if (r.x >= W || r.y >= H) return bad("the region lies outside the image");
    // A region reaching past the edge is cut at it.
    r.w = std::min(r.w, W - r.x);
    r.h = std::min(r.h, H - r.y);
    return r;
}

std::variant<std::pair<std::int64_t, std::int64_t>, IiifRefusal> readSize(std::string_view text, const Region& r, const IiifLimits& limits)
{
    const bool upscale = !text.empty() && text[0] == '^';
    if (upscale) text.remove_prefix(1);
    const double rw = static_cast<double>(r.w), rh = static_cast<double>(r.h);
    std::int64_t w = 0, h = 0;
    if (text == "max") {
        // The limits are handed on, as this returns before the checks at the end.
        return upscale ? largestWithin(rw, rh, limits) : maxSizeOf(r.w, r.h, limits);
    }
    if (text.substr(0, 4) == "pct:") {
        const auto n = decimalNumber(text.substr(4));
        if (!n || *n <= 0) return bad("the size's percentage is not a number above 0");
        if (!upscale && *n > 100) return bad("a size above 100% needs ^");
        // Reached only with ^, since anything above 100 was refused without it.
        if (*n > 1e6) return bad("the size is larger than the service answers");
        w = rounded(rw * *n / 100), h = rounded(rh * *n / 100);
    } else {
        const bool fit = !text.empty() && text[0] == '!';
        if (fit) text.remove_prefix(1);
        const auto v = split(text, ',');
        if (v.size() != 2) return bad("the size is not max, w,, ,h, w,h, !w,h or pct:n");
        const std::optional<std::int64_t> aw = v[0].empty() ? std::nullopt : wholeNumber(v[0]);
        const std::optional<std::int64_t> ah = v[1].empty() ? std::nullopt : wholeNumber(v[1]);
        // An empty side was left out on purpose, while one with text but no number is malformed.
        // One side is enough, except after !, where the box needs both.
        if ((!v[0].empty() && !aw) || (!v[1].empty() && !ah) || (!aw && !ah) || (fit && (!aw || !ah)))
            return bad("the size's numbers are not whole numbers");
        if ((aw && *aw == 0) || (ah && *ah == 0)) return bad("the size has no width or no height");
        // Refused before any arithmetic: no box past the limits gives a size within them.
        if ((aw && *aw > limits.maxWidth && !fit) || (ah && *ah > limits.maxHeight && !fit) || (aw && *aw > largestNumber / 4) ||
            (ah && *ah > largestNumber / 4) || (fit && std::max(*aw, *ah) > std::int64_t{1} << 24))
            return bad("the size is larger than the service answers (maxWidth, maxHeight, maxArea of info.json)");
        // The side that shrinks more decides. A region of 4000 x 3000 in !1000,1000 compares 0.25
        // with 0.33, takes w = 1000 and gets h = 750. The min keeps rounding from passing the box.
        if (fit) {
            // The largest size of the region's shape inside the box.
            if (static_cast<double>(*aw) / rw <= static_cast<double>(*ah) / rh)
                w = *aw, h = std::min(*ah, rounded(rh * static_cast<double>(*aw) / rw));
            else
                h = *ah, w = std::min(*aw, rounded(rw * static_cast<double>(*ah) / rh));
        } else if (aw && ah) {
            // Both sides are taken as asked, so the region's shape may change.
            w = *aw, h = *ah;
        } else if (aw) {
            // The missing side follows the region's shape: "1000," of 4000 x 3000 gives h = 750.
            w = *aw, h = rounded(rh * static_cast<double>(*aw) / rw);
        } else {
            h = *ah, w = rounded(rw * static_cast<double>(*ah) / rh);
        }
    }
    // A side worked out from the other can round to nothing: "100," of a region 5000 x 2 gives h =
    // 0.04, so 0.
    if (w <= 0 || h <= 0) return bad("the size comes to no width or no height");
    if (!upscale && (w > r.w || h > r.h)) return bad("a size larger than the region needs ^");
    // The sides are tested before their product, which is worked out only when both are within
    // their limits.
    if (w > limits.maxWidth || h > limits.maxHeight || w * h > limits.maxArea)
        return bad("the size is larger than the service answers (maxWidth, maxHeight, maxArea of info.json)");
    return std::pair{w, h};
}

}  // namespace

std::string ImageRequest::canonical() const
{
    // Indexed by the value of IiifQuality: the names must keep the order of the enum.
    static constexpr std::string_view qualities[] = {"default", "color", "gray", "bitonal"};
    // Built from the pixels and not from the text, so different spellings meet:
    // full/pct:50/360/default.jpg of a 4000 x 3000 image and its form in numbers both give
    // "0,0,4000,3000/2000,1500/0/default.jpg". "default" and "color" stay apart.
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) + "," + std::to_string(height) + "/" +
           std::to_string(outWidth) + "," + std::to_string(outHeight) + "/" + (mirror ? "!" : "") + std::to_string(rotation) + "/" +
           std::string(qualities[static_cast<int>(quality)]) + (format == IiifFormat::Png ? ".png" : ".jpg");
}

std::variant<ImageRequest, IiifRefusal> parseImageRequest(std::string_view regionText, std::string_view sizeText, std::string_view rotationText,
                                                          std::string_view qualityAndFormat, std::int64_t W, std::int64_t H,
                                                          const IiifLimits& limits)
{
    ImageRequest q;
    // Every part is read for a 400 before any 501: a request that is not one is told so first.
    std::optional<IiifRefusal> unserved;

    const auto region = readRegion(regionText, W, H);
    if (const auto* refusal = std::get_if<IiifRefusal>(&region)) return *refusal;
    const Region& r = std::get<Region>(region);
    q.x = r.x, q.y = r.y, q.width = r.w, q.height = r.h;

    const auto size = readSize(sizeText, r, limits);
    if (const auto* refusal = std::get_if<IiifRefusal>(&size)) return *refusal;
    std::tie(q.outWidth, q.outHeight) = std::get<0>(size);

    std::string_view angle = rotationText;
    q.mirror = !angle.empty() && angle[0] == '!';
    if (q.mirror) angle.remove_prefix(1);
    const auto degrees = decimalNumber(angle);
    // decimalNumber takes no sign, so only the upper end needs a test.
    if (!degrees || *degrees > 360) return bad("the rotation is not a number of degrees from 0 to 360");
    const double turns = *degrees / 90;
    // 45 gives half a turn of 90 and is kept as a 501. Whole turns run from 0 to 4, and the
    // remainder makes 360 the same as 0.
    if (turns != std::floor(turns)) unserved = notServed("rotation by other angles than multiples of 90");
    else q.rotation = static_cast<int>(turns) % 4 * 90;

    // Split at the last dot, so any earlier one stays in the quality and makes it unknown.
    const std::size_t dot = qualityAndFormat.rfind('.');
    if (dot == std::string_view::npos) return bad("no format after the quality");
    const std::string_view quality = qualityAndFormat.substr(0, dot);
    const std::string_view format = qualityAndFormat.substr(dot + 1);
    if (quality == "default") q.quality = IiifQuality::Default;
    else if (quality == "color") q.quality = IiifQuality::Color;
    else if (quality == "gray") q.quality = IiifQuality::Gray;
    else if (quality == "bitonal") q.quality = IiifQuality::Bitonal;
    else return bad("the quality is not default, color, gray or bitonal");
    if (format == "jpg") q.format = IiifFormat::Jpg;
    else if (format == "png") q.format = IiifFormat::Png;
    else if (format == "tif" || format == "gif" || format == "pdf" || format == "jp2" || format == "webp") {
        // A 501 already found for the rotation is the one that is told.
        if (!unserved) unserved = notServed("the formats are jpg and png");
    } else {
        // Returned even when a 501 is waiting: 45/default.bmp is answered 400.
        return bad("the format is not one of the API's");
    }
    if (unserved) return *unserved;
    return q;
}

}  // namespace tessaro::web
