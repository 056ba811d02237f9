#include "viewer/fetched_cell.hpp"

#include <new>

#include "viewer/cell_decoder.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {
namespace {

// What a cache entry costs beside its pixels: the entry, the image's header, the index.
constexpr std::int64_t entryOverhead = 256;

}  // namespace

FetchedCell fetchCell(const ViewPyramid& pyramid, const CellKey& key) noexcept
{
    FetchedCell cell;
    try {
        const ViewLevel& level = pyramid.levels.at(static_cast<std::size_t>(key.level - 1));
        const std::vector<std::uint8_t> bytes = level.cellBytes(key.column, key.row);
        const QString name = texts::cellNamed.arg(level.name()).arg(level.cellIndex(key.column, key.row)).arg(key.column).arg(key.row);
        cell.image = decodeCellImage(level.header().method, bytes, level.cellWidth(key.column), level.cellHeight(key.row), key.shift, name);
    } catch (const ECellProblem& e) {
        cell.image = QImage();
        cell.problem = e.reason();
    } catch (const std::exception& e) {
        cell.image = QImage();
        cell.problem = texts::outOfMemory;
    }
    return cell;
}

std::int64_t costOf(const FetchedCell& cell)
{
    return entryOverhead + static_cast<std::int64_t>(cell.image.sizeInBytes()) + 2 * static_cast<std::int64_t>(cell.problem.size());
}

std::int64_t costOfCell(int width, int height, int shift)
{
    return entryOverhead + std::int64_t{reducedEdge(width, shift)} * reducedEdge(height, shift) * 4;
}

}  // namespace tessaro::viewer
