#pragma once
// The crafted level of the hostile-file tests: a header that claims 23170 x 23170 cells of one pixel,
// a table of 2 GiB, on a sparse file of that size (nothing on the disk).
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/level_layout.hpp"

namespace tessaro::testsupport {

// Writes the level at `path`, its file `tail` bytes longer than its data start; returns its header.
inline platform::layout::Header writeHugeTableLevel(const std::filesystem::path& path, std::uint8_t decimation, std::uintmax_t tail)
{
    platform::layout::Header h;
    h.width = 23170;
    h.height = 23170;
    h.cellSize = 1;
    h.decimation = decimation;
    h.dataStart = static_cast<std::int32_t>(platform::layout::dataStartFor(std::int64_t{23170} * 23170));
    const platform::layout::HeaderBytes header = platform::layout::encodeHeader(h);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(h.dataStart) + tail);
    return h;
}

}  // namespace tessaro::testsupport
