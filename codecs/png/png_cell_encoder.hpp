#pragma once
// Fast paths of the PNG writer for the cell encoders: the same bytes as a fresh TPNGObject with the
// default settings would write, without rebuilding the compressor and the buffers for every cell.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/colour.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

class IdatEncoder;

// Encodes raster after raster with one deflate stream, reset between cells. Each encode writes what
// TPNGObject::Assign followed by SaveToStream would write, byte for byte.
class PngCellEncoder {
public:
    PngCellEncoder();
    ~PngCellEncoder();
    PngCellEncoder(const PngCellEncoder&) = delete;
    PngCellEncoder& operator=(const PngCellEncoder&) = delete;

    // Appends the PNG datastream of the raster to out at its position.
    void encode(const platform::Raster& raster, platform::MemoryStream& out);

private:
    std::unique_ptr<IdatEncoder> encoder_;
    std::vector<std::uint8_t> row_;  // a 32-bit row reduced to 24 bits
};

// Writes a PNG datastream row by row, for images far larger than memory: the bytes equal those of a
// TPNGObject with default settings assigned the same 24-bit or 8-bit raster. Bytes reach the sink as
// the chunks fill; memory stays about one row plus one IDAT chunk.
class PngRowStreamWriter {
public:
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    // palette: the colour table of an 8-bit image, at most 256 entries (missing entries are black);
    // ignored for a 24-bit image. Writes the signature and the header chunks at once.
    PngRowStreamWriter(int width, int height, bool palettized, std::span<const platform::Colour> palette, Sink sink);
    ~PngRowStreamWriter();
    PngRowStreamWriter(const PngRowStreamWriter&) = delete;
    PngRowStreamWriter& operator=(const PngRowStreamWriter&) = delete;

    // Takes the next row, top row first, in the stored layout of a raster row: blue, green, red bytes
    // or 8-bit indices.
    void writeRow(const std::uint8_t* storedRow);
    // Writes the last image data and IEND; every row must have been written.
    void finish();

private:
    std::unique_ptr<IdatEncoder> encoder_;
    Sink sink_;
    int width_;
    int height_;
    int rowsWritten_ = 0;
    bool palettized_;
    bool finished_ = false;
    std::uint32_t rowSize_ = 0;
};

}  // namespace tessaro::png
