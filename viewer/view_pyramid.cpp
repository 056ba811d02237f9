/*
 * Turns the level files of a pyramid into the levels the viewer shows and reads their encoded
 * cells on demand, with every reason worded for the window. Opening runs in two passes: the
 * reading library inspects the folder through an opener that also keeps the files it opens, then
 * the levels to show are picked from those kept files. The first pass must come first, because it
 * fills the two maps the second one reads. Later cell reads go back to each level's byte source: a
 * single cell raises its reason, a run of cells just comes back empty.
 */
#include "viewer/view_pyramid.hpp"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <filesystem>
#include <functional>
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
    // Explaining failures is optional for a source, hence the cast. The answer describes the last
    // read on this thread, so this has to run right after the failed readAt, on the same thread.
    if (const auto* explains = dynamic_cast<const ExplainsFailures*>(&source)) {
        const QString why = explains->lastFailure();
        if (!why.isEmpty()) return why;
    }
    // An error of 0 with too few bytes means the data simply ran out.
    return got.error != 0 ? translateReaderMessage(std::strerror(got.error)) : texts::fileEndsEarly;
}

// `why` is set only when the result is false; `into` may then be partly filled and must not be
// used.
bool readExactly(const ByteSource& source, std::int64_t offset, std::span<std::uint8_t> into, QString& why)
{
    const platform::ReadOutcome got = source.readAt(offset, into);
    if (got.bytes == into.size()) return true;
    why = whyShort(source, got);
    return false;
}

}  // namespace

ViewLevel ViewLevel::open(int number, const QString& name, std::shared_ptr<const ByteSource> bytes)
{
    try {
        return ViewLevel(number, name, reader::LevelFile::open(std::move(bytes), name.toStdString(), reader::TableReading::KeepCellsBeforeCut));
    } catch (const reader::ELevelFileInvalid& e) {
        // Gives "2.tsr: reason". Other exceptions pass through unchanged.
        throw ELevelUnusable(name + QStringLiteral(": ") + translateReaderMessage(e.reason()));
    }
}

std::vector<std::uint8_t> ViewLevel::cellBytes(int column, int row) const
{
    const std::int64_t index = cellIndex(column, row);
    const QString cell = texts::cellNamed.arg(name_).arg(index).arg(column).arg(row);
    // Has to precede the table lookups below, which need an index inside the grid; until here the
    // index only serves the message.
    if (column < 0 || row < 0 || column >= columns() || row >= rows()) throw ECellProblem(cell + texts::cellOutsideGrid);
    if (cellCut(index)) throw ECellProblem(cell + texts::cellPastCut);
    const std::int64_t begin = file_.cellBegin(index), length = file_.cellEnd(index) - begin;
    const int w = cellWidth(column), h = cellHeight(row);
    // Refused before a byte is allocated: a table's last entry may claim gigabytes of a sparse file.
    if (const std::int64_t most = reader::maxCellBytes(header().method, w, h); length > most)
        throw ECellProblem(cell + texts::cellTooLong.arg(length).arg(w).arg(h).arg(most));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    QString why;
    // A type of its own, so that a caller can tell a read worth repeating from a cell that is bad
    // for good.
    if (!readExactly(*file_.source(), begin, bytes, why)) throw ECellReadFailed(cell + texts::cellUnreadable.arg(why));
    return bytes;
}

std::vector<std::vector<std::uint8_t>> ViewLevel::rowCellBytes(int row, int firstColumn, int lastColumn, std::int64_t mostBytes) const
{
    // An empty result is no error here: the caller falls back to cellBytes, which raises the
    // reason for each cell.
    if (row < 0 || row >= rows() || firstColumn < 0 || lastColumn >= columns() || firstColumn > lastColumn) return {};
    const std::int64_t first = cellIndex(firstColumn, row), last = cellIndex(lastColumn, row);
    // Testing the last cell is enough, since a cut marks its cell and every later one.
    if (cellCut(last)) return {};
    const std::int64_t begin = file_.cellBegin(first), end = file_.cellEnd(last);
    // Limits the whole run, not each cell, and does so before the buffer is allocated.
    if (end - begin > mostBytes) return {};
    std::vector<std::uint8_t> run(static_cast<std::size_t>(end - begin));
    QString why;
    if (!readExactly(*file_.source(), begin, run, why)) return {};
    std::vector<std::vector<std::uint8_t>> cells;
    cells.reserve(static_cast<std::size_t>(last - first + 1));
    // Table offsets count from the file's start, the run from `begin`: with begin 1000, a cell at
    // 1400 to 1900 is bytes 400 to 900 of the run.
    for (std::int64_t i = first; i <= last; ++i)
        cells.emplace_back(run.begin() + (file_.cellBegin(i) - begin), run.begin() + (file_.cellEnd(i) - begin));
    return cells;
}

QString whyNotBelonging(const ViewLevel& f, const ViewLevel& first)
{
    const int k = f.number();
    if (f.header().pixelKind != first.header().pixelKind || f.header().method != first.header().method)
        return texts::otherKind;
    // Each level halves the one before, rounding down: from a level 1 of 1001 x 700, level 3 must
    // be 250 x 175.
    const std::int64_t w = first.width() >> (k - 1), h = first.height() >> (k - 1);
    if (f.width() != w || f.height() != h)
        return texts::otherLevelSize.arg(f.width()).arg(f.height()).arg(w).arg(h);
    // With a single cell there is no grid to compare, so its cell size may differ.
    if (f.cellCount() > 1 && first.cellCount() > 1 && f.cellSize() != first.cellSize())
        return texts::otherCellSize.arg(f.cellSize()).arg(first.cellSize());
    return {};
}

std::vector<ViewLevel> levelsToShow(std::map<int, reader::LevelFile>& opened, const std::map<int, QString>& refused,
                                    const QString& location, QStringList& problems)
{
    std::vector<ViewLevel> levels;
    // Ends at the first number that did not open, the first level that does not belong, or after a
    // level of one cell.
    for (int k = 1;; ++k) {
        const QString name = QString::number(k) + QStringLiteral(".tsr");
        const auto at = opened.find(k);
        if (at == opened.end()) {
            const auto why = refused.find(k);
            // Passing both values in one call keeps a "%2" inside the folder's name from being
            // taken for a marker.
            if (k == 1) throw ELevelUnusable(texts::noLevelOne.arg(location, why != refused.end() ? why->second : name));
            break;  // the reading library has named it
        }
        // Moves the file out of `opened`, so the map's entry is spent after this.
        ViewLevel level(k, name, std::move(at->second));
        if (k > 1 && !whyNotBelonging(level, levels.front()).isEmpty()) break;
        if (level.cutCells() > 0) problems << texts::levelCut.arg(name).arg(level.cutCells()).arg(level.cellCount());
        // Read before the move below, which empties `level`.
        const bool last = level.cellCount() == 1;
        levels.push_back(std::move(level));
        if (last) break;
    }
    return levels;
}

reader::LevelOpener openingOnce(std::map<int, reader::LevelFile>& opened, std::map<int, QString>& refused,
                                const std::function<reader::LevelFile(const std::string&)>& openKept,
                                const std::function<QString(const std::string&)>& worded)
{
    // The maps are captured by reference and must outlive the opener; the two functions are
    // copied, as the caller may pass temporaries.
    return [&opened, &refused, openKept, worded](const std::string& path) {
        const auto k = layout::levelNumberOf(std::filesystem::path(path).filename().string());
        try {
            reader::LevelFile f = openKept(path);
            // Kept before the refusal is tested: a cut file is refused to the library, yet stays
            // available to the viewer.
            if (k) opened.insert_or_assign(*k, f);
            if (!f.refusal().empty()) throw reader::ELevelFileInvalid(path, f.refusal());
            return f;
        } catch (const reader::ELevelFileInvalid& e) {
            // A level already in `opened` was refused by the check above, not by opening, so it
            // gets no entry here.
            if (k && !opened.count(*k)) refused.insert_or_assign(*k, QString::number(*k) + QStringLiteral(".tsr: ") + worded(e.reason()));
            throw;
        }
    };
}

ViewPyramid openLocalPyramid(const QString& folderOrFile)
{
    ViewPyramid p;
    const QFileInfo given(folderOrFile);
    QString folder = QDir::cleanPath(given.absoluteFilePath());
    if (given.isFile()) folder = QDir::cleanPath(given.absolutePath());
    p.location = folder;

    // Each level file is opened once, kept as far as its table reads; the reading library judges the
    // folder from the same files: the problems it lists, or why it reads none.
    std::map<int, reader::LevelFile> opened;
    std::map<int, QString> refused;
    try {
        const reader::Pyramid checked = reader::Pyramid::inspect(
            folderOrFile.toStdString(),
            openingOnce(opened, refused, [](const std::string& path) { return reader::LevelFile::open(path, reader::TableReading::KeepCellsBeforeCut); },
                        [](const std::string& reason) { return translateReaderMessage(reason); }));
        // Added before levelsToShow runs, so the library's problems precede the cuts.
        for (const reader::Problem& problem : checked.problems()) p.problems << translateReaderMessage(problem.message);
    } catch (const std::exception& e) {
        throw ELevelUnusable(translateReaderMessage(e.what()));
    }
    // Outside the try block, so that its ELevelUnusable, already worded, is not translated a
    // second time.
    p.levels = levelsToShow(opened, refused, folder, p.problems);
    return p;
}

}  // namespace tessaro::viewer
