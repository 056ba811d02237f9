/*
 * Keeps a picture in rows of 32, 24, 8, 4 or 1 bits per pixel and draws on it by colour. Drawing
 * ends in setPixel, which clips to the raster and, in the indexed forms, stores the nearest entry
 * of the palette; pixel turns the stored value back into a colour. So rasters of different forms
 * can be drawn onto each other. halftone_ and nearestCache_ depend on the palette and must change
 * with it.
 */
#include "platform/raster.hpp"

#include <algorithm>
#include <cstring>

#include "platform/halftone_palette.hpp"

namespace tessaro::platform {

int bitsPerPixelOf(PixelFormat format)
{
    switch (format) {
    case PixelFormat::TrueColour: return 32;
    case PixelFormat::Bits24: return 24;
    case PixelFormat::Bits8: return 8;
    case PixelFormat::Bits4: return 4;
    case PixelFormat::Bits1: return 1;
    }
    return 32;
}

std::size_t strideFor(int bitsPerPixel, int width)
{
    // Rows are padded to whole units of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // = 4 units, so 16 bytes.
    return (static_cast<std::size_t>(bitsPerPixel) * static_cast<std::size_t>(width) + 31) / 32 * 4;
}

namespace {
bool isIndexed(PixelFormat f) { return f == PixelFormat::Bits8 || f == PixelFormat::Bits4 || f == PixelFormat::Bits1; }

// The table a new indexed raster starts with: the halftone palette for 8 bits, its sixteen standard
// colours for 4 bits, black and white for 1 bit.
std::vector<Colour> defaultTable(PixelFormat f)
{
    const auto& h = halftonePalette();
    if (f == PixelFormat::Bits8) return {h.begin(), h.end()};
    if (f == PixelFormat::Bits1) return {Black, White};
    std::vector<Colour> t(h.begin(), h.begin() + 8);
    t.insert(t.end(), h.end() - 8, h.end());
    return t;
}
}  // namespace

Raster::Raster(int width, int height, PixelFormat format) { allocate(width, height, format); }

void Raster::allocate(int width, int height, PixelFormat format)
{
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    format_ = format;
    stride_ = strideFor(bitsPerPixel(), width_);
    bits_.assign(stride_ * static_cast<std::size_t>(height_), 0);
    // A palette set beforehand is kept, which setPixelFormat and setSize rely on. It has to be
    // there before the white fill below, which looks up an index.
    if (isIndexed(format_) && palette_.empty()) setPalette(defaultTable(format_));
    if (!isIndexed(format_)) {
        palette_.clear();
        halftone_ = false;
        nearestCache_.reset();
    }
    // New rasters are white, like a freshly made bitmap.
    fillRect(0, 0, width_, height_, White);
}

void Raster::setPixelFormat(PixelFormat format)
{
    if (format == format_) return;
    Raster converted;
    converted.format_ = format;
    if (isIndexed(format)) {
        // An indexed raster made from another form takes its default table (the halftone palette at
        // 8 bits); one made from an indexed raster keeps that table when its indices can address it.
        converted.setPalette(defaultTable(format));
        // A table of 16 colours survives a change from 8 to 4 bits, as 16 <= 1 << 4; one of 17
        // does not.
        if (isIndexed(format_) && palette_.size() <= (std::size_t{1} << bitsPerPixelOf(format))) converted.setPalette(palette_);
    }
    converted.allocate(width_, height_, format);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) converted.setPixel(x, y, pixel(x, y));
    *this = std::move(converted);
}

void Raster::setSize(int width, int height)
{
    width = std::max(width, 0);
    height = std::max(height, 0);
    if (width == width_ && height == height_) return;
    Raster resized;
    // Copied before allocate, which would otherwise set the default table; halftone_ goes along
    // because allocate then leaves it as it is.
    resized.palette_ = palette_;
    resized.halftone_ = halftone_;
    resized.allocate(width, height, format_);
    const int w = std::min(width, width_), h = std::min(height, height_);
    // Only whole bytes are copied as they are. For 13 pixels of 1 bit that is 13 / 8 = 1 byte, and
    // the inner loop sets pixels 8 to 12 one by one.
    const std::size_t rowBytes = (static_cast<std::size_t>(bitsPerPixel()) * static_cast<std::size_t>(w)) / 8;
    for (int y = 0; y < h; ++y) {
        std::memcpy(resized.scanline(y), scanline(y), rowBytes);
        for (int x = static_cast<int>(rowBytes * 8 / static_cast<std::size_t>(bitsPerPixel())); x < w; ++x)
            resized.setPixel(x, y, pixel(x, y));  // a partly used byte of a 1- or 4-bit row
    }
    // The palette stays as it was, so the cached nearest entries still hold.
    width_ = resized.width_;
    height_ = resized.height_;
    stride_ = resized.stride_;
    bits_ = std::move(resized.bits_);
}

void Raster::setPalette(std::span<const Colour> colours)
{
    // An index is one byte, so entries past the 256th could not be reached.
    const std::size_t n = std::min<std::size_t>(colours.size(), 256);
    palette_.assign(colours.begin(), colours.begin() + static_cast<std::ptrdiff_t>(n));
    const auto& halftone = halftonePalette();
    halftone_ = n == halftone.size() && std::equal(palette_.begin(), palette_.end(), halftone.begin());
    nearestCache_.reset();
}

std::uint8_t Raster::nearestIndex(Colour colour) const
{
    colour &= 0x00FFFFFF;  // the unused top byte is no part of the colour, nor of the cache key
    if (halftone_) return nearestHalftoneIndex(colour);
    if (!nearestCache_) nearestCache_ = std::make_unique<std::array<CacheEntry, 4096>>();
    // Bits 20 to 31 of the product choose one of 4096 slots. Two colours may share a slot; the
    // stored colour tells whose index it holds, and the later one replaces the earlier.
    auto& entry = (*nearestCache_)[((colour * 2654435761u) >> 20) & 4095];
    if (entry.colour != colour) {
        entry.colour = colour;
        entry.index = platform::nearestIndex(palette_, colour);
    }
    return entry.index;
}

std::uint8_t Raster::readIndex(const std::uint8_t* row, int x) const
{
    switch (format_) {
    case PixelFormat::Bits8: return row[x];
    // The left pixel of a byte is in its high bits: at 4 bits pixel 2 is the upper half of row[1],
    // at 1 bit pixel 10 is bit 5 of row[1].
    case PixelFormat::Bits4: return static_cast<std::uint8_t>((row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F);
    case PixelFormat::Bits1: return static_cast<std::uint8_t>((row[x / 8] >> (7 - x % 8)) & 1);
    default: return 0;
    }
}

void Raster::writeIndex(std::uint8_t* row, int x, std::uint8_t index)
{
    switch (format_) {
    case PixelFormat::Bits8: row[x] = index; break;
    case PixelFormat::Bits4: {
        const int shift = x % 2 ? 0 : 4;
        // Clears the pixel's own four bits and leaves its neighbour's: index 5 at x = 3 turns 0xAB
        // in row[1] into 0xA5.
        row[x / 2] = static_cast<std::uint8_t>((row[x / 2] & ~(0x0F << shift)) | ((index & 0x0F) << shift));
        break;
    }
    case PixelFormat::Bits1: {
        const int shift = 7 - x % 8;
        row[x / 8] = static_cast<std::uint8_t>((row[x / 8] & ~(1 << shift)) | ((index & 1) << shift));
        break;
    }
    default: break;
    }
}

void Raster::setPixel(int x, int y, Colour colour)
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::uint8_t* row = scanline(y);
    switch (format_) {
    case PixelFormat::TrueColour:
        row[4 * x] = blueOf(colour);
        row[4 * x + 1] = greenOf(colour);
        row[4 * x + 2] = redOf(colour);
        row[4 * x + 3] = 0;
        break;
    case PixelFormat::Bits24:
        row[3 * x] = blueOf(colour);
        row[3 * x + 1] = greenOf(colour);
        row[3 * x + 2] = redOf(colour);
        break;
    default: writeIndex(row, x, nearestIndex(colour)); break;
    }
}

Colour Raster::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return Black;
    const std::uint8_t* row = scanline(y);
    switch (format_) {
    case PixelFormat::TrueColour: return makeColour(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
    case PixelFormat::Bits24: return makeColour(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
    default: {
        const std::uint8_t index = readIndex(row, x);
        // A table may be shorter than the indices can reach; those beyond it read as black.
        return index < palette_.size() ? palette_[index] : Black;
    }
    }
}

void Raster::fillRect(int left, int top, int right, int bottom, Colour colour)
{
    left = std::max(left, 0);
    top = std::max(top, 0);
    // right and bottom are exclusive, so left 2 and right 5 fill columns 2 to 4; a reversed
    // rectangle fills nothing.
    right = std::min(right, width_);
    bottom = std::min(bottom, height_);
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) setPixel(x, y, colour);
}

void Raster::frameRect(int left, int top, int right, int bottom, Colour colour)
{
    if (right <= left || bottom <= top) return;
    fillRect(left, top, right, top + 1, colour);
    fillRect(left, bottom - 1, right, bottom, colour);
    fillRect(left, top, left + 1, bottom, colour);
    fillRect(right - 1, top, right, bottom, colour);
}

void Raster::draw(Raster& dest, int x, int y) const
{
    // Only the overlap is visited. With x = -3 the first column drawn is 0 and comes from source
    // column 3.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + width_, dest.width_), y1 = std::min(y + height_, dest.height_);
    for (int dy = y0; dy < y1; ++dy)
        for (int dx = x0; dx < x1; ++dx) dest.setPixel(dx, dy, pixel(dx - x, dy - y));
}

void Raster::stretchDraw(Raster& dest, int left, int top, int right, int bottom) const
{
    const int w = right - left, h = bottom - top;
    if (w <= 0 || h <= 0 || empty()) return;
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min(right, dest.width_), y1 = std::min(bottom, dest.height_);
    for (int dy = y0; dy < y1; ++dy) {
        // Rounds down to one source row: with height_ 4 and h 10, dy - top = 7 gives 28 / 10 = 2.
        // As dy - top stays below h, sy stays below height_. The product is made in 64 bits
        // because it can pass the range of int.
        const int sy = static_cast<int>(static_cast<std::int64_t>(dy - top) * height_ / h);
        for (int dx = x0; dx < x1; ++dx) {
            const int sx = static_cast<int>(static_cast<std::int64_t>(dx - left) * width_ / w);
            dest.setPixel(dx, dy, pixel(sx, sy));
        }
    }
}

}  // namespace tessaro::platform
