#pragma once
// Reads one level file back: the header and the table are read and checked once when it is opened,
// then any cell is fetched with one positioned read and decoded on any thread. A hostile file makes it
// refuse with a message naming the file and the first broken rule; it never reads out of bounds,
// allocates more than the file's own size for its table, or hangs.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/exception.hpp"
#include "platform/level_layout.hpp"
#include "reader/byte_source.hpp"

namespace tessaro::reader {

// A file of the reading side that is refused: "PATH: reason", with the reason on its own for a
// caller that names the file its own way.
class EReadRefused : public Exception {
public:
    using Exception::Exception;
    EReadRefused(const std::string& path, std::string reason) : Exception(path + ": " + reason), reason_(std::move(reason)) {}
    std::string reason() const { return reason_.empty() ? what() : reason_; }

private:
    std::string reason_;
};

// A level file that cannot be opened or breaks a rule of the layout: "PATH: reason".
class ELevelFileInvalid : public EReadRefused {
public:
    using EReadRefused::EReadRefused;
};

// A cell whose bytes cannot be read, do not decode, or decode to another size than the grid gives it:
// "PATH: cell 17 (column 5, row 1) does not decode: JPEG error #21".
class ECellInvalid : public EReadRefused {
public:
    using EReadRefused::EReadRefused;
};

// The most pixels a decoded cell may have (768 MiB of red, green and blue): a hostile header must not
// make a reader allocate without bound. Every cell a conversion writes is far smaller, but for the one
// cell of a run of fewer levels than its source allows, which holds a large image whole: one above
// this is refused by decodeCell as too large to decode, and checked by checkCell without its pixels.
inline constexpr std::int64_t maxCellPixels = std::int64_t{1} << 28;

// The most bytes a cell of width x height pixels can take, as JPEG or PNG of any quality or filter:
// a longer one is refused before its bytes are read.
std::int64_t maxCellBytes(std::uint8_t method, std::int64_t width, std::int64_t height);

// The first 22 bytes of the file at `path`, opened without waiting (a pipe or a device is no file to
// read and gives nullopt at once, as a file shorter than the header does).
std::optional<platform::layout::HeaderBytes> readHeaderBytes(const std::string& path);

// A decoded cell: width x height pixels, top row first, three bytes per pixel (red, green, blue).
struct CellImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// How a level file's table is taken when it breaks a rule.
enum class TableReading {
    Strict,              // the file is refused
    KeepCellsBeforeCut,  // the cells before the first broken entry are kept, the rest are "cut"
};

class LevelFile {
public:
    // Opens and checks the file; raises ELevelFileInvalid. The object is move-only and its const
    // members may be called from several threads at once.
    static LevelFile open(const std::string& path);
    static LevelFile open(const std::string& path, TableReading reading);
    // The same for bytes from any source (a file opened through its folder, a copy over HTTP);
    // `path` names it in messages. Raises ELevelFileInvalid.
    static LevelFile open(std::shared_ptr<const ByteSource> source, const std::string& path);
    // The same, kept as far as it can be read: a viewer shows the cells of a file cut short (or
    // damaged in its table) that lie wholly before the damage. The header and the first piece of the
    // table must still read and keep their rules (ELevelFileInvalid otherwise); the decimation byte,
    // which no cell depends on, is not judged. refusal() tells what the strict reading would have
    // said.
    static LevelFile open(std::shared_ptr<const ByteSource> source, const std::string& path, TableReading reading);

    const std::string& path() const { return path_; }
    const platform::layout::Header& header() const { return header_; }
    int width() const { return header_.width; }
    int height() const { return header_.height; }
    // The edge of an ordinary cell; for the one cell of a last level wider or higher than the 16-bit
    // field holds, the larger of width and height (the field keeps only its low 16 bits).
    int cellSize() const { return cellSize_; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    std::int64_t cellCount() const { return std::int64_t{columns_} * rows_; }
    int cellWidth(int column) const;
    int cellHeight(int row) const;
    std::int64_t cellIndex(int column, int row) const { return std::int64_t{row} * columns_ + column; }
    std::int64_t fileSize() const { return fileSize_; }
    // Where the bytes come from: every cell is read from this, never by the path again.
    const std::shared_ptr<const ByteSource>& source() const { return source_; }

    // Byte range of a cell, [begin, end); empty for a cell a stopped run never wrote, and for a cut
    // cell (at the end of the cells kept).
    std::int64_t cellBegin(std::int64_t index) const;
    std::int64_t cellEnd(std::int64_t index) const;
    bool cellEmpty(std::int64_t index) const { return !cellCut(index) && cellEnd(index) == cellBegin(index); }
    // Cells of zero bytes: the cells a stopped run did not write. A complete level has none.
    std::int64_t emptyCells() const { return emptyCells_; }
    // Cells at or after the first table entry that breaks a rule (TableReading::KeepCellsBeforeCut;
    // none otherwise): their bytes are not known.
    bool cellCut(std::int64_t index) const { return index >= cutFrom_; }
    std::int64_t cutCells() const { return cellCount() - cutFrom_; }
    bool complete() const { return emptyCells_ == 0 && cutCells() == 0; }
    // The reason the strict reading refuses the file; empty when it keeps every rule.
    const std::string& refusal() const { return refusal_; }

    // The encoded bytes of cell (column, row), read with one positioned read; raises ECellInvalid when
    // the read fails, the cell is outside the grid or longer than maxCellBytes allows for its pixels.
    // Empty for an empty cell.
    std::vector<std::uint8_t> cellBytes(int column, int row) const;
    // The same into `bytes`, which keeps its capacity (a loop over many cells).
    void cellBytes(int column, int row, std::vector<std::uint8_t>& bytes) const;
    // The cell decoded by the method of the header; raises ECellInvalid for an empty cell, bytes that do
    // not decode, or a picture of another size than the grid gives the cell (refused before its
    // pixels are allocated).
    CellImage decodeCell(int column, int row) const;
    CellImage decodeCell(int column, int row, std::span<const std::uint8_t> bytes) const;
    // The same into `image`, whose buffer keeps its capacity (a loop over many cells). After an error
    // `image` holds nothing useful.
    void decodeCell(int column, int row, CellImage& image) const;
    void decodeCell(int column, int row, std::span<const std::uint8_t> bytes, CellImage& image) const;
    // Decodes the cell a row at a time, its bytes read in pieces, and keeps nothing: a check of a cell
    // of any size (the one cell of a large last level) in the memory of a few rows. Raises
    // ECellInvalid as decodeCell does, with the decoder's reasons in the same words where they are
    // libjpeg's and in its own for PNG.
    void checkCell(int column, int row) const;

private:
    LevelFile() = default;
    void checkInGrid(int column, int row) const;
    std::string path_;
    platform::layout::Header header_;
    int cellSize_ = 0;
    int columns_ = 0;
    int rows_ = 0;
    std::int64_t fileSize_ = 0;
    std::int64_t emptyCells_ = 0;
    std::int64_t cutFrom_ = 0;
    std::string refusal_;
    std::vector<std::int32_t> ends_;  // cutFrom_ entries
    std::shared_ptr<const ByteSource> source_;
};

}  // namespace tessaro::reader
