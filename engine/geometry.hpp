#pragma once
// The shape of the pyramid: how many levels a source allows, the size and cell grid of each level,
// and where in the source file each cell's pixels begin. Reads no file.
#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"

namespace tessaro::engine {

// 2^(n-1); 1 for n of 1 or less (and 2^30 from n = 31 on, the largest that fits).
int LevelFactor(int n);

// Sets Source.MaxLevels from the full-resolution size (halving while at least 240 wide and 300 high)
// and shows it in the levels field.
void CountMaxLevels(ConversionState& state, ControlPanel& panel);

// Geometry of level k of a run of levelsToWrite levels; the last level of the run is one cell holding
// the whole level image. Raises ECellSizeError for a cell size below 1.
LevelGeometry planLevelGeometry(const SourceFacts& source, int cellSize, int k, int levelsToWrite);

// Level = the geometry of level k for CellSize and LevelsToWrite (write mode; the preview adds its
// detail range itself).
void PlanLevel(ConversionState& state, int k);

// Sets Width, Height, PixelCount and Offset of the cell at cell.Column, cell.Row. With fullCells every
// cell is CellSize x CellSize, also at and past the image's edges (the preview's detail cells); the
// offset follows the same formula for any column and row, without limiting it to the image.
void placeCellIn(const SourceFacts& source, const LevelGeometry& level, bool fullCells, CellRect& cell);

}  // namespace tessaro::engine
