#pragma once
// Turns the cell under way into an independent JPEG or PNG image in memory: samples its pixels from
// the source file (or takes its stored bytes from memory), draws them into the cell raster and has the
// codec of the method encode the raster.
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

// Draws cells into the raster and encodes them: the codec objects and colour tables of one thread,
// kept from one cell to the next (the bytes are those of a fresh codec object per cell). Each cell row
// comes either as stored pixel bytes (blue, green, red, or a palette index, as the source stores
// them) or as colour values; the pixels are the same either way.
class StoredCellEncoder {
public:
    explicit StoredCellEncoder(const SourceFacts& source);
    ~StoredCellEncoder();
    StoredCellEncoder(const StoredCellEncoder&) = delete;
    StoredCellEncoder& operator=(const StoredCellEncoder&) = delete;

    // Whether the method's raster is the 8-bit halftone one: PNG of an 8-bit source. Every other is 24-bit.
    bool halftoneFor(Method method) const { return method == Method::Png && source_.BytesPerPixel == 1; }
    // The raster for a cell of width x height: 24 bits per pixel, or 8 bits with the halftone palette
    // (nearest colour, no dithering).
    void prepare(bool halftone, int width, int height, platform::Raster& raster);
    // Row i of the prepared raster from stored pixels `step` bytes apart (its width of them).
    void drawStoredRow(platform::Raster& raster, int i, const std::uint8_t* stored, std::size_t step);
    // Row i from colour values.
    void drawColourRow(platform::Raster& raster, int i, std::span<const Colour> row);
    // Leaves exactly the stream of the drawn raster in out (emptied first).
    void encodeRaster(Method method, JpegCellSettings settings, const platform::Raster& raster, platform::MemoryStream& out);

    // All four for a cell whose row i is rows[i], pixels `step` bytes apart.
    void encode(Method method, int width, std::span<const std::uint8_t* const> rows, std::size_t step,
                JpegCellSettings settings, platform::Raster& raster, platform::MemoryStream& out);

private:
    struct Codecs;
    const SourceFacts& source_;
    std::unique_ptr<Codecs> codecs_;
    bool halftone_ = false;  // the raster prepared is the 8-bit halftone one
};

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

private:
    struct RowReader;

    // The stored bytes of cell row i, from its first sample to its last, when every sample lies
    // inside the image; nullopt otherwise. A short read raises ESourceReadError.
    std::optional<std::span<const std::uint8_t>> storedRow(const LevelGeometry& level, const CellRect& cell, int i);
    void render(Method method, const LevelGeometry& level, const CellRect& cell, platform::Raster& raster);

    const SourceFacts& source_;
    CellSampler sampler_;  // rows that reach past the image's edges
    std::unique_ptr<RowReader> rows_;
    std::vector<Colour> row_;
    StoredCellEncoder stored_;
};

}  // namespace tessaro::engine
