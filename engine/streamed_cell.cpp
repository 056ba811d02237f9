#include "engine/streamed_cell.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "engine/cell_pipeline.hpp"
#include "engine/geometry.hpp"
#include "engine/sampler.hpp"
#include "platform/halftone_palette.hpp"

namespace tessaro::engine {
namespace {

// Rows between two calls of the betweenRows step of a streamed cell.
constexpr int rowsPerPump = 16;

}  // namespace

bool isStreamedLevel(const LevelGeometry& level)
{
    return level.CellCount == 1 && std::int64_t{level.Width} * level.Height > streamedCellPixels;
}

void streamCell(const LevelJob& job, const platform::PositionedFile& file, const CellRect& cell, JpegCellSettings settings,
                const CellSink& sink, const std::function<void()>& betweenRows)
{
    CellSampler sampler(job.source, file);
    std::vector<Colour> row(static_cast<std::size_t>(std::max(cell.Width, 0)));
    if (job.method == Method::Jpeg) {
        jpeg::JpegRowStreamEncoder encoder(cell.Width, cell.Height, settings.JpegQuality, settings.JpegGrayscale, sink);
        for (int i = 0; i < cell.Height; ++i) {
            sampler.sampleRow(job.level, cell, i, row);
            encoder.writeRow(row);
            if (betweenRows && (i + 1) % rowsPerPump == 0) betweenRows();
        }
        encoder.finish();
        return;
    }
    // The rows as a raster stores them: 8-bit halftone indices for an 8-bit source, else blue, green, red.
    const bool palettized = job.source.BytesPerPixel == 1;
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(std::max(cell.Width, 0)) * (palettized ? 1 : 3));
    platform::HalftoneIndexCache halftone;
    png::PngRowStreamWriter writer(cell.Width, cell.Height, palettized, platform::halftonePalette(), sink);
    for (int i = 0; i < cell.Height; ++i) {
        sampler.sampleRow(job.level, cell, i, row);
        std::uint8_t* out = stored.data();
        if (palettized) {
            for (const Colour c : row) *out++ = halftone.indexOf(c);
        } else {
            for (const Colour c : row) {
                *out++ = platform::blueOf(c);
                *out++ = platform::greenOf(c);
                *out++ = platform::redOf(c);
            }
        }
        writer.writeRow(stored.data());
        if (betweenRows && (i + 1) % rowsPerPump == 0) betweenRows();
    }
    writer.finish();
}

struct StoredRowStream::Codec {
    std::optional<jpeg::JpegRowStreamEncoder> jpeg;
    std::optional<png::PngRowStreamWriter> png;
};

StoredRowStream::StoredRowStream(const SourceFacts& source, Method method, int width, int height, JpegCellSettings settings,
                                 CellSink sink)
    : width_(std::max(width, 0)), bytesPerPixel_(source.BytesPerPixel), codec_(std::make_unique<Codec>())
{
    const bool palettized = bytesPerPixel_ == 1;
    if (palettized) {
        platform::HalftoneIndexCache nearest;
        for (std::size_t i = 0; i < 256; ++i) {
            const Colour c = i < source.Palette.size() ? source.Palette[i] : platform::Black;
            bgr_[3 * i] = platform::blueOf(c);
            bgr_[3 * i + 1] = platform::greenOf(c);
            bgr_[3 * i + 2] = platform::redOf(c);
            halftone_[i] = nearest.indexOf(c);
        }
    }
    if (method == Method::Jpeg) {
        codec_->jpeg.emplace(width, height, settings.JpegQuality, settings.JpegGrayscale, std::move(sink),
                             jpeg::JpegRowStreamEncoder::RowLayout::Bgr);
        if (palettized) row_.resize(3 * static_cast<std::size_t>(width_));
    } else {
        codec_->png.emplace(width, height, palettized, platform::halftonePalette(), std::move(sink));
        if (palettized) row_.resize(static_cast<std::size_t>(width_));
    }
}

StoredRowStream::~StoredRowStream() = default;

void StoredRowStream::writeRow(const std::uint8_t* stored)
{
    const std::size_t width = static_cast<std::size_t>(width_);
    if (bytesPerPixel_ == 1) {
        std::uint8_t* out = row_.data();
        if (codec_->jpeg) {
            for (std::size_t j = 0; j < width; ++j, out += 3) std::memcpy(out, &bgr_[3 * std::size_t{stored[j]}], 3);
        } else {
            for (std::size_t j = 0; j < width; ++j) out[j] = halftone_[stored[j]];
        }
        stored = row_.data();
    }
    if (codec_->jpeg)
        codec_->jpeg->writeRow(std::span<const std::uint8_t>(stored, 3 * width));
    else
        codec_->png->writeRow(stored);
}

void StoredRowStream::finish()
{
    if (codec_->jpeg)
        codec_->jpeg->finish();
    else
        codec_->png->finish();
}

void writeStreamedCell(const LevelJob& job, const platform::PositionedFile& file, ConversionState& state,
                       ControlPanel& panel, LevelFileWriter& writer, int workers)
{
    if (state.StopRequested) return;
    state.Cell.Row = 0;
    state.Cell.Column = 0;
    placeCellIn(job.source, job.level, false, state.Cell);
    const CellRect cell = state.Cell;
    const JpegCellSettings settings = job.method == Method::Jpeg ? readJpegSettings(panel) : JpegCellSettings{};

    auto sink = [&writer](std::span<const std::uint8_t> piece) { writer.appendPiece(piece); };
    if (workers <= 1) {
        streamCell(job, file, cell, settings, sink, [&] { panel.pumpMessages(); });
    } else {
        runOnWorkerThread([&] { streamCell(job, file, cell, settings, sink); }, [&] { panel.pumpMessages(); });
    }
    writer.endCell();
    ++state.CellsDone;
    panel.showCellsDone(state.CellsDone);
    panel.pumpMessages();
}

}  // namespace tessaro::engine
