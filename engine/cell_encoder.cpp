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

struct StoredCellEncoder::Codecs {
    jpeg::JpegTileEncoder jpeg;
    png::PngCellEncoder png;

    platform::HalftoneIndexCache nearest;

    std::uint8_t halftoneIndex(Colour colour) { return nearest.indexOf(colour); }

    // What each stored byte of an 8-bit source becomes, for the palette they were made from: its
    // colour as blue, green, red bytes, and its nearest halftone entry. An index past the palette is black.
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
            bgr[3 * i] = platform::blueOf(c);
            bgr[3 * i + 1] = platform::greenOf(c);
            bgr[3 * i + 2] = platform::redOf(c);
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

    RowReader(const platform::PositionedFile& f, std::size_t budget) : file(f), pixels(pixelReadsOf(f)), readAheadBudget(budget) {}

    // The bytes at offset .. offset + n (inside the stored row that ends at rowEnd) for cell row `cellRow`
    // of cells `bandRows` high; a short read raises ESourceReadError.
    std::span<const std::uint8_t> read(std::int64_t offset, std::size_t n, std::int64_t rowEnd, int cellRow, int bandRows)
    {
        if (bandRows < 1 || cellRow >= bandRows || n > readAheadBudget / static_cast<std::size_t>(bandRows)) {
            scratch.resize(n);
            readPixelBytes(pixels, file.path(), offset, scratch);
            return {scratch.data(), n};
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
            // Read ahead only when the cells come one after another along the band; a cell far from
            // the last one (the preview's detail after its overview) is read as asked.
            const bool next = slot.begin >= 0 && offset > slot.begin && offset <= slotEnd + static_cast<std::int64_t>(n);
            const std::int64_t wanted = next ? static_cast<std::int64_t>(slotBytes) : static_cast<std::int64_t>(n);
            const std::size_t ahead =
                static_cast<std::size_t>(std::clamp<std::int64_t>(rowEnd - offset, static_cast<std::int64_t>(n), wanted));
            slot.begin = -1;
            // Inside the stored row, so inside the pixel data.
            readPixelBytes(pixels, file.path(), offset, std::span<std::uint8_t>(bytes, ahead));
            slot.begin = offset;
            slot.length = ahead;
        }
        const std::size_t at = static_cast<std::size_t>(offset - slot.begin);
        return {bytes + at, std::min(n, slot.length - std::min(slot.length, at))};
    }

    const platform::PositionedFile& file;
    const PixelReadAt pixels;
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

StoredCellEncoder::StoredCellEncoder(const SourceFacts& source) : source_(source), codecs_(std::make_unique<Codecs>()) {}

StoredCellEncoder::~StoredCellEncoder() = default;

void StoredCellEncoder::prepare(bool halftone, int width, int height, Raster& raster)
{
    halftone_ = halftone;
    prepareRaster(raster, halftone ? PixelFormat::Bits8 : PixelFormat::Bits24, width, height);
    if (source_.BytesPerPixel == 1) {
        if (halftone)
            codecs_->halftoneOf(source_.Palette);
        else
            codecs_->bgrOf(source_.Palette);
    }
}

void StoredCellEncoder::drawStoredRow(Raster& raster, int i, const std::uint8_t* stored, std::size_t step)
{
    const std::size_t width = static_cast<std::size_t>(raster.width());
    std::uint8_t* out = raster.scanline(i);
    if (halftone_) {
        for (std::size_t j = 0; j < width; ++j, stored += step) *out++ = codecs_->halftone[*stored];
    } else if (source_.BytesPerPixel == 1) {
        for (std::size_t j = 0; j < width; ++j, stored += step, out += 3) {
            const std::uint8_t* bgr = &codecs_->bgr[3 * std::size_t{*stored}];
            out[0] = bgr[0];
            out[1] = bgr[1];
            out[2] = bgr[2];
        }
    } else if (step == 3) {
        std::memcpy(out, stored, 3 * width);
    } else {
        for (std::size_t j = 0; j < width; ++j, stored += step, out += 3) {
            out[0] = stored[0];
            out[1] = stored[1];
            out[2] = stored[2];
        }
    }
}

void StoredCellEncoder::drawColourRow(Raster& raster, int i, std::span<const Colour> row)
{
    std::uint8_t* out = raster.scanline(i);
    if (halftone_) {
        for (const Colour c : row) *out++ = codecs_->halftoneIndex(c);
        return;
    }
    for (const Colour c : row) {
        *out++ = platform::blueOf(c);
        *out++ = platform::greenOf(c);
        *out++ = platform::redOf(c);
    }
}

void StoredCellEncoder::encodeRaster(Method method, JpegCellSettings settings, const Raster& raster, platform::MemoryStream& out)
{
    out.clear();
    if (method == Method::Jpeg)
        codecs_->jpeg.encode(raster, settings.JpegQuality, settings.JpegGrayscale, out);
    else
        codecs_->png.encode(raster, out);
}

void StoredCellEncoder::encode(Method method, int width, std::span<const std::uint8_t* const> rows, std::size_t step,
                               JpegCellSettings settings, Raster& raster, platform::MemoryStream& out)
{
    prepare(halftoneFor(method), width, static_cast<int>(rows.size()), raster);
    for (std::size_t i = 0; i < rows.size(); ++i) drawStoredRow(raster, static_cast<int>(i), rows[i], step);
    encodeRaster(method, settings, raster, out);
}

CellEncoder::CellEncoder(const SourceFacts& source, const platform::PositionedFile& file, std::size_t readAheadBudget)
    : source_(source), sampler_(source, file), rows_(std::make_unique<RowReader>(file, readAheadBudget)), stored_(source)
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
    // Up to the row's last pixel: the filler after it carries nothing, and the last row of a whole
    // source may lack it.
    const std::int64_t aheadEnd = rowStart + std::int64_t{source_.Width} * n;
    return rows_->read(rowStart + x0 * n, length, aheadEnd, i, level.CellSize);
}

void CellEncoder::render(Method method, const LevelGeometry& level, const CellRect& cell, Raster& raster)
{
    const bool halftone = stored_.halftoneFor(method);
    stored_.prepare(halftone, cell.Width, cell.Height, raster);
    const std::size_t f = static_cast<std::size_t>(level.Factor < 1 ? 1 : level.Factor);
    const std::size_t n = static_cast<std::size_t>(source_.BytesPerPixel);
    for (int i = 0; i < raster.height(); ++i) {
        const auto stored = storedRow(level, cell, i);
        if (stored) {
            stored_.drawStoredRow(raster, i, stored->data(), f * n);
            continue;
        }
        row_.resize(static_cast<std::size_t>(raster.width()));
        sampler_.sampleRow(level, cell, i, row_);
        stored_.drawColourRow(raster, i, row_);
    }
}

void CellEncoder::renderTrueColour(const LevelGeometry& level, const CellRect& cell, Raster& raster)
{
    render(Method::Jpeg, level, cell, raster);
}

void CellEncoder::renderHalftone(const LevelGeometry& level, const CellRect& cell, Raster& raster)
{
    render(Method::Png, level, cell, raster);
}

void CellEncoder::encode(Method method, const LevelGeometry& level, const CellRect& cell, JpegCellSettings settings,
                         Raster& raster, platform::MemoryStream& out)
{
    render(method, level, cell, raster);
    stored_.encodeRaster(method, settings, raster, out);
}

}  // namespace tessaro::engine
