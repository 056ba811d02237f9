#include "engine/level_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "engine/cell_driver.hpp"
#include "engine/cell_encoder.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/source_reader.hpp"
#include "engine/streamed_cell.hpp"
#include "platform/message_format.hpp"

namespace tessaro::engine {
namespace {

namespace layout = platform::layout;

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

static_assert(static_cast<std::uint8_t>(Method::Jpeg) == layout::methodJpeg);
static_assert(static_cast<std::uint8_t>(Method::Png) == layout::methodPng);

layout::HeaderBytes makeLevelHeader(const LevelJob& job)
{
    const LevelGeometry& level = job.level;
    layout::Header h;
    h.width = level.Width;
    h.height = level.Height;
    h.pixelKind = job.source.PixelKind;
    h.cellSize = static_cast<std::uint16_t>(level.CellSize & 0xFFFF);
    h.method = static_cast<std::uint8_t>(job.method);
    h.decimation = static_cast<std::uint8_t>(level.Factor & 0xFF);
    h.dataStart = static_cast<std::int32_t>(layout::dataStartFor(level.CellCount));
    return layout::encodeHeader(h);
}

std::string levelFilePath(std::string_view folder, int k)
{
    std::string path(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + std::to_string(k) + ".tsr";
}

std::string temporaryLevelFilePath(std::string_view folder, int k) { return levelFilePath(folder, k) + ".partial"; }

void removeLevelFile(const std::string& path)
{
    errno = 0;
    if (!platform::removeFile(path) && platform::fileExists(path))
        RaiseError<ELevelFileError>(platform::formatMessage(message::LevelFileCannotReplace, {path, reasonOf(errno)}));
}

std::int64_t nextEndOffset(std::int64_t end, std::size_t bytes, const std::string& path, std::int64_t cellIndex,
                           std::int64_t cellCount)
{
    if (bytes > static_cast<std::size_t>(layout::maxFileSize) || end > layout::maxFileSize - static_cast<std::int64_t>(bytes))
        RaiseError<ELevelTooLarge>(platform::formatMessage(message::LevelTooLarge, {path, cellIndex + 1, cellCount}));
    return end + static_cast<std::int64_t>(bytes);
}

LevelFileWriter::LevelFileWriter(std::string path, std::string temporaryPath, const layout::HeaderBytes& header,
                                 std::int64_t cellCount)
    : path_(std::move(path)), temporaryPath_(std::move(temporaryPath)), cellCount_(std::max<std::int64_t>(cellCount, 0)),
      end_(layout::headerSize), pieceEnd_(layout::headerSize)
{
    if (cellCount_ > (layout::maxFileSize - layout::headerSize) / 4)
        RaiseError<ELevelTooLarge>(platform::formatMessage(message::LevelTooLarge, {path_, 1, cellCount_}));
    end_ = layout::dataStartFor(cellCount_);
    pieceEnd_ = end_;
    pending_.reserve(writeBufferSize);

    // A file of this level from an earlier run must not stay beside the new levels, even if this one
    // never gets finished.
    removeLevelFile(path_);

    // A leftover temporary file (a killed run) is removed rather than written through.
    platform::removeFile(temporaryPath_);
    errno = 0;
    file_ = platform::PositionedFile::open(temporaryPath_, platform::PositionedFile::Mode::CreateTruncate);
    if (!file_) RaiseError<ELevelFileError>(platform::formatMessage(message::LevelFileCannotCreate, {temporaryPath_, reasonOf(errno)}));

    // The header, then zeros in the place of the table until the cells are written.
    std::vector<std::uint8_t> piece(layout::headerSize + 4 * std::min<std::size_t>(tablePiece, static_cast<std::size_t>(cellCount_)), 0);
    std::copy(header.begin(), header.end(), piece.begin());
    std::int64_t at = 0;
    std::int64_t left = end_;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size())));
        errno = 0;
        if (!file_->writeAt(at, std::span<const std::uint8_t>(piece.data(), n))) fail(message::LevelFileCannotWrite, errno);
        if (at == 0) std::fill(piece.begin(), piece.begin() + layout::headerSize, 0);
        at += static_cast<std::int64_t>(n);
        left -= static_cast<std::int64_t>(n);
    }
}

LevelFileWriter::~LevelFileWriter()
{
    if (finished_) return;
    if (file_) file_->close();
    platform::removeFile(temporaryPath_);
}

void LevelFileWriter::fail(std::string_view pattern, int error)
{
    const std::string reason = reasonOf(error);
    if (file_) file_->close();
    file_.reset();
    platform::removeFile(temporaryPath_);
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
    const std::int64_t next = nextEndOffset(pieceEnd_, bytes.size(), path_, cellsWritten(), cellCount_);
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
            layout::putLe(&piece[static_cast<std::size_t>(4 * i)], static_cast<std::uint32_t>(entry), 4);
        }
        errno = 0;
        if (!file_->writeAt(layout::headerSize + 4 * first, piece)) fail(message::LevelFileCannotWrite, errno);
    }
    errno = 0;
    if (!file_->close()) fail(message::LevelFileCannotWrite, errno);
    file_.reset();
    errno = 0;
    if (!platform::renameFile(temporaryPath_, path_)) fail(message::LevelFileCannotFinish, errno);
    finished_ = true;
}

namespace {

// Refuses a level whose cells are larger than its method allows, before any work.
void checkLevelFits(const LevelJob& job)
{
    if (job.method != Method::Jpeg) return;
    // The largest cell of a level is its first: every other one is the same or cut at an edge.
    const int width = std::min(job.level.CellSize, job.level.Width);
    const int height = std::min(job.level.CellSize, job.level.Height);
    if (width > jpeg::maxJpegSide || height > jpeg::maxJpegSide)
        RaiseError<ECellTooLarge>(platform::formatMessage(message::JpegCellTooLarge, {width, height, jpeg::maxJpegSide}));
}

// The cells of the job's level appended to the writer in index order until a stop is requested;
// CellsDone and the cells-done label follow the cells written.
void writeLevelCells(const LevelJob& job, const platform::PositionedFile& file, ConversionState& state,
                     ControlPanel& panel, LevelFileWriter& writer, int workers)
{
    CellDriverSteps steps;
    steps.proceed = [&] { return !state.StopRequested; };
    steps.place = [&](int row, int column) {
        state.Cell.Row = row;
        state.Cell.Column = column;
        placeCellIn(job.source, job.level, false, state.Cell);
        return state.Cell;
    };
    steps.settings = [&] { return readJpegSettings(panel); };
    steps.collect = [&](const CellRect&, const JpegCellSettings&, std::span<const std::uint8_t> bytes) {
        writer.appendCell(bytes);
        ++state.CellsDone;
        panel.showCellsDone(state.CellsDone);
    };
    steps.idle = [&] { panel.pumpMessages(); };
    driveCells(job, file, wholeGridOf(job.level), workers, steps);
}

}  // namespace

void WriteLevelFile(ConversionState& state, ControlPanel& panel, int k)
{
    const SourceScope source(state);
    const LevelJob job{state.Source, state.Level, state.Method, levelFilePath(state.OutputFolder, k)};
    checkLevelFits(job);
    LevelFileWriter writer(job.path, temporaryLevelFilePath(state.OutputFolder, k), makeLevelHeader(job),
                           job.level.CellCount);

    const int workers = workerThreadsOf(state);
    state.CellsDone = 0;
    if (isStreamedLevel(job.level))
        writeStreamedCell(job, source.file(), state, panel, writer, workers);
    else
        writeLevelCells(job, source.file(), state, panel, writer, workers);
    writer.finish();
}

}  // namespace tessaro::engine
