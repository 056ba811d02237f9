#pragma once
// Cells decoded for the screen, at full size or reduced by 2, 4, 8, … when the view shows them
// reduced, through codecs/cell_rows.hpp, their problems in the viewer's words. A reduced cell never
// costs more memory than its reduced size, whatever the cell's size.
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "codecs/cell_rows.hpp"

namespace tessaro::viewer {

using codecs::CellWindow;
using codecs::maxShift;
using codecs::reducedEdge;

// Takes row y of the decoded (reduced) cell, reducedEdge(width, shift) pixels; false to stop there.
using RowSink = codecs::RowSink;

// Decodes the cell's rows one after the other into `sink`, holding no more than a few rows whatever
// the cell's size; raises as decodeCellImage. The sink must not raise.
// With a window, only its rows (from 0) and its columns: a JPEG cell's rows below it are never decoded,
// those above it skipped and its other columns not transformed.
void decodeCellRows(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift, const QString& cell,
                    const RowSink& sink, std::optional<CellWindow> window = std::nullopt);

// The cell's pixels in Format_RGB32, reducedEdge(width, shift) x reducedEdge(height, shift); raises
// ECellProblem with `cell` (the file and the cell, as shown) before the reason when the bytes do not
// decode or hold another size than width x height. Pixel (x, y) of the result is pixel
// (x * 2^shift, y * 2^shift) of the cell for PNG; for JPEG at shifts 1 to 3, the mean libjpeg's
// scaled transform gives for that block.
QImage decodeCellImage(std::uint8_t method, std::span<const std::uint8_t> bytes, int width, int height, int shift,
                       const QString& cell, std::optional<CellWindow> window = std::nullopt);

}  // namespace tessaro::viewer
