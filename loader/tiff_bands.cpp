#include "loader/tiff_bands.hpp"

#include "loader/tiff_units.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessaro::loader {

namespace {

// Bands of about this many bytes of samples (one row of units at least), blocks of a band of tiles of
// about blockBytes, each decoded in pieces of about pieceBytes: each step of the library's pipeline
// holds a buffer of the piece asked for, and its cache of tiles holds the block's.
constexpr std::int64_t bandBytes = std::int64_t{2} << 20, blockBytes = std::int64_t{2} << 20, pieceBytes = std::int64_t{256} << 10;
// At most this many threads decode. The bands held (decoded or not) take at most heldBytes, and
// never more than the decoders and bandsWaiting more; a band larger than that is still read, one at
// a time. At one thread they take at most heldAlone: the band it decodes is the only one, which costs
// little, since the reads ahead of the pass hold the rows before it while it decodes.
constexpr int mostDecoders = 8, bandsWaiting = 2;
constexpr std::int64_t heldBytes = std::int64_t{64} << 20, heldAlone = std::int64_t{32} << 20;
// Strips of our own decoding, in bands of about bandBytes: the bands held at once take at most
// stripsHeld on several threads (room for the strips that many threads decode at once, each thread
// taking the next strip as soon as it is done with its own), stripsAlone at one.
constexpr std::int64_t stripsHeld = std::int64_t{80} << 20, stripsAlone = std::int64_t{8} << 20;

// A piece seen by the library as a file.
struct PieceReader {
    // A reference, so the PieceFile must outlive the reader.
    const PieceFile& piece;
    std::int64_t fileSize;
    ReadAt readFile;
    std::int64_t position = 0;
};

// The position moves by what was really read; an end or an error leaves it where it was.
gint64 readPiece(VipsSourceCustom*, void* buffer, gint64 length, gpointer data)
{
    auto& r = *static_cast<PieceReader*>(data);
    const std::int64_t n = readPieceFile(r.piece, r.fileSize, r.readFile, r.position, static_cast<std::uint8_t*>(buffer), length);
    if (n > 0) r.position += n;
    return n;
}

gint64 seekPiece(VipsSourceCustom*, gint64 offset, int whence, gpointer data)
{
    auto& r = *static_cast<PieceReader*>(data);
    const gint64 to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? r.position + offset : r.piece.size() + offset;
    if (to < 0) return -1;
    r.position = to;
    return to;
}

// A strip or tile of a piece as its rows land in the piece's band: its index, its first column and
// width in the image, its rows, and the band's row its top row goes to.
struct UnitPlace {
    std::size_t unit;
    std::uint64_t x;
    int width;
    std::size_t rows;
    std::size_t bandRow;
};

// Calls visit with every unit of the piece, row by row from the left; false as soon as visit is.
template <class Visit>
bool eachUnitOf(const TiffLayout& layout, const TiffPiece& piece, Visit&& visit)
{
    for (std::uint32_t r = 0; r < piece.rows; ++r) {
        const std::uint32_t unitRow = piece.firstRow + r;
        const std::uint64_t y = std::uint64_t{unitRow} * layout.unitHeight;
        const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(layout.unitHeight, layout.height - y));
        for (std::uint32_t c = 0; c < piece.columns; ++c) {
            const std::uint32_t column = piece.firstColumn + c;
            const std::uint64_t x = std::uint64_t{column} * layout.unitWidth;
            const int width = static_cast<int>(std::min<std::uint64_t>(layout.unitWidth, layout.width - x));
            if (!visit(UnitPlace{std::size_t{unitRow} * layout.across + column, x, width, rows, std::size_t{r} * layout.unitHeight})) return false;
        }
    }
    return true;
}

}  // namespace

bool TiffBands::suits(const TiffLayout& layout, std::int64_t rowBytes)
{
    // Strips of our own decoding are handed out a few rows at a time, however tall.
    if (rowBytes > 0 && !layout.tiled && layout.codedSamples) return true;
    return rowBytes > 0 && layout.unitHeight <= static_cast<std::uint64_t>(heldBytes / 2 / rowBytes);
}

TiffBands::TiffBands(const std::string& path, TiffLayout layout, VipsImage* like, std::int64_t rowBytes, ConvertRow convert, int threads)
    : path_(path), layout_(std::move(layout)), width_(vips_image_get_width(like)), bands_(vips_image_get_bands(like)),
      height_(vips_image_get_height(like)), format_(vips_image_get_format(like)), rowBytes_(rowBytes), convert_(std::move(convert))
{
    const std::int64_t unitRowBytes = std::int64_t{width_} * bands_ * layout_.unitHeight;
    byStrips_ = !layout_.tiled && layout_.codedSamples == bands_ && format_ == VIPS_FORMAT_UCHAR;
    if (byStrips_) {
        rowsPerBand_ = static_cast<int>(std::clamp<std::int64_t>(bandBytes / std::max<std::int64_t>(rowBytes_, 1), 1, layout_.unitHeight));
        bandsPerStrip_ = static_cast<int>((layout_.unitHeight + static_cast<std::uint32_t>(rowsPerBand_) - 1) / static_cast<std::uint32_t>(rowsPerBand_));
        bandCount_ = static_cast<int>(layout_.down) * bandsPerStrip_;
    } else if (layout_.tiled && threads <= 1 && layout_.codedSamples == bands_ && format_ == VIPS_FORMAT_UCHAR &&
               rowBytes_ * layout_.unitHeight > heldAlone / 2) {
        // One row of tiles of our own decoding, too large to hold whole beside the reads ahead at one
        // thread: in two bands of half its rows, each tile decoded from its top for each.
        rowsPerBand_ = static_cast<int>((layout_.unitHeight + 1) / 2);
        bandsPerStrip_ = 2;
        bandCount_ = static_cast<int>(layout_.down) * bandsPerStrip_;
    } else {
        unitRowsPerBand_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(bandBytes / std::max<std::int64_t>(unitRowBytes, 1), 1, layout_.down));
        rowsPerBand_ = static_cast<int>(unitRowsPerBand_ * layout_.unitHeight);
        bandCount_ = static_cast<int>((layout_.down + unitRowsPerBand_ - 1) / unitRowsPerBand_);
    }
    if (layout_.tiled) {
        const std::int64_t columnBytes = std::int64_t{layout_.unitWidth} * bands_ * rowsPerBand_;
        columnsPerBlock_ =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(blockBytes / std::max<std::int64_t>(columnBytes, 1), 1, layout_.across));
    } else {
        columnsPerBlock_ = layout_.across;
    }
    blocksPerBand_ = static_cast<int>((layout_.across + columnsPerBlock_ - 1) / columnsPerBlock_);
    const int decoders = std::clamp(threads, 1, mostDecoders);
    const std::int64_t bandOut = rowBytes_ * rowsPerBand_;
    if (byStrips_) {
        const std::int64_t room = threads > 1 ? stripsHeld : stripsAlone;
        window_ = static_cast<int>(std::clamp<std::int64_t>(room / std::max<std::int64_t>(bandOut, 1), 2, bandCount_));
    } else {
        // Half rows of tiles at one thread: the one band being decoded alone.
        const std::int64_t room = threads > 1 ? heldBytes : bandsPerStrip_ > 1 ? bandOut : heldAlone;
        window_ = static_cast<int>(std::clamp<std::int64_t>(room / std::max<std::int64_t>(bandOut, 1), 1, decoders + bandsWaiting));
    }

    for (int i = 0; i < window_; ++i) spare_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(bandRoom()));
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || !readerOfDescriptor(fd_)(0, firstBytes_, 8)) return;  // every band then fails when asked for
    for (int i = 0; i < decoders; ++i) workers_.emplace_back([this] { byStrips_ ? workOnStrips() : work(); });
}

TiffBands::~TiffBands()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Each worker finishes its block first; the descriptor it reads from is closed after that.
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
}

bool TiffBands::copyRaw(const TiffPiece& piece, std::uint8_t* band)
{
    const ReadAt readFile = readerOfDescriptor(fd_);
    const std::size_t samples = static_cast<std::size_t>(layout_.rawSamples);
    const std::size_t unitRowBytes = std::size_t{layout_.unitWidth} * samples;
    const std::size_t pixelBytes = static_cast<std::size_t>(rowBytes_ / std::max(width_, 1));
    const std::size_t rowsAtOnce = std::max<std::size_t>(1, static_cast<std::size_t>(pieceBytes) / std::max<std::size_t>(unitRowBytes, 1));
    std::vector<std::uint8_t> scratch;
    return eachUnitOf(layout_, piece, [&](const UnitPlace& at) {
        for (std::size_t done = 0; done < at.rows;) {
            const std::size_t n = std::min(rowsAtOnce, at.rows - done);
            scratch.resize(n * unitRowBytes);
            if (!readFile(static_cast<std::int64_t>(layout_.offsets[at.unit] + done * unitRowBytes), scratch.data(), scratch.size())) return false;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t bandRow = at.bandRow + done + i;
                convert_(scratch.data() + i * unitRowBytes, at.width,
                         band + bandRow * static_cast<std::size_t>(rowBytes_) + static_cast<std::size_t>(at.x) * pixelBytes);
            }
            done += n;
        }
        return true;
    });
}

int TiffBands::bandOf(int row) const
{
    if (bandsPerStrip_ == 1) return row / rowsPerBand_;
    const int unitHeight = static_cast<int>(layout_.unitHeight);
    return row / unitHeight * bandsPerStrip_ + row % unitHeight / rowsPerBand_;
}

int TiffBands::firstRowOf(int band) const
{
    if (bandsPerStrip_ == 1) return band * rowsPerBand_;
    return band / bandsPerStrip_ * static_cast<int>(layout_.unitHeight) + band % bandsPerStrip_ * rowsPerBand_;
}

bool TiffBands::decodeUnits(const TiffPiece& piece, int part, std::uint8_t* band)
{
    // Of a band that is part of a row of units: its rows of each unit, those above it decoded and dropped.
    const std::size_t skip = bandsPerStrip_ > 1 ? static_cast<std::size_t>(part) * static_cast<std::size_t>(rowsPerBand_) : 0;
    const std::size_t most = bandsPerStrip_ > 1 ? static_cast<std::size_t>(rowsPerBand_) : layout_.unitHeight;
    const ReadAt readFile = readerOfDescriptor(fd_);
    const std::size_t unitRowBytes = std::size_t{layout_.unitWidth} * static_cast<std::size_t>(layout_.codedSamples);
    const std::size_t pixelBytes = static_cast<std::size_t>(rowBytes_ / std::max(width_, 1));
    // A unit's rows decoded several at once, about pieceBytes.
    const std::size_t rowsAtOnce = std::max<std::size_t>(1, static_cast<std::size_t>(pieceBytes) / std::max<std::size_t>(unitRowBytes, 1));
    std::vector<std::uint8_t> samples;
    return eachUnitOf(layout_, piece, [&](const UnitPlace& at) {
        TiffUnitReader reader(readFile, layout_.offsets[at.unit], layout_.counts[at.unit], layout_.compression, layout_.predictor,
                              layout_.codedSamples, unitRowBytes);
        const std::size_t through = std::min(at.rows, skip + most);
        for (std::size_t done = 0; done < through;) {
            const std::size_t n = std::min(rowsAtOnce, through - done);
            samples.resize(n * unitRowBytes);
            if (!reader.read(samples.data(), n)) return false;
            for (std::size_t i = done; i < done + n; ++i) {
                if (i < skip) continue;
                const std::size_t bandRow = at.bandRow + i - skip;
                convert_(samples.data() + (i - done) * unitRowBytes, at.width,
                         band + bandRow * static_cast<std::size_t>(rowBytes_) + static_cast<std::size_t>(at.x) * pixelBytes);
            }
            done += n;
        }
        return true;
    });
}

bool TiffBands::decode(const TiffPiece& piece, int part, std::uint8_t* band)
{
    if (layout_.rawSamples == bands_ && format_ == VIPS_FORMAT_UCHAR) return copyRaw(piece, band);
    if (layout_.codedSamples == bands_ && format_ == VIPS_FORMAT_UCHAR) return decodeUnits(piece, part, band);
    const PieceFile file = pieceFileOf(layout_, piece, firstBytes_);
    const PieceArea area = areaOf(layout_, piece);
    PieceReader reader{file, layout_.fileSize, readerOfDescriptor(fd_)};
    VipsSourceCustom* source = vips_source_custom_new();
    if (!source) return false;
    g_signal_connect(source, "read", G_CALLBACK(readPiece), &reader);
    g_signal_connect(source, "seek", G_CALLBACK(seekPiece), &reader);
    VipsImage* image = nullptr;
    bool ok = vips_tiffload_source(VIPS_SOURCE(source), &image, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) == 0;
    const auto width = static_cast<int>(area.width), rows = static_cast<int>(area.height);
    ok = ok && vips_image_get_width(image) == width && vips_image_get_height(image) == rows && vips_image_get_bands(image) == bands_ &&
         vips_image_get_format(image) == format_;
    VipsRegion* region = ok ? vips_region_new(image) : nullptr;
    ok = region != nullptr;
    const int step = static_cast<int>(std::clamp<std::int64_t>(pieceBytes / std::max<std::int64_t>(std::int64_t{width} * bands_, 1), 1, rows));
    const std::size_t x = std::size_t{area.x} * static_cast<std::size_t>(rowBytes_ / std::max(width_, 1));
    for (int y = 0; ok && y < rows; y += step) {
        VipsRect rect{0, y, width, std::min(step, rows - y)};
        ok = vips_region_prepare(region, &rect) == 0;
        for (int i = 0; ok && i < rect.height; ++i)
            convert_(reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, 0, y + i)), width,
                     band + static_cast<std::size_t>(y + i) * static_cast<std::size_t>(rowBytes_) + x);
    }
    if (region) g_object_unref(region);
    if (image) g_object_unref(image);
    g_object_unref(source);
    // The band is read again the plain way, which says why it fails.
    if (!ok) vips_error_clear();
    return ok;
}

void TiffBands::work()
{
    for (;;) {
        int band = 0, block = 0;
        std::uint8_t* bytes = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || (nextBand_ < bandCount_ && nextBand_ < lowestNeeded_ + window_); });
            if (stopping_) break;
            band = nextBand_;
            block = nextBlock_;
            if (++nextBlock_ == blocksPerBand_) {
                nextBlock_ = 0;
                ++nextBand_;
            }
            // The band's room is taken by the first of its blocks taken; a map's elements stay put.
            Band& b = held_[band];
            if (!b.bytes) {
                if (spare_.empty()) spare_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(bandRoom()));
                b.bytes = std::move(spare_.back());
                spare_.pop_back();
            }
            bytes = b.bytes.get();
        }
        TiffPiece piece;
        piece.firstRow = static_cast<std::uint32_t>(band / bandsPerStrip_) * unitRowsPerBand_;
        piece.rows = std::min(unitRowsPerBand_, layout_.down - piece.firstRow);
        piece.firstColumn = static_cast<std::uint32_t>(block) * columnsPerBlock_;
        piece.columns = std::min(columnsPerBlock_, layout_.across - piece.firstColumn);
        const bool ok = decode(piece, band % bandsPerStrip_, bytes);
        {
            std::lock_guard lock(mutex_);
            Band& b = held_[band];
            ++b.blocksDone;
            b.failed = b.failed || !ok;
        }
        changed_.notify_all();
    }
    vips_thread_shutdown();
}

void TiffBands::workOnStrips()
{
    const ReadAt readFile = readerOfDescriptor(fd_);
    const std::size_t unitRowBytes = std::size_t{layout_.unitWidth} * static_cast<std::size_t>(layout_.codedSamples);
    std::vector<std::uint8_t> samples(unitRowBytes);
    for (;;) {
        int strip = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || (nextBand_ < bandCount_ && nextBand_ < lowestNeeded_ + window_); });
            if (stopping_) break;
            strip = nextBand_ / bandsPerStrip_;
            nextBand_ = (strip + 1) * bandsPerStrip_;
        }
        const int firstRow = strip * static_cast<int>(layout_.unitHeight);
        const int rows = std::min(static_cast<int>(layout_.unitHeight), height_ - firstRow);
        TiffUnitReader reader(readFile, layout_.offsets[static_cast<std::size_t>(strip)], layout_.counts[static_cast<std::size_t>(strip)],
                              layout_.compression, layout_.predictor, layout_.codedSamples, unitRowBytes);
        bool ok = true;
        // The strip's bands in order, each once the reader is near enough to it: the strip the reader
        // waits on is always within the window, so it is never held up by the strips below it.
        for (int k = 0; k * rowsPerBand_ < rows; ++k) {
            const int band = strip * bandsPerStrip_ + k;
            std::uint8_t* bytes = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || band < lowestNeeded_ + window_; });
                if (stopping_) break;
                Band& b = held_[band];
                if (spare_.empty()) spare_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(bandRoom()));
                b.bytes = std::move(spare_.back());
                spare_.pop_back();
                bytes = b.bytes.get();
            }
            const int n = std::min(rowsPerBand_, rows - k * rowsPerBand_);
            for (int i = 0; ok && i < n; ++i) {
                ok = reader.read(samples.data());
                if (ok) convert_(samples.data(), width_, bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(rowBytes_));
            }
            {
                std::lock_guard lock(mutex_);
                Band& b = held_[band];
                b.blocksDone = blocksPerBand_;
                b.failed = !ok;
            }
            changed_.notify_all();
        }
    }
    vips_thread_shutdown();
}

const std::uint8_t* TiffBands::rowAt(int row)
{
    const int band = bandOf(row);
    std::unique_lock lock(mutex_);
    if (workers_.empty()) return nullptr;
    // The bands above are read: without letting them go here, a band further down than the window
    // from the last one let go would never be decoded, and this would wait for ever.
    if (releaseBandsAbove(band)) changed_.notify_all();
    changed_.wait(lock, [&] {
        const auto it = held_.find(band);
        return stopping_ || (it != held_.end() && it->second.blocksDone == blocksPerBand_);
    });
    const auto it = held_.find(band);
    if (it == held_.end() || it->second.failed || it->second.blocksDone != blocksPerBand_) return nullptr;
    return it->second.bytes.get() + static_cast<std::size_t>(row - firstRowOf(band)) * static_cast<std::size_t>(rowBytes_);
}

void TiffBands::releaseAbove(int row)
{
    bool released = false;
    {
        std::lock_guard lock(mutex_);
        released = releaseBandsAbove(bandOf(row));
    }
    if (released) changed_.notify_all();
}

bool TiffBands::releaseBandsAbove(int band)
{
    if (band <= lowestNeeded_) return false;
    lowestNeeded_ = band;
    // Only bands every block of which is done: never one a worker still writes.
    for (auto it = held_.begin(); it != held_.end() && it->first < band;) {
        if (it->second.blocksDone != blocksPerBand_) {
            ++it;
            continue;
        }
        spare_.push_back(std::move(it->second.bytes));
        it = held_.erase(it);
    }
    return true;
}

}  // namespace tessaro::loader
