#pragma once
// Reads the facts of the source raster from the header of its file, and the palette of an 8-bit
// source, with a few positioned reads; the pixels are read later, cell by cell, by the sampler.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"
#include "platform/regular_file.hpp"

namespace tessaro::engine {

// Takes the method from the selected method item and the cell size from the cell-size field, opens
// SourcePath, reads and checks the header into Source, loads the palette of an 8-bit source, shows
// the facts and the data size, works out CellCountEstimate and closes the source again (also on error).
// A refused file raises ESourceError and leaves Source as before any source was read (Width 0, no
// palette, handle closed). A cell-size text that is not a whole number raises EConvertError and one
// below 1 raises ECellSizeError; both leave CellSize and CellCountEstimate unchanged.
void ReadSourceHeader(ConversionState& state, ControlPanel& panel);

// Fills Source.Palette (256 colours) through the open Source.SourceHandle: Source.PaletteEntries
// entries from Source.PaletteOffset, the rest black (all black when the handle is not open).
void LoadPalette(ConversionState& state);

// Colour of one stored palette entry (blue, green, red, unused byte).
constexpr Colour PaletteEntryToColour(std::span<const std::uint8_t, 4> entry)
{
    return Colour{entry[2]} | (Colour{entry[1]} << 8) | (Colour{entry[0]} << 16);
}

// The file seam of the reader: reads up to out.size() bytes at the offset and returns how many were read.
using ReadAtFunction = std::function<std::size_t(std::int64_t offset, std::span<std::uint8_t> out)>;

// Reads and checks the header of a file of the given size; fills every fact but Palette,
// CellCountEstimate and MaxLevels. Raises ESourceError naming the path.
SourceFacts readSourceFacts(const std::string& path, const ReadAtFunction& readAt, std::int64_t fileSize);

// Fills palette with 256 colours from the entries the facts describe; entries the file lacks are black.
void readPaletteEntries(const SourceFacts& facts, const ReadAtFunction& readAt, std::vector<Colour>& palette);

// Source.SourceHandle open on SourcePath while this object lives, and closed when it ends, an error
// included: the header read, a level and a preview pass each hold one.
class SourceScope {
public:
    // Raises ESourceError when SourcePath cannot be opened (with the system's reason) or is no
    // regular file (a FIFO, a device, a folder: refused at once, never waited on).
    explicit SourceScope(ConversionState& state);
    ~SourceScope();
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;

    const platform::PositionedFile& file() const { return *source_.SourceHandle; }
    // Which file the path led to when it was opened.
    const platform::FileIdentity& identity() const { return identity_; }

private:
    SourceRaster& source_;
    platform::FileIdentity identity_;
};

}  // namespace tessaro::engine
