#pragma once
// Writes a PNG datastream row by row with the default settings, for images far larger than memory:
// the bytes equal those of a TPNGObject assigned the same raster and saved. Bytes reach the sink as
// the chunks fill; memory stays about one row plus one IDAT chunk.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codecs/png/png_format.hpp"
#include "platform/colour.hpp"

namespace tessaro::png {

class IdatEncoder;

// How the image data is compressed: the default settings of a cell, or others for a picture of
// another program (a viewer's snapshot: no filter, deflate level 6, chunks of 256 KiB).
struct PngWriteSettings {
    TCompressionLevel level = defaultCompressionLevel;
    std::uint32_t maxIdatSize = defaultMaxIdatSize;
    TFilters filters = defaultFilters;
};

class PngRowStreamWriter {
public:
    using Sink = ByteSink;

    // A 24-bit image, or an 8-bit one when palettized. palette: its colour table, at most 256 entries
    // (missing entries are black); ignored for a 24-bit image. Writes the signature and the header
    // chunks at once.
    PngRowStreamWriter(int width, int height, bool palettized, std::span<const platform::Colour> palette, Sink sink);
    // The same with other compression settings.
    PngRowStreamWriter(int width, int height, bool palettized, std::span<const platform::Colour> palette, Sink sink,
                       const PngWriteSettings& settings);
    ~PngRowStreamWriter();
    PngRowStreamWriter(const PngRowStreamWriter&) = delete;
    PngRowStreamWriter& operator=(const PngRowStreamWriter&) = delete;

    // Takes the next row, top row first, in the stored layout of a raster row: blue, green, red
    // bytes, or packed indices.
    void writeRow(const std::uint8_t* storedRow);
    // Writes the last image data and IEND; every row must have been written.
    void finish();

private:
    friend class PngCellEncoder;
    // Rows of any raster format (1, 4 or 8 bits with the palette, 24 or 32 bits), compressed by the
    // given encoder, or by one of the writer's own when it is null.
    PngRowStreamWriter(IdatEncoder* encoder, int width, int height, int bitsPerPixel,
                       std::span<const platform::Colour> palette, Sink sink, const PngWriteSettings& settings = {});

    std::unique_ptr<IdatEncoder> ownEncoder_;
    IdatEncoder* encoder_;
    Sink sink_;
    int width_;
    int height_;
    int bits_;
    int rowsWritten_ = 0;
    bool finished_ = false;
    std::uint32_t rowSize_ = 0;
    std::vector<std::uint8_t> reduced_;  // a 32-bit row without its fourth bytes
};

}  // namespace tessaro::png
