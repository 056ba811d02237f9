#pragma once
// The level file's layout and names, written once for the writer and every reader: a 22-byte header,
// a table of 32-bit end offsets (one per cell, in row order from the image's top-left), then the cells
// back to back, each an independent JPEG or PNG stream. All numbers little-endian. Level k is the file
// "k.tsr" of its folder, written under a temporary name of its own until it is put in place.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::platform::layout {

inline constexpr int headerSize = 22;
inline constexpr char signature[5] = {'T', 'S', 'R', '3', '1'};
// Table entries are signed 32-bit: no byte of a level lies past this offset.
inline constexpr std::int64_t maxFileSize = 2147483647;
// The cell-size field is 16 bits wide; the last level's one cell is as large as the level image.
inline constexpr int maxCellSize = 65535;

inline constexpr std::uint8_t pixelKind24 = 0;  // 24 bits per pixel
inline constexpr std::uint8_t pixelKind8 = 2;   // 8 bits per pixel with a palette
inline constexpr std::uint8_t methodJpeg = 0;   // every cell a JPEG stream
inline constexpr std::uint8_t methodPng = 1;    // every cell a PNG stream

// The header's fields, at their offsets.
struct Header {
    std::int32_t width = 0;       //  5: level width in pixels
    std::int32_t height = 0;      //  9: level height in pixels
    std::uint8_t pixelKind = 0;   // 13: pixelKind24 or pixelKind8, the kind of the source
    std::uint16_t cellSize = 0;   // 14: edge of an ordinary cell (the last level: the larger of width and height)
    std::uint8_t method = 0;      // 16: methodJpeg or methodPng
    std::uint8_t decimation = 0;  // 17: low 8 bits of the level factor (0 from level 9 on)
    std::int32_t dataStart = 0;   // 18: headerSize + 4 x cell count, where cell 0 begins
};

using HeaderBytes = std::array<std::uint8_t, headerSize>;

// Columns or rows of the grid: the size divided by the cell size, rounded up; 0 for a cell size of 0.
inline std::int64_t cellsAlong(std::int64_t size, std::int64_t cellSize)
{
    return cellSize > 0 && size > 0 ? (size + cellSize - 1) / cellSize : 0;
}

// The edge of the cell at `index` along one axis: cellSize, or what is left of the image at the last.
inline std::int64_t cellEdgeAt(std::int64_t index, std::int64_t size, std::int64_t cellSize)
{
    const std::int64_t last = cellsAlong(size, cellSize) - 1;
    return index == last ? size - last * cellSize : cellSize;
}

// The table's place for a grid of `cellCount` cells.
inline std::int64_t dataStartFor(std::int64_t cellCount) { return headerSize + 4 * cellCount; }

// The cell edge a header stands for: its cell-size field, or, for the one cell of a last level larger
// than the 16-bit field, the larger side (the field then holds its low 16 bits, 0 for a multiple of
// 65536, and the table has one entry).
inline std::int64_t cellSizeOf(const Header& h)
{
    const std::int64_t larger = std::max(h.width, h.height);
    if (larger > maxCellSize && h.cellSize == (larger & 0xFFFF) && h.dataStart == dataStartFor(1)) return larger;
    return h.cellSize;
}

inline void putLe(std::uint8_t* at, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t getLe(const std::uint8_t* at, int size)
{
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= std::uint32_t{at[i]} << (8 * i);
    return v;
}

inline HeaderBytes encodeHeader(const Header& h)
{
    HeaderBytes b{};
    std::memcpy(b.data(), signature, sizeof signature);
    putLe(&b[5], static_cast<std::uint32_t>(h.width), 4);
    putLe(&b[9], static_cast<std::uint32_t>(h.height), 4);
    b[13] = h.pixelKind;
    putLe(&b[14], h.cellSize, 2);
    b[16] = h.method;
    b[17] = h.decimation;
    putLe(&b[18], static_cast<std::uint32_t>(h.dataStart), 4);
    return b;
}

// The fields of 22 header bytes; nullopt when the signature is not "TSR31". Checks nothing else.
inline std::optional<Header> decodeHeader(const std::uint8_t* b)
{
    if (std::memcmp(b, signature, sizeof signature) != 0) return std::nullopt;
    Header h;
    h.width = static_cast<std::int32_t>(getLe(&b[5], 4));
    h.height = static_cast<std::int32_t>(getLe(&b[9], 4));
    h.pixelKind = b[13];
    h.cellSize = static_cast<std::uint16_t>(getLe(&b[14], 2));
    h.method = b[16];
    h.decimation = b[17];
    h.dataStart = static_cast<std::int32_t>(getLe(&b[18], 4));
    return h;
}

// "k.tsr": the decimal level number without leading zeros.
inline std::string levelFileName(int k) { return std::to_string(k) + ".tsr"; }

// The level number of a level file's name: 1 to 999999999 in decimal without a leading zero, then
// ".tsr"; nullopt for any other name.
inline std::optional<int> levelNumberOf(std::string_view name)
{
    constexpr std::string_view suffix = ".tsr";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
    const std::string_view digits = name.substr(0, name.size() - suffix.size());
    if (digits.size() > 9 || digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int k = 0;
    for (const char c : digits) k = 10 * k + (c - '0');
    return k;
}

// Level k is written under this prefix and six letters or digits drawn at random, in its folder, until
// it is put in place: "k.tsr.partial-", no name a reader takes for a level.
inline std::string temporaryLevelFilePrefix(int k) { return levelFileName(k) + ".partial-"; }

// Whether a name is one a level is written under until it is put in place (a killed run leaves it):
// a level file's name, ".partial", then "-" and six letters or digits (or nothing, as runs before the
// names were drawn left them).
inline bool isTemporaryLevelFileName(std::string_view name)
{
    constexpr std::string_view middle = ".partial";
    const std::size_t at = name.find(middle);
    if (at == std::string_view::npos || !levelNumberOf(name.substr(0, at))) return false;
    const std::string_view rest = name.substr(at + middle.size());
    if (rest.empty()) return true;
    if (rest.size() != 7 || rest[0] != '-') return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace tessaro::platform::layout
