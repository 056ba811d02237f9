#include "engine/cell_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "platform/halftone_palette.hpp"

namespace tessaro::engine {

using platform::PixelFormat;
using platform::Raster;

struct CellEncoder::Codecs {
    jpeg::JpegTileEncoder jpeg;
    png::PngCellEncoder png;

    // Nearest halftone entry of recently seen colours: an 8-bit source has at most 256 of them.
    struct HalftoneEntry {
        Colour colour = 0xFFFFFFFF;  // never a colour value, so an empty entry never matches
        std::uint8_t index = 0;
    };
    std::array<HalftoneEntry, 1024> halftone{};

    std::uint8_t halftoneIndex(Colour colour)
    {
        HalftoneEntry& e = halftone[((colour * 2654435761u) >> 22) & 1023];
        if (e.colour != colour) {
            e.colour = colour;
            e.index = platform::NearestHalftoneIndex(colour);
        }
        return e.index;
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
        const auto& halftone = platform::HalftonePalette();
        const auto palette = raster.palette();
        if (!std::equal(palette.begin(), palette.end(), halftone.begin(), halftone.end())) raster.setPalette(halftone);
    }
    raster.setSize(width, height);
}

}  // namespace

JpegCellSettings ReadJpegSettings(const ControlPanel& panel)
{
    return {jpeg::QualityFromText(panel.qualityText()), panel.grayscale()};
}

CellEncoder::CellEncoder(const SourceRaster& source, const platform::PositionedFile& file)
    : source_(source), sampler_(source, file), codecs_(std::make_unique<Codecs>())
{
}

CellEncoder::~CellEncoder() = default;

void CellEncoder::renderTrueColour(const LevelGeometry& level, const CellRect& cell, Raster& raster)
{
    prepareRaster(raster, PixelFormat::Bits24, cell.Width, cell.Height);
    const int width = raster.width();
    row_.resize(static_cast<std::size_t>(width));
    for (int i = 0; i < raster.height(); ++i) {
        sampler_.sampleRow(level, cell, i, row_);
        std::uint8_t* out = raster.scanline(i);
        for (const Colour c : row_) {
            *out++ = platform::BlueOf(c);
            *out++ = platform::GreenOf(c);
            *out++ = platform::RedOf(c);
        }
    }
}

void CellEncoder::renderHalftone(const LevelGeometry& level, const CellRect& cell, Raster& raster)
{
    prepareRaster(raster, PixelFormat::Bits8, cell.Width, cell.Height);
    const int width = raster.width();
    row_.resize(static_cast<std::size_t>(width));
    for (int i = 0; i < raster.height(); ++i) {
        sampler_.sampleRow(level, cell, i, row_);
        std::uint8_t* out = raster.scanline(i);
        for (const Colour c : row_) *out++ = codecs_->halftoneIndex(c);
    }
}

void CellEncoder::encodeJpeg(const LevelGeometry& level, const CellRect& cell, JpegCellSettings settings, Raster& raster,
                             platform::MemoryStream& out)
{
    out.clear();
    renderTrueColour(level, cell, raster);
    codecs_->jpeg.encode(raster, settings.JpegQuality, settings.JpegGrayscale, out);
}

void CellEncoder::encodePng(const LevelGeometry& level, const CellRect& cell, Raster& raster, platform::MemoryStream& out)
{
    out.clear();
    if (source_.BytesPerPixel == 1)
        renderHalftone(level, cell, raster);
    else
        renderTrueColour(level, cell, raster);
    codecs_->png.encode(raster, out);
}

namespace {

// Counts the finished cell, shows the count and lets a stop request arrive.
void countCell(ConversionState& state, ControlPanel& panel, const PreviewTail& previewTail)
{
    if (previewTail) previewTail();
    ++state.CellsDone;
    panel.showCellsDone(state.CellsDone);
    panel.pumpMessages();
}

const platform::PositionedFile& openSource(const ConversionState& state)
{
    const auto& handle = state.Source.SourceHandle;
    if (!handle || !handle->isOpen()) RaiseError<ESourceError>(FormatSourceMessage(message::SourceCannotOpen, state.SourcePath));
    return *handle;
}

}  // namespace

void EncodeJpegCell(ConversionState& state, ControlPanel& panel, CellEncoder& encoder, const PreviewTail& previewTail)
{
    PlaceCell(state);
    encoder.encodeJpeg(state.Level, state.Cell, ReadJpegSettings(panel), state.CellRaster, state.CellBuffer);
    countCell(state, panel, previewTail);
}

void EncodePngCell(ConversionState& state, ControlPanel& panel, CellEncoder& encoder, const PreviewTail& previewTail)
{
    PlaceCell(state);
    encoder.encodePng(state.Level, state.Cell, state.CellRaster, state.CellBuffer);
    countCell(state, panel, previewTail);
}

void EncodeJpegCell(ConversionState& state, ControlPanel& panel, const PreviewTail& previewTail)
{
    CellEncoder encoder(state.Source, openSource(state));
    EncodeJpegCell(state, panel, encoder, previewTail);
}

void EncodePngCell(ConversionState& state, ControlPanel& panel, const PreviewTail& previewTail)
{
    CellEncoder encoder(state.Source, openSource(state));
    EncodePngCell(state, panel, encoder, previewTail);
}

void EncodeCell(ConversionState& state, ControlPanel& panel, CellEncoder& encoder, const PreviewTail& previewTail)
{
    if (state.Method == 1)
        EncodePngCell(state, panel, encoder, previewTail);
    else
        EncodeJpegCell(state, panel, encoder, previewTail);
}

}  // namespace tessaro::engine
