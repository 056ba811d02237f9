#pragma once
// The pyramid as the viewer reads it: each level's header and table, read once by the reading library,
// and its cells fetched from a byte source, a file on this machine or one on a web server. A level
// whose file was cut short keeps the cells that lie wholly inside it; the cells after the cut are
// marked, not the level refused.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/level_layout.hpp"
#include "reader/byte_source.hpp"
#include "reader/level_file.hpp"
#include "reader/pyramid.hpp"

namespace tessaro::viewer {

// Where the bytes of one level file come from: the reading library's sources, a file on this machine
// or a copy on a web server.
using ByteSource = reader::ByteSource;

// A source that can say why its last read on this thread failed, in the window's language (a web
// server's answer); the files' reasons are the system's.
class ExplainsFailures {
public:
    virtual ~ExplainsFailures() = default;
    virtual QString lastFailure() const = 0;
};

// A cell whose bytes cannot be had (a failed read, a cell past a cut) or do not decode; the reason
// names the file and the cell, in the window's language.
class ECellProblem : public std::runtime_error {
public:
    explicit ECellProblem(const QString& reason) : std::runtime_error(reason.toStdString()), reason_(reason) {}
    const QString& reason() const { return reason_; }

private:
    QString reason_;
};

// A cell whose bytes could not be read (the file or the server failed), as against bytes that do not
// decode: over a network, asking again may succeed.
class ECellReadFailed : public ECellProblem {
public:
    using ECellProblem::ECellProblem;
};

// A level file that cannot be used at all (its header or the start of its table).
class ELevelUnusable : public std::runtime_error {
public:
    explicit ELevelUnusable(const QString& reason) : std::runtime_error(reason.toStdString()), reason_(reason) {}
    const QString& reason() const { return reason_; }

private:
    QString reason_;
};

// A level as the viewer reads it: a view over the reading library's level file, kept as far as its
// table reads (reader::TableReading::KeepCellsBeforeCut), with the cells' problems in the window's
// language.
class ViewLevel {
public:
    // Reads and checks the header and the table of level file `name` (shown in messages); raises
    // ELevelUnusable. Table entries that go back or past the file's end (a file cut short) make that
    // cell and every later one "cut": listed by cutCells(), never read.
    static ViewLevel open(int number, const QString& name, std::shared_ptr<const ByteSource> bytes);
    // The level of a level file opened so.
    ViewLevel(int number, QString name, reader::LevelFile file) : number_(number), name_(std::move(name)), file_(std::move(file)) {}

    int number() const { return number_; }
    const QString& name() const { return name_; }
    const reader::LevelFile& file() const { return file_; }
    const platform::layout::Header& header() const { return file_.header(); }
    int width() const { return file_.width(); }
    int height() const { return file_.height(); }
    int cellSize() const { return file_.cellSize(); }
    int columns() const { return file_.columns(); }
    int rows() const { return file_.rows(); }
    std::int64_t cellCount() const { return file_.cellCount(); }
    std::int64_t cellIndex(int column, int row) const { return file_.cellIndex(column, row); }
    int cellWidth(int column) const { return file_.cellWidth(column); }
    int cellHeight(int row) const { return file_.cellHeight(row); }
    std::int64_t fileSize() const { return file_.fileSize(); }

    // A cell a stopped run never wrote: zero bytes in a whole table.
    bool cellEmpty(std::int64_t index) const { return file_.cellEmpty(index); }
    // A cell at or after the place where the file was cut short.
    bool cellCut(std::int64_t index) const { return file_.cellCut(index); }
    std::int64_t emptyCells() const { return file_.emptyCells(); }
    std::int64_t cutCells() const { return file_.cutCells(); }
    bool complete() const { return file_.complete(); }

    // The encoded bytes of a cell; raises ECellProblem for a cut cell, one longer than its pixels can
    // take, or a failed read (ECellReadFailed).
    std::vector<std::uint8_t> cellBytes(int column, int row) const;
    // The encoded bytes of cells firstColumn..lastColumn of a row, which lie one after another in
    // the file, in one read (one range request on a web server): each cell's bytes in turn. Empty
    // when that run is not to be read at once (a cell past a cut, more than `mostBytes`, a failed
    // read): the cells are then read one by one, each with its own reason.
    std::vector<std::vector<std::uint8_t>> rowCellBytes(int row, int firstColumn, int lastColumn, std::int64_t mostBytes) const;

private:
    int number_ = 0;
    QString name_;
    reader::LevelFile file_;
};

// The levels shown, from level 1 in a run of levels that belong together, and every problem found
// opening them, in the window's language.
struct ViewPyramid {
    QString location;  // the folder, or the URL
    bool remote = false;
    std::vector<ViewLevel> levels;
    QStringList problems;
    bool complete() const { return problems.isEmpty(); }
};

// Why level `k` does not belong with level 1; empty when it does.
QString whyNotBelonging(const ViewLevel& level, const ViewLevel& first);

// For the pyramid openers: a level opener for reader::Pyramid that opens each level file once with
// `openKept` (kept as far as its table reads), keeps it in `opened` by level number and hands the
// checks a copy, refused as the strict reading refuses it; a level that does not open at all has its
// reason, worded by `worded`, in `refused`.
reader::LevelOpener openingOnce(std::map<int, reader::LevelFile>& opened, std::map<int, QString>& refused,
                                const std::function<reader::LevelFile(const std::string&)>& openKept,
                                const std::function<QString(const std::string&)>& worded);
// The levels shown out of those opened: from level 1, while they belong with it, up to the first of
// one cell; a level cut short adds its problem. Raises ELevelUnusable (`location`: its reason) when
// level 1 did not open.
std::vector<ViewLevel> levelsToShow(std::map<int, reader::LevelFile>& opened, const std::map<int, QString>& refused,
                                    const QString& location, QStringList& problems);

// Opens the pyramid of a folder or a level file on this machine. Its problems are those the reading
// library finds (translated), and the cuts of levels it refuses but the viewer can still show. Raises
// ELevelUnusable when there is no level 1 to show.
ViewPyramid openLocalPyramid(const QString& folderOrFile);

}  // namespace tessaro::viewer
