/*
 * Walks a cell range with one encoder, raster and output stream reused throughout, passing each
 * encoded cell to the caller's callbacks, and stops early once proceed returns false.
 */
#include "engine/cell_driver.hpp"

#include "platform/raster.hpp"
#include "platform/stream.hpp"

namespace tessaro::engine {

CellRange wholeGridOf(const LevelGeometry& level) { return {0, level.Rows, 0, level.Columns}; }

void driveCells(const LevelJob& job, const platform::PositionedFile& file, const CellRange& range, const CellDriverSteps& steps)
{
    CellEncoder encoder(job.source, file);
    platform::Raster raster;
    platform::MemoryStream out;
    for (int row = range.firstRow; row < range.endRow; ++row) {
        for (int column = range.firstColumn; column < range.endColumn; ++column) {
            if (!steps.proceed()) return;
            const CellRect cell = steps.place(row, column);
            const JpegCellSettings settings = job.method == Method::Jpeg ? steps.settings() : JpegCellSettings{};
            encoder.encode(job.method, job.level, cell, settings, raster, out);
            // The span views out, which the next encode empties and refills, so collect must copy
            // whatever it keeps.
            steps.collect(cell, settings, out.bytes());
            if (steps.idle) steps.idle();
        }
    }
}

}  // namespace tessaro::engine
