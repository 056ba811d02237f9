#pragma once
// Builds source bitmaps in test code: 24-bit or 8-bit, bottom-up rows padded to 4 bytes with a
// sentinel byte, any information-header size. Header-only, for the engine, conversion and preview tests.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/colour.hpp"

namespace tessaro::testsupport {

using Bytes = std::vector<std::uint8_t>;

// For a 24-bit file the colour (0x00BBGGRR) of pixel (x, y), y = 0 the top row; for an 8-bit file
// the palette index (low byte used).
using PixelFunction = std::function<std::uint32_t(int x, int y)>;

struct BmpOptions {
    int headerSize = 40;                        // information header bytes: 40, 108, 124 ...
    std::optional<std::uint32_t> colourCount;   // field at 46; default: 0 for 24-bit, the palette size for 8-bit
    std::uint8_t padding = 0xEE;                // every row filler byte
    std::uint8_t paletteFourthByte = 0;         // the unused byte of each palette entry
    std::uint32_t gapBeforePixels = 0;          // extra bytes between the palette and the pixel data

    // Chainable setters: BmpOptions().header(108).gap(64).
    BmpOptions& header(int bytes) { headerSize = bytes; return *this; }
    BmpOptions& colours(std::uint32_t count) { colourCount = count; return *this; }
    BmpOptions& pad(std::uint8_t byte) { padding = byte; return *this; }
    BmpOptions& fourthByte(std::uint8_t byte) { paletteFourthByte = byte; return *this; }
    BmpOptions& gap(std::uint32_t bytes) { gapBeforePixels = bytes; return *this; }
};

// Bytes per stored row.
inline std::int64_t bmpRowStride(int width, int bitsPerPixel)
{
    return (std::int64_t{width} * (bitsPerPixel / 8) + 3) / 4 * 4;
}

// Offset of the pixel data of a file made by makeBmp.
inline std::uint32_t bmpPixelDataOffset(int bitsPerPixel, std::size_t paletteSize, const BmpOptions& options = {})
{
    const std::size_t entries = bitsPerPixel == 8 ? paletteSize : 0;
    return static_cast<std::uint32_t>(14 + options.headerSize + 4 * entries + options.gapBeforePixels);
}

inline void putLe(Bytes& b, std::size_t at, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// File header and information header (and palette) only: the bytes before the pixel data.
inline Bytes makeBmpHeader(int width, int height, int bitsPerPixel, std::span<const platform::Colour> palette = {},
                           const BmpOptions& options = {})
{
    const std::uint32_t dataOffset = bmpPixelDataOffset(bitsPerPixel, palette.size(), options);
    const std::int64_t imageSize = bmpRowStride(width, bitsPerPixel) * (height < 0 ? -std::int64_t{height} : height);
    Bytes b(dataOffset, 0);
    b[0] = 'B';
    b[1] = 'M';
    putLe(b, 2, static_cast<std::uint64_t>(dataOffset + imageSize), 4);
    putLe(b, 10, dataOffset, 4);
    putLe(b, 14, static_cast<std::uint32_t>(options.headerSize), 4);
    putLe(b, 18, static_cast<std::uint32_t>(width), 4);
    putLe(b, 22, static_cast<std::uint32_t>(height), 4);
    putLe(b, 26, 1, 2);
    putLe(b, 28, static_cast<std::uint32_t>(bitsPerPixel), 2);
    putLe(b, 30, 0, 4);  // uncompressed
    putLe(b, 34, static_cast<std::uint64_t>(imageSize), 4);
    putLe(b, 38, 2835, 4);
    putLe(b, 42, 2835, 4);
    const std::uint32_t count = options.colourCount.value_or(bitsPerPixel == 8 ? static_cast<std::uint32_t>(palette.size()) : 0u);
    putLe(b, 46, count, 4);
    if (bitsPerPixel == 8) {
        std::size_t at = 14 + static_cast<std::size_t>(options.headerSize);
        for (platform::Colour c : palette) {
            b[at++] = platform::blueOf(c);
            b[at++] = platform::greenOf(c);
            b[at++] = platform::redOf(c);
            b[at++] = options.paletteFourthByte;
        }
    }
    return b;
}

// One stored row of image row y.
inline Bytes makeBmpRow(int width, int bitsPerPixel, int y, const PixelFunction& pixel, std::uint8_t padding = 0xEE)
{
    Bytes row(static_cast<std::size_t>(bmpRowStride(width, bitsPerPixel)), padding);
    for (int x = 0; x < width; ++x) {
        const std::uint32_t v = pixel(x, y);
        if (bitsPerPixel == 8) {
            row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v);
        } else {
            const std::size_t at = 3 * static_cast<std::size_t>(x);
            row[at] = platform::blueOf(v);
            row[at + 1] = platform::greenOf(v);
            row[at + 2] = platform::redOf(v);
        }
    }
    return row;
}

// A whole file: header, palette (8-bit) and the rows bottom-up.
inline Bytes makeBmp(int width, int height, int bitsPerPixel, const PixelFunction& pixel,
                     std::span<const platform::Colour> palette = {}, const BmpOptions& options = {})
{
    Bytes b = makeBmpHeader(width, height, bitsPerPixel, palette, options);
    for (int y = height - 1; y >= 0; --y) {
        Bytes row = makeBmpRow(width, bitsPerPixel, y, pixel, options.padding);
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

inline bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline bool writeBmp(const std::string& path, int width, int height, int bitsPerPixel, const PixelFunction& pixel,
                     std::span<const platform::Colour> palette = {}, const BmpOptions& options = {})
{
    return writeFile(path, makeBmp(width, height, bitsPerPixel, pixel, palette, options));
}

// 256 distinct colours, none of them white, so a wrongly read index or white shows.
inline std::vector<platform::Colour> distinctPalette()
{
    std::vector<platform::Colour> p(256);
    for (int i = 0; i < 256; ++i)
        p[static_cast<std::size_t>(i)] = platform::makeColour(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                                              static_cast<std::uint8_t>((i * 7) & 0x7F));
    return p;
}

}  // namespace tessaro::testsupport
