#include "server/iiif.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "platform/level_layout.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::web {
namespace {

namespace layout = platform::layout;

// The quality of a JPEG tile encoded again: the cells' own quality is not in the file, and an edge
// tile should not look worse than the cells beside it.
constexpr std::uint8_t reencodeQuality = 90;

IiifAnswer refusal(int status, std::string_view text)
{
    IiifAnswer a;
    a.status = status;
    a.body = std::string(text) + "\n";
    return a;
}

std::optional<std::int64_t> wholeNumber(std::string_view s)
{
    if (s.empty() || s.size() > 12) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (error != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char by)
{
    std::vector<std::string_view> parts;
    for (std::size_t at; (at = s.find(by)) != std::string_view::npos; s.remove_prefix(at + 1)) parts.push_back(s.substr(0, at));
    parts.push_back(s);
    return parts;
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The path with its percent escapes decoded (clients may send "," as "%2C"); nullopt for a broken
// escape or one that would make a "/", a NUL or a "%" the path never holds.
std::optional<std::string> decodeEscapes(std::string_view path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        const auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
        if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0) return std::nullopt;
        const char c = static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        if (c == '/' || c == '\0' || c == '%') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

// The levels cut into cells (more than one cell, or the only level): scale factor 2^(k-1) each.
std::size_t tiledLevels(const reader::Pyramid& p)
{
    const auto& levels = p.levels();
    std::size_t n = 0;
    while (n < levels.size() && (levels[n].cellCount() > 1 || levels.size() == 1)) ++n;
    return std::max<std::size_t>(n, 1);
}

std::string infoJson(const reader::Pyramid& p, const std::string& baseUri)
{
    const reader::LevelFile& first = p.levels().front();
    const reader::LevelFile& last = p.levels().back();
    std::string scales;
    for (std::size_t k = 0; k < tiledLevels(p); ++k) scales += (k == 0 ? "" : ", ") + std::to_string(std::int64_t{1} << k);
    std::string json = "{\n  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n  \"id\": \"";
    for (const char c : baseUri) {
        if (c == '"' || c == '\\') json += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) json += c;
    }
    json += "\",\n  \"type\": \"ImageService3\",\n  \"protocol\": \"http://iiif.io/api/image\",\n  \"profile\": \"level0\",\n";
    json += "  \"width\": " + std::to_string(first.width()) + ",\n  \"height\": " + std::to_string(first.height()) + ",\n";
    json += "  \"tiles\": [{\"width\": " + std::to_string(first.cellSize()) + ", \"scaleFactors\": [" + scales + "]}],\n";
    json += "  \"sizes\": [{\"width\": " + std::to_string(last.width()) + ", \"height\": " + std::to_string(last.height()) + "}],\n";
    json += std::string("  \"preferredFormats\": [\"") + (first.header().method == layout::methodPng ? "png" : "jpg") + "\"]\n}\n";
    return json;
}

// A tile of the API at level `level`: the cell at (cellColumn, cellRow) read from `column0, row0` of
// it, `width` x `height` pixels, its last column and row repeated where the API's tile reaches past
// the level's edge.
struct TilePlan {
    const reader::LevelFile* level = nullptr;
    int column = 0;  // the API's column and row at this level
    int row = 0;
    std::int64_t width = 0;  // the API's size of the tile
    std::int64_t height = 0;
};

// Answers a plan: the cell's own bytes when the API's tile is the cell, else the cell decoded and
// encoded again at the API's size.
IiifAnswer answerTile(const TilePlan& t)
{
    const reader::LevelFile& f = *t.level;
    const bool png = f.header().method == layout::methodPng;
    IiifAnswer a;
    a.type = png ? "image/png" : "image/jpeg";
    const int cellColumn = std::min(t.column, f.columns() - 1);
    const int cellRow = std::min(t.row, f.rows() - 1);
    if (cellColumn == t.column && cellRow == t.row && f.cellWidth(cellColumn) == t.width && f.cellHeight(cellRow) == t.height) {
        const std::vector<std::uint8_t> bytes = f.cellBytes(cellColumn, cellRow);
        if (bytes.empty()) return refusal(404, "the cell is empty (a stopped run never wrote it)");
        a.body.assign(bytes.begin(), bytes.end());
        return a;
    }
    const reader::CellImage cell = f.decodeCell(cellColumn, cellRow);
    // Pixel x of the tile is pixel x + dx of the cell, the last column where that lies past it.
    const std::int64_t dx = std::int64_t{t.column - cellColumn} * f.cellSize();
    const std::int64_t dy = std::int64_t{t.row - cellRow} * f.cellSize();
    platform::Raster raster(static_cast<int>(t.width), static_cast<int>(t.height), platform::PixelFormat::Bits24);
    for (int y = 0; y < raster.height(); ++y) {
        const std::int64_t sy = std::min<std::int64_t>(y + dy, cell.height - 1);
        std::uint8_t* out = raster.scanline(y);
        for (int x = 0; x < raster.width(); ++x, out += 3) {
            const std::int64_t sx = std::min<std::int64_t>(x + dx, cell.width - 1);
            const std::uint8_t* p = cell.rgb.data() + 3 * (sy * cell.width + sx);
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
        }
    }
    platform::MemoryStream stream;
    if (png) {
        png::PngCellEncoder encoder;
        encoder.encode(raster, stream);
    } else {
        jpeg::EncodeJpegTile(raster, reencodeQuality, false, stream);
    }
    a.body.assign(reinterpret_cast<const char*>(stream.data()), stream.size());
    return a;
}

}  // namespace

IiifAnswer answerIiif(const reader::Pyramid& pyramid, std::string_view path, const std::string& baseUri)
{
    if (pyramid.levels().empty()) return refusal(404, "Not Found");
    if (path == iiifBase || path == std::string(iiifBase) + "/") {
        IiifAnswer a = refusal(303, "See Other");
        a.location = baseUri + "/info.json";
        return a;
    }
    const auto decoded = decodeEscapes(path.substr(iiifBase.size() + 1));
    if (!decoded) return refusal(400, "Bad Request: an escape in the path");
    const std::string_view rest = *decoded;
    if (rest == "info.json") {
        IiifAnswer a;
        a.type = "application/json";
        a.body = infoJson(pyramid, baseUri);
        return a;
    }
    const std::vector<std::string_view> parts = split(rest, '/');
    if (parts.size() != 4) return refusal(404, "Not Found");
    const reader::LevelFile& first = pyramid.levels().front();
    const std::int64_t W = first.width();
    const std::int64_t H = first.height();
    const bool png = first.header().method == layout::methodPng;

    // {quality}.{format}
    const std::string_view qf = parts[3];
    const std::size_t dot = qf.rfind('.');
    if (dot == std::string_view::npos) return refusal(400, "Bad Request: no format");
    const std::string_view quality = qf.substr(0, dot);
    const std::string_view format = qf.substr(dot + 1);
    if (quality != "default" && quality != "color" && quality != "gray" && quality != "bitonal") return refusal(400, "Bad Request: quality");
    if (format.empty()) return refusal(400, "Bad Request: format");
    if (quality != "default") return refusal(501, "Not Implemented: only the default quality");
    if (format != (png ? "png" : "jpg")) return refusal(501, png ? "Not Implemented: the tiles are png" : "Not Implemented: the tiles are jpg");

    // {rotation}: "0" only; "!n" and other angles are valid but not served.
    const std::string_view rotation = parts[2];
    const std::string_view angle = rotation.substr(!rotation.empty() && rotation[0] == '!' ? 1 : 0);
    if (angle.empty() || angle.find_first_not_of("0123456789.") != std::string_view::npos) return refusal(400, "Bad Request: rotation");
    if (rotation != "0") return refusal(501, "Not Implemented: rotation");

    // {region}
    std::int64_t rx = 0, ry = 0, rw = W, rh = H;
    const std::string_view region = parts[0];
    if (region == "full") {
    } else if (region == "square" || region.substr(0, 4) == "pct:") {
        return refusal(501, "Not Implemented: region");
    } else {
        const auto v = split(region, ',');
        if (v.size() != 4) return refusal(400, "Bad Request: region");
        const auto x = wholeNumber(v[0]), y = wholeNumber(v[1]), w = wholeNumber(v[2]), h = wholeNumber(v[3]);
        if (!x || !y || !w || !h || *w == 0 || *h == 0) return refusal(400, "Bad Request: region");
        if (*x >= W || *y >= H) return refusal(400, "Bad Request: the region lies outside the image");
        rx = *x;
        ry = *y;
        rw = std::min(*w, W - *x);  // a region reaching past the edge is cut at it
        rh = std::min(*h, H - *y);
    }

    // {size}: the width, the height or both asked for.
    std::string_view size = parts[1];
    const bool upscale = !size.empty() && size[0] == '^';
    if (upscale) size.remove_prefix(1);
    std::optional<std::int64_t> askedW, askedH;
    if (size == "max") {
        askedW = rw;
        askedH = rh;
    } else if (size.substr(0, 4) == "pct:" || (!size.empty() && size[0] == '!')) {
        return refusal(501, "Not Implemented: size");
    } else {
        const auto v = split(size, ',');
        if (v.size() != 2 || (v[0].empty() && v[1].empty())) return refusal(400, "Bad Request: size");
        if (!v[0].empty() && !(askedW = wholeNumber(v[0]))) return refusal(400, "Bad Request: size");
        if (!v[1].empty() && !(askedH = wholeNumber(v[1]))) return refusal(400, "Bad Request: size");
        if ((askedW && *askedW == 0) || (askedH && *askedH == 0)) return refusal(400, "Bad Request: size");
    }
    if (!upscale && ((askedW && *askedW > rw) || (askedH && *askedH > rh))) return refusal(400, "Bad Request: a size larger than the region needs ^");

    const auto fits = [&](std::int64_t w, std::int64_t h) { return (!askedW || *askedW == w) && (!askedH || *askedH == h); };
    // The one-cell level, as its listed size of the whole image.
    const reader::LevelFile& last = pyramid.levels().back();
    if (rx == 0 && ry == 0 && rw == W && rh == H && fits(last.width(), last.height()) && last.cellCount() == 1) {
        TilePlan t{&last, 0, 0, last.width(), last.height()};
        return answerTile(t);
    }
    // A tile of a level cut into cells: the region of one cell at its scale factor.
    for (std::size_t k = 0; k < tiledLevels(pyramid); ++k) {
        const reader::LevelFile& level = pyramid.levels()[k];
        const std::int64_t s = std::int64_t{1} << k;
        const std::int64_t span = std::int64_t{level.cellSize()} * s;
        if (rx % span != 0 || ry % span != 0 || rw != std::min(span, W - rx) || rh != std::min(span, H - ry)) continue;
        const std::int64_t tw = ceilDiv(rw, s);
        const std::int64_t th = ceilDiv(rh, s);
        if (!fits(tw, th)) continue;
        TilePlan t{&level, static_cast<int>(rx / span), static_cast<int>(ry / span), tw, th};
        return answerTile(t);
    }
    return refusal(501, "Not Implemented: only the tiles and sizes of info.json (profile level0)");
}

}  // namespace tessaro::web
