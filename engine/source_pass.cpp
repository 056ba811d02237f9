/*
 * Sizes the row buffers of a pyramid's higher levels, fills them from pieces of source rows, and
 * reads the file ahead of that work on threads of its own. planPass decides how many rows each
 * BandRing needs; a piece of source rows then either gives every higher level its samples through
 * copySamples, or feeds averaging, where each level is made from the one below. The rings carry no
 * locks, so callers must keep writers and readers of a row apart. SourcePrefetch works from the
 * end of the file towards its start, so progress means falling offsets, and its shared state
 * changes under mutex_.
 */
#include "engine/source_pass.hpp"

#include <algorithm>
#include <cstring>

#include "engine/streamed_cell.hpp"

namespace tessaro::engine {

int PassLevel::bandEnd(int band) const
{
    // The product is taken in 64 bits, and the last band stops at the level's height: with
    // CellSize 256 and Height 600, band 2 ends at 600, not 768.
    return static_cast<int>(std::min<std::int64_t>(std::int64_t{band} * geometry.CellSize + geometry.CellSize, geometry.Height));
}

std::vector<PassLevel> planPass(const std::vector<LevelGeometry>& levels, int aheadBands)
{
    const std::int64_t ahead = std::max(aheadBands, 1);
    std::vector<PassLevel> pass;
    if (levels.empty()) return pass;
    // A level 1 lower than one cell has a first band of just its own height.
    const std::int64_t firstBand = std::min(levels.front().CellSize, levels.front().Height);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        PassLevel p;
        p.geometry = levels[i];
        p.factor = std::max(levels[i].Factor, 1);
        p.streamed = isStreamedLevel(levels[i]);
        if (i > 0) {
            const std::int64_t height = p.geometry.Height;
            // The rows of one level-1 band that fall on this level.
            const std::int64_t perBand = (firstBand + p.factor - 1) / p.factor;
            // With CellSize 256, a tall image and ahead 1, level 2 (factor 2) gets 128 rows from a
            // level-1 band and holds 256 + 128 = 384; level 3 holds 256 + 64 = 320. A streamed
            // level does not wait for its whole cell, so its cell height does not count.
            const std::int64_t wanted =
                p.streamed ? (ahead + 1) * perBand : std::min<std::int64_t>(p.geometry.CellSize, height) + ahead * perBand;
            // More rows than the level has would be wasted, and at least one keeps the ring's
            // modulo valid.
            p.ringRows = static_cast<int>(std::clamp<std::int64_t>(wanted, 1, std::max<std::int64_t>(height, 1)));
        }
        pass.push_back(p);
    }
    return pass;
}

// Row Y comes from source row Y x factor, so the count is sourceRow / factor rounded up: at factor
// 4, nine source rows hold rows 0, 4 and 8, and (9 + 3) / 4 = 3. The cap at Height matters when
// rounding up gives a row the level does not have.
int levelRowsBefore(const PassLevel& level, std::int64_t sourceRow)
{
    if (sourceRow <= 0) return 0;
    const std::int64_t rows = (sourceRow + level.factor - 1) / level.factor;
    return static_cast<int>(std::min<std::int64_t>(rows, level.geometry.Height));
}

std::int64_t sourceRowsThrough(const PassLevel& first, int band, int sourceHeight)
{
    // Level 1's bands hold its rows one for one; source rows below its last band (none at factor 1) are
    // read by nobody.
    const std::int64_t end = std::int64_t{band + 1} * first.geometry.CellSize;
    // The last band may reach past the image: with CellSize 256 and 600 source rows, band 2 gives
    // 600 instead of 768.
    return std::min<std::int64_t>(end, sourceHeight);
}

std::int64_t ringBytesOf(const std::vector<PassLevel>& levels, int bytesPerPixel)
{
    std::int64_t bytes = 0;
    // Starts at level 2, since level 1 has no ring.
    for (std::size_t i = 1; i < levels.size(); ++i)
        bytes += std::int64_t{levels[i].ringRows} * levels[i].geometry.Width * bytesPerPixel;
    return bytes;
}

BandRing::BandRing(int width, int bytesPerPixel, int capacity)
    : rowBytes_(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(bytesPerPixel, 1))),
      capacity_(std::max(capacity, 1)),
      // Every byte read from the ring is copied into it first, so it is left uninitialised.
      bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(rowBytes_ * static_cast<std::size_t>(capacity_), 1)))
{
}

namespace {

// Every step-th stored pixel of a row, `count` of them, packed into `to`.
void copyPaletteSamples(const std::uint8_t* from, std::uint8_t* to, std::int64_t count, std::int64_t step)
{
    for (std::int64_t x = 0; x < count; ++x, from += step) to[x] = *from;
}

void copyTrueColourSamples(const std::uint8_t* from, std::uint8_t* to, std::int64_t count, std::int64_t step)
{
    // Needed because the last sample below is copied without a test of its own.
    if (count <= 0) return;
    // Four bytes at a time: the fourth is the next sample's first byte (read from inside the row, since
    // another sample follows) and is overwritten by it; the last sample goes byte by byte.
    for (std::int64_t x = 1; x < count; ++x, from += step, to += 3) {
        // Pixels of three bytes start at any address, so the four bytes go through memcpy and not
        // through an integer pointer.
        std::uint32_t pixel;
        std::memcpy(&pixel, from, 4);
        std::memcpy(to, &pixel, 4);
    }
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

}  // namespace

// Both ends of each range are rounded up the same way, so adjoining pieces neither skip a sample
// nor copy it twice.
void copySamples(const std::uint8_t* piece, std::ptrdiff_t stride, int y0, int rows, int x0, int width, int bytesPerPixel,
                 std::span<const SampleTarget> targets)
{
    const std::int64_t n = bytesPerPixel;
    for (const SampleTarget& target : targets) {
        const std::int64_t f = target.factor;
        // Columns X of the level with X f inside x0 .. x0 + width - 1.
        const std::int64_t firstX = (std::int64_t{x0} + f - 1) / f;
        // At factor 4, columns 6 .. 15 give X = 2 and 3 (source columns 8 and 12); the piece
        // starting at column 16 goes on with X = 4.
        const std::int64_t endX = std::min<std::int64_t>(target.width, (std::int64_t{x0} + width + f - 1) / f);
        if (firstX >= endX) continue;
        // Rows Y with Y f inside y0 .. y0 + rows - 1.
        const std::int64_t firstY = (std::int64_t{y0} + f - 1) / f;
        const std::int64_t endY = std::min<std::int64_t>(target.height, (std::int64_t{y0} + rows + f - 1) / f);
        for (std::int64_t y = firstY; y < endY; ++y) {
            // y x f - y0 is the row within the piece; it is multiplied as a signed value so that a
            // negative stride steps back through rows stored bottom first.
            const std::uint8_t* from = piece + static_cast<std::ptrdiff_t>(y * f - y0) * stride + static_cast<std::ptrdiff_t>((firstX * f - x0) * n);
            // Nothing here checks that the slot is free: the row held there, one capacity earlier,
            // must be finished with.
            std::uint8_t* to = target.ring->row(y) + static_cast<std::size_t>(firstX * n);
            if (n == 1)
                copyPaletteSamples(from, to, endX - firstX, f);
            else
                copyTrueColourSamples(from, to, endX - firstX, f * 3);
        }
    }
}

// The ring takes 3 bytes a pixel whatever the source stores, so it must be built with that pixel
// size for palette sources too.
void copyLevelOneRows(const std::uint8_t* piece, std::ptrdiff_t stride, int y0, int rows, int x0, int width, int bytesPerPixel,
                      std::span<const std::uint8_t> bgrOfIndex, BandRing& ring)
{
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* from = piece + stride * i;
        std::uint8_t* to = ring.row(y0 + i) + static_cast<std::size_t>(x0) * 3;
        if (bytesPerPixel == 3) {
            std::memcpy(to, from, static_cast<std::size_t>(width) * 3);
            continue;
        }
        // An index of 255 reads bytes 765 to 767, so the table must have all 256 entries even when
        // the palette is shorter.
        for (int x = 0; x < width; ++x, to += 3) std::memcpy(to, bgrOfIndex.data() + 3 * std::size_t{from[x]}, 3);
    }
}

void averagePieceIntoLevelTwo(const std::uint8_t* piece, std::ptrdiff_t stride, int y0, int rows, int x0, int width, int bytesPerPixel,
                              std::span<const std::uint8_t> bgrOfIndex, BandRing& level, int levelWidth, int levelHeight)
{
    // Rounding down leaves out a last row without a partner: y0 = 256 with 101 rows gives level
    // rows 128 .. 177, and source row 356 goes unused. An odd y0 would put the first block's upper
    // row before the piece.
    const int firstY = y0 / 2, endY = std::min(levelHeight, (y0 + rows) / 2);
    const int firstX = x0 / 2, endX = std::min(levelWidth, (x0 + width) / 2);
    for (int y = firstY; y < endY; ++y) {
        const std::uint8_t* a = piece + stride * (2 * y - y0);
        const std::uint8_t* b = a + stride;
        std::uint8_t* out = level.row(y) + static_cast<std::size_t>(firstX) * 3;
        if (bytesPerPixel == 3) {
            // As averageRows does: straight passes the compiler vectorizes.
            const std::uint8_t* __restrict top = a + static_cast<std::size_t>(2 * firstX - x0) * 3;
            const std::uint8_t* __restrict bottom = b + static_cast<std::size_t>(2 * firstX - x0) * 3;
            // Six bytes, two source pixels, go into each level pixel; the max keeps an empty range
            // from becoming a huge unsigned size.
            const std::size_t in = static_cast<std::size_t>(std::max(endX - firstX, 0)) * 6;
            // One buffer per thread, kept between calls, so pieces can be averaged at once without
            // sharing sums or allocating for each row.
            thread_local std::vector<std::uint16_t> sums;
            sums.resize(in + 3);
            std::uint16_t* __restrict v = sums.data();
            for (std::size_t i = 0; i < in; ++i) v[i] = static_cast<std::uint16_t>(top[i] + bottom[i]);
            v[in] = v[in + 1] = v[in + 2] = 0;
            // Runs upwards in place: v[i + 3] must still hold its two-row sum when v[i] is formed,
            // and the three zeros above serve the last reads. The largest value is 4 x 255 + 2 =
            // 1022. Samples 10, 10, 11, 11 give 42 + 2 = 44, and 44 >> 2 = 11, so 10.5 rounds up.
            for (std::size_t i = 0; i < in; ++i) v[i] = static_cast<std::uint16_t>(v[i] + v[i + 3] + 2);
            // Steps of six skip the sums that straddle two blocks.
            for (int x = firstX; x < endX; ++x, out += 3, v += 6) {
                out[0] = static_cast<std::uint8_t>(v[0] >> 2);
                out[1] = static_cast<std::uint8_t>(v[1] >> 2);
                out[2] = static_cast<std::uint8_t>(v[2] >> 2);
            }
            continue;
        }
        a += 2 * firstX - x0;
        b += 2 * firstX - x0;
        // The colours are averaged, not the indices, since neighbouring indices need not be
        // similar colours.
        for (int x = firstX; x < endX; ++x, a += 2, b += 2, out += 3) {
            const std::uint8_t* p = bgrOfIndex.data() + 3 * std::size_t{a[0]};
            const std::uint8_t* q = bgrOfIndex.data() + 3 * std::size_t{a[1]};
            const std::uint8_t* r = bgrOfIndex.data() + 3 * std::size_t{b[0]};
            const std::uint8_t* t = bgrOfIndex.data() + 3 * std::size_t{b[1]};
            for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((p[c] + q[c] + r[c] + t[c] + 2) >> 2);
        }
    }
}

// Level row 5 is made from rows 10 and 11 below, which must be complete and not yet overwritten in
// their ring. Each row below must hold at least 2 x width pixels.
void averageRows(const BandRing& below, BandRing& level, int width, int firstRow, int endRow)
{
    // Sums in three straight passes the compiler can vectorize: the two rows, then each sample with
    // the same sample of the next pixel; every other pixel of that is a pixel of the level.
    const std::size_t in = static_cast<std::size_t>(width) * 6;
    thread_local std::vector<std::uint16_t> sums;
    sums.resize(in + 3);
    for (int y = firstRow; y < endRow; ++y) {
        const std::uint8_t* __restrict a = below.row(2 * std::int64_t{y});
        const std::uint8_t* __restrict b = below.row(2 * std::int64_t{y} + 1);
        std::uint16_t* __restrict v = sums.data();
        for (std::size_t i = 0; i < in; ++i) v[i] = static_cast<std::uint16_t>(a[i] + b[i]);
        v[in] = v[in + 1] = v[in + 2] = 0;
        for (std::size_t i = 0; i < in; ++i) v[i] = static_cast<std::uint16_t>(v[i] + v[i + 3] + 2);
        std::uint8_t* __restrict out = level.row(y);
        for (int x = 0; x < width; ++x, out += 3, v += 6) {
            out[0] = static_cast<std::uint8_t>(v[0] >> 2);
            out[1] = static_cast<std::uint8_t>(v[1] >> 2);
            out[2] = static_cast<std::uint8_t>(v[2] >> 2);
        }
    }
}

// All three offsets start at the end of the data. A firstChunk of 0 or less means full-sized
// chunks from the start.
SourcePrefetch::SourcePrefetch(Prefetch prefetch, std::int64_t begin, std::int64_t end, std::int64_t ahead, std::int64_t chunk,
                               int readers, Release release, std::int64_t firstChunk, std::function<void()> covered)
    : prefetch_(std::move(prefetch)), release_(std::move(release)), coveredNotice_(std::move(covered)), begin_(begin), ahead_(std::max<std::int64_t>(ahead, 1)),
      chunk_(std::max<std::int64_t>(chunk, 1)), nextChunk_(firstChunk > 0 ? std::min(firstChunk, chunk_) : chunk_),
      reached_(end), in_(end), next_(end)
{
    try {
        for (int i = 0; i < std::max(readers, 1); ++i) threads_.emplace_back([this] { read(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread still
        // joinable ends the program, so those already started are joined here.
        stop();
        throw;
    }
}

void SourcePrefetch::read()
{
    try {
        readChunks();
    } catch (...) {
        // Reading ahead only helps (out of memory, say): the pass reads what it needs itself, and its
        // own reads report a failure.
        {
            std::lock_guard lock(mutex_);
            // Ends the loop of every reader, while in_ at begin_ makes every range count as
            // covered, so no one waits for bytes that will not come.
            next_ = begin_;
            in_ = begin_;
        }
        covered_.notify_all();
        if (coveredNotice_) coveredNotice_();
    }
}

// Each reader claims a range under the lock and fetches it without the lock, so several readers
// work at once on separate ranges.
void SourcePrefetch::readChunks()
{
    std::unique_lock lock(mutex_);
    while (!closing_ && next_ > begin_) {
        const std::int64_t to = next_;
        const std::int64_t from = std::max(begin_, to - nextChunk_);
        // With ahead 96 and chunks of 32, reached_ at 1000 allows the chunk from 904; the one from
        // 872 waits until reached_ is 968 or lower. After a wait everything is worked out anew, as
        // another reader may have taken the chunk.
        if (reached_ - from > ahead_) {
            moved_.wait(lock);
            continue;
        }
        next_ = from;
        // A first chunk of 4 and a full size of 32 give 4, 8, 16, 32, 32.
        nextChunk_ = std::min(chunk_, 2 * nextChunk_);
        lock.unlock();
        const platform::PositionedFile::Fetched fetched = prefetch_(from, to - from);
        lock.lock();
        // Without a release function nothing is noted, so consumed never calls an empty one.
        if (fetched == platform::PositionedFile::Fetched::Read && release_) readIn_.emplace_back(from, to);
        if (fetched == platform::PositionedFile::Fetched::Failed) {
            // A range that could not be read is not waited for: the pass's own reads report it.
            next_ = begin_;
            in_ = begin_;
        } else {
            done_.emplace_back(from, to);
            // Chunks come in out of order on several threads; in_ moves over those that join it.
            for (bool joined = true; joined;) {
                joined = false;
                // If in_ is 100 and 36 .. 68 comes in before 68 .. 100, it waits in done_; the
                // later chunk lowers in_ to 68, and the next round finds the waiting one and
                // lowers it to 36. The search restarts after each erase because the iterator is no
                // longer valid.
                for (auto it = done_.begin(); it != done_.end(); ++it) {
                    if (it->second == in_) {
                        in_ = it->first;
                        done_.erase(it);
                        joined = true;
                        break;
                    }
                }
            }
        }
        covered_.notify_all();
        if (coveredNotice_) {
            // The notice runs unlocked so that it may call covers, which takes the same mutex.
            lock.unlock();
            coveredNotice_();
            lock.lock();
        }
    }
}

SourcePrefetch::~SourcePrefetch() { stop(); }

void SourcePrefetch::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a reader between its test and its wait cannot miss it. A reader
        // in the middle of a fetch finishes that chunk before it can be joined.
        closing_ = true;
    }
    moved_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void SourcePrefetch::reached(std::int64_t offset)
{
    {
        std::lock_guard lock(mutex_);
        // The mark only moves down; a call with a higher or equal offset changes nothing and wakes
        // no one.
        if (offset >= reached_) return;
        reached_ = offset;
    }
    moved_.notify_all();
}

void SourcePrefetch::consumed(std::int64_t offset)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> done;
    {
        std::lock_guard lock(mutex_);
        // A chunk partly below the offset stays: at offset 900, the chunk 900 .. 932 is released
        // and 868 .. 900 is kept for a later call.
        const auto read = std::partition(readIn_.begin(), readIn_.end(), [&](const auto& c) { return c.first < offset; });
        done.assign(read, readIn_.end());
        readIn_.erase(read, readIn_.end());
    }
    // Released outside the lock, so the readers are not held up meanwhile.
    for (const auto& [from, to] : done) release_(from, to - from);
}

bool SourcePrefetch::covers(std::int64_t offset)
{
    std::lock_guard lock(mutex_);
    return in_ <= offset;
}

void SourcePrefetch::waitToCover(std::int64_t offset, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting and after each wake-up. A timeout is not reported, so
    // a caller that needs to know asks covers.
    covered_.wait_for(lock, timeout, [&] { return in_ <= offset; });
}

}  // namespace tessaro::engine
