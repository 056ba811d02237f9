#pragma once
// The pyramid as the viewer reads it: each level's header and table, read once, and its cells fetched
// from a byte source, a file on this machine or one on a web server. A level whose file was cut short
// keeps the cells that lie wholly inside it; the cells after the cut are marked, not the level refused.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/level_layout.hpp"
#include "reader/byte_source.hpp"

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

class ViewLevel {
public:
    // Reads and checks the header and the table of level file `name` (shown in messages); raises
    // ELevelUnusable. Table entries that go back or past the file's end (a file cut short) make that
    // cell and every later one "cut": listed by cutCells(), never read.
    static ViewLevel open(int number, const QString& name, std::shared_ptr<const ByteSource> bytes);

    int number() const { return number_; }
    const QString& name() const { return name_; }
    const platform::layout::Header& header() const { return header_; }
    int width() const { return header_.width; }
    int height() const { return header_.height; }
    int cellSize() const { return cellSize_; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    std::int64_t cellCount() const { return std::int64_t{columns_} * rows_; }
    std::int64_t cellIndex(int column, int row) const { return std::int64_t{row} * columns_ + column; }
    int cellWidth(int column) const;
    int cellHeight(int row) const;
    std::int64_t fileSize() const { return fileSize_; }

    // A cell a stopped run never wrote: zero bytes in a whole table.
    bool cellEmpty(std::int64_t index) const;
    // A cell at or after the place where the file was cut short.
    bool cellCut(std::int64_t index) const { return index >= cutFrom_; }
    std::int64_t emptyCells() const { return emptyCells_; }
    std::int64_t cutCells() const { return cellCount() - cutFrom_; }
    bool complete() const { return emptyCells_ == 0 && cutCells() == 0; }

    // The encoded bytes of a cell; raises ECellProblem for a cut cell or a failed read.
    std::vector<std::uint8_t> cellBytes(int column, int row) const;
    // The encoded bytes of cells firstColumn..lastColumn of a row, which lie one after another in
    // the file, in one read (one range request on a web server): each cell's bytes in turn. Empty
    // when that run is not to be read at once (a cell past a cut, more than `mostBytes`, a failed
    // read): the cells are then read one by one, each with its own reason.
    std::vector<std::vector<std::uint8_t>> rowCellBytes(int row, int firstColumn, int lastColumn, std::int64_t mostBytes) const;

private:
    ViewLevel() = default;
    int number_ = 0;
    QString name_;
    platform::layout::Header header_;
    int cellSize_ = 0;
    int columns_ = 0;
    int rows_ = 0;
    std::int64_t fileSize_ = 0;
    std::int64_t emptyCells_ = 0;
    std::int64_t cutFrom_ = 0;
    std::vector<std::int64_t> ends_;  // cutFrom_ entries
    std::shared_ptr<const ByteSource> bytes_;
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

// Opens the pyramid of a folder or a level file on this machine. Its problems are those the reading
// library finds (translated), and the cuts of levels it refuses but the viewer can still show. Raises
// ELevelUnusable when there is no level 1 to show.
ViewPyramid openLocalPyramid(const QString& folderOrFile);

// A file on this machine as a byte source; null with the reason when it cannot be opened.
std::shared_ptr<const ByteSource> openFileSource(const QString& path, QString& why);

}  // namespace tessaro::viewer
