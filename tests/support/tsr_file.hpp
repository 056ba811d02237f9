#pragma once
// A reader of level files for tests, written from the container's layout alone: header, table of end
// offsets, cells. It checks what any viewer relies on and reports the first broken rule. It shares no
// code with reader/ or platform/level_layout.hpp on purpose: a rule the writer and the reader got
// wrong together still shows here.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessaro::testsupport {

struct TsrFile {
    std::vector<std::uint8_t> bytes;
    std::string magic;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t pixelKind = 0;
    std::uint16_t cellSize = 0;
    std::uint8_t method = 0;
    std::uint8_t decimation = 0;
    std::int32_t dataStart = 0;
    std::vector<std::int32_t> ends;  // entry i: just past the last byte of cell i

    int columns() const { return cellSize ? (width + cellSize - 1) / cellSize : 0; }
    int rows() const { return cellSize ? (height + cellSize - 1) / cellSize : 0; }
    int cellWidth(int column) const { return column == columns() - 1 ? width - (columns() - 1) * cellSize : cellSize; }
    int cellHeight(int row) const { return row == rows() - 1 ? height - (rows() - 1) * cellSize : cellSize; }
    std::span<const std::uint8_t> cell(std::size_t i) const
    {
        const std::int32_t begin = i == 0 ? dataStart : ends[i - 1];
        return std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(begin),
                                                            static_cast<std::size_t>(ends[i] - begin));
    }
};

inline std::vector<std::uint8_t> readAllBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::int32_t leAt(const std::vector<std::uint8_t>& b, std::size_t at, int size)
{
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= std::uint32_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
    return static_cast<std::int32_t>(v);
}

// Parses the level file; on a broken rule returns nullopt and puts the rule into `problem`.
inline std::optional<TsrFile> parseTsr(std::vector<std::uint8_t> bytes, std::string& problem)
{
    TsrFile f;
    f.bytes = std::move(bytes);
    const auto& b = f.bytes;
    if (b.size() < 22) {
        problem = "shorter than the header";
        return std::nullopt;
    }
    f.magic.assign(b.begin(), b.begin() + 5);
    f.width = leAt(b, 5, 4);
    f.height = leAt(b, 9, 4);
    f.pixelKind = b[13];
    f.cellSize = static_cast<std::uint16_t>(leAt(b, 14, 2));
    f.method = b[16];
    f.decimation = b[17];
    f.dataStart = leAt(b, 18, 4);
    const std::size_t count = static_cast<std::size_t>(f.columns()) * static_cast<std::size_t>(f.rows());
    if (f.magic != "TSR31") problem = "magic is not TSR31";
    else if (f.dataStart != static_cast<std::int32_t>(22 + 4 * count)) problem = "data start is not 22 + 4 x cells";
    else if (b.size() < 22 + 4 * count) problem = "shorter than its table";
    if (!problem.empty()) return std::nullopt;
    std::int32_t previous = f.dataStart;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t e = leAt(b, 22 + 4 * i, 4);
        if (e < previous || static_cast<std::size_t>(e) > b.size()) {
            problem = "entry " + std::to_string(i) + " is out of order or past the end";
            return std::nullopt;
        }
        f.ends.push_back(e);
        previous = e;
    }
    if (count > 0 && static_cast<std::size_t>(f.ends.back()) != b.size()) {
        problem = "the last entry is not the file size";
        return std::nullopt;
    }
    return f;
}

inline std::optional<TsrFile> readTsr(const std::string& path, std::string& problem)
{
    return parseTsr(readAllBytes(path), problem);
}

}  // namespace tessaro::testsupport
