#pragma once
// The source read once for a whole pyramid, from the top image row down (the end of the file first),
// in large pieces brought into the system's file cache ahead of the readers. Level 1's cells
// are cut from each band of stored rows as it is read, and the samples of every higher level are
// copied from the same rows into that level's own rows: level k pixel (X, Y) is source pixel
// (X f, Y f), f = 2^(k-1), as the cell sampler reads it, so no level needs the file a second time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/conversion_state.hpp"
#include "platform/positioned_file.hpp"

namespace tessaro::engine {

// A level as the pass sees it.
struct PassLevel {
    LevelGeometry geometry;
    int factor = 1;         // 2^(k-1)
    bool streamed = false;  // the last level's one cell, too large to hold: encoded row by row as its rows arrive
    int ringRows = 0;       // level 2 on: rows of stored pixel bytes held for its bands

    // Bands of cells: the cell rows of the grid; the last level's one cell is one band of all its rows.
    int bands() const { return geometry.Rows; }
    int bandBegin(int band) const { return band * geometry.CellSize; }
    int bandEnd(int band) const;
};

// The pass over the levels planned for a run, level 1 first. A higher level holds one band of its
// rows and the rows `aheadBands` more level-1 bands give it, so the level-1 bands after the one that
// completes its band can be read and encoded while the cells of that band are; the streamed level
// holds the rows of aheadBands + 1 level-1 bands.
std::vector<PassLevel> planPass(const std::vector<LevelGeometry>& levels, int aheadBands = 1);

// The rows of `level` whose source rows lie before source row `sourceRow`: those a pass has read
// once it has read every source row above sourceRow.
int levelRowsBefore(const PassLevel& level, std::int64_t sourceRow);

// The source rows a pass has read once level-1 band `band` is done.
std::int64_t sourceRowsThrough(const PassLevel& first, int band, int sourceHeight);

// The bytes a pass holds for the rows of its higher levels: with one band ahead, about
// 4/3 x CellSize x Width x BytesPerPixel of the source with the default levels (a level's band and the
// rows of one level-1 band, each level half as wide as the one before).
std::int64_t ringBytesOf(const std::vector<PassLevel>& levels, int bytesPerPixel);

// Rows of one level's stored pixel bytes (as the source stores them: blue, green, red, or a palette
// index) in a ring: level row Y lives in slot Y % capacity, so a band is overwritten only by a
// later one.
class BandRing {
public:
    BandRing() = default;
    BandRing(int width, int bytesPerPixel, int capacity);

    std::uint8_t* row(std::int64_t y) { return bytes_.get() + static_cast<std::size_t>(y % capacity_) * rowBytes_; }
    const std::uint8_t* row(std::int64_t y) const { return bytes_.get() + static_cast<std::size_t>(y % capacity_) * rowBytes_; }
    std::size_t rowBytes() const { return rowBytes_; }
    int capacity() const { return capacity_; }

private:
    std::size_t rowBytes_ = 0;
    int capacity_ = 1;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

// A higher level whose samples are copied out of the level-1 rows.
struct SampleTarget {
    int factor = 1;
    int width = 0;   // the level's width and height
    int height = 0;
    BandRing* ring = nullptr;
};

// Copies what the targets sample from a piece of stored source rows: image rows y0 .. y0 + rows - 1
// (0 = top), source columns x0 .. x0 + width - 1, row i of the piece starting at piece + i x stride
// (negative for rows as the file stores them, bottom first).
// Pieces that share no sample may be copied at once on several threads.
void copySamples(const std::uint8_t* piece, std::ptrdiff_t stride, int y0, int rows, int x0, int width, int bytesPerPixel,
                 std::span<const SampleTarget> targets);

// Averaged levels: the stored rows of a piece of level 1 (as copySamples takes them) copied whole into
// `ring` as blue, green, red, a palette index through `bgrOfIndex` (256 x 3 bytes; empty for 3-byte
// pixels), so that the level above can be made from them once its rows are all in.
void copyLevelOneRows(const std::uint8_t* piece, std::ptrdiff_t stride, int y0, int rows, int x0, int width, int bytesPerPixel,
                      std::span<const std::uint8_t> bgrOfIndex, BandRing& ring);

// Averaged levels with an even cell size, where every 2 x 2 block of level 1 lies in one piece: the
// pixels of level 2 whose blocks lie in the piece (y0 and x0 even), each the mean of its block rounded
// half up, into `level` as blue, green, red (palette indices through `bgrOfIndex`).
void averagePieceIntoLevelTwo(const std::uint8_t* piece, std::ptrdiff_t stride, int y0, int rows, int x0, int width, int bytesPerPixel,
                              std::span<const std::uint8_t> bgrOfIndex, BandRing& level, int levelWidth, int levelHeight);

// Averaged levels: rows firstRow .. endRow - 1 of a level `width` pixels wide, each pixel the mean of
// the 2 x 2 pixels of rows 2Y and 2Y + 1 of the level below, rounded half up; 3 bytes a pixel.
void averageRows(const BandRing& below, BandRing& level, int width, int firstRow, int endRow);

// Brings the pixel data into the system's file cache ahead of the pass, on `readers` threads of its
// own: from the end of the file down in chunks, each read front to back (storage reads a forward run
// faster than a backward one), a chunk no further than `ahead` bytes below the lowest offset the pass
// has reached. The first chunk is `firstChunk` bytes, each next one twice the one before up to `chunk`,
// so the pass can begin soon. The pass hands out the cells of a band once its rows are in, so the
// workers find their bytes in memory instead of waiting for small reads of their own.
class SourcePrefetch {
public:
    // Brings a range into the cache, and says how it found it (a range that cannot be read is left to
    // the reads of the pass, which report why).
    using Prefetch = std::function<platform::PositionedFile::Fetched(std::int64_t offset, std::int64_t length)>;
    // Lets a range the pass has read leave the cache.
    using Release = std::function<void(std::int64_t offset, std::int64_t length)>;
    // With `release`, the chunks it read in (not those it found in the cache) are released as soon as
    // the pass has read them: a source larger than the cache would otherwise push out the chunks read
    // ahead before the pass gets to them.
    // `covered`, when given, is called on a reader's thread whenever more of the file is in.
    SourcePrefetch(Prefetch prefetch, std::int64_t begin, std::int64_t end, std::int64_t ahead,
                   std::int64_t chunk = std::int64_t{32} << 20, int readers = 2, Release release = {},
                   std::int64_t firstChunk = 0, std::function<void()> covered = {});
    // Stops and joins the threads.
    ~SourcePrefetch();
    SourcePrefetch(const SourcePrefetch&) = delete;
    SourcePrefetch& operator=(const SourcePrefetch&) = delete;

    // The pass is about to read the bytes from `offset` on (nothing below it yet).
    void reached(std::int64_t offset);
    // The pass has read every byte from `offset` on and needs none of them again.
    void consumed(std::int64_t offset);
    // Whether the bytes from `offset` to the end are in (or will not be: a range that failed).
    bool covers(std::int64_t offset);
    // Waits at most `timeout` for covers(offset).
    void waitToCover(std::int64_t offset, std::chrono::milliseconds timeout);

private:
    void read();
    void readChunks();
    void stop();

    Prefetch prefetch_;
    Release release_;
    std::function<void()> coveredNotice_;
    const std::int64_t begin_;
    const std::int64_t ahead_;
    const std::int64_t chunk_;
    std::int64_t nextChunk_;  // the size of the next chunk
    std::mutex mutex_;
    std::condition_variable moved_;    // the pass moved on, or the pass ends
    std::condition_variable covered_;  // a chunk came in
    std::int64_t reached_;  // lowest offset the pass has reached
    std::int64_t in_;       // lowest offset from which every byte is in
    std::int64_t next_;     // the end of the next chunk to read
    std::vector<std::pair<std::int64_t, std::int64_t>> done_;  // chunks read below in_, not yet joined to it
    std::vector<std::pair<std::int64_t, std::int64_t>> readIn_;  // chunks it read in, not yet released
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tessaro::engine
