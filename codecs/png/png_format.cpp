/*
 * Turns header fields, palette entries and chunk data into PNG bytes and pushes them through a
 * ByteSink. The IHDR, PLTE and IEND writers prepare data bytes and pass them to writeChunk, which
 * adds the length and the CRC. No state is kept between calls, so the caller sets the order:
 * signature first, end chunk last.
 */
#include "codecs/png/png_format.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/png/png_crc.hpp"

namespace tessaro::png {

TIHDRData rasterHeader(std::uint32_t width, std::int32_t height, int bitsPerPixel)
{
    // An 8-bit raster gives depth 8 with colour type 3; 24 and 32 bits both give depth 8 with type
    // 2.
    const bool palettized = bitsPerPixel < 16;
    TIHDRData h;
    h.Width = width;
    h.Height = height;
    h.BitDepth = static_cast<std::uint8_t>(palettized ? bitsPerPixel : 8);
    h.ColorType = palettized ? 3 : 2;
    return h;
}

ByteSink sinkOf(platform::Stream& stream)
{
    // The lambda holds a reference, so the stream must outlive the sink.
    return [&stream](std::span<const std::uint8_t> bytes) { stream.write(bytes.data(), bytes.size()); };
}

void writeChunk(const ByteSink& sink, const char* type, const std::uint8_t* data, std::uint32_t count)
{
    std::uint8_t head[8];
    writeBigEndian(head, count);
    std::memcpy(head + 4, type, 4);
    sink(head);
    // With count 0 data may be null, as for IEND, which comes out as 12 bytes: length, type and
    // CRC.
    if (count) sink({data, count});
    std::uint8_t crc[4];
    writeBigEndian(crc, chunkCrc(type, data, count));
    sink(crc);
}

void writeSignature(const ByteSink& sink) { sink(pngSignature); }

std::array<std::uint8_t, 13> ihdrBytes(const TIHDRData& header, std::uint8_t interlace)
{
    std::array<std::uint8_t, 13> d{};
    writeBigEndian(d.data(), header.Width);
    writeBigEndian(d.data() + 4, static_cast<std::uint32_t>(header.Height));
    d[8] = header.BitDepth;
    d[9] = header.ColorType;
    d[10] = header.CompressionMethod;
    d[11] = header.FilterMethod;
    d[12] = interlace;
    return d;
}

void writeHeaderChunk(const ByteSink& sink, const TIHDRData& header)
{
    const auto data = ihdrBytes(header, header.InterlaceMethod);
    writeChunk(sink, "IHDR", data.data(), static_cast<std::uint32_t>(data.size()));
}

void writePaletteChunk(const ByteSink& sink, std::span<const platform::Colour> colours, std::size_t entries)
{
    std::array<std::uint8_t, 256 * 3> plte{};
    // More than 256 entries would overrun plte. With 16 entries and 2 colours, 48 bytes are
    // written, the last 42 zero.
    entries = std::min<std::size_t>(entries, 256);
    for (std::size_t i = 0; i < entries && i < colours.size(); ++i) {
        plte[3 * i] = platform::redOf(colours[i]);
        plte[3 * i + 1] = platform::greenOf(colours[i]);
        plte[3 * i + 2] = platform::blueOf(colours[i]);
    }
    writeChunk(sink, "PLTE", plte.data(), static_cast<std::uint32_t>(entries * 3));
}

void writeEndChunk(const ByteSink& sink) { writeChunk(sink, "IEND", nullptr, 0); }

}  // namespace tessaro::png
