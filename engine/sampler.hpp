#pragma once
// Reads the pixels of a cell straight from the source file as colour values: every Factor-th pixel of
// every Factor-th row, one positioned read per sampled row. Positions outside the image yield White; a
// read inside the image that fails or comes up short raises ESourceReadError.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/conversion_state.hpp"
#include "engine/pixel_reads.hpp"
#include "engine/source_reader.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// Colour of a stored 24-bit pixel: b0 blue, b1 green, b2 red.
constexpr Colour BgrToColour(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
{
    return Colour{b2} | (Colour{b1} << 8) | (Colour{b0} << 16);
}

// Where the samples of one cell row lie: every Factor-th pixel of source row y from column x0.
struct SampledRow {
    std::int64_t factor = 1;    // the level's factor, at least 1
    std::int64_t x0 = 0;        // source column of the first sample
    std::int64_t y = 0;         // source row, 0 = the top row
    std::int64_t rowStart = 0;  // file offset of the stored row of source row y; 0 outside the image
};
SampledRow sampledRowOf(const SourceFacts& source, const LevelGeometry& level, const CellRect& cell, int row);

// Samples cells of one source through one open file. Holds its own read buffer (at most one sampled
// row span, capped), so use one object per thread; several may share the source and the file.
class CellSampler {
public:
    CellSampler(const SourceFacts& source, const platform::PositionedFile& file);
    // Reads through a function instead of a file (in-memory sources).
    CellSampler(const SourceFacts& source, ReadAtFunction readAt);
    // Reads through the pixel-read seam; its errors name `path`.
    CellSampler(const SourceFacts& source, PixelReadAt read, std::string path);

    // All cell.PixelCount values, row-major from the top-left: element i x cell.Width + j is cell row
    // i, column j. The cell must have been placed (placeCellIn).
    void sample(const LevelGeometry& level, const CellRect& cell, std::vector<Colour>& out);
    // The cell.Width values of cell row `row` (0 = top) into out, which must hold cell.Width values.
    void sampleRow(const LevelGeometry& level, const CellRect& cell, int row, std::span<Colour> out);

private:
    Colour colourAt(const std::uint8_t* pixel) const;

    const SourceFacts& source_;
    PixelReadAt read_;
    std::string path_;  // named by the read errors
    std::vector<std::uint8_t> scratch_;
};

}  // namespace tessaro::engine
