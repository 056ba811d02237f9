#pragma once
// What every datastream this codec writes shares: the writer's settings and their defaults, the
// signature, and chunks with their CRC, from the header to the end chunk. The image object, the
// cell encoder and the row-streaming writer all write through this layer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "platform/colour.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

// Row filters, numbered as the PNG filter types.
enum TFilter : std::uint8_t { pfNone = 0, pfSub = 1, pfUp = 2, pfAverage = 3, pfPaeth = 4 };

// A set of row filters: bit n set allows TFilter n.
struct TFilters {
    std::uint8_t bits = 0;

    constexpr TFilters() = default;
    constexpr TFilters(std::initializer_list<TFilter> filters)
    {
        for (TFilter f : filters) bits = static_cast<std::uint8_t>(bits | (1u << f));
    }
    constexpr bool contains(TFilter f) const { return (bits >> f) & 1u; }
    constexpr bool empty() const { return (bits & 0x1F) == 0; }
    // True when the set holds f and no other filter.
    constexpr bool only(TFilter f) const { return (bits & 0x1F) == (1u << f); }
    friend constexpr bool operator==(TFilters, TFilters) = default;
};

using TCompressionLevel = std::uint8_t;  // 0..9; larger values are taken as 9

enum TInterlaceMethod : std::uint8_t { imNone = 0, imAdam7 = 1 };

// The settings of a new image. Every cell is written with them: deflate level 7, IDAT chunks of
// 65535 data bytes (also the smallest size an image accepts), the Sub filter on every row.
inline constexpr TCompressionLevel defaultCompressionLevel = 7;
inline constexpr std::uint32_t defaultMaxIdatSize = 65535;
inline constexpr TFilters defaultFilters{pfSub};

// The eight bytes every PNG datastream starts with.
inline constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The seven fields of the IHDR chunk, Width and Height in machine byte order.
struct TIHDRData {
    std::uint32_t Width = 0;
    std::int32_t Height = 0;
    std::uint8_t BitDepth = 0;
    std::uint8_t ColorType = 0;
    std::uint8_t CompressionMethod = 0;
    std::uint8_t FilterMethod = 0;
    std::uint8_t InterlaceMethod = 0;
};

// The header of an image built from a raster of bitsPerPixel: below 16 bits a palette image of that
// depth, otherwise an 8-bit truecolour image.
TIHDRData rasterHeader(std::uint32_t width, std::int32_t height, int bitsPerPixel);
// Such a palette image gets every entry of a 2^bits table, used or not.
constexpr std::size_t paletteEntriesFor(int bitsPerPixel) { return std::size_t{1} << bitsPerPixel; }

// Receives written bytes in order.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;
ByteSink sinkOf(platform::Stream& stream);

// Writes one chunk: length, type, data and CRC.
void writeChunk(const ByteSink& sink, const char* type, const std::uint8_t* data, std::uint32_t count);
void writeSignature(const ByteSink& sink);
// The 13 data bytes of IHDR. The interlace byte is passed apart: an image writes its own setting
// there, not the header's field.
std::array<std::uint8_t, 13> ihdrBytes(const TIHDRData& header, std::uint8_t interlace);
void writeHeaderChunk(const ByteSink& sink, const TIHDRData& header);
// A PLTE chunk of `entries` red, green, blue entries from colours in order; entries past the colours
// are black.
void writePaletteChunk(const ByteSink& sink, std::span<const platform::Colour> colours, std::size_t entries);
void writeEndChunk(const ByteSink& sink);

}  // namespace tessaro::png
