#include "codecs/png/png_cell_encoder.hpp"

#include <cstring>
#include <stdexcept>

#include "codecs/png/idat_encoder.hpp"
#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_object.hpp"
#include "codecs/png/png_rows.hpp"

namespace tessaro::png {

namespace {

// The defaults of a new TPNGObject.
constexpr int defaultLevel = 7;
constexpr std::uint32_t defaultMaxIdatSize = 65535;
constexpr TFilters defaultFilters{pfSub};

void writeHeaderChunks(const ByteSink& sink, std::uint32_t width, std::uint32_t height, int bits,
                       std::span<const platform::Colour> palette)
{
    sink(PngSignature.data(), PngSignature.size());
    const bool palettized = bits < 16;
    std::uint8_t ihdr[13] = {};
    WriteBigEndian(ihdr, width);
    WriteBigEndian(ihdr + 4, height);
    ihdr[8] = static_cast<std::uint8_t>(palettized ? bits : 8);
    ihdr[9] = palettized ? 3 : 2;
    WriteChunk(sink, "IHDR", ihdr, 13);
    if (palettized) {
        // Every entry of a 2^bits table is written, used or not; missing ones are black.
        const std::size_t entries = std::size_t{1} << bits;
        std::uint8_t plte[256 * 3] = {};
        for (std::size_t i = 0; i < entries && i < palette.size(); ++i) {
            plte[3 * i] = platform::RedOf(palette[i]);
            plte[3 * i + 1] = platform::GreenOf(palette[i]);
            plte[3 * i + 2] = platform::BlueOf(palette[i]);
        }
        WriteChunk(sink, "PLTE", plte, static_cast<std::uint32_t>(entries * 3));
    }
}

void writeEnd(const ByteSink& sink) { WriteChunk(sink, "IEND", nullptr, 0); }

RowFormat rasterRowFormat(int bits)
{
    const bool palettized = bits < 16;
    const auto depth = static_cast<std::uint8_t>(palettized ? bits : 8);
    const std::uint8_t colourType = palettized ? 3 : 2;
    return {colourType, depth, StoredBitsFor(colourType, depth), nullptr};
}

}  // namespace

PngCellEncoder::PngCellEncoder() : encoder_(std::make_unique<IdatEncoder>()) {}

PngCellEncoder::~PngCellEncoder() = default;

void PngCellEncoder::encode(const platform::Raster& raster, platform::MemoryStream& out)
{
    const ByteSink sink = [&out](const std::uint8_t* p, std::size_t n) { out.write(p, n); };
    const int bits = raster.bitsPerPixel();
    const auto width = static_cast<std::uint32_t>(raster.width());
    writeHeaderChunks(sink, width, static_cast<std::uint32_t>(raster.height()), bits, raster.palette());
    const RowFormat format = rasterRowFormat(bits);
    const RowLayout layout = RowLayoutFor(format.colourType, format.bitDepth, width);
    encoder_->begin(defaultLevel, defaultMaxIdatSize, defaultFilters, layout.pixelStride, sink);
    auto noAlpha = [](std::int32_t) -> const std::uint8_t* { return nullptr; };
    if (bits == 32) {
        row_.resize(std::size_t{width} * 3);
        EncodeRows(
            *encoder_, format, width, raster.height(), imNone,
            [&](std::int32_t y) {
                const std::uint8_t* from = raster.scanline(y);
                for (std::size_t x = 0; x < width; ++x) std::memcpy(&row_[3 * x], from + 4 * x, 3);
                return row_.data();
            },
            noAlpha);
    } else {
        EncodeRows(*encoder_, format, width, raster.height(), imNone, [&](std::int32_t y) { return raster.scanline(y); },
                   noAlpha);
    }
    encoder_->finish();
    writeEnd(sink);
}

PngRowStreamWriter::PngRowStreamWriter(int width, int height, bool palettized,
                                       std::span<const platform::Colour> palette, Sink sink)
    : encoder_(std::make_unique<IdatEncoder>()),
      sink_(std::move(sink)),
      width_(width),
      height_(height),
      palettized_(palettized)
{
    if (width < 0 || height < 0) throw std::invalid_argument("PngRowStreamWriter: negative size");
    if (palettized && palette.size() > 256) throw std::invalid_argument("PngRowStreamWriter: more than 256 colours");
    const ByteSink bytes = [this](const std::uint8_t* p, std::size_t n) { sink_(std::span<const std::uint8_t>(p, n)); };
    const int bits = palettized ? 8 : 24;
    writeHeaderChunks(bytes, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), bits, palette);
    const RowFormat format = rasterRowFormat(bits);
    const RowLayout layout = RowLayoutFor(format.colourType, format.bitDepth, static_cast<std::uint32_t>(width));
    rowSize_ = layout.rowSize;
    encoder_->begin(defaultLevel, defaultMaxIdatSize, defaultFilters, layout.pixelStride, bytes);
    encoder_->beginPass(rowSize_);
}

PngRowStreamWriter::~PngRowStreamWriter() = default;

void PngRowStreamWriter::writeRow(const std::uint8_t* storedRow)
{
    if (finished_ || rowsWritten_ >= height_) throw std::logic_error("PngRowStreamWriter: more rows than the height");
    const RowFormat format = rasterRowFormat(palettized_ ? 8 : 24);
    EncodeStoredRow(format, storedRow, nullptr, 0, 1, static_cast<std::uint32_t>(width_), encoder_->currentRow(),
                    rowSize_);
    encoder_->pushRow();
    ++rowsWritten_;
}

void PngRowStreamWriter::finish()
{
    if (finished_ || rowsWritten_ != height_) throw std::logic_error("PngRowStreamWriter: rows missing or finished twice");
    encoder_->finish();
    finished_ = true;
    writeEnd([this](const std::uint8_t* p, std::size_t n) { sink_(std::span<const std::uint8_t>(p, n)); });
}

}  // namespace tessaro::png
