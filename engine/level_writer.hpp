#pragma once
// The level file: a 22-byte header, a table with the end offset of every cell, then the encoded cells
// back to back, so a viewer fetches any cell with one positioned read. All numbers little-endian.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"
#include "engine/level_job.hpp"
#include "platform/level_layout.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// The header of the job's level, laid out as every reader of level files decodes it.
platform::layout::HeaderBytes makeLevelHeader(const LevelJob& job);

// The file of level k in the folder: folder + "/" + k + ".tsr", no second "/" when the folder ends
// with one; an empty folder means the current directory.
std::string levelFilePath(std::string_view folder, int k);
// Where level k is written until its table is complete: in the same folder, so it is renamed in place.
std::string temporaryLevelFilePath(std::string_view folder, int k);

// Removes the file of a level from an earlier run; raises ELevelFileError when it stays.
void removeLevelFile(const std::string& path);

// The end offset of a cell of `bytes` bytes that begins at `end`. Raises ELevelTooLarge (naming the
// path and the cell) when the cell would end past the largest offset a table holds.
std::int64_t nextEndOffset(std::int64_t end, std::size_t bytes, const std::string& path, std::int64_t cellIndex,
                           std::int64_t cellCount);

// Writes one level file in one pass under its temporary name, and puts it in place under its own name
// only once its table is complete. Every failure raises ELevelFileError (or ELevelTooLarge) with the
// path and the reason; a writer that did not finish removes its temporary file when destroyed.
class LevelFileWriter {
public:
    // Removes an existing file of the level, creates the temporary file and writes the header and the
    // place of the table.
    LevelFileWriter(std::string path, std::string temporaryPath, const platform::layout::HeaderBytes& header,
                    std::int64_t cellCount);
    ~LevelFileWriter();
    LevelFileWriter(const LevelFileWriter&) = delete;
    LevelFileWriter& operator=(const LevelFileWriter&) = delete;

    // Appends the next cell's bytes and records its end offset.
    void appendCell(std::span<const std::uint8_t> bytes);
    // Appends a piece of the next cell (a cell written as it is encoded); endCell records its end.
    void appendPiece(std::span<const std::uint8_t> bytes);
    void endCell();
    // Writes the table (a cell never appended gets the end of the data written: a cell of zero bytes),
    // closes the file and renames it to its own name. A cell begun with appendPiece must be ended.
    void finish();

private:
    std::int64_t cellsWritten() const { return static_cast<std::int64_t>(ends_.size()); }
    [[noreturn]] void fail(std::string_view pattern, int error);
    // Writes the cell bytes gathered so far.
    void flush();

    std::string path_;
    std::string temporaryPath_;
    std::int64_t cellCount_;
    std::int64_t end_;       // end of the last cell ended
    std::int64_t pieceEnd_;  // end of the bytes written, pieces of an open cell included
    std::vector<std::int32_t> ends_;
    // Cell bytes not yet in the file, from offset pendingAt_: a level of many small cells is written in
    // a few large pieces rather than one write per cell.
    std::vector<std::uint8_t> pending_;
    std::int64_t pendingAt_ = 0;
    std::optional<platform::PositionedFile> file_;
    bool finished_ = false;
};

// Writes level k (planned just before, after a fresh header read) into OutputFolder: opens the source,
// fixes the level's job, encodes the cells in index order until a stop is requested, appends each one
// as soon as it is encoded and finishes the file, also after a stop. The cells are encoded on
// WorkerThreads threads (the bytes are those of one thread), and a single cell above
// streamedCellPixels is streamed row by row. Raises ECellTooLarge before the file is made for a cell
// the codec cannot hold, ESourceError when the source cannot be opened and the errors of
// LevelFileWriter and of the codecs; the source is closed in every case.
void WriteLevelFile(ConversionState& state, ControlPanel& panel, int k);

}  // namespace tessaro::engine
