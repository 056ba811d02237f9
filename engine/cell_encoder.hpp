#pragma once
// Turns the cell under way into an independent JPEG or PNG image in memory: samples its pixels from
// the source file, draws them into the cell raster and has the codec of the method encode the raster.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"
#include "engine/sampler.hpp"
#include "platform/positioned_file.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::engine {

// The JPEG settings of one cell, read from the window at every JPEG cell.
struct JpegCellSettings {
    std::uint8_t JpegQuality = 50;
    bool JpegGrayscale = false;
};

// Reads the quality field and the greyscale switch as they are at this moment.
JpegCellSettings readJpegSettings(const ControlPanel& panel);

// Encodes cells of one source through one open file. Keeps the sampler, its row buffers and the codec
// objects from one cell to the next, so a cell costs no set-up; the bytes are those of a fresh codec
// object per cell. The stored rows of a band of cells are read ahead to the right in pieces (at most
// readAheadBudget bytes in all), so the cells of a band cost a few reads rather than one per cell row. One object
// per thread: it shares nothing but the source facts and the file.
class CellEncoder {
public:
    static constexpr std::size_t defaultReadAheadBudget = std::size_t{1} << 21;
    CellEncoder(const SourceFacts& source, const platform::PositionedFile& file,
                std::size_t readAheadBudget = defaultReadAheadBudget);
    ~CellEncoder();
    CellEncoder(const CellEncoder&) = delete;
    CellEncoder& operator=(const CellEncoder&) = delete;

    // Draws the placed cell (placeCellIn) into raster, resized to the cell, 24 bits per pixel.
    void renderTrueColour(const LevelGeometry& level, const CellRect& cell, platform::Raster& raster);
    // The same with 8 bits per pixel through the halftone palette (nearest colour, no dithering).
    void renderHalftone(const LevelGeometry& level, const CellRect& cell, platform::Raster& raster);

    // Renders the placed cell into raster and leaves exactly its stream in out (emptied first): a JPEG
    // stream of the 24-bit raster with the settings, or a PNG stream of a raster of 8 bits with the
    // halftone palette for an 8-bit source, else 24 bits (the settings are not used).
    void encode(Method method, const LevelGeometry& level, const CellRect& cell, JpegCellSettings settings,
                platform::Raster& raster, platform::MemoryStream& out);

    // Reads ahead no further right than level pixel column `columnEnd` (exclusive); 0 reads ahead to
    // the end of the stored row. A worker given a run of cells reads the bytes of that run only.
    void setReadAheadEnd(int columnEnd) { readAheadEnd_ = columnEnd; }

private:
    struct Codecs;
    struct RowReader;

    // The stored bytes of cell row i, from its first sample to its last, when every sample lies
    // inside the image (shorter where the file ends); nullopt otherwise.
    std::optional<std::span<const std::uint8_t>> storedRow(const LevelGeometry& level, const CellRect& cell, int i);

    const SourceFacts& source_;
    CellSampler sampler_;  // rows that reach past the image's edges
    std::unique_ptr<RowReader> rows_;
    std::vector<Colour> row_;
    std::unique_ptr<Codecs> codecs_;
    int readAheadEnd_ = 0;
};

}  // namespace tessaro::engine
