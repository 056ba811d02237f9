// The source header reader on arbitrary bytes, through its in-memory seam, then the geometry and the
// sampler on whatever it accepts. The last byte picks the cell size. Only ESourceError may escape the
// reader, an accepted header never promises pixels past the end of the bytes, and sampling stays
// within them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/sampler.hpp"
#include "engine/source_reader.hpp"

using namespace tessaro::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20)) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    const int cellSize = size ? 1 + data[size - 1] % 250 : 110;
    bool outside = false;
    ReadAtFunction readAt = [&](std::int64_t offset, std::span<std::uint8_t> out) -> std::size_t {
        if (offset < 0 || offset >= static_cast<std::int64_t>(bytes.size())) {
            outside = true;
            return 0;
        }
        const std::size_t n = std::min(out.size(), bytes.size() - static_cast<std::size_t>(offset));
        if (n < out.size()) outside = true;
        std::memcpy(out.data(), bytes.data() + offset, n);
        return n;
    };
    SourceFacts source;
    try {
        source = readSourceFacts("fuzz.bmp", readAt, static_cast<std::int64_t>(size));
    } catch (const ESourceError&) {
        return 0;
    }
    if (source.PixelDataEnd > static_cast<std::int64_t>(size) || source.PixelDataOffset < 54 || source.Width < 1 ||
        source.Height < 1 || source.PaletteEntries < 0 || source.PaletteEntries > 256)
        std::abort();
    if (source.PixelKind == 2) {
        readPaletteEntries(source, readAt, source.Palette);
        if (source.Palette.size() != 256 || outside) std::abort();
    }

    CellSampler sampler(source, readAt);
    std::vector<Colour> values;
    for (int levels : {1, 3}) {
        for (int k = 1; k <= levels; ++k) {
            const LevelGeometry level = planLevelGeometry(source, cellSize, k, levels);
            if (level.Width < 1 || level.Height < 1) continue;
            for (int which = 0; which < 2; ++which) {
                CellRect cell;
                cell.Column = which ? level.Columns - 1 : 0;
                cell.Row = which ? level.Rows - 1 : 0;
                placeCellIn(source, level, false, cell);
                if (cell.PixelCount <= 65536) {
                    sampler.sample(level, cell, values);
                    if (values.size() != static_cast<std::size_t>(cell.PixelCount)) std::abort();
                } else {
                    values.assign(std::min(cell.Width, 4096), 0);
                    sampler.sampleRow(level, cell, cell.Height - 1, values);
                }
                if (outside) std::abort();  // every sample of a write-mode cell lies inside the file
            }
        }
    }
    return 0;
}
