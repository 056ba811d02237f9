#pragma once
// Row layouts of PNG images and the conversions between PNG rows and the stored rows of the image
// (private to the codec).
#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaro::png {

struct RowLayout {
    std::uint32_t rowSize = 0;      // bytes of one PNG row without its filter byte
    std::uint32_t pixelStride = 0;  // distance of a byte from the byte it is filtered against
};

// Row size and filter distance of a row of width pixels; both 0 for an unknown colour type.
RowLayout rowLayoutFor(std::uint8_t colourType, std::uint8_t bitDepth, std::uint32_t width);

// True for the bit depth and colour type pairs a PNG datastream may have.
bool isStandardFormat(std::uint8_t colourType, std::uint8_t bitDepth);

// Bits per stored pixel: 24 for colour types 2 and 6, else 1 for bit depth 1, 4 for 2 and 4, 8 beyond.
int storedBitsFor(std::uint8_t colourType, std::uint8_t bitDepth);

struct Adam7Pass {
    std::uint32_t startRow, startColumn, rowStep, columnStep;
};
inline constexpr std::array<Adam7Pass, 7> adam7Passes = {{
    {0, 0, 8, 8}, {0, 4, 8, 8}, {4, 0, 8, 4}, {0, 2, 4, 4}, {2, 0, 4, 2}, {0, 1, 2, 2}, {1, 0, 2, 1},
}};

// Number of pixels a pass takes from a row of width pixels.
inline std::uint32_t passWidth(const Adam7Pass& pass, std::uint32_t width)
{
    return width > pass.startColumn ? (width - pass.startColumn + pass.columnStep - 1) / pass.columnStep : 0;
}

// What a row conversion needs to know of the image.
struct RowFormat {
    std::uint8_t colourType = 0;
    std::uint8_t bitDepth = 0;
    int storedBits = 0;
    const std::uint8_t* gamma = nullptr;  // colour samples go through it; null for the identity
};

// The gamma table as RowFormat takes it: null when it maps every sample to itself, so rows are copied
// without a lookup.
inline const std::uint8_t* gammaForRows(const std::array<std::uint8_t, 256>& table)
{
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] != i) return table.data();
    return nullptr;
}

// Builds the PNG row of count pixels taken from the stored row at startColumn, stepping by
// columnStep. alpha is the image row's alpha bytes (colour types 4 and 6, may be null). Writes
// exactly rowSize bytes.
void encodeStoredRow(const RowFormat& format, const std::uint8_t* stored, const std::uint8_t* alpha,
                     std::uint32_t startColumn, std::uint32_t columnStep, std::uint32_t count, std::uint8_t* out,
                     std::uint32_t rowSize);

// Puts the count pixels of a PNG row into the stored row at startColumn, stepping by columnStep,
// and their alpha samples into alpha (colour types 4 and 6).
void decodeToStoredRow(const RowFormat& format, const std::uint8_t* png, std::uint8_t* stored, std::uint8_t* alpha,
                       std::uint32_t startColumn, std::uint32_t columnStep, std::uint32_t count);

// Undoes the filter of a row in place against the previous, already unfiltered row. An unknown
// filter type leaves the row as it is.
void unfilterRow(std::uint8_t filterType, std::uint8_t* row, const std::uint8_t* previous, std::uint32_t rowSize,
                 std::uint32_t pixelStride);

inline std::uint8_t paethPredictor(int left, int upper, int upperLeft)
{
    const int p = left + upper - upperLeft;
    const int pa = p > left ? p - left : left - p;
    const int pb = p > upper ? p - upper : upper - p;
    const int pc = p > upperLeft ? p - upperLeft : upperLeft - p;
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(left);
    if (pb <= pc) return static_cast<std::uint8_t>(upper);
    return static_cast<std::uint8_t>(upperLeft);
}

}  // namespace tessaro::png
