#include "viewer/fetched_cell.hpp"

#include <new>

namespace tessaro::viewer {
namespace {

// What a cache entry costs beside its pixels: the entry, the image's header, the index.
constexpr std::int64_t entryOverhead = 256;

}  // namespace

FetchedCell fetchCell(const reader::Pyramid& pyramid, const CellKey& key) noexcept
{
    FetchedCell cell;
    try {
        const reader::LevelFile& level = pyramid.levels().at(static_cast<std::size_t>(key.level - 1));
        reader::CellImage decoded = level.decodeCell(key.column, key.row);
        const QImage rgb(decoded.rgb.data(), decoded.width, decoded.height, 3 * decoded.width, QImage::Format_RGB888);
        // Converted here, on the worker, so painting is a plain copy of 32-bit pixels.
        cell.image = rgb.convertToFormat(QImage::Format_RGB32);
        if (cell.image.isNull()) cell.problem = level.path() + ": out of memory for a cell";
    } catch (const std::exception& e) {
        cell.image = QImage();
        cell.problem = e.what();
    }
    return cell;
}

std::int64_t costOf(const FetchedCell& cell)
{
    return entryOverhead + static_cast<std::int64_t>(cell.image.sizeInBytes()) + static_cast<std::int64_t>(cell.problem.size());
}

std::int64_t costOfCell(int width, int height) { return entryOverhead + std::int64_t{width} * height * 4; }

}  // namespace tessaro::viewer
