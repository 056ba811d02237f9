#pragma once
// The one record through which the whole system works: settings, the source's facts, the level and
// the cell under way, run control, the preview's fields and the working objects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loader/image_loader.hpp"
#include "platform/colour.hpp"
#include "platform/output_folder.hpp"
#include "platform/positioned_file.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::engine {

using platform::Colour;

// The compression method of the cells; the values are those of the level file's method byte.
enum class Method : std::uint8_t { Jpeg = 0, Png = 1 };

// The facts of a source as its header gives them: plain values, copied freely (a level job holds
// its own copy).
struct SourceFacts {
    std::uint8_t PixelKind = 0;        // 0: 24 bits per pixel; 2: 8 bits per pixel with a palette
    int BytesPerPixel = 0;             // 3 or 1
    int BitsPerPixel = 0;              // shown to the user only
    int Width = 0;                     // full-resolution size; 0 until a source has been read
    int Height = 0;
    std::int64_t PixelDataOffset = 0;  // file offset of the first stored row (the bottom image row)
    std::int64_t RowStride = 0;        // bytes per stored row, a multiple of 4
    std::int64_t PixelDataEnd = 0;     // file offset just past the stored rows
    std::int64_t PaletteOffset = 0;    // 8-bit: file offset of the first palette entry, after the information header
    int PaletteEntries = 0;            // 8-bit: entries stored in the file (at most 256); the rest are black
    std::vector<Colour> Palette;       // 256 colours of an 8-bit source; empty until one was read
    std::int64_t CellCountEstimate = 0;  // (Height / CellSize + 1) x (Width / CellSize + 1)
    int MaxLevels = 0;
    // A source of another format, read through the image loader as 8-bit RGB: its facts as the file
    // gives them. Its pixels are then laid out as stored rows of blue, green, red without filler,
    // bottom row first from offset 0, as if it were a bitmap. Empty for our own bitmap layout.
    std::optional<loader::ImageFacts> Decoded;
};

// The source as the state holds it: its facts, and the handle that is open only while the header
// read, a level or a preview pass runs (SourceScope opens and closes it).
struct SourceRaster : SourceFacts {
    std::optional<platform::PositionedFile> SourceHandle;
};

struct LevelGeometry {
    int Factor = 0;  // 2^(k-1) for level k
    int Width = 0;   // level image size
    int Height = 0;
    int CellSize = 0;  // the last level of a run: the larger of Width and Height
    int Columns = 0;
    int Rows = 0;
    std::int64_t CellCount = 0;  // 64-bit: a tiny cell size on a huge source must not overflow
    int LastColumnWidth = 0;
    int LastRowHeight = 0;
    int DefaultCentreX = 0;  // default detail point, in source pixels
    int DefaultCentreY = 0;
};

struct CellRect {
    int Column = 0;
    int Row = 0;
    int Width = 0;
    int Height = 0;
    std::int64_t PixelCount = 0;  // 64-bit: the one cell of a one-level run holds the whole image
    std::int64_t Offset = 0;      // file offset of the cell's top-left pixel
};

struct OverviewRectangle {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
};

// What a run put in place of one level: the contiguous run of cells from cell 0 its file holds.
struct LevelKept {
    std::int64_t cells = 0;
    std::int64_t cellCount = 0;
};

struct ConversionState {
    // Settings.
    std::string SourcePath;
    std::string OutputFolder;
    int CellSize = 0;
    int LevelsToWrite = 0;
    engine::Method Method = engine::Method::Jpeg;
    int WorkerThreads = 0;    // threads that encode the cells of a level: 0 = the number of cores, 1 = the running thread alone
    loader::LoadOptions SourceOptions;  // the page and the background of a source the image loader reads
    // Damage the image loader's decoder reported while the last run read the source (SourceOptions'
    // acceptDamaged); empty when none.
    std::optional<loader::ImageDamage> SourceDamage;
    bool AveragedLevels = false;  // level k + 1 pixels the means of 2 x 2 pixels of level k, not point samples

    SourceRaster Source;
    LevelGeometry Level;
    CellRect Cell;

    // Run control.
    int CellsDone = 0;
    bool StopRequested = false;
    bool PreviewMode = false;
    // The levels the last run put in place, level 1 first: every level of the run, complete or ended
    // by a stop; none when it stopped before any cell was finished or failed.
    std::vector<LevelKept> LevelsKept;
    // The run's output folder, open and locked against other runs while RunLevels runs.
    std::optional<platform::OutputFolder> OutputFolderHandle;

    // Preview.
    bool PreviewStale = false;
    bool CentrePicked = false;
    int CentreX = 0;
    int CentreY = 0;
    int DetailFirstColumn = 0;
    int DetailFirstRow = 0;
    int DetailEndColumn = 0;
    int DetailEndRow = 0;
    OverviewRectangle OverviewRect;
    double OverviewScale = 0.0;
    std::int64_t DetailBytes = 0;

    // Working objects.
    platform::Raster CellRaster;
    platform::Raster OverviewRaster{220, 320};
    platform::Raster DetailRaster{220, 320};
    platform::MemoryStream CellBuffer;
    std::string ProgramFolder;
};

}  // namespace tessaro::engine
