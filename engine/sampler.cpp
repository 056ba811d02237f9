#include "engine/sampler.hpp"

#include <algorithm>


namespace tessaro::engine {
namespace {

// Largest single read: a wider span (a huge level at a high factor) is read in pieces.
constexpr std::int64_t maxReadBytes = std::int64_t{4} << 20;

}  // namespace

CellSampler::CellSampler(const SourceFacts& source, const platform::PositionedFile& file)
    : source_(source), read_(pixelReadsOf(file)), path_(file.path())
{
}

CellSampler::CellSampler(const SourceFacts& source, ReadAtFunction readAt)
    : source_(source),
      read_([readAt = std::move(readAt)](std::int64_t offset, std::span<std::uint8_t> out) {
          return platform::ReadOutcome{readAt(offset, out), 0};
      })
{
}

CellSampler::CellSampler(const SourceFacts& source, PixelReadAt read, std::string path)
    : source_(source), read_(std::move(read)), path_(std::move(path))
{
}

Colour CellSampler::colourAt(const std::uint8_t* pixel) const
{
    if (source_.BytesPerPixel == 3) return BgrToColour(pixel[0], pixel[1], pixel[2]);
    return pixel[0] < source_.Palette.size() ? source_.Palette[pixel[0]] : platform::Black;
}

SampledRow sampledRowOf(const SourceFacts& source, const LevelGeometry& level, const CellRect& cell, int row)
{
    SampledRow r;
    r.factor = level.Factor < 1 ? 1 : level.Factor;
    const std::int64_t step = std::int64_t{level.CellSize} * r.factor;
    r.x0 = cell.Column * step;
    r.y = cell.Row * step + row * r.factor;
    // The first stored row is the image's bottom row. A row outside the image has no stored row.
    if (r.y >= 0 && r.y < source.Height) r.rowStart = source.PixelDataEnd - source.RowStride * (r.y + 1);
    return r;
}

void CellSampler::sampleRow(const LevelGeometry& level, const CellRect& cell, int row, std::span<Colour> out)
{
    std::fill(out.begin(), out.end(), platform::White);
    const std::int64_t n = source_.BytesPerPixel;
    const std::int64_t count = std::min<std::int64_t>(cell.Width, static_cast<std::int64_t>(out.size()));
    const auto [f, x0, y, rowStart] = sampledRowOf(source_, level, cell, row);
    if (n < 1 || count <= 0 || y < 0 || y >= source_.Height) return;

    // Samples j with x0 + j f inside 0 .. Width - 1.
    const std::int64_t first = x0 >= 0 ? 0 : (-x0 + f - 1) / f;
    const std::int64_t lastX = source_.Width - 1 - x0;
    if (lastX < 0) return;
    const std::int64_t last = std::min(count - 1, lastX / f);
    if (first > last) return;

    const std::int64_t perRead = std::max<std::int64_t>(1, (maxReadBytes - n) / (f * n) + 1);  // samples per read
    for (std::int64_t j = first; j <= last; j += perRead) {
        const std::int64_t end = std::min(last, j + perRead - 1);
        const std::int64_t bytes = (end - j) * f * n + n;
        scratch_.resize(static_cast<std::size_t>(bytes));
        // Inside the image, so inside the pixel data: a short read is an error.
        readPixelBytes(read_, path_, rowStart + (x0 + j * f) * n, scratch_);
        for (std::int64_t s = j; s <= end; ++s) out[static_cast<std::size_t>(s)] = colourAt(scratch_.data() + (s - j) * f * n);
    }
}

void CellSampler::sample(const LevelGeometry& level, const CellRect& cell, std::vector<Colour>& out)
{
    const std::size_t width = cell.Width > 0 ? static_cast<std::size_t>(cell.Width) : 0;
    const std::size_t height = cell.Height > 0 ? static_cast<std::size_t>(cell.Height) : 0;
    out.assign(width * height, platform::White);
    for (std::size_t i = 0; i < height; ++i)
        sampleRow(level, cell, static_cast<int>(i), std::span<Colour>(out).subspan(i * width, width));
}

}  // namespace tessaro::engine
