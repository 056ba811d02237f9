#include "engine/level_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "engine/cell_encoder.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/engine_errors.hpp"
#include "engine/level_pipeline.hpp"
#include "platform/message_format.hpp"

namespace tessaro::engine {
namespace {

void putLe(std::uint8_t* at, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string reasonOf(int error)
{
    // A write that took no bytes without an error code: the disk has no room left.
    return error != 0 ? std::string(std::strerror(error)) : std::string("the disk is full");
}

// Entries written to the file per piece, so the table never needs one buffer of its whole size.
constexpr std::size_t tablePiece = 16384;

// Cell bytes gathered before they are written.
constexpr std::size_t writeBufferSize = std::size_t{1} << 18;

}  // namespace

LevelHeader MakeLevelHeader(const LevelGeometry& level, std::uint8_t pixelKind, std::uint8_t method)
{
    LevelHeader h{};
    std::memcpy(h.data(), "TSR31", 5);
    putLe(&h[5], static_cast<std::uint32_t>(level.Width), 4);
    putLe(&h[9], static_cast<std::uint32_t>(level.Height), 4);
    h[13] = pixelKind;
    putLe(&h[14], static_cast<std::uint32_t>(level.CellSize) & 0xFFFF, 2);
    h[16] = method;
    h[17] = static_cast<std::uint8_t>(level.Factor & 0xFF);
    putLe(&h[18], static_cast<std::uint32_t>(levelHeaderSize + 4 * level.CellCount), 4);
    return h;
}

std::string LevelFilePath(std::string_view folder, int k)
{
    std::string path(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + std::to_string(k) + ".tsr";
}

std::string TemporaryLevelFilePath(std::string_view folder, int k) { return LevelFilePath(folder, k) + ".partial"; }

void RemoveLevelFile(const std::string& path)
{
    errno = 0;
    if (!platform::RemoveFile(path) && platform::FileExists(path))
        RaiseError<ELevelFileError>(platform::formatMessage(message::LevelFileCannotReplace, {path, reasonOf(errno)}));
}

std::int64_t NextEndOffset(std::int64_t end, std::size_t bytes, const std::string& path, std::int64_t cellIndex,
                           std::int64_t cellCount)
{
    if (bytes > static_cast<std::size_t>(maxLevelFileSize) || end > maxLevelFileSize - static_cast<std::int64_t>(bytes))
        RaiseError<ELevelTooLarge>(platform::formatMessage(message::LevelTooLarge, {path, cellIndex + 1, cellCount}));
    return end + static_cast<std::int64_t>(bytes);
}

LevelFileWriter::LevelFileWriter(std::string path, std::string temporaryPath, const LevelHeader& header,
                                 std::int64_t cellCount)
    : path_(std::move(path)), temporaryPath_(std::move(temporaryPath)), cellCount_(std::max<std::int64_t>(cellCount, 0)),
      end_(levelHeaderSize), pieceEnd_(levelHeaderSize)
{
    if (cellCount_ > (maxLevelFileSize - levelHeaderSize) / 4)
        RaiseError<ELevelTooLarge>(platform::formatMessage(message::LevelTooLarge, {path_, 1, cellCount_}));
    end_ = levelHeaderSize + 4 * cellCount_;
    pieceEnd_ = end_;
    pending_.reserve(writeBufferSize);

    // A file of this level from an earlier run must not stay beside the new levels, even if this one
    // never gets finished.
    RemoveLevelFile(path_);

    // A leftover temporary file (a killed run) is removed rather than written through.
    platform::RemoveFile(temporaryPath_);
    errno = 0;
    file_ = platform::PositionedFile::open(temporaryPath_, platform::PositionedFile::Mode::CreateTruncate);
    if (!file_) RaiseError<ELevelFileError>(platform::formatMessage(message::LevelFileCannotCreate, {temporaryPath_, reasonOf(errno)}));

    // The header, then zeros in the place of the table until the cells are written.
    std::vector<std::uint8_t> piece(levelHeaderSize + 4 * std::min<std::size_t>(tablePiece, static_cast<std::size_t>(cellCount_)), 0);
    std::copy(header.begin(), header.end(), piece.begin());
    std::int64_t at = 0;
    std::int64_t left = end_;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size())));
        errno = 0;
        if (!file_->writeAt(at, std::span<const std::uint8_t>(piece.data(), n))) fail(message::LevelFileCannotWrite, errno);
        if (at == 0) std::fill(piece.begin(), piece.begin() + levelHeaderSize, 0);
        at += static_cast<std::int64_t>(n);
        left -= static_cast<std::int64_t>(n);
    }
}

LevelFileWriter::~LevelFileWriter()
{
    if (finished_) return;
    if (file_) file_->close();
    platform::RemoveFile(temporaryPath_);
}

void LevelFileWriter::fail(std::string_view pattern, int error)
{
    const std::string reason = reasonOf(error);
    if (file_) file_->close();
    file_.reset();
    platform::RemoveFile(temporaryPath_);
    finished_ = true;  // nothing left for the destructor to undo
    RaiseError<ELevelFileError>(platform::formatMessage(pattern, {path_, reason}));
}

void LevelFileWriter::appendCell(std::span<const std::uint8_t> bytes)
{
    appendPiece(bytes);
    endCell();
}

void LevelFileWriter::appendPiece(std::span<const std::uint8_t> bytes)
{
    if (cellsWritten() >= cellCount_) throw std::logic_error("a level file was given more cells than its level has");
    const std::int64_t next = NextEndOffset(pieceEnd_, bytes.size(), path_, cellsWritten(), cellCount_);
    if (pending_.size() + bytes.size() > writeBufferSize) flush();
    if (bytes.size() >= writeBufferSize) {
        errno = 0;
        if (!file_->writeAt(pieceEnd_, bytes)) fail(message::LevelFileCannotWrite, errno);
    } else if (!bytes.empty()) {
        if (pending_.empty()) pendingAt_ = pieceEnd_;
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    pieceEnd_ = next;
}

void LevelFileWriter::flush()
{
    if (pending_.empty()) return;
    errno = 0;
    if (!file_->writeAt(pendingAt_, pending_)) fail(message::LevelFileCannotWrite, errno);
    pending_.clear();
}

void LevelFileWriter::endCell()
{
    if (cellsWritten() >= cellCount_) throw std::logic_error("a level file was given more cells than its level has");
    end_ = pieceEnd_;
    ends_.push_back(static_cast<std::int32_t>(end_));
}

void LevelFileWriter::finish()
{
    if (pieceEnd_ != end_) throw std::logic_error("a level file was finished in the middle of a cell");
    flush();
    // Cells never encoded (a stop) end where the data ends: empty cells, never placeholder bytes.
    std::vector<std::uint8_t> piece;
    for (std::int64_t first = 0; first < cellCount_; first += static_cast<std::int64_t>(tablePiece)) {
        const std::int64_t count = std::min<std::int64_t>(cellCount_ - first, static_cast<std::int64_t>(tablePiece));
        piece.resize(static_cast<std::size_t>(4 * count));
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t cell = first + i;
            const std::int64_t entry = cell < cellsWritten() ? ends_[static_cast<std::size_t>(cell)] : end_;
            putLe(&piece[static_cast<std::size_t>(4 * i)], static_cast<std::uint32_t>(entry), 4);
        }
        errno = 0;
        if (!file_->writeAt(levelHeaderSize + 4 * first, piece)) fail(message::LevelFileCannotWrite, errno);
    }
    errno = 0;
    if (!file_->close()) fail(message::LevelFileCannotWrite, errno);
    file_.reset();
    errno = 0;
    if (!platform::RenameFile(temporaryPath_, path_)) fail(message::LevelFileCannotFinish, errno);
    finished_ = true;
}

void WriteLevelFile(ConversionState& state, ControlPanel& panel, int k)
{
    // The source is open for this level only, and closed however the level ends.
    struct SourceGuard {
        SourceRaster& source;
        ~SourceGuard() { source.SourceHandle.reset(); }
    } guard{state.Source};
    state.Source.SourceHandle = platform::PositionedFile::open(state.SourcePath, platform::PositionedFile::Mode::Read);
    if (!state.Source.SourceHandle)
        RaiseError<ESourceError>(platform::formatMessage(message::SourceCannotOpen, {state.SourcePath}));

    const LevelGeometry& level = state.Level;
    // A cell the codec cannot hold is refused before the file is made.
    CheckLevelFits(level, state.Method);
    state.CellBuffer.clear();
    LevelFileWriter writer(LevelFilePath(state.OutputFolder, k), TemporaryLevelFilePath(state.OutputFolder, k),
                           MakeLevelHeader(level, state.Source.PixelKind, state.Method), level.CellCount);

    const int threads = WorkerThreadsOf(state);
    if (level.CellCount == 1 && std::int64_t{level.Width} * level.Height > streamedCellPixels) {
        // The whole image in one cell can be far larger than memory: it goes to the file row by row.
        WriteStreamedCell(state, panel, writer, threads);
    } else if (threads > 1 && level.CellCount > 1) {
        WriteLevelCellsInParallel(state, panel, writer, threads);
    } else {
        // One thread, or a level of one small cell, which a worker would only delay by its start.
        CellEncoder encoder(state.Source, *state.Source.SourceHandle);
        state.CellsDone = 0;
        for (int r = 0; r < level.Rows && !state.StopRequested; ++r) {
            state.Cell.Row = r;
            for (int c = 0; c < level.Columns && !state.StopRequested; ++c) {
                state.Cell.Column = c;
                EncodeCell(state, panel, encoder);
                writer.appendCell(state.CellBuffer.bytes());
            }
        }
    }
    writer.finish();
}

}  // namespace tessaro::engine
