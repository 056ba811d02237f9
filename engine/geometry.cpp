/*
 * Derives each level's size and cell grid from the source's dimensions, then the file offset where
 * each cell starts. planLevelGeometry does the arithmetic for a single level and for a whole run's
 * plan alike, and placeCellIn turns the resulting grid into offsets. The source facts, cell size
 * and level count must be set in the state before planning.
 */
#include "engine/geometry.hpp"

#include <string>

#include "engine/engine_errors.hpp"
#include "engine/level_job.hpp"
#include "platform/message_format.hpp"

namespace tessaro::engine {

int LevelFactor(int n)
{
    if (n <= 1) return 1;
    if (n > 31) n = 31;  // 2^31 does not fit an int
    return 1 << (n - 1);
}

void CountMaxLevels(ConversionState& state, ControlPanel& panel)
{
    int count = 1;
    int w = state.Source.Width;
    int h = state.Source.Height;
    // Both sides must be large enough: 1000 x 1200 halves to 500 x 600, 250 x 300 and 125 x 150,
    // giving 4 levels.
    while (w >= 240 && h >= 300) {
        w /= 2;
        h /= 2;
        ++count;
    }
    state.Source.MaxLevels = count;
    panel.setLevelsText(std::to_string(count));
}

LevelGeometry planLevelGeometry(const SourceFacts& source, int cellSize, int k, int levelsToWrite)
{
    if (cellSize < 1) RaiseError<ECellSizeError>(platform::formatMessage(message::CellSizeTooSmall, {cellSize}));
    LevelGeometry g;
    g.Factor = LevelFactor(k);
    g.Width = source.Width / g.Factor;
    g.Height = source.Height / g.Factor;
    g.CellSize = cellSize;
    // Rounds up without a sum that a huge cell size could overflow. A width of 1000 with cells of
    // 256 gives 4 columns, the last 232 wide.
    g.Columns = g.Width / cellSize + (g.Width % cellSize != 0 ? 1 : 0);
    g.Rows = g.Height / cellSize + (g.Height % cellSize != 0 ? 1 : 0);
    g.CellCount = std::int64_t{g.Columns} * g.Rows;
    g.LastColumnWidth = g.Width - (g.Columns - 1) * cellSize;
    g.LastRowHeight = g.Height - (g.Rows - 1) * cellSize;
    if (k == levelsToWrite) {
        // The last level of a run is one cell holding the whole level image.
        g.CellSize = g.Width > g.Height ? g.Width : g.Height;
        g.LastColumnWidth = g.Width;
        g.LastRowHeight = g.Height;
        g.Columns = 1;
        g.Rows = 1;
        g.CellCount = 1;
    }
    // Halved before scaling, so the point is a multiple of Factor: width 1001 at factor 4 gives
    // 125 x 4 = 500.
    g.DefaultCentreX = (g.Width / 2) * g.Factor;
    g.DefaultCentreY = (g.Height / 2) * g.Factor;
    return g;
}

void PlanLevel(ConversionState& state, int k)
{
    state.Level = planLevelGeometry(state.Source, state.CellSize, k, state.LevelsToWrite);
}

RunPlan levelJobsOf(const ConversionState& state)
{
    RunPlan plan;
    for (int k = 1; k <= state.LevelsToWrite; ++k)
        plan.push_back({state.Source, planLevelGeometry(state.Source, state.CellSize, k, state.LevelsToWrite), state.Method});
    return plan;
}

void placeCellIn(const SourceFacts& source, const LevelGeometry& level, bool fullCells, CellRect& cell)
{
    cell.Width = cell.Column == level.Columns - 1 ? level.LastColumnWidth : level.CellSize;
    cell.Height = cell.Row == level.Rows - 1 ? level.LastRowHeight : level.CellSize;
    if (fullCells) {
        cell.Width = level.CellSize;
        cell.Height = level.CellSize;
    }
    cell.PixelCount = std::int64_t{cell.Width} * cell.Height;
    // The first stored row is the image's bottom row: image row y0 starts RowStride x (y0 + 1) bytes
    // before the end of the pixel data.
    const std::int64_t step = std::int64_t{level.CellSize} * level.Factor;
    // With PixelDataEnd 3,600,054, stride 3000, 3 bytes per pixel and a step of 256, the cell at
    // column 1, row 1 starts at 2,829,822.
    cell.Offset = source.PixelDataEnd - source.RowStride - cell.Row * step * source.RowStride +
                  cell.Column * step * source.BytesPerPixel;
}

}  // namespace tessaro::engine
