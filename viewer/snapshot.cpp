#include "viewer/snapshot.hpp"

#include <QString>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <filesystem>
#include <new>
#include <ostream>
#include <string>

#include "platform/level_layout.hpp"
#include "codecs/png/png_row_writer.hpp"
#include "reader/pyramid.hpp"
#include "viewer/cell_decoder.hpp"
#include "viewer/remote_pyramid.hpp"

namespace tessaro::viewer {
namespace {

template <class... Args>
std::string format(std::string_view pattern, Args... args)
{
    const std::string p(pattern);
    const int n = std::snprintf(nullptr, 0, p.c_str(), args...);
    std::string out(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(out.data(), out.size(), p.c_str(), args...);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

int fail(std::ostream& errors, int status, const std::string& text)
{
    errors << "tessaro-view: " << text << '\n';
    return status;
}

}  // namespace

namespace {

// A level as the snapshot reads it: its size and grid, and a cell's pixels (red, green, blue rows, top
// first), raising a message that names the file and the cell.
struct SnapshotLevel {
    int width = 0;
    int height = 0;
    int cellSize = 1;
    std::uint8_t method = 0;
    // The cell's bytes; raises with the message of the command line.
    std::function<std::vector<std::uint8_t>(int column, int row)> cellBytes;
    // Raises the message for a cell whose bytes do not decode.
    std::function<void(int column, int row)> refuseCell;
    // Called before the cells of a row are asked for, with the columns of the region (may be empty).
    std::function<void(int row, int firstColumn, int lastColumn)> startRow;
    int cellWidth(int column) const { return int(platform::layout::cellEdgeAt(column, width, cellSize)); }
    int cellHeight(int row) const { return int(platform::layout::cellEdgeAt(row, height, cellSize)); }
};

// The most bytes of a remote row of cells asked for in one request; a longer row goes a cell at a time.
constexpr std::int64_t maxRowRequestBytes = std::int64_t{64} << 20;

// The most bytes one band of the region may take: a crafted header asks for no more.
constexpr std::int64_t maxBandBytes = std::int64_t{1} << 30;

// A cell that cannot be decoded, a band that does not fit in memory, or a write that failed.
struct WriteFailure {
    int status;
    std::string message;
};

// Streams the region into the PNG at `path` a band of cells at a time: memory holds one row of cells
// of the region, whatever its height. The picture goes under a name of its own and takes `path`'s
// name once whole, so a failed run leaves what had that name as it was.
void writeRegion(const SnapshotLevel& level, int levelNumber, const LevelRegion& r, const std::string& path)
{
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || std::int64_t{r.x} + r.width > level.width ||
        std::int64_t{r.y} + r.height > level.height)
        RaiseError<ERegionOutside>(
            format(message::RegionOutside, r.x, r.y, r.width, r.height, levelNumber, level.width, level.height));
    const int cs = level.cellSize;
    const int firstColumn = r.x / cs, lastColumn = (r.x + r.width - 1) / cs;
    // A region inside one column of cells (a level of one cell among them) goes straight from the
    // decoder to the file a row at a time; wider ones a band of cell rows at a time.
    const bool oneColumn = firstColumn == lastColumn;
    const std::int64_t bandBytes = oneColumn ? std::int64_t{r.width} * 3 : std::int64_t{r.width} * 3 * std::min(cs, r.height);
    if (bandBytes > maxBandBytes) throw WriteFailure{exitFailed, format(message::OutOfMemory, r.width, std::min(cs, r.height))};
    std::vector<std::uint8_t> band(static_cast<std::size_t>(bandBytes));

    const std::string partial = path + ".partial-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file) throw WriteFailure{exitWriteFailed, format(message::CannotWrite, path.c_str(), std::strerror(errno))};
    const auto abandon = [&] {
        std::fclose(file);
        std::remove(partial.c_str());  // no half-written picture left behind
    };
    try {
        // Written as it is made: no filter, deflate level 6, image data in chunks of 256 KiB.
        bool failed = false;
        png::PngRowStreamWriter png(
            r.width, r.height, false, {},
            [&](std::span<const std::uint8_t> b) {
                if (!failed && std::fwrite(b.data(), 1, b.size(), file) != b.size()) failed = true;
            },
            png::PngWriteSettings{6, std::uint32_t{1} << 18, png::TFilters{png::pfNone}});
        const std::size_t rowBytes = std::size_t(r.width) * 3;
        for (int row = r.y / cs; row <= (r.y + r.height - 1) / cs; ++row) {
            const int y0 = std::max(r.y, row * cs), y1 = std::min(r.y + r.height, row * cs + level.cellHeight(row));
            if (level.startRow) level.startRow(row, firstColumn, lastColumn);
            for (int column = firstColumn; column <= lastColumn; ++column) {
                const std::vector<std::uint8_t> bytes = level.cellBytes(column, row);
                // The part of the cell inside the region, in level pixels.
                const int x0 = std::max(r.x, column * cs), x1 = std::min(r.x + r.width, column * cs + level.cellWidth(column));
                const auto sink = [&](int cy, const QRgb* pixels) {
                    const int y = row * cs + cy;
                    if (y < y0) return true;
                    if (y >= y1 || failed) return false;
                    // Rows as a 24-bit raster stores them: blue, green, red.
                    std::uint8_t* to = band.data() + (oneColumn ? 0 : std::size_t(y - y0) * rowBytes) + std::size_t(x0 - r.x) * 3;
                    for (int x = x0; x < x1; ++x, to += 3) {
                        const QRgb c = pixels[x - column * cs];
                        to[0] = std::uint8_t(qBlue(c));
                        to[1] = std::uint8_t(qGreen(c));
                        to[2] = std::uint8_t(qRed(c));
                    }
                    if (oneColumn) png.writeRow(band.data());
                    return true;
                };
                try {
                    decodeCellRows(level.method, bytes, level.cellWidth(column), level.cellHeight(row), 0, {}, sink);
                } catch (const ECellProblem&) {
                    level.refuseCell(column, row);
                    throw;
                }
            }
            if (!oneColumn)
                for (int y = y0; y < y1 && !failed; ++y) png.writeRow(band.data() + std::size_t(y - y0) * rowBytes);
            if (failed) break;
        }
        if (!failed) png.finish();
        if (failed || std::fflush(file) != 0) throw WriteFailure{exitWriteFailed, format(message::CannotWrite, path.c_str(), std::strerror(errno))};
    } catch (...) {
        abandon();
        throw;
    }
    if (std::fclose(file) != 0) {
        std::remove(partial.c_str());
        throw WriteFailure{exitWriteFailed, format(message::CannotWrite, path.c_str(), std::strerror(errno))};
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        std::remove(partial.c_str());
        throw WriteFailure{exitWriteFailed, format(message::CannotWrite, path.c_str(), "a folder has that name")};
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(partial.c_str());
        throw WriteFailure{exitWriteFailed, format(message::CannotWrite, path.c_str(), why.c_str())};
    }
}

SnapshotLevel levelOf(const reader::LevelFile& file)
{
    SnapshotLevel l;
    l.width = file.width();
    l.height = file.height();
    l.cellSize = file.cellSize();
    l.method = file.header().method;
    l.cellBytes = [&file](int column, int row) {
        std::vector<std::uint8_t> bytes = file.cellBytes(column, row);
        if (bytes.empty()) file.decodeCell(column, row, bytes);  // raises: a stopped run never wrote it
        return bytes;
    };
    // The reading library's decode of the same bytes says why, in its words.
    l.refuseCell = [&file](int column, int row) { (void)file.decodeCell(column, row); };
    return l;
}

// A remote level: the reasons of its cells in English, as the command line speaks.
SnapshotLevel levelOf(const ViewLevel& file, const std::string& url)
{
    SnapshotLevel l;
    l.width = file.width();
    l.height = file.height();
    l.cellSize = file.cellSize();
    l.method = file.header().method;
    const std::string name = url + file.name().toStdString();
    // A row of the region's cells comes in one range request rather than one a cell: the cells of a
    // row lie one after another in the file.
    struct Row {
        int row = -1;
        int firstColumn = 0;
        std::vector<std::vector<std::uint8_t>> cells;
    };
    auto fetched = std::make_shared<Row>();
    l.startRow = [&file, fetched](int row, int firstColumn, int lastColumn) {
        fetched->cells = file.rowCellBytes(row, firstColumn, lastColumn, maxRowRequestBytes);
        fetched->row = row;
        fetched->firstColumn = firstColumn;
    };
    l.cellBytes = [&file, name, fetched](int column, int row) {
        if (row == fetched->row && column >= fetched->firstColumn && column - fetched->firstColumn < int(fetched->cells.size())) {
            std::vector<std::uint8_t> bytes = std::move(fetched->cells[std::size_t(column - fetched->firstColumn)]);
            if (!bytes.empty()) return bytes;
        }
        try {
            std::vector<std::uint8_t> bytes = file.cellBytes(column, row);
            if (!bytes.empty()) return bytes;
        } catch (const ECellReadFailed&) {
            // What the server did, in the command line's words.
            const auto* explains = dynamic_cast<const ExplainsFailures*>(file.file().source().get());
            const QString why = explains ? explains->lastFailure() : QString();
            if (!why.isEmpty()) throw reader::ECellInvalid(name, format(message::RemoteCellUnreadable, column, row, why.toStdString().c_str()));
        } catch (const ECellProblem&) {
        }
        throw reader::ECellInvalid(name, format(message::RemoteCellUnusable, column, row));
    };
    l.refuseCell = [name](int column, int row) { throw reader::ECellInvalid(name, format(message::RemoteCellUnusable, column, row)); };
    return l;
}

bool isUrl(const std::string& path) { return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0; }

int remoteSnapshot(const ViewerOptions& o, std::ostream& errors)
{
    QString why;
    const auto pyramid = openRemotePyramid(QString::fromStdString(o.path), why, true);
    if (!pyramid) return fail(errors, exitBadPyramid, why.toStdString());
    const int k = o.level.value_or(1);
    const int count = int(pyramid->levels.size());
    if (k > count) return fail(errors, exitBadOptions, format(message::NoSuchLevel, k, o.path.c_str(), count));
    const ViewLevel& level = pyramid->levels[std::size_t(k - 1)];
    std::string base = o.path;
    if (!base.empty() && base.back() != '/') base = base.substr(0, base.rfind('/') + 1);
    const LevelRegion region = o.region.value_or(LevelRegion{0, 0, level.width(), level.height()});
    writeRegion(levelOf(level, base), k, region, *o.snapshot);
    return exitOk;
}

}  // namespace

int runSnapshot(const ViewerOptions& o, std::ostream& errors)
{
    try {
        if (isUrl(o.path)) return remoteSnapshot(o, errors);
        const reader::Pyramid pyramid = reader::Pyramid::open(o.path);
        const int k = o.level.value_or(1);
        const int count = static_cast<int>(pyramid.levels().size());
        if (k > count) {
            // A level file of that number that did not open or does not belong: the pyramid's fault.
            std::string why;
            for (const reader::Problem& p : pyramid.problems())
                if (p.level == k) why += (why.empty() ? "" : "; ") + p.message;
            const std::string name = std::to_string(k) + ".tsr";
            const bool fileThere = std::filesystem::exists(std::filesystem::path(pyramid.folder()) / name);
            if (why.empty() && fileThere) {
                // A level file past a break in the pyramid: the break is the reason.
                std::string before = "level " + std::to_string(count + 1);
                for (const reader::Problem& p : pyramid.problems())
                    if (p.level > count && p.level < k) {
                        before = p.message;
                        break;
                    }
                return fail(errors, exitBadPyramid, format(message::LevelPastABreak, name.c_str(), before.c_str()));
            }
            if (!why.empty()) return fail(errors, exitBadPyramid, why);
            return fail(errors, exitBadOptions, format(message::NoSuchLevel, k, pyramid.folder().c_str(), count));
        }
        const reader::LevelFile& level = pyramid.levels()[static_cast<std::size_t>(k - 1)];
        const LevelRegion region = o.region.value_or(LevelRegion{0, 0, level.width(), level.height()});
        writeRegion(levelOf(level), k, region, *o.snapshot);
        return exitOk;
    } catch (const ECellProblem& e) {
        return fail(errors, exitBadPyramid, e.what());
    } catch (const WriteFailure& e) {
        return fail(errors, e.status, e.message);
    } catch (const ERegionOutside& e) {
        return fail(errors, exitBadOptions, e.what());
    } catch (const Exception& e) {
        return fail(errors, exitBadPyramid, e.what());
    } catch (const std::bad_alloc&) {
        return fail(errors, exitFailed, "out of memory");
    }
}

}  // namespace tessaro::viewer
