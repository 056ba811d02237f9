// Any bytes as a level file: opening checks the header and the table, a file that opens keeps every
// promise of the layout, and its first, middle and last cells are fetched and decoded. Only the
// reader's own two errors may come out; nothing may crash, hang or allocate without bound.
#include <cstdint>
#include <span>

#include "fuzz/memory_file.hpp"
#include "reader/level_file.hpp"

namespace {

using namespace tessaro;

constexpr std::size_t maxInputSize = 1 << 20;
// Cells decoded per input stay small, so one input stays within the fuzzer's memory and time.
constexpr std::int64_t maxFuzzCellPixels = std::int64_t{1} << 16;

void check(bool promise)
{
    if (!promise) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > maxInputSize) return 0;
    static const fuzzing::MemoryFile file;
    file.replace(std::span(data, size));
    try {
        const reader::LevelFile f = reader::LevelFile::open(file.path());
        const std::int64_t count = f.cellCount();
        check(count >= 1 && f.header().dataStart == 22 + 4 * count && f.fileSize() == static_cast<std::int64_t>(size));
        check(f.cellBegin(0) == f.header().dataStart && f.cellEnd(count - 1) == f.fileSize());
        check(f.emptyCells() >= 0 && f.emptyCells() <= count);
        check(f.cellWidth(f.columns() - 1) >= 1 && f.cellWidth(f.columns() - 1) <= f.cellSize());
        check(f.cellHeight(f.rows() - 1) >= 1 && f.cellHeight(f.rows() - 1) <= f.cellSize());
        for (const std::int64_t i : {std::int64_t{0}, count / 2, count - 1}) {
            const int column = static_cast<int>(i % f.columns());
            const int row = static_cast<int>(i / f.columns());
            check(f.cellBegin(i) <= f.cellEnd(i));
            if (std::int64_t{f.cellWidth(column)} * f.cellHeight(row) > maxFuzzCellPixels) continue;
            try {
                const reader::CellImage image = f.decodeCell(column, row);
                check(image.width == f.cellWidth(column) && image.height == f.cellHeight(row));
                check(image.rgb.size() == std::size_t{3} * static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
            } catch (const reader::ECellInvalid&) {
            }
        }
    } catch (const reader::ELevelFileInvalid&) {
    }
    return 0;
}
