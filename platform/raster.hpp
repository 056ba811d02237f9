#pragma once
// A raster bitmap in the device-independent layout: rows stored bottom row first, each padded to a
// multiple of 4 bytes; 24-bit pixels as blue, green, red; indexed pixels packed from the most
// significant bits of each byte. A 3-pixel 24-bit row takes 12 bytes.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/colour.hpp"

namespace tessaro::platform {

enum class PixelFormat {
    TrueColour,  // a raster given a size without a format: 32 bits per pixel, blue, green, red, unused
    Bits24,
    Bits8,  // 8 bits per pixel with a colour table
    Bits4,
    Bits1,
};

int bitsPerPixelOf(PixelFormat format);

// Bytes of one stored row: bits x width rounded up to whole 32-bit words.
std::size_t strideFor(int bitsPerPixel, int width);

class Raster {
public:
    Raster() = default;
    Raster(int width, int height, PixelFormat format = PixelFormat::TrueColour);

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat pixelFormat() const { return format_; }
    int bitsPerPixel() const { return bitsPerPixelOf(format_); }
    std::size_t rowStride() const { return stride_; }
    bool empty() const { return width_ == 0 || height_ == 0; }

    // Changes the format; the pixels keep the colours they show (indexed forms take the nearest entry).
    void setPixelFormat(PixelFormat format);
    // Changes the size; the top-left content stays, new area is white.
    void setSize(int width, int height);
    // Replaces the colour table of an indexed raster (at most 256 entries); stored indices stay.
    void setPalette(std::span<const Colour> colours);
    std::span<const Colour> palette() const { return palette_; }

    // Sets pixel (x, y), y = 0 the top row; an indexed raster stores the nearest colour of its table.
    void setPixel(int x, int y, Colour colour);
    Colour pixel(int x, int y) const;

    // Start of image row y (0 = top) in the stored layout.
    std::uint8_t* scanline(int y) { return bits_.data() + stride_ * static_cast<std::size_t>(height_ - 1 - y); }
    const std::uint8_t* scanline(int y) const { return bits_.data() + stride_ * static_cast<std::size_t>(height_ - 1 - y); }
    // All stored rows, bottom row first.
    std::span<std::uint8_t> bits() { return bits_; }
    std::span<const std::uint8_t> bits() const { return bits_; }

    // Index that setPixel would store for the colour (indexed rasters only).
    std::uint8_t nearestIndex(Colour colour) const;

    void fillRect(int left, int top, int right, int bottom, Colour colour);   // right, bottom exclusive
    void frameRect(int left, int top, int right, int bottom, Colour colour);  // one-pixel outline inside
    // Draws this raster onto dest with its top-left corner at (x, y), 1:1, clipped to dest.
    void draw(Raster& dest, int x, int y) const;
    // Draws this raster scaled into dest's rectangle by point sampling, clipped to dest.
    void stretchDraw(Raster& dest, int left, int top, int right, int bottom) const;

private:
    void allocate(int width, int height, PixelFormat format);
    std::uint8_t readIndex(const std::uint8_t* row, int x) const;
    void writeIndex(std::uint8_t* row, int x, std::uint8_t index);

    int width_ = 0;
    int height_ = 0;
    PixelFormat format_ = PixelFormat::TrueColour;
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> bits_;
    std::vector<Colour> palette_;
    bool halftone_ = false;  // the table is the halftone palette, which has a fast nearest-colour rule

    struct CacheEntry {
        Colour colour = 0xFFFFFFFF;  // never a valid colour value, so an empty entry never matches
        std::uint8_t index = 0;
    };
    mutable std::unique_ptr<std::array<CacheEntry, 4096>> nearestCache_;
};

}  // namespace tessaro::platform
