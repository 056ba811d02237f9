/*
 * Makes an image read through the loader look like a stored bitmap. The pass asks for byte
 * offsets, rowOf turns them into image rows counted from the top, and decodeThrough decodes
 * forward as far as the row needed. Decoded pieces wait in a map until release drops them, and
 * their buffers serve later pieces. decodeMutex_ is held through a whole decode, mutex_ only
 * briefly around the pieces and counts; where both are held, decodeMutex_ is taken first. Rows are
 * decoded once, so a range must be read before it is released.
 */
#include "engine/decoded_source.hpp"

#include <algorithm>
#include <cstring>

#include "engine/engine_errors.hpp"
#include "platform/message_format.hpp"

namespace tessaro::engine {

namespace {

bool endsWithDat(const std::string& path)
{
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // Taking each byte as unsigned char keeps bytes above 127 from reaching tolower as negative
    // values, for which it is undefined.
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".dat";
}

}  // namespace

bool isDecodedSource(const std::string& path, std::span<const std::uint8_t> firstBytes)
{
    // These two answers come before the loader is asked, so such sources open even where its
    // module is missing.
    if (endsWithDat(path)) return false;
    if (firstBytes.size() >= 2 && firstBytes[0] == 'B' && firstBytes[1] == 'M') return false;
    try {
        return loader::isLoadableImage(path);
    } catch (const loader::EImageModuleMissing& e) {
        RaiseError<ESourceError>(e.what());
    }
}

SourceFacts decodedSourceFacts(const std::string& path, const loader::LoadOptions& options)
{
    try {
        const loader::ImageLoader image(path, options);
        const loader::ImageFacts& f = image.facts();
        SourceFacts s;
        s.PixelKind = 0;
        s.BytesPerPixel = 3;
        s.BitsPerPixel = f.bands * f.bitsPerSample;  // shown only: the bits of a pixel as the file holds it
        s.Width = f.width;
        s.Height = f.height;
        s.PixelDataOffset = 0;
        // Widened before multiplying, since three times a large width can pass the int range. A
        // row of 5 pixels takes 15 bytes, not rounded up to 16.
        s.RowStride = std::int64_t{f.width} * 3;
        s.PixelDataEnd = s.RowStride * f.height;
        s.Decoded = f;
        return s;
    } catch (const loader::EImageOpenError& e) {
        RaiseError<ESourceError>(e.what());
    }
}

// The stride is kept at 1 or more because rowOf and the piece size divide by it.
DecodedRows::DecodedRows(const std::string& path, const SourceFacts& facts, const loader::LoadOptions& options, int threads)
    : path_(path), width_(facts.Width), height_(facts.Height), stride_(std::max<std::int64_t>(facts.RowStride, 1)),
      loader_([&]() -> loader::ImageLoader {
          loader::setLoaderThreads(threads);
          return loader::ImageLoader(path, options);
      }())
{
    // The file changed since its header was read: its rows would not fit the level files planned.
    if (loader_.facts().width != width_ || loader_.facts().height != height_)
        RaiseError<ESourceReadError>(platform::formatMessage(loader::message::ImageReadFailed,
                                                             {path, 0, "the file changed since its header was read"}));
}

// The callbacks hold this object's address, so it must outlive the PassFile and every call made
// through it.
PassFile DecodedRows::passFile()
{
    PassFile file;
    file.path = path_;
    file.read = [this](std::int64_t offset, std::span<std::uint8_t> out) { return read(offset, out); };
    file.prefetch = [this](std::int64_t offset, std::int64_t length) {
        return decodeAhead(offset, length) ? platform::PositionedFile::Fetched::Read : platform::PositionedFile::Fetched::Failed;
    };
    file.release = [this](std::int64_t offset, std::int64_t length) { release(offset, length); };
    // Pieces of whole rows, about 2 MiB each (at least one row), decoded no further than one level-1
    // band (the few rows the streamed cell of a one-cell level 1 reads at once) and two pieces below
    // the band the pass has reached: every byte ahead is held in memory.
    const std::int64_t rows = std::max<std::int64_t>(1, (std::int64_t{2} << 20) / stride_);
    // With a width of 1000 pixels the stride is 3000, so a piece is 699 rows or 2,097,000 bytes.
    file.chunk = rows * stride_;
    file.readers = 1;
    file.aheadBands = 1;
    file.aheadBytes = 2 * file.chunk;
    return file;
}

void DecodedRows::decodeThrough(int row)
{
    row = std::min(row, height_ - 1);
    {
        // Rows decoded already are read while the next piece decodes.
        std::lock_guard lock(mutex_);
        if (failure_.empty() && decoded_ > row) return;
    }
    std::lock_guard decoding(decodeMutex_);
    int first = 0;
    {
        std::lock_guard lock(mutex_);
        // After a failure every later call raises the same message, even for rows decoded before
        // it, because the quick return above also requires an empty failure_.
        if (!failure_.empty()) RaiseError<ESourceReadError>(failure_);
        // Checked again because another thread may have decoded past this row while this one
        // waited for decodeMutex_.
        if (decoded_ > row) return;
        first = decoded_;
    }
    const int rows = row + 1 - first;
    const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(stride_);
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    {
        // A piece let go is used again: fresh memory for each, freed on another thread, would be given
        // back to the system and fault in again page by page.
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!bytes) bytes = std::make_shared<std::vector<std::uint8_t>>();
    // A reused buffer must take this piece's exact size, since held_ grows by it here and shrinks
    // by it in release.
    bytes->resize(size);
    try {
        // Runs without mutex_, so other threads can copy and release earlier pieces meanwhile.
        loader_.readRows(rows, bytes->data(), static_cast<std::ptrdiff_t>(stride_), loader::ChannelOrder::Bgr);
    } catch (const loader::EImageReadError& e) {
        std::lock_guard lock(mutex_);
        failure_ = e.what();
        RaiseError<ESourceReadError>(failure_);
    }
    std::lock_guard lock(mutex_);
    held_ += static_cast<std::int64_t>(bytes->size());
    peakHeld_ = std::max(peakHeld_, held_);
    // Stored under the same lock that advances decoded_, so no reader finds a row counted as
    // decoded but missing from the map.
    pieces_[row] = Piece{first, rows, std::move(bytes)};
    decoded_ = row + 1;
}

platform::ReadOutcome DecodedRows::read(std::int64_t offset, std::span<std::uint8_t> out)
{
    // A range running past the last stored byte is cut there; one starting outside the layout
    // yields zero bytes, not an exception.
    const std::int64_t end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(out.size()), stride_ * height_);
    if (offset < 0 || offset >= end) return {0, 0};
    // The lowest row of the range comes first in the stored layout.
    decodeThrough(rowOf(offset));
    std::size_t done = 0;
    for (std::int64_t at = offset; at < end;) {
        const int row = rowOf(at);
        // Offsets rise while image rows fall. With 100 rows of 300 bytes, a read of 450 bytes at
        // 600 takes all of row 97, then 150 bytes of row 96.
        const std::int64_t rowBegin = (height_ - 1 - std::int64_t{row}) * stride_;
        const std::int64_t n = std::min(end, rowBegin + stride_) - at;
        std::shared_ptr<std::vector<std::uint8_t>> bytes;
        int firstRow = 0;
        {
            std::lock_guard lock(mutex_);
            // Finds the first piece ending at or below the row. With rows 0 to 698 released and
            // 699 to 1397 held, row 600 finds the held piece, whose firstRow of 699 shows that the
            // row is gone.
            const auto piece = pieces_.lower_bound(row);
            if (piece == pieces_.end() || piece->second.firstRow > row)
                RaiseError<ESourceReadError>(platform::formatMessage(
                    loader::message::ImageReadFailed, {path_, row, "its rows were read once already and are no longer held"}));
            // This shared reference keeps the bytes alive during the copy below, which runs
            // unlocked and may overlap a release.
            bytes = piece->second.bytes;
            firstRow = piece->second.firstRow;
        }
        std::memcpy(out.data() + done,
                    bytes->data() + static_cast<std::size_t>(row - firstRow) * static_cast<std::size_t>(stride_) +
                        static_cast<std::size_t>(at - rowBegin),
                    static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
        at += n;
    }
    return {done, 0};
}

bool DecodedRows::decodeAhead(std::int64_t offset, std::int64_t length)
{
    if (length <= 0) return true;
    try {
        decodeThrough(rowOf(std::max<std::int64_t>(offset, 0)));
        return true;
    } catch (const ESourceReadError&) {
        // The reason stays in failure_, so the read that needs these rows raises it.
        return false;
    }
}

void DecodedRows::release(std::int64_t offset, std::int64_t)
{
    const int lowest = rowOf(std::max<std::int64_t>(offset, 0));
    std::lock_guard lock(mutex_);
    releasedThrough_ = std::max(releasedThrough_, lowest);
    // A piece goes only when its last row is released: releasing through row 1000 drops rows 0 to
    // 698 but keeps 699 to 1397 whole.
    for (auto it = pieces_.begin(); it != pieces_.end() && it->first <= releasedThrough_;) {
        held_ -= static_cast<std::int64_t>(it->second.bytes->size());
        // Only a buffer no reader is still copying from is reused. New references are taken under
        // mutex_, so a count of 1 cannot grow here.
        if (it->second.bytes.use_count() == 1) spare_.push_back(std::move(it->second.bytes));
        it = pieces_.erase(it);
    }
}

std::int64_t DecodedRows::peakHeld() const
{
    std::lock_guard lock(mutex_);
    return peakHeld_;
}

}  // namespace tessaro::engine
