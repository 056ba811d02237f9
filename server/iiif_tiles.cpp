#include "server/iiif_tiles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_row_writer.hpp"
#include "platform/level_layout.hpp"
#include "server/iiif_decode.hpp"

namespace tessaro::web {
namespace {

namespace layout = platform::layout;

// The weights of a level pixel in an output pixel add up to this.
constexpr std::uint32_t weightSum = 1024;

// The level pixels one output pixel is made of along one axis, at most three, and their weights:
// the share of the output pixel each covers when the level has one to two pixels for it (a box),
// the nearest pixel when it has fewer (an enlargement), the two at its middle when it has more (a
// pyramid without the level between).
struct Taps {
    std::array<int, 3> at{};
    std::array<std::uint32_t, 3> weight{};
    int count = 0;
};

std::vector<Taps> tapsAlong(double start, double step, std::int64_t n, int levelSize)
{
    std::vector<Taps> taps(static_cast<std::size_t>(n));
    const auto clampTo = [levelSize](std::int64_t p) { return static_cast<int>(std::clamp<std::int64_t>(p, 0, levelSize - 1)); };
    for (std::int64_t i = 0; i < n; ++i) {
        Taps& t = taps[static_cast<std::size_t>(i)];
        const double a = start + static_cast<double>(i) * step;
        const double b = a + step;
        if (step <= 1.0) {
            t.at[0] = clampTo(static_cast<std::int64_t>(std::floor((a + b) / 2)));
            t.weight[0] = weightSum;
            t.count = 1;
        } else if (step <= 2.0) {
            const auto first = static_cast<std::int64_t>(std::floor(a + 1e-9));
            const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(b - 1e-9)), first + 3);
            std::uint32_t given = 0;
            for (std::int64_t p = first; p < end; ++p) {
                const double cover = std::min(b, static_cast<double>(p + 1)) - std::max(a, static_cast<double>(p));
                const auto w = static_cast<std::uint32_t>(std::lround(std::max(0.0, cover) / step * weightSum));
                t.at[static_cast<std::size_t>(t.count)] = clampTo(p);
                t.weight[static_cast<std::size_t>(t.count)] = w;
                given += w;
                ++t.count;
            }
            // Rounding leaves the sum a little off: the largest weight takes the difference.
            const auto largest = static_cast<std::size_t>(std::max_element(t.weight.begin(), t.weight.begin() + t.count) - t.weight.begin());
            t.weight[largest] = t.weight[largest] + weightSum - given;
        } else {
            const auto middle = static_cast<std::int64_t>(std::floor((a + b) / 2 - 0.5));
            t.at[0] = clampTo(middle);
            t.at[1] = clampTo(middle + 1);
            t.weight[0] = weightSum / 2;
            t.weight[1] = weightSum / 2;
            t.count = 2;
        }
    }
    return taps;
}

// The decoded cells of one row of cells, only those of the columns an image needs.
struct CellRow {
    int row = -1;
    std::vector<reader::CellImage> cells;  // by cell column; empty where not needed
};

class CellRows {
public:
    CellRows(const reader::LevelFile& level, int shift, std::vector<bool> neededColumns)
        : level_(level), shift_(shift), needed_(std::move(neededColumns)) {}

    // Row `row` of cells decoded; keeps it and the one asked for before it.
    const CellRow& get(int row)
    {
        for (CellRow& r : rows_)
            if (r.row == row) return r;
        CellRow& r = rows_[0].row < rows_[1].row ? rows_[0] : rows_[1];
        r.row = -1;  // nothing useful while a cell of it fails
        r.cells.resize(needed_.size());
        for (std::size_t c = 0; c < needed_.size(); ++c) {
            if (!needed_[c]) continue;
            if (shift_ > 0) decodeReducedCell(level_, static_cast<int>(c), row, shift_, r.cells[c]);
            else level_.decodeCell(static_cast<int>(c), row, r.cells[c]);
        }
        r.row = row;
        return r;
    }

private:
    const reader::LevelFile& level_;
    const int shift_;
    std::vector<bool> needed_;
    std::array<CellRow, 2> rows_;
};

std::uint8_t greyOf(const std::uint8_t* rgb) { return static_cast<std::uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u); }

// Level pixels per output pixel along the axis that keeps more of them.
double levelStep(std::int64_t factor, const ImageRequest& q)
{
    return std::min(static_cast<double>(q.width) / static_cast<double>(q.outWidth), static_cast<double>(q.height) / static_cast<double>(q.outHeight)) /
           static_cast<double>(factor);
}

// How far a level's JPEG cells are reduced as they are decoded: by the largest of 2, 4 and 8 that
// leaves a pixel of them for each output pixel. PNG cells are decoded whole.
int reductionOf(const reader::LevelFile& level, std::int64_t factor, const ImageRequest& q)
{
    if (level.header().method != layout::methodJpeg) return 0;
    const double step = levelStep(factor, q);
    int shift = 0;
    while (shift < 3 && static_cast<double>(2 << shift) <= step + 1e-9) ++shift;
    return shift;
}

std::int64_t largestCellOf(const reader::LevelFile& level)
{
    return std::int64_t{level.cellWidth(0)} * level.cellHeight(0);
}

// The scaled region's pixels (red, green, blue, top row first), outWidth x outHeight.
std::vector<std::uint8_t> scaledRegion(const reader::LevelFile& level, std::int64_t factor, const ImageRequest& q)
{
    const int shift = reductionOf(level, factor, q);
    const double s = static_cast<double>(factor);
    const std::vector<Taps> columns = tapsAlong(static_cast<double>(q.x) / s, static_cast<double>(q.width) / s / static_cast<double>(q.outWidth),
                                                q.outWidth, level.width());
    const std::vector<Taps> rows = tapsAlong(static_cast<double>(q.y) / s, static_cast<double>(q.height) / s / static_cast<double>(q.outHeight),
                                             q.outHeight, level.height());
    const int edge = level.cellSize();
    std::vector<bool> needed(static_cast<std::size_t>(level.columns()), false);
    for (const Taps& t : columns)
        for (int i = 0; i < t.count; ++i) needed[static_cast<std::size_t>(t.at[static_cast<std::size_t>(i)] / edge)] = true;
    CellRows cells(level, shift, std::move(needed));

    std::vector<std::uint8_t> out(static_cast<std::size_t>(q.outWidth * q.outHeight * 3));
    std::array<const CellRow*, 3> rowCells{};
    for (std::int64_t oy = 0; oy < q.outHeight; ++oy) {
        const Taps& ry = rows[static_cast<std::size_t>(oy)];
        for (int j = 0; j < ry.count; ++j) rowCells[static_cast<std::size_t>(j)] = &cells.get(ry.at[static_cast<std::size_t>(j)] / edge);
        // The last two rows of cells asked for stay decoded: a third one asked for drops one that
        // this row still reads, so each row's cells are looked up again once all are decoded.
        for (int j = 0; j < ry.count; ++j) rowCells[static_cast<std::size_t>(j)] = &cells.get(ry.at[static_cast<std::size_t>(j)] / edge);
        std::uint8_t* to = out.data() + static_cast<std::size_t>(oy * q.outWidth * 3);
        for (std::int64_t ox = 0; ox < q.outWidth; ++ox, to += 3) {
            const Taps& rx = columns[static_cast<std::size_t>(ox)];
            std::uint32_t sum[3] = {0, 0, 0};
            for (int j = 0; j < ry.count; ++j) {
                const int y = (ry.at[static_cast<std::size_t>(j)] % edge) >> shift;
                const CellRow& band = *rowCells[static_cast<std::size_t>(j)];
                for (int i = 0; i < rx.count; ++i) {
                    const int px = rx.at[static_cast<std::size_t>(i)];
                    const reader::CellImage& cell = band.cells[static_cast<std::size_t>(px / edge)];
                    const std::uint8_t* p =
                        cell.rgb.data() + 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(cell.width) + static_cast<std::size_t>((px % edge) >> shift));
                    const std::uint32_t w = ry.weight[static_cast<std::size_t>(j)] * rx.weight[static_cast<std::size_t>(i)];
                    sum[0] += w * p[0];
                    sum[1] += w * p[1];
                    sum[2] += w * p[2];
                }
            }
            constexpr std::uint32_t whole = weightSum * weightSum;
            for (int c = 0; c < 3; ++c) to[c] = static_cast<std::uint8_t>((sum[c] + whole / 2) / whole);
        }
    }
    return out;
}

// Row `fy` of the final image: the scaled region mirrored first, then turned clockwise.
void finalRow(const std::vector<std::uint8_t>& scaled, const ImageRequest& q, std::int64_t fy, std::int64_t finalWidth,
              std::vector<std::uint8_t>& row)
{
    const std::int64_t w = q.outWidth, h = q.outHeight;
    for (std::int64_t fx = 0; fx < finalWidth; ++fx) {
        std::int64_t ox = 0, oy = 0;
        switch (q.rotation) {
        case 0: ox = fx, oy = fy; break;
        case 90: ox = fy, oy = h - 1 - fx; break;
        case 180: ox = w - 1 - fx, oy = h - 1 - fy; break;
        default: ox = w - 1 - fy, oy = fx; break;
        }
        if (q.mirror) ox = w - 1 - ox;
        const std::uint8_t* p = scaled.data() + 3 * static_cast<std::size_t>(oy * w + ox);
        std::uint8_t* o = row.data() + 3 * static_cast<std::size_t>(fx);
        if (q.quality == IiifQuality::Gray || q.quality == IiifQuality::Bitonal) {
            std::uint8_t g = greyOf(p);
            if (q.quality == IiifQuality::Bitonal) g = g >= 128 ? 255 : 0;
            o[0] = o[1] = o[2] = g;
        } else {
            o[0] = p[0], o[1] = p[1], o[2] = p[2];
        }
    }
}

std::string encode(const std::vector<std::uint8_t>& scaled, const ImageRequest& q)
{
    const bool turned = q.rotation == 90 || q.rotation == 270;
    const std::int64_t fw = turned ? q.outHeight : q.outWidth;
    const std::int64_t fh = turned ? q.outWidth : q.outHeight;
    const bool grey = q.quality == IiifQuality::Gray || q.quality == IiifQuality::Bitonal;
    std::string bytes;
    const auto sink = [&bytes](std::span<const std::uint8_t> piece) { bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size()); };
    std::vector<std::uint8_t> row(static_cast<std::size_t>(fw * 3));
    if (q.format == IiifFormat::Jpg) {
        jpeg::JpegRowStreamEncoder encoder(static_cast<int>(fw), static_cast<int>(fh), madeJpegQuality, grey, sink,
                                           jpeg::JpegRowStreamEncoder::RowLayout::Rgb);
        for (std::int64_t y = 0; y < fh; ++y) {
            finalRow(scaled, q, y, fw, row);
            encoder.writeRow(std::span<const std::uint8_t>(row));
        }
        encoder.finish();
        return bytes;
    }
    // Grey PNG images are written with a table of the 256 greys, one byte a pixel.
    std::vector<platform::Colour> greys;
    if (grey)
        for (int g = 0; g < 256; ++g) greys.push_back(platform::makeColour(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(g)));
    png::PngRowStreamWriter writer(static_cast<int>(fw), static_cast<int>(fh), grey, greys, sink);
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(grey ? fw : fw * 3));
    for (std::int64_t y = 0; y < fh; ++y) {
        finalRow(scaled, q, y, fw, row);
        for (std::int64_t x = 0; x < fw; ++x) {
            const std::uint8_t* p = row.data() + 3 * static_cast<std::size_t>(x);
            if (grey) {
                stored[static_cast<std::size_t>(x)] = p[0];
            } else {  // a raster row's layout: blue, green, red
                stored[static_cast<std::size_t>(3 * x)] = p[2];
                stored[static_cast<std::size_t>(3 * x + 1)] = p[1];
                stored[static_cast<std::size_t>(3 * x + 2)] = p[0];
            }
        }
        writer.writeRow(stored.data());
    }
    writer.finish();
    return bytes;
}

// The pixels a cell of the level takes once decoded for the request.
std::int64_t decodedCellOf(const reader::LevelFile& level, std::size_t k, const ImageRequest& q)
{
    return largestCellOf(level) >> (2 * reductionOf(level, std::int64_t{1} << k, q));
}

}  // namespace

std::optional<CellOfRequest> cellOfRequest(const reader::Pyramid& pyramid, const ImageRequest& q)
{
    const auto& levels = pyramid.levels();
    if (levels.empty() || q.rotation != 0 || q.mirror || (q.quality != IiifQuality::Default && q.quality != IiifQuality::Color)) return std::nullopt;
    const bool png = levels.front().header().method == layout::methodPng;
    if (q.format != (png ? IiifFormat::Png : IiifFormat::Jpg)) return std::nullopt;
    const std::int64_t W = levels.front().width();
    const std::int64_t H = levels.front().height();
    for (std::size_t k = 0; k < levels.size() && k < 62; ++k) {
        const reader::LevelFile& level = levels[k];
        if (level.cellCount() == 1) {  // its one cell holds the whole image, whatever the cell size
            if (q.x == 0 && q.y == 0 && q.width == W && q.height == H && q.outWidth == level.width() && q.outHeight == level.height())
                return CellOfRequest{&level, 0, 0};
            continue;
        }
        const std::int64_t span = std::int64_t{level.cellSize()} << k;
        if (q.x % span != 0 || q.y % span != 0 || q.width != std::min(span, W - q.x) || q.height != std::min(span, H - q.y)) continue;
        const std::int64_t column = q.x / span, row = q.y / span;
        if (column >= level.columns() || row >= level.rows()) continue;
        if (q.outWidth != level.cellWidth(static_cast<int>(column)) || q.outHeight != level.cellHeight(static_cast<int>(row))) continue;
        return CellOfRequest{&level, static_cast<int>(column), static_cast<int>(row)};
    }
    return std::nullopt;
}

std::size_t levelForRequest(const reader::Pyramid& pyramid, const ImageRequest& q)
{
    const auto& levels = pyramid.levels();
    // Image pixels per output pixel along the axis that keeps more of them.
    const double ratio = std::min(static_cast<double>(q.width) / static_cast<double>(q.outWidth),
                                  static_cast<double>(q.height) / static_cast<double>(q.outHeight));
    std::size_t k = 0;
    while (k + 1 < levels.size() && k + 1 < 62 && static_cast<double>(std::int64_t{1} << (k + 1)) <= ratio + 1e-9) ++k;
    while (k > 0 && decodedCellOf(levels[k], k, q) > largestDecodedCell) --k;
    return k;
}

std::string makeImage(const reader::Pyramid& pyramid, const ImageRequest& q)
{
    const std::size_t k = levelForRequest(pyramid, q);
    const reader::LevelFile& level = pyramid.levels()[k];
    if (decodedCellOf(level, k, q) > largestDecodedCell)
        RaiseError<ETileTooLarge>("the cells of " + level.path() + " are too large to decode for a made image");
    return encode(scaledRegion(level, std::int64_t{1} << k, q), q);
}

}  // namespace tessaro::web
