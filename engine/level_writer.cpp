#include "engine/level_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>
#include <stdexcept>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "engine/conversion_errors.hpp"
#include "engine/geometry.hpp"
#include "platform/message_format.hpp"
#include "platform/regular_file.hpp"

namespace tessaro::engine {
namespace {

namespace layout = platform::layout;

std::string reasonOf(int error)
{
    // A write that took no bytes without an error code: the disk has no room left.
    return error != 0 ? std::string(std::strerror(error)) : std::string("the disk is full");
}

// A file system that has nothing to flush (or cannot flush a folder) says so with these.
bool syncUnsupported(int error) { return error == EINVAL || error == ENOTSUP || error == EROFS; }

// Entries written to the file per piece, so the table never needs one buffer of its whole size.
constexpr std::size_t tablePiece = 16384;

// Cell bytes gathered before they are written.
constexpr std::size_t writeBufferSize = std::size_t{1} << 18;

// Cell bytes written before the system is asked to put them on the disk: a level's data goes out
// while the pass runs, in pieces large enough to be written in long runs, rather than all at its sync.
constexpr std::int64_t writeBackPiece = std::int64_t{4} << 20;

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
    return path + levelFileName(k);
}

platform::OutputFolder lockOutputFolder(const std::string& path)
{
    const std::string shown = path.empty() ? std::string(".") : path;
    int error = 0;
    auto folder = platform::OutputFolder::open(path, error);
    if (!folder) RaiseError<EOutputFolderError>(platform::formatMessage(message::OutputFolderCannotOpen, {shown, platform::systemReason(error)}));
    if (!folder->tryLock(error)) {
        if (error == EWOULDBLOCK) RaiseError<EOutputFolderBusy>(platform::formatMessage(message::OutputFolderBusy, {shown}));
        RaiseError<EOutputFolderError>(platform::formatMessage(message::OutputFolderCannotOpen, {shown, platform::systemReason(error)}));
    }
    return std::move(*folder);
}

platform::OutputFolder& runFolderOf(ConversionState& state, std::optional<platform::OutputFolder>& own)
{
    if (state.OutputFolderHandle) return *state.OutputFolderHandle;
    own = lockOutputFolder(state.OutputFolder);
    return *own;
}

namespace {

// The fewest bytes a cell of the method takes, whatever its pixels: a JPEG cell's markers and tables
// (those of a greyscale cell, the fewer, since the window may switch between the two while a level is
// written), a PNG cell's signature and its IHDR, IDAT (a zlib stream of at least 7 bytes) and IEND.
std::int64_t leastCellBytes(Method method)
{
    if (method == Method::Png) return 8 + 25 + (12 + 7) + 12;
    static const std::int64_t least = [] {
        std::int64_t fewest = std::numeric_limits<std::int64_t>::max();
        for (const bool grey : {false, true}) {
            platform::MemoryStream out;
            jpeg::EncodeJpegTile(platform::Raster(8, 8), 50, grey, out);
            // Every marker segment up to the scan's header, then the end marker: all but the coded data.
            const std::span<const std::uint8_t> b = out.bytes();
            std::size_t at = 2;
            while (at + 4 <= b.size() && b[at] == 0xFF) {
                const std::uint8_t marker = b[at + 1];
                at += 2 + (std::size_t{b[at + 2]} << 8 | b[at + 3]);
                if (marker == 0xDA) break;
            }
            fewest = std::min<std::int64_t>(fewest, static_cast<std::int64_t>(at) + 2);
        }
        return fewest;
    }();
    return least;
}

// The largest side a cell of the method can have in a level file.
int largestSide(Method method) { return method == Method::Jpeg ? jpeg::maxJpegSide : layout::maxCellSize; }

// The last level of a run of n levels: one cell, whose sides must fit the method.
LevelGeometry lastLevelOf(const SourceFacts& source, int cellSize, int n) { return planLevelGeometry(source, cellSize, n, n); }

bool lastLevelFits(const SourceFacts& source, int cellSize, int n, Method method)
{
    const LevelGeometry g = lastLevelOf(source, cellSize, n);
    return std::max(g.Width, g.Height) <= largestSide(method);
}

// The fewest levels, more than n and at most the source's maximum, whose last level fits; 0 for none.
int fewestLevelsThatFit(const SourceFacts& source, int cellSize, int n, Method method)
{
    for (int m = n + 1; m <= source.MaxLevels; ++m)
        if (lastLevelFits(source, cellSize, m, method)) return m;
    return 0;
}

// What would store a source whose last level of n levels does not fit: never fewer levels (the last
// one only grows) and never more than the source allows.
std::string whatWouldWork(const SourceFacts& source, int cellSize, int n, Method method)
{
    using platform::formatMessage;
    const int more = fewestLevelsThatFit(source, cellSize, n, method);
    if (method == Method::Jpeg) {
        if (lastLevelFits(source, cellSize, n, Method::Png))
            return more != 0 ? formatMessage(message::ChoosePngOrLevels, {more}) : std::string(message::ChoosePng);
        const int morePng = fewestLevelsThatFit(source, cellSize, n, Method::Png);
        if (more != 0)
            return morePng != 0 && morePng < more ? formatMessage(message::ChooseLevelsOrPngWithLevels, {more, morePng})
                                                  : formatMessage(message::ChooseLevels, {more});
        if (morePng != 0) return formatMessage(message::ChoosePngWithLevels, {morePng});
    } else if (more != 0) {
        return formatMessage(message::ChooseLevels, {more});
    }
    // Not even the smallest last level the source allows fits a level file.
    const LevelGeometry smallest = lastLevelOf(source, cellSize, std::max(n, source.MaxLevels));
    const bool wide = smallest.Width > layout::maxCellSize;
    const bool tall = smallest.Height > layout::maxCellSize;
    return std::string(wide && tall ? message::SourceTooWideAndTall : tall ? message::SourceTooTall : message::SourceTooWide);
}

// The same check for level k of a run of levelsToWrite levels.
void checkLevelFits(const LevelJob& job, const std::string& sourcePath, const std::string& outputFolder, int k, int levelsToWrite)
{
    const SourceFacts& source = job.source;
    const LevelGeometry& level = job.level;
    const Method method = job.method;
    using platform::formatMessage;
    if (level.CellCount > (layout::maxFileSize - layout::headerSize) / 4)
        RaiseError<ELevelTooLarge>(formatMessage(message::LevelTableTooLarge, {levelFilePath(outputFolder, k), level.CellCount}));
    // Cells so many that even the smallest the method makes would pass the limit: refused before the
    // run spends its time on them.
    const std::int64_t least = leastCellBytes(method);
    if (level.CellCount > (layout::maxFileSize - layout::dataStartFor(level.CellCount)) / least)
        RaiseError<ELevelTooLarge>(formatMessage(message::LevelCellsNeverFit, {levelFilePath(outputFolder, k), level.CellCount, least}));
    // The largest cell of a level is its first: every other one is the same or cut at an edge. The
    // header holds the cell size in 16 bits; a JPEG image is smaller still.
    const bool fieldFits = level.CellSize <= layout::maxCellSize;
    int width = std::min(level.CellSize, level.Width);
    int height = std::min(level.CellSize, level.Height);
    if (fieldFits && std::max(width, height) <= largestSide(method)) return;
    if (!fieldFits && level.CellCount > 1) width = height = level.CellSize;
    const bool pastField = !fieldFits || std::max(width, height) > layout::maxCellSize;
    const std::string limit = pastField ? formatMessage(message::LevelFileSideLimit, {layout::maxCellSize})
                                        : formatMessage(message::JpegSideLimit, {jpeg::maxJpegSide});
    // The last level is one cell holding the whole level image: more levels make it smaller.
    const bool last = k == levelsToWrite;
    const std::string head =
        formatMessage(last ? message::LastLevelTooLarge : message::LevelCellsTooLarge, {sourcePath, k, width, height, limit});
    const std::string tail = last ? whatWouldWork(source, level.CellSize, k, method) : std::string(message::ChooseSmallerCells);
    RaiseError<ECellTooLarge>(head + "; " + tail);
}

}  // namespace

void checkRunFits(const RunPlan& plan, const std::string& sourcePath, const std::string& outputFolder)
{
    const int levelsToWrite = static_cast<int>(plan.size());
    for (int k = 1; k <= levelsToWrite; ++k)
        checkLevelFits(plan[static_cast<std::size_t>(k - 1)], sourcePath, outputFolder, k, levelsToWrite);
}

std::int64_t nextEndOffset(std::int64_t end, std::size_t bytes, const std::string& path, std::int64_t cellIndex,
                           std::int64_t cellCount, Method method)
{
    if (bytes > static_cast<std::size_t>(layout::maxFileSize) || end > layout::maxFileSize - static_cast<std::int64_t>(bytes))
        RaiseError<ELevelTooLarge>(platform::formatMessage(method == Method::Png ? message::LevelTooLargePng : message::LevelTooLargeJpeg,
                                                           {path, cellIndex + 1, cellCount}));
    return end + static_cast<std::int64_t>(bytes);
}

LevelFileWriter::LevelFileWriter(platform::OutputFolder& folder, int k, const layout::HeaderBytes& header,
                                 std::int64_t cellCount)
    : folder_(folder), name_(levelFileName(k)), path_(folder.pathOf(name_)),
      method_(header[16] == layout::methodPng ? Method::Png : Method::Jpeg), cellCount_(std::max<std::int64_t>(cellCount, 0)),
      end_(layout::headerSize), pieceEnd_(layout::headerSize)
{
    if (cellCount_ > (layout::maxFileSize - layout::headerSize) / 4)
        RaiseError<ELevelTooLarge>(platform::formatMessage(message::LevelTableTooLarge, {path_, cellCount_}));
    end_ = layout::dataStartFor(cellCount_);
    pieceEnd_ = end_;
    writtenBackTo_ = end_;
    pending_.reserve(writeBufferSize);

    // A name of its own, made new: nothing planted in the folder (a symlink, a file of another run) is
    // ever opened or written through. An earlier k.tsr stays as it is until the rename replaces it.
    int error = 0;
    auto created = folder_.createUnique(temporaryLevelFilePrefix(k), error);
    if (!created) RaiseError<ELevelFileError>(platform::formatMessage(message::LevelFileCannotCreate, {path_, reasonOf(error)}));
    temporaryName_ = std::move(created->name);
    file_ = std::move(created->file);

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
    if (!finished_) discard();
}

void LevelFileWriter::discard()
{
    if (file_) file_->close();
    file_.reset();
    int ignored = 0;
    if (!temporaryName_.empty()) folder_.removeEntry(temporaryName_, ignored);
    temporaryName_.clear();
}

void LevelFileWriter::fail(std::string_view pattern, int error)
{
    const std::string reason = reasonOf(error);
    discard();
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
    const std::int64_t next = nextEndOffset(pieceEnd_, bytes.size(), path_, cellsWritten(), cellCount_, method_);
    if (pending_.size() + bytes.size() > writeBufferSize) flush();
    if (bytes.size() >= writeBufferSize) {
        errno = 0;
        if (!file_->writeAt(pieceEnd_, bytes)) fail(message::LevelFileCannotWrite, errno);
        wroteThrough(next);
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
    wroteThrough(pendingAt_ + static_cast<std::int64_t>(pending_.size()));
    pending_.clear();
}

void LevelFileWriter::wroteThrough(std::int64_t end)
{
    if (end - writtenBackTo_ < writeBackPiece) return;
    file_->startWriteBack(writtenBackTo_, end - writtenBackTo_);
    writtenBackTo_ = end;
}

void LevelFileWriter::endCell()
{
    if (cellsWritten() >= cellCount_) throw std::logic_error("a level file was given more cells than its level has");
    end_ = pieceEnd_;
    ends_.push_back(static_cast<std::int32_t>(end_));
}

namespace {

PublishFault& publishFault()
{
    static PublishFault fault;
    return fault;
}

// The error a test asks the step to fail with, 0 for none.
int faultAt(PublishStep step, int k) { return publishFault() ? publishFault()(step, k) : 0; }

// The level number of "k.tsr".
int levelNumberOfName(const std::string& name) { return layout::levelNumberOf(name).value_or(0); }

}  // namespace

void setPublishFaultForTests(PublishFault fault) { publishFault() = std::move(fault); }

void LevelFileWriter::seal()
{
    if (sealed_) return;
    if (pieceEnd_ != end_) throw std::logic_error("a level file was sealed in the middle of a cell");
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
    // On disk before any earlier file goes, so a crash of the machine never leaves a k.tsr shorter than
    // its table.
    errno = 0;
    if (const int injected = faultAt(PublishStep::FlushFile, levelNumberOfName(name_))) fail(message::LevelFileCannotSync, injected);
    if (!file_->sync() && !syncUnsupported(errno)) fail(message::LevelFileCannotSync, errno);
    errno = 0;
    if (!file_->close()) fail(message::LevelFileCannotWrite, errno);
    file_.reset();
    sealed_ = true;
}

void publishLevels(platform::OutputFolder& folder, std::span<LevelFileWriter* const> writers)
{
    for (const LevelFileWriter* w : writers)
        if (!w->sealed_ || w->finished_) throw std::logic_error("a level file was put in place before it was sealed");
    const auto failed = [](const LevelFileWriter& w, std::string_view pattern, int error) {
        RaiseError<ELevelFileError>(platform::formatMessage(pattern, {w.path_, reasonOf(error)}));
    };
    // A folder under a level's name cannot be removed nor replaced: refused before any earlier file
    // goes, so the run fails with the earlier pyramid as it was.
    for (const LevelFileWriter* w : writers) {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(folder.pathOf(w->name_), ec)))
            failed(*w, message::LevelFileCannotFinish, EISDIR);
    }
    // Every earlier file under the run's numbers first: until the last of them is gone, no new one
    // has a level's name.
    for (const LevelFileWriter* w : writers) {
        int error = faultAt(PublishStep::RemoveEarlier, levelNumberOfName(w->name_));
        if (error == 0 && !folder.removeEntry(w->name_, error) && error == ENOENT) error = 0;
        if (error != 0) failed(*w, message::LevelFileCannotFinish, error);
    }
    for (LevelFileWriter* w : writers) {
        int error = faultAt(PublishStep::Rename, levelNumberOfName(w->name_));
        if (error == 0) folder.renameEntry(w->temporaryName_, w->name_, error);
        if (error != 0) failed(*w, message::LevelFileCannotFinish, error);
        w->temporaryName_.clear();
        w->finished_ = true;
    }
    // The renames themselves on disk.
    if (writers.empty()) return;
    const LevelFileWriter& last = *writers.back();
    int error = faultAt(PublishStep::FlushFolder, levelNumberOfName(last.name_));
    if (error == 0 && !folder.sync(error) && syncUnsupported(error)) error = 0;
    if (error != 0) failed(last, message::LevelFileCannotSync, error);
}

}  // namespace tessaro::engine
