#include "engine/cell_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "platform/halftone_palette.hpp"

namespace tessaro::engine {

using platform::PixelFormat;
using platform::Raster;

struct CellEncoder::Codecs {
    jpeg::JpegTileEncoder jpeg;
    png::PngCellEncoder png;

    platform::HalftoneIndexCache nearest;

    std::uint8_t halftoneIndex(Colour colour) { return nearest.indexOf(colour); }

    // What each stored byte of an 8-bit source becomes, for the palette they were made from: its
    // colour as blue, green, red bytes, and its nearest halftone entry. An index past the palette is black.
    static constexpr std::uint8_t whiteBgr[3] = {0xFF, 0xFF, 0xFF};
    std::array<std::uint8_t, 3 * 256> bgr{};
    std::vector<Colour> bgrPalette{Colour{0xFFFFFFFF}};
    std::array<std::uint8_t, 256> halftone{};
    std::vector<Colour> halftonePalette{Colour{0xFFFFFFFF}};

    static Colour entry(const std::vector<Colour>& palette, std::size_t i) { return i < palette.size() ? palette[i] : platform::Black; }

    void bgrOf(const std::vector<Colour>& palette)
    {
        if (palette == bgrPalette) return;
        bgrPalette = palette;
        for (std::size_t i = 0; i < 256; ++i) {
            const Colour c = entry(palette, i);
            bgr[3 * i] = platform::BlueOf(c);
            bgr[3 * i + 1] = platform::GreenOf(c);
            bgr[3 * i + 2] = platform::RedOf(c);
        }
    }
    void halftoneOf(const std::vector<Colour>& palette)
    {
        if (palette == halftonePalette) return;
        halftonePalette = palette;
        for (std::size_t i = 0; i < 256; ++i) halftone[i] = halftoneIndex(entry(palette, i));
    }
};

namespace {

// Gives the raster the format and the cell's size. Every pixel is set afterwards, so a raster of
// another format is emptied first rather than converted pixel by pixel.
void prepareRaster(Raster& raster, PixelFormat format, int width, int height)
{
    if (raster.pixelFormat() != format) {
        raster.setSize(0, 0);
        raster.setPixelFormat(format);
    }
    if (format == PixelFormat::Bits8) {
        const auto& halftone = platform::halftonePalette();
        const auto palette = raster.palette();
        if (!std::equal(palette.begin(), palette.end(), halftone.begin(), halftone.end())) raster.setPalette(halftone);
    }
    raster.setSize(width, height);
}


}  // namespace

// Reads the stored bytes of cell rows. Cell row i of every cell of a band lies on the same stored row,
// so the bytes right of a request are read with it and serve the next cells of the band.
struct CellEncoder::RowReader {
    struct Slot {
        std::int64_t begin = -1;
        std::size_t length = 0;  // bytes the file gave
    };

    RowReader(const platform::PositionedFile& f, std::size_t budget) : file(f), readAheadBudget(budget) {}

    // The bytes at offset .. offset + n (inside the stored row that ends at rowEnd) for cell row `cellRow`
    // of cells `bandRows` high; shorter where the file ends.
    // With `aheadToEnd` the bytes up to rowEnd are wanted whatever came before (a worker's run of cells).
    std::span<const std::uint8_t> read(std::int64_t offset, std::size_t n, std::int64_t rowEnd, int cellRow, int bandRows,
                                       bool aheadToEnd)
    {
        if (bandRows < 1 || cellRow >= bandRows || n > readAheadBudget / static_cast<std::size_t>(bandRows)) {
            scratch.resize(n);
            return {scratch.data(), file.readAt(offset, scratch)};
        }
        const std::size_t perSlot = readAheadBudget / static_cast<std::size_t>(bandRows);
        if (slots.size() != static_cast<std::size_t>(bandRows) || slotBytes != perSlot) {
            slots.assign(static_cast<std::size_t>(bandRows), Slot{});
            slotBytes = perSlot;
            // Left uninitialised: only the bytes a read fills are ever looked at, so a run of a few
            // cells keeps just the pages it reads.
            data = std::make_unique_for_overwrite<std::uint8_t[]>(slots.size() * slotBytes);
        }
        Slot& slot = slots[static_cast<std::size_t>(cellRow)];
        std::uint8_t* bytes = data.get() + static_cast<std::size_t>(cellRow) * slotBytes;
        const std::int64_t slotEnd = slot.begin + static_cast<std::int64_t>(slot.length);
        if (slot.begin < 0 || offset < slot.begin || offset + static_cast<std::int64_t>(n) > slotEnd) {
            // Read ahead only when the cells come one after another along the band (as on one
            // thread); cells handed out far apart (to several workers) are read as asked.
            const bool next =
                aheadToEnd || (slot.begin >= 0 && offset > slot.begin && offset <= slotEnd + static_cast<std::int64_t>(n));
            const std::int64_t wanted = next ? static_cast<std::int64_t>(slotBytes) : static_cast<std::int64_t>(n);
            const std::size_t ahead =
                static_cast<std::size_t>(std::clamp<std::int64_t>(rowEnd - offset, static_cast<std::int64_t>(n), wanted));
            slot.begin = offset;
            slot.length = file.readAt(offset, std::span<std::uint8_t>(bytes, ahead));
        }
        const std::size_t at = static_cast<std::size_t>(offset - slot.begin);
        return {bytes + at, std::min(n, slot.length - std::min(slot.length, at))};
    }

    const platform::PositionedFile& file;
    const std::size_t readAheadBudget;  // bytes held for the rows of one band of cells
    std::vector<Slot> slots;
    std::size_t slotBytes = 0;
    std::unique_ptr<std::uint8_t[]> data;
    std::vector<std::uint8_t> scratch;  // a request too large to keep
};

JpegCellSettings readJpegSettings(const ControlPanel& panel)
{
    return {jpeg::QualityFromText(panel.qualityText()), panel.grayscale()};
}

CellEncoder::CellEncoder(const SourceFacts& source, const platform::PositionedFile& file, std::size_t readAheadBudget)
    : source_(source), sampler_(source, file), rows_(std::make_unique<RowReader>(file, readAheadBudget)),
      codecs_(std::make_unique<Codecs>())
{
}

CellEncoder::~CellEncoder() = default;

std::optional<std::span<const std::uint8_t>> CellEncoder::storedRow(const LevelGeometry& level, const CellRect& cell, int i)
{
    // Only rows whose every sample lies inside the image; the sampler handles the others.
    const std::int64_t n = source_.BytesPerPixel;
    const auto [f, x0, y, rowStart] = sampledRowOf(source_, level, cell, i);
    if (n < 1 || cell.Width < 1 || x0 < 0 || y < 0 || y >= source_.Height || x0 + (cell.Width - 1) * f >= source_.Width)
        return std::nullopt;
    const std::size_t length = static_cast<std::size_t>((cell.Width - 1) * f * n + n);
    std::int64_t aheadEnd = rowStart + source_.RowStride;
    if (readAheadEnd_ > 0) aheadEnd = std::min(aheadEnd, rowStart + (std::int64_t{readAheadEnd_ - 1} * f + 1) * n);
    return rows_->read(rowStart + x0 * n, length, aheadEnd, i, level.CellSize, readAheadEnd_ > 0);
}

void CellEncoder::renderTrueColour(const LevelGeometry& level, const CellRect& cell, Raster& raster)
{
    prepareRaster(raster, PixelFormat::Bits24, cell.Width, cell.Height);
    const std::size_t width = static_cast<std::size_t>(raster.width());
    const std::size_t f = static_cast<std::size_t>(level.Factor < 1 ? 1 : level.Factor);
    const bool palette = source_.BytesPerPixel == 1;
    if (palette) codecs_->bgrOf(source_.Palette);
    for (int i = 0; i < raster.height(); ++i) {
        std::uint8_t* out = raster.scanline(i);
        const auto stored = storedRow(level, cell, i);
        if (!stored) {
            row_.resize(width);
            sampler_.sampleRow(level, cell, i, row_);
            for (const Colour c : row_) {
                *out++ = platform::BlueOf(c);
                *out++ = platform::GreenOf(c);
                *out++ = platform::RedOf(c);
            }
            continue;
        }
        // Pixels the file does not have stay white.
        const std::span<const std::uint8_t> bytes = *stored;
        if (palette) {
            for (std::size_t j = 0, at = 0; j < width; ++j, at += f, out += 3) {
                const std::uint8_t* bgr = at < bytes.size() ? &codecs_->bgr[3 * std::size_t{bytes[at]}] : codecs_->whiteBgr;
                out[0] = bgr[0];
                out[1] = bgr[1];
                out[2] = bgr[2];
            }
        } else if (f == 1) {
            const std::size_t whole = std::min(bytes.size() / 3, width) * 3;
            std::memcpy(out, bytes.data(), whole);
            std::memset(out + whole, 0xFF, 3 * width - whole);
        } else {
            for (std::size_t j = 0, at = 0; j < width; ++j, at += 3 * f, out += 3) {
                const std::uint8_t* bgr = at + 3 <= bytes.size() ? bytes.data() + at : codecs_->whiteBgr;
                out[0] = bgr[0];
                out[1] = bgr[1];
                out[2] = bgr[2];
            }
        }
    }
}

void CellEncoder::renderHalftone(const LevelGeometry& level, const CellRect& cell, Raster& raster)
{
    prepareRaster(raster, PixelFormat::Bits8, cell.Width, cell.Height);
    const std::size_t width = static_cast<std::size_t>(raster.width());
    const std::size_t f = static_cast<std::size_t>(level.Factor < 1 ? 1 : level.Factor);
    const bool palette = source_.BytesPerPixel == 1;
    if (palette) codecs_->halftoneOf(source_.Palette);
    const std::uint8_t white = codecs_->halftoneIndex(platform::White);
    for (int i = 0; i < raster.height(); ++i) {
        std::uint8_t* out = raster.scanline(i);
        const auto stored = palette ? storedRow(level, cell, i) : std::nullopt;
        if (!stored) {
            row_.resize(width);
            sampler_.sampleRow(level, cell, i, row_);
            for (const Colour c : row_) *out++ = codecs_->halftoneIndex(c);
            continue;
        }
        const std::span<const std::uint8_t> bytes = *stored;
        for (std::size_t j = 0, at = 0; j < width; ++j, at += f) *out++ = at < bytes.size() ? codecs_->halftone[bytes[at]] : white;
    }
}

void CellEncoder::encode(Method method, const LevelGeometry& level, const CellRect& cell, JpegCellSettings settings,
                         Raster& raster, platform::MemoryStream& out)
{
    out.clear();
    if (method == Method::Jpeg) {
        renderTrueColour(level, cell, raster);
        codecs_->jpeg.encode(raster, settings.JpegQuality, settings.JpegGrayscale, out);
        return;
    }
    if (source_.BytesPerPixel == 1)
        renderHalftone(level, cell, raster);
    else
        renderTrueColour(level, cell, raster);
    codecs_->png.encode(raster, out);
}

}  // namespace tessaro::engine
