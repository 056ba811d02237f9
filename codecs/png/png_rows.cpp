/*
 * Converts rows between the PNG layout and the stored layout, and undoes row filters. Stored
 * colour is blue, green, red with alpha in a separate plane, while grey and palette pixels are
 * packed in 1, 4 or 8 bits. In both directions k counts pixels densely along the PNG row and x =
 * startColumn + k * columnStep addresses the stored row, so one routine serves interlaced and
 * plain images. When reading, a row must be unfiltered before it is decoded.
 */
#include "codecs/png/png_rows.hpp"

#include <algorithm>
#include <cstring>

namespace tessaro::png {

RowLayout rowLayoutFor(std::uint8_t colourType, std::uint8_t bitDepth, std::uint32_t width)
{
    // Held in 64 bits because the product can pass 32 bits: 300 million pixels at 16 bits give 4.8
    // billion.
    const std::uint64_t bits = std::uint64_t{width} * bitDepth;
    std::uint64_t rowSize = 0;
    std::uint32_t stride = 0;
    switch (colourType) {
    case 0:
        // Rounds up to whole bytes: 10 pixels of 1 bit take 2 bytes.
        rowSize = (bits + 7) / 8;
        stride = bitDepth == 16 ? 2 : 1;
        break;
    case 3:
        rowSize = (bits + 7) / 8;
        stride = 1;
        break;
    case 2:
        // bits counts one sample per pixel, hence the factor 3: 5 pixels at 16 bits give 80 * 3 /
        // 8 = 30 bytes, with a stride of 6.
        rowSize = bits * 3 / 8;
        stride = bitDepth * 3u / 8;
        break;
    case 4:
        rowSize = bits * 2 / 8;
        stride = bitDepth * 2u / 8;
        break;
    case 6:
        rowSize = bits * 4 / 8;
        stride = bitDepth * 4u / 8;
        break;
    default: return {};
    }
    // The stride is at least 1, as a distance of 0 would make unfilterRow add a byte to itself.
    return {static_cast<std::uint32_t>(rowSize), std::max<std::uint32_t>(stride, 1)};
}

bool isStandardFormat(std::uint8_t colourType, std::uint8_t bitDepth)
{
    switch (colourType) {
    case 0: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
    // Palette indices have at most 8 bits, so 16 is missing here.
    case 3: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
    case 2:
    case 4:
    case 6: return bitDepth == 8 || bitDepth == 16;
    default: return false;
    }
}

int storedBitsFor(std::uint8_t colourType, std::uint8_t bitDepth)
{
    // 16-bit samples keep only their high byte, and alpha lives in its own plane, so both types
    // need just three bytes per pixel.
    if (colourType == 2 || colourType == 6) return 24;
    if (bitDepth == 1) return 1;
    // There is no 2-bit stored form; such pixels are widened to 4 bits.
    if (bitDepth == 2 || bitDepth == 4) return 4;
    return 8;
}

namespace {

// The leftmost pixel sits in the highest bits. For 2 bits and x = 5 the byte is 5 >> 2 = 1 and the
// shift 6 - 2 * 1 = 4.
std::uint8_t readPacked(const std::uint8_t* row, int bits, std::uint32_t x)
{
    switch (bits) {
    case 8: return row[x];
    case 4: return static_cast<std::uint8_t>((row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F);
    case 2: return static_cast<std::uint8_t>((row[x >> 2] >> (6 - 2 * (x & 3))) & 0x03);
    case 1: return static_cast<std::uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 0x01);
    default: return 0;
    }
}

// Stores v at pixel x, leaving the other pixels of the byte as they are.
void writePacked(std::uint8_t* row, int bits, std::uint32_t x, std::uint8_t v)
{
    switch (bits) {
    case 8: row[x] = v; break;
    case 4: {
        const int shift = (x & 1) ? 0 : 4;
        // Clears the pixel's bits, then sets them; v is masked so it cannot spill into its
        // neighbour. Writing 9 at x = 3 turns 0xA7 in byte 1 into 0xA9.
        row[x >> 1] = static_cast<std::uint8_t>((row[x >> 1] & ~(0x0F << shift)) | ((v & 0x0F) << shift));
        break;
    }
    case 2: {
        const int shift = 6 - 2 * static_cast<int>(x & 3);
        row[x >> 2] = static_cast<std::uint8_t>((row[x >> 2] & ~(0x03 << shift)) | ((v & 0x03) << shift));
        break;
    }
    case 1: {
        const int shift = 7 - static_cast<int>(x & 7);
        row[x >> 3] = static_cast<std::uint8_t>((row[x >> 3] & ~(0x01 << shift)) | ((v & 0x01) << shift));
        break;
    }
    default: break;
    }
}

// Depth 16 is excluded, which sends 16-bit grey on to the byte-wise branches.
bool isPackedDepth(std::uint8_t d) { return d == 1 || d == 2 || d == 4 || d == 8; }

}  // namespace

// The first matching case wins: packed grey or palette, then 8-bit colour, then the forms with
// alpha or 16 bits. Gamma is applied to colour types 2 and 6 only.
void encodeStoredRow(const RowFormat& format, const std::uint8_t* stored, const std::uint8_t* alpha,
                     std::uint32_t startColumn, std::uint32_t columnStep, std::uint32_t count, std::uint8_t* out,
                     std::uint32_t rowSize)
{
    const std::uint8_t ct = format.colourType, d = format.bitDepth;
    const std::uint8_t* g = format.gamma;
    auto map = [g](std::uint8_t v) { return g ? g[v] : v; };
    // A missing alpha plane counts as fully opaque.
    auto alphaAt = [alpha](std::uint32_t x) -> std::uint8_t { return alpha ? alpha[x] : 255; };
    if ((ct == 0 || ct == 3) && isPackedDepth(d)) {
        // Same depth and every pixel taken: the packed bytes are already those of the PNG row.
        if (startColumn == 0 && columnStep == 1 && d == format.storedBits) {
            std::memcpy(out, stored, rowSize);
            return;
        }
        // writePacked keeps the other bits of a byte, so the unused bits at the row's end are 0
        // only because of this.
        std::memset(out, 0, rowSize);
        // For 2-bit grey the 4-bit stored value 5v is cut to its low two bits, which gives v back:
        // 10 is 1010 in binary and yields 2.
        for (std::uint32_t k = 0, x = startColumn; k < count; ++k, x += columnStep)
            writePacked(out, d, k, readPacked(stored, format.storedBits, x));
        return;
    }
    std::uint32_t x = startColumn;
    if (ct == 2 && d == 8) {
        // Without gamma or column steps only the order of the three bytes changes, so both
        // pointers simply advance.
        if (!g && columnStep == 1) {
            const std::uint8_t* p = stored + 3 * std::size_t{x};
            for (std::uint32_t k = 0; k < count; ++k, p += 3, out += 3) {
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            }
            return;
        }
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep, out += 3) {
            const std::uint8_t* p = stored + 3 * std::size_t{x};
            out[0] = map(p[2]);
            out[1] = map(p[1]);
            out[2] = map(p[0]);
        }
        return;
    }
    // The 16-bit forms write each stored byte as the high byte of a sample whose low byte is 0.
    std::memset(out, 0, rowSize);
    if (ct == 0 && d == 16) {
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) out[2 * k] = stored[x];
    } else if (ct == 4 && (d == 8 || d == 16)) {
        // step is the bytes per pixel and half the bytes per sample: 2 and 1 at 8 bits, 4 and 2 at
        // 16.
        const std::uint32_t step = d / 4, half = d / 8;
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) {
            out[step * k] = stored[x];
            out[step * k + half] = alphaAt(x);
        }
    } else if (ct == 2 && d == 16) {
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) {
            const std::uint8_t* p = stored + 3 * std::size_t{x};
            out[6 * k] = map(p[2]);
            out[6 * k + 2] = map(p[1]);
            out[6 * k + 4] = map(p[0]);
        }
    } else if (ct == 6 && (d == 8 || d == 16)) {
        // At 16 bits half is 2 and step 8, so the alpha of pixel k goes to byte 8k + 6.
        const std::uint32_t half = d / 8, step = 4 * half;
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) {
            const std::uint8_t* p = stored + 3 * std::size_t{x};
            out[step * k] = map(p[2]);
            out[step * k + half] = map(p[1]);
            out[step * k + 2 * half] = map(p[0]);
            out[step * k + 3 * half] = alphaAt(x);
        }
    }
}

// Only the addressed pixels are written, so successive interlace passes fill the gaps between each
// other's pixels.
void decodeToStoredRow(const RowFormat& format, const std::uint8_t* png, std::uint8_t* stored, std::uint8_t* alpha,
                       std::uint32_t startColumn, std::uint32_t columnStep, std::uint32_t count)
{
    const std::uint8_t ct = format.colourType, d = format.bitDepth;
    const std::uint8_t* g = format.gamma;
    auto map = [g](std::uint8_t v) { return g ? g[v] : v; };
    std::uint32_t x = startColumn;
    if ((ct == 0 || ct == 3) && isPackedDepth(d)) {
        if (startColumn == 0 && columnStep == 1 && d == format.storedBits) {
            // The byte count is worked out from count, as no row size is passed: 10 pixels of 4
            // bits copy 5 bytes.
            std::memcpy(stored, png, (std::size_t{count} * d + 7) / 8);
            return;
        }
        // A 2-bit grey v is stored as the 4-bit grey 5v, which shows the same level (85v).
        const int widen = (ct == 0 && d == 2) ? 5 : 1;
        // Palette indices are not scaled, since that would select other colours.
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep)
            writePacked(stored, format.storedBits, x, static_cast<std::uint8_t>(readPacked(png, d, k) * widen));
        return;
    }
    if (ct == 0 && d == 16) {
        // Keeps the high byte of each sample: 0x12FF becomes 0x12.
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) stored[x] = png[2 * k];
    } else if (ct == 4 && (d == 8 || d == 16)) {
        const std::uint32_t step = d / 4, half = d / 8;
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) {
            stored[x] = png[step * k];
            // With a null alpha the samples are dropped.
            if (alpha) alpha[x] = png[step * k + half];
        }
    } else if (ct == 2 && (d == 8 || d == 16)) {
        // The offsets 0, half and 2 * half reach the first byte of red, green and blue, which is
        // the high byte at 16 bits.
        const std::uint32_t half = d / 8, step = 3 * half;
        if (!g && d == 8 && columnStep == 1) {
            std::uint8_t* p = stored + 3 * std::size_t{x};
            for (std::uint32_t k = 0; k < count; ++k, p += 3, png += 3) {
                p[0] = png[2];
                p[1] = png[1];
                p[2] = png[0];
            }
            return;
        }
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) {
            std::uint8_t* p = stored + 3 * std::size_t{x};
            p[0] = map(png[step * k + 2 * half]);
            p[1] = map(png[step * k + half]);
            p[2] = map(png[step * k]);
        }
    } else if (ct == 6 && (d == 8 || d == 16)) {
        const std::uint32_t half = d / 8, step = 4 * half;
        for (std::uint32_t k = 0; k < count; ++k, x += columnStep) {
            std::uint8_t* p = stored + 3 * std::size_t{x};
            p[0] = map(png[step * k + 2 * half]);
            p[1] = map(png[step * k + half]);
            p[2] = map(png[step * k]);
            if (alpha) alpha[x] = png[step * k + 3 * half];
        }
    }
}

// Works in ascending order, because each byte needs its left neighbour already restored. Sums wrap
// modulo 256: 200 + 100 gives 44.
void unfilterRow(std::uint8_t filterType, std::uint8_t* row, const std::uint8_t* previous, std::uint32_t rowSize,
                 std::uint32_t pixelStride)
{
    // Keeps the loops over the first pixel within a row shorter than the stride.
    const std::uint32_t s = std::min(pixelStride, rowSize);
    switch (filterType) {
    case 1:
        // The first s bytes have no left neighbour, which counts as 0, so they stay as they are.
        for (std::uint32_t i = s; i < rowSize; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - s]);
        break;
    case 2:
        for (std::uint32_t i = 0; i < rowSize; ++i) row[i] = static_cast<std::uint8_t>(row[i] + previous[i]);
        break;
    case 3:
        for (std::uint32_t i = 0; i < s; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (previous[i] >> 1));
        // The sum is taken as int, so its carry survives the halving: 200 and 101 average to 150.
        for (std::uint32_t i = s; i < rowSize; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + ((previous[i] + row[i - s]) >> 1));
        break;
    case 4:
        // With left and upper left taken as 0 the Paeth predictor always yields the byte above, so
        // it is added directly.
        for (std::uint32_t i = 0; i < s; ++i) row[i] = static_cast<std::uint8_t>(row[i] + previous[i]);
        for (std::uint32_t i = s; i < rowSize; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + paethPredictor(row[i - s], previous[i], previous[i - s]));
        break;
    default: break;  // None, and any unknown type: taken as it is
    }
}

}  // namespace tessaro::png
