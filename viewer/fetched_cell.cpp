/*
 * Turns a cell key into pixels or a reason for having none, and does the arithmetic for cells read
 * in parts and for their cost in the cache. The key's shift fixes the grid of parts, the grid and
 * the part number fix the window, and the decoder gets that window. Failures end up as fields of
 * the result, so nothing is raised on the worker thread.
 */
#include "viewer/fetched_cell.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "viewer/cell_decoder.hpp"
#include "viewer/remote_pyramid.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

// What a cache entry costs beside its pixels: the entry, the image's header, the index.
constexpr std::int64_t entryOverhead = 256;

}  // namespace

FetchedCell fetchCell(const ViewPyramid& pyramid, const CellKey& key) noexcept
{
    FetchedCell cell;
    const ViewLevel* level = nullptr;
    QString name;
    try {
        level = &pyramid.levels.at(static_cast<std::size_t>(key.level - 1));
        name = texts::cellNamed.arg(level->name()).arg(level->cellIndex(key.column, key.row)).arg(key.column).arg(key.row);
        const std::vector<std::uint8_t> bytes = level->cellBytes(key.column, key.row);
        const int w = level->cellWidth(key.column), h = level->cellHeight(key.row);
        const PartGrid grid = partsOf(w, h, key.shift);
        std::optional<CellWindow> window;
        if (grid.count() > 1) window = partWindow(grid, w, h, key.part);
        cell.image = decodeCellImage(level->header().method, bytes, w, h, key.shift, name, window);
    } catch (const ECellReadFailed& e) {
        cell.image = QImage();
        cell.problem = e.reason();
        // A network's failure may pass; a file's read is not tried again.
        if (pyramid.remote) {
            cell.retry = true;
            cell.replaced = lastReadFoundPyramidReplaced();
            // The server's own words, as the read on this thread left them.
            QString why;
            // Must be asked on this thread before it reads again. With no words from the server,
            // the exception's own reason stays.
            if (const auto* explains = dynamic_cast<const ExplainsFailures*>(level->file().source().get())) why = explains->lastFailure();
            if (cell.replaced)
                cell.problem = why;
            else if (!why.isEmpty())
                cell.problem = name + texts::cellNotLoaded.arg(why);
        }
    } catch (const ECellProblem& e) {
        cell.image = QImage();
        cell.problem = e.reason();
    } catch (const std::exception& e) {
        cell.image = QImage();
        cell.problem = texts::outOfMemory;
    }
    return cell;
}

PartGrid partsOf(int cellWidth, int cellHeight, int shift)
{
    PartGrid g;
    // The edge grows with the reduction, so a part decodes to at most 1024 pixels a side. 16000 x
    // 12000 gives 16 x 12 parts at shift 0 and 4 x 3 at shift 2.
    g.edge = std::int64_t{partEdge} << std::clamp(shift, 0, maxShift);
    g.columns = int((cellWidth + g.edge - 1) / g.edge);
    g.rows = int((cellHeight + g.edge - 1) / g.edge);
    return g;
}

CellWindow partWindow(const PartGrid& g, int cellWidth, int cellHeight, int part)
{
    // Needs at least one column and a part below count(). In the 16 x 12 grid part 15 starts at x
    // 15360 and is cut to the 640 columns left.
    const int column = part % g.columns, row = part / g.columns;
    const std::int64_t x = column * g.edge, y = row * g.edge;
    return {int(x), int(y), int(std::min<std::int64_t>(g.edge, cellWidth - x)), int(std::min<std::int64_t>(g.edge, cellHeight - y))};
}

std::int64_t costOf(const FetchedCell& cell)
{
    // A QString holds two bytes per character; a null image adds nothing.
    return entryOverhead + static_cast<std::int64_t>(cell.image.sizeInBytes()) + 2 * static_cast<std::int64_t>(cell.problem.size());
}

std::int64_t costOfCell(int width, int height, int shift)
{
    // Widened before multiplying so the product cannot overflow int. 1024 x 1024 unreduced costs
    // 4194560 bytes.
    return entryOverhead + std::int64_t{reducedEdge(width, shift)} * reducedEdge(height, shift) * 4;
}

}  // namespace tessaro::viewer
