#pragma once
// The cell loop of the preview: a rectangle of a level's grid, walked row by row from the top left on
// the calling thread, each cell placed, encoded and handed back in index order. The run's levels go
// through the one pass over the source (pyramid_pass.hpp), never through this loop.
#include <functional>
#include <span>

#include "engine/cell_encoder.hpp"
#include "engine/conversion_state.hpp"
#include "engine/level_job.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// Rows firstRow .. endRow - 1 and columns firstColumn .. endColumn - 1 of a grid; the range may
// reach past the grid (the preview's detail).
struct CellRange {
    int firstRow = 0;
    int endRow = 0;
    int firstColumn = 0;
    int endColumn = 0;
};
CellRange wholeGridOf(const LevelGeometry& level);

// The callbacks of a drive; all run on the calling thread.
struct CellDriverSteps {
    // Before each cell: false encodes no more.
    std::function<bool()> proceed;
    // The cell at (row, column), placed as it is to be encoded.
    std::function<CellRect(int row, int column)> place;
    // The JPEG settings of the cell about to be encoded (JPEG levels only).
    std::function<JpegCellSettings()> settings;
    // The encoded bytes of each cell, in index order, with the settings it was encoded with.
    std::function<void(const CellRect& cell, const JpegCellSettings& settings, std::span<const std::uint8_t> bytes)> collect;
    // Lets messages run after every cell. May be empty.
    std::function<void()> idle;
};

// Encodes the cells of the range of the job's level through the opened source file. An error of the
// encoder or a step is raised here; the cells before it have been collected.
void driveCells(const LevelJob& job, const platform::PositionedFile& file, const CellRange& range, const CellDriverSteps& steps);

}  // namespace tessaro::engine
