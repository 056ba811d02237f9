#pragma once
// The level file: a 22-byte header, a table with the end offset of every cell, then the encoded cells
// back to back, so a viewer fetches any cell with one positioned read. All numbers little-endian.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control_panel.hpp"
#include "engine/conversion_state.hpp"
#include "engine/level_job.hpp"
#include "platform/level_layout.hpp"
#include "platform/output_folder.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// The header of the job's level, laid out as every reader of level files decodes it.
platform::layout::HeaderBytes makeLevelHeader(const LevelJob& job);

// The file of level k in the folder: folder + "/" + k + ".tsr", no second "/" when the folder ends
// with one; an empty folder means the current directory.
std::string levelFilePath(std::string_view folder, int k);
// The names of level files and of the temporary files they are written under.
using platform::layout::isTemporaryLevelFileName;
using platform::layout::levelFileName;
using platform::layout::temporaryLevelFilePrefix;

// The output folder of a run, opened by its path and locked against other runs for as long as the
// object lives. Raises EOutputFolderError when it cannot be opened and EOutputFolderBusy at once when
// another run holds it.
platform::OutputFolder lockOutputFolder(const std::string& path);

// The run's output folder (OutputFolderHandle), or, for a level or a pass written on its own, the
// folder locked into `own` for as long as that lives.
platform::OutputFolder& runFolderOf(ConversionState& state, std::optional<platform::OutputFolder>& own);

// Refuses, before any file is made, a run whose planned levels level files cannot hold: a last level
// whose one cell is wider or taller than the 16-bit cell size (or than a JPEG image can be), ordinary
// cells larger than that, or more cells than the table's 32-bit offsets reach. Raises ECellTooLarge
// naming the source, the level and what would work (another method, more levels, if the source
// allows them), or ELevelTooLarge for the table.
void checkRunFits(const RunPlan& plan, const std::string& sourcePath, const std::string& outputFolder);

// The end offset of a cell of `bytes` bytes that begins at `end`. Raises ELevelTooLarge (naming the
// path and the cell, and what would work for the method) when the cell would end past the largest
// offset a table holds.
std::int64_t nextEndOffset(std::int64_t end, std::size_t bytes, const std::string& path, std::int64_t cellIndex,
                           std::int64_t cellCount, Method method);

// The steps that put level files in place, each of which a test may fail or interrupt (publishLevels).
enum class PublishStep {
    FlushFile,      // a new level file's bytes flushed to disk, under its temporary name
    RemoveEarlier,  // an earlier k.tsr removed
    Rename,         // a new level file renamed to k.tsr
    FlushFolder,    // the folder flushed, the renames with it
};
// Called before each step with the level's number; a result other than 0 fails the step with that
// error number, as the system would. Empty outside tests.
using PublishFault = std::function<int(PublishStep step, int k)>;
void setPublishFaultForTests(PublishFault fault);

// Writes level k's file in one pass under a temporary name of its own in the folder. seal completes
// it there (the table written, the file flushed and closed); publishLevels then puts the sealed levels
// of a run in place together. Every failure raises ELevelFileError (or ELevelTooLarge) naming k.tsr
// in its folder and the reason; a writer whose file was not put in place removes its temporary file
// when destroyed.
class LevelFileWriter {
public:
    // Creates the temporary file and writes the header and the place of the table.
    LevelFileWriter(platform::OutputFolder& folder, int k, const platform::layout::HeaderBytes& header,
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
    // flushes the file to disk and closes it, still under its temporary name. A cell begun with
    // appendPiece must be ended.
    void seal();
    bool sealed() const { return sealed_; }
    // The cells appended and ended: the contiguous run from cell 0 the file holds.
    std::int64_t cellsKept() const { return cellsWritten(); }
    std::int64_t cellCount() const { return cellCount_; }

private:
    friend void publishLevels(platform::OutputFolder& folder, std::span<LevelFileWriter* const> writers);
private:
    std::int64_t cellsWritten() const { return static_cast<std::int64_t>(ends_.size()); }
    [[noreturn]] void fail(std::string_view pattern, int error);
    // Removes the temporary file, if there is one.
    void discard();
    // Writes the cell bytes gathered so far.
    void flush();
    // The cell bytes are in the file up to `end`: once a writeBackPiece of them is, the system begins
    // to put them on the disk, so the sync of finish has only the last of them to wait for.
    void wroteThrough(std::int64_t end);

    platform::OutputFolder& folder_;
    std::string name_;           // k.tsr
    std::string path_;           // the folder and k.tsr, for messages
    std::string temporaryName_;  // the name the level is written under
    Method method_;
    std::int64_t cellCount_;
    std::int64_t end_;       // end of the last cell ended
    std::int64_t pieceEnd_;  // end of the bytes written, pieces of an open cell included
    std::vector<std::int32_t> ends_;
    // Cell bytes not yet in the file, from offset pendingAt_: a level of many small cells is written in
    // a few large pieces rather than one write per cell.
    std::vector<std::uint8_t> pending_;
    std::int64_t pendingAt_ = 0;
    std::int64_t writtenBackTo_ = 0;  // where the bytes not yet handed to the disk begin
    std::optional<platform::PositionedFile> file_;
    bool sealed_ = false;
    bool finished_ = false;  // nothing left for the destructor to remove
};

// Puts the sealed levels of one run in place, so that the folder never holds levels of two runs that
// read as one pyramid: every new file is complete and on disk already (seal); the earlier k.tsr under
// each of the run's numbers is removed before the first new file takes its name; then each new file
// is renamed to its k.tsr, and the folder is flushed. An interruption leaves levels missing, never a
// mix. Raises ELevelFileError naming the level whose step failed; the files not yet renamed are then
// removed with their writers.
void publishLevels(platform::OutputFolder& folder, std::span<LevelFileWriter* const> writers);

}  // namespace tessaro::engine
