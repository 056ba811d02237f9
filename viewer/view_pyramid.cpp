/*
 * Opens a pyramid from disk for showing and hands out the encoded bytes of its cells.
 * openLocalPyramid has the reading library inspect the folder, then opens the levels in order from
 * 1 and stops at the first that is absent, unusable or unrelated to level 1. ViewLevel::open
 * checks the header and turns the table into ends_, the offsets where cells end; the cell methods
 * later work out positions from ends_ without reading the table again. The reads here go through
 * readExactly, which treats a short read as a failure and gives its reason in the window's
 * language.
 */
#include "viewer/view_pyramid.hpp"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "reader/pyramid.hpp"
#include "viewer/reader_translation.hpp"
#include "viewer/viewer_texts.hpp"

namespace tessaro::viewer {

namespace layout = platform::layout;

namespace {

// Why a read gave fewer bytes than asked for.
QString whyShort(const ByteSource& source, const platform::ReadOutcome& got)
{
    // Asked right after the failed read and on the same thread, because lastFailure tells of the
    // last read on this thread.
    if (const auto* explains = dynamic_cast<const ExplainsFailures*>(&source)) {
        const QString why = explains->lastFailure();
        if (!why.isEmpty()) return why;
    }
    // A short read without an error number means the bytes ran out, so it gets its own text
    // instead of strerror(0), which would speak of success.
    return got.error != 0 ? translateReaderMessage(std::strerror(got.error)) : texts::fileEndsEarly;
}

// True when `into` was filled to the last byte. `why` is written on failure alone, so a caller may
// pass the same string to several reads.
bool readExactly(const ByteSource& source, std::int64_t offset, std::span<std::uint8_t> into, QString& why)
{
    const platform::ReadOutcome got = source.readAt(offset, into);
    if (got.bytes == into.size()) return true;
    why = whyShort(source, got);
    return false;
}

}  // namespace

std::shared_ptr<const ByteSource> openFileSource(const QString& path, QString& why)
{
    // Cleared first, so that a number left by an earlier call is not taken for this one's reason.
    errno = 0;
    auto source = reader::FileSource::open(path.toStdString());
    if (!source) why = errno == EISDIR ? texts::isAFolder : translateReaderMessage(std::strerror(errno));
    return source;
}

ViewLevel ViewLevel::open(int number, const QString& name, std::shared_ptr<const ByteSource> bytes)
{
    ViewLevel l;
    l.number_ = number;
    l.name_ = name;
    l.bytes_ = std::move(bytes);
    l.fileSize_ = l.bytes_->size();
    // Builds the exception without throwing it; each check throws the result itself. The level's
    // name goes in front here, so the texts hold the reason alone.
    auto refuse = [&](const QString& reason) { return ELevelUnusable(name + QStringLiteral(": ") + reason); };

    layout::HeaderBytes hb{};
    // Comes before the read, so a tiny file is reported by its length and not as a header that
    // failed to read.
    if (l.fileSize_ < layout::headerSize) throw refuse(texts::shorterThanHeader.arg(l.fileSize_));
    QString why;
    if (!readExactly(*l.bytes_, 0, hb, why)) throw refuse(texts::headerUnreadable.arg(why));
    const auto header = layout::decodeHeader(hb.data());
    if (!header) throw refuse(texts::badSignature);
    const layout::Header& h = *header;
    l.header_ = h;
    if (h.width < 1 || h.height < 1) throw refuse(texts::badSize.arg(h.width).arg(h.height));
    if (h.pixelKind != layout::pixelKind24 && h.pixelKind != layout::pixelKind8) throw refuse(texts::badPixelKind.arg(h.pixelKind));
    if (h.method != layout::methodJpeg && h.method != layout::methodPng) throw refuse(texts::badMethod.arg(h.method));
    l.cellSize_ = static_cast<int>(layout::cellSizeOf(h));
    // Tests the size derived from the header, while the message shows the header's own field. It
    // must precede the grid arithmetic, which relies on a cell size of at least 1.
    if (l.cellSize_ < 1) throw refuse(texts::badCellSize.arg(h.cellSize));
    const std::int64_t columns = layout::cellsAlong(h.width, l.cellSize_);
    const std::int64_t rows = layout::cellsAlong(h.height, l.cellSize_);
    const std::int64_t count = columns * rows;
    // The count is limited first, so dataStartFor is not called with a table too large for the
    // format. After that the header's data start must agree exactly with the number of cells.
    if (count > (layout::maxFileSize - layout::headerSize) / 4 || h.dataStart != layout::dataStartFor(count))
        throw refuse(texts::badDataStart.arg(h.dataStart).arg(count));
    l.columns_ = static_cast<int>(columns);
    l.rows_ = static_cast<int>(rows);

    // The entries the file holds; a table cut short ends where the file does. Read in pieces, so a
    // table is never allocated beyond what the file holds.
    const std::int64_t held = std::clamp<std::int64_t>((l.fileSize_ - layout::headerSize) / 4, 0, count);
    // The division above drops a partial last entry: with 10 cells and 30 bytes after the header,
    // 7 entries are held and cells 7 to 9 count as cut.
    l.ends_.reserve(static_cast<std::size_t>(held));
    std::vector<std::uint8_t> piece;
    std::int64_t previous = h.dataStart;
    l.cutFrom_ = held;
    constexpr std::int64_t pieceEntries = 16384;
    // cutFrom_ doubles as the stop flag: a bad entry sets it below `held`, which ends this loop
    // after the inner one breaks.
    for (std::int64_t i = 0; i < held && l.cutFrom_ == held; i += pieceEntries) {
        const std::int64_t n = std::min(pieceEntries, held - i);
        piece.resize(static_cast<std::size_t>(4 * n));
        if (!readExactly(*l.bytes_, layout::headerSize + 4 * i, piece, why)) {
            // Without the first piece no cell can be placed, so the level is refused. A later
            // piece that fails costs its own cells and those after it, and the earlier ones stay
            // usable.
            if (i == 0) throw refuse(texts::tableUnreadable.arg(why));
            l.cutFrom_ = i;
            break;
        }
        for (std::int64_t j = 0; j < n; ++j) {
            // Read as signed 32 bits: an entry with its top bit set turns negative and fails the
            // next test.
            const std::int64_t e = static_cast<std::int32_t>(layout::getLe(&piece[static_cast<std::size_t>(4 * j)], 4));
            // An end equal to the file size is allowed, since ends are exclusive. With the
            // previous end at 200 and a file of 500 bytes, the entries 200, 480, 620 give an empty
            // cell, a cell at 200..480, and a cut from the third on.
            if (e < previous || e > l.fileSize_) {
                l.cutFrom_ = i + j;
                break;
            }
            if (e == previous) ++l.emptyCells_;
            l.ends_.push_back(e);
            previous = e;
        }
    }
    // Keeps one entry for each cell before the cut, so an index from 0 up that is not cut is a
    // valid subscript of ends_.
    l.ends_.resize(static_cast<std::size_t>(l.cutFrom_));
    return l;
}

int ViewLevel::cellWidth(int column) const { return static_cast<int>(layout::cellEdgeAt(column, width(), cellSize_)); }
int ViewLevel::cellHeight(int row) const { return static_cast<int>(layout::cellEdgeAt(row, height(), cellSize_)); }

bool ViewLevel::cellEmpty(std::int64_t index) const
{
    // A cut cell has no entry in ends_, so this comes before the lookup; it also means that a cut
    // cell is never reported as empty.
    if (cellCut(index)) return false;
    const std::int64_t begin = index == 0 ? std::int64_t{header_.dataStart} : ends_[static_cast<std::size_t>(index - 1)];
    return ends_[static_cast<std::size_t>(index)] == begin;
}

std::vector<std::uint8_t> ViewLevel::cellBytes(int column, int row) const
{
    const std::int64_t index = cellIndex(column, row);
    const QString cell = texts::cellNamed.arg(name_).arg(index).arg(column).arg(row);
    // Tested on column and row, not on the index: in a grid of 5 columns, column 5 of row 0 has
    // index 5, which is really column 0 of row 1.
    if (column < 0 || row < 0 || column >= columns_ || row >= rows_) throw ECellProblem(cell + texts::cellOutsideGrid);
    if (cellCut(index)) throw ECellProblem(cell + texts::cellPastCut);
    const std::int64_t begin = index == 0 ? std::int64_t{header_.dataStart} : ends_[static_cast<std::size_t>(index - 1)];
    // The size cannot be negative, because open accepted no end below the one before it. An empty
    // cell gives an empty vector, not an exception.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(ends_[static_cast<std::size_t>(index)] - begin));
    QString why;
    if (!readExactly(*bytes_, begin, bytes, why)) throw ECellReadFailed(cell + texts::cellUnreadable.arg(why));
    return bytes;
}

std::vector<std::vector<std::uint8_t>> ViewLevel::rowCellBytes(int row, int firstColumn, int lastColumn, std::int64_t mostBytes) const
{
    if (row < 0 || row >= rows_ || firstColumn < 0 || lastColumn >= columns_ || firstColumn > lastColumn) return {};
    const std::int64_t first = cellIndex(firstColumn, row), last = cellIndex(lastColumn, row);
    // Testing the last cell is enough: everything from cutFrom_ on is cut, so if the last is
    // whole, so are those before it.
    if (cellCut(last)) return {};
    const auto at = [this](std::int64_t index) { return index == 0 ? std::int64_t{header_.dataStart} : ends_[static_cast<std::size_t>(index - 1)]; };
    const std::int64_t begin = at(first), end = ends_[static_cast<std::size_t>(last)];
    // Checked before the buffer is allocated, so mostBytes limits the memory as well as the read.
    if (end - begin > mostBytes) return {};
    std::vector<std::uint8_t> run(static_cast<std::size_t>(end - begin));
    QString why;
    if (!readExactly(*bytes_, begin, run, why)) return {};
    std::vector<std::vector<std::uint8_t>> cells;
    cells.reserve(static_cast<std::size_t>(last - first + 1));
    // File offsets become offsets in the run by subtracting `begin`. A run from 1000 with ends
    // 1300, 1300, 1900 is split into 0..300, an empty cell, and 300..900.
    for (std::int64_t i = first; i <= last; ++i)
        cells.emplace_back(run.begin() + (at(i) - begin), run.begin() + (ends_[static_cast<std::size_t>(i)] - begin));
    return cells;
}

QString whyNotBelonging(const ViewLevel& f, const ViewLevel& first)
{
    const int k = f.number();
    if (f.header().pixelKind != first.header().pixelKind || f.header().method != first.header().method)
        return texts::otherKind;
    // Each level halves the one before, rounding down: a width of 1001 gives 500 at level 2 and
    // 250 at level 3. A size shifted down to 0 matches no level, as open refuses sizes below 1.
    const std::int64_t w = first.width() >> (k - 1), h = first.height() >> (k - 1);
    if (f.width() != w || f.height() != h)
        return texts::otherLevelSize.arg(f.width()).arg(f.height()).arg(w).arg(h);
    // Cell sizes are compared only when both levels have several cells; a level of a single cell
    // may state another size.
    if (f.cellCount() > 1 && first.cellCount() > 1 && f.cellSize() != first.cellSize())
        return texts::otherCellSize.arg(f.cellSize()).arg(first.cellSize());
    return {};
}

ViewPyramid openLocalPyramid(const QString& folderOrFile)
{
    ViewPyramid p;
    const QFileInfo given(folderOrFile);
    QString folder = QDir::cleanPath(given.absoluteFilePath());
    // A level file stands for its whole folder, so picking 3.tsr still shows the pyramid from
    // level 1.
    if (given.isFile()) folder = QDir::cleanPath(given.absolutePath());
    p.location = folder;

    // The reading library's judgement of the folder: the problems it lists, or why it reads none.
    std::map<int, std::string> files;
    try {
        const reader::Pyramid checked = reader::Pyramid::inspect(folderOrFile.toStdString());
        for (const reader::Problem& problem : checked.problems()) p.problems << translateReaderMessage(problem.message);
        files = reader::findLevelFiles(checked.folder());
    } catch (const std::exception& e) {
        // Whatever the library throws becomes ELevelUnusable, the type callers are told to expect.
        throw ELevelUnusable(translateReaderMessage(e.what()));
    }

    for (int k = 1;; ++k) {
        const auto at = files.find(k);
        if (at == files.end()) break;
        const QString path = QString::fromStdString(at->second);
        const QString name = QString::number(k) + QStringLiteral(".tsr");
        QString why;
        auto source = openFileSource(path, why);
        if (!source) {
            if (k == 1) throw ELevelUnusable(name + QStringLiteral(": ") + why);
            break;
        }
        // Optional, because ViewLevel has no public default constructor and the value must outlive
        // the try block.
        std::optional<ViewLevel> level;
        try {
            level.emplace(ViewLevel::open(k, name, std::move(source)));
        } catch (const ELevelUnusable& e) {
            // Both values go into one arg call, so a %2 in the folder's name is not taken for a
            // marker.
            if (k == 1) throw ELevelUnusable(texts::noLevelOne.arg(folder, e.reason()));
            break;  // the reading library has named it
        }
        // Level 1 is already in the list when k is above 1, so front() exists.
        if (k > 1 && !whyNotBelonging(*level, p.levels.front()).isEmpty()) break;
        if (level->cutCells() > 0)
            p.problems << texts::levelCut.arg(name).arg(level->cutCells()).arg(level->cellCount());
        // Taken before the level is moved away. A level of one cell is the coarsest shown, even if
        // further files follow.
        const bool last = level->cellCount() == 1;
        p.levels.push_back(std::move(*level));
        if (last) break;
    }
    return p;
}

}  // namespace tessaro::viewer
