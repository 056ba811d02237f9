#pragma once
// A TIFF of strips or tiles decoded in bands of its rows on several threads at once. Each band is a
// few rows of strips or one row of tiles, and a band of tiles is cut into blocks of its columns; every
// band or block is given to the library as a file of its own (see tiff_layout.hpp), decoded on any
// of the threads and let go, a few bands ahead of the reader, so no more than those bands are held.
// Uncompressed grey or RGB samples need no decoding: they are read straight from the file's units.
// LZW or deflate of such samples is decoded by our own code (tiff_units.hpp), straight into the
// band; strips so decoded are each taken by one thread from the top, and handed out in bands of a
// few of their rows as they are decoded, so that a tall strip is never held whole.
#include <vips/vips.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader/tiff_layout.hpp"

namespace tessaro::loader {

class TiffBands {
public:
    // Turns `width` pixels of the library's samples into the row handed out, from `row` on.
    using ConvertRow = std::function<void(const std::uint8_t* samples, int width, std::uint8_t* row)>;
    // Whether the image is read in bands: not when one row of its strips or tiles, decoded, takes more
    // than half the room the bands may hold (the library's plain read holds one such row alone).
    static bool suits(const TiffLayout& layout, std::int64_t rowBytes);
    // `like` the image the pieces must match (its size, bands and sample format); `rowBytes` the bytes
    // of a row handed out. Each row is converted on the thread that decodes it.
    TiffBands(const std::string& path, TiffLayout layout, VipsImage* like, std::int64_t rowBytes, ConvertRow convert, int threads);
    ~TiffBands();
    TiffBands(const TiffBands&) = delete;
    TiffBands& operator=(const TiffBands&) = delete;

    // Row `row` (0 = top), converted: waits for the band that holds it. The rows are asked for top
    // to bottom, and asking for one lets go the bands above its band, as releaseAbove(row) does: the
    // workers never wait for room that only a later call would make, however many rows one read of
    // the caller spans. Valid until a row of a later band is asked for or releaseAbove passes it; null
    // when its band failed (the rows must then be read the plain way).
    const std::uint8_t* rowAt(int row);
    // The rows above `row` are no longer needed: their bands are let go, and more decoded.
    void releaseAbove(int row);

    // The bands held at once, at most (decoded, being decoded or waiting to be read).
    int window() const { return window_; }

private:
    struct Band {
        int blocksDone = 0;
        bool failed = false;
        std::unique_ptr<std::uint8_t[]> bytes;
    };
    // The band that holds the row, and its first row.
    int bandOf(int row) const;
    int firstRowOf(int band) const;
    std::size_t bandRoom() const { return static_cast<std::size_t>(rowsPerBand_) * static_cast<std::size_t>(rowBytes_); }
    void work();
    void workOnStrips();
    // releaseAbove's, under the lock; true when a band was let go (the workers may go on).
    bool releaseBandsAbove(int band);
    // `part` the band's place in its row of units, when that row is cut into bands.
    bool decode(const TiffPiece& piece, int part, std::uint8_t* band);
    bool copyRaw(const TiffPiece& piece, std::uint8_t* band);
    bool decodeUnits(const TiffPiece& piece, int part, std::uint8_t* band);

    std::string path_;
    TiffLayout layout_;
    int fd_ = -1;
    std::uint8_t firstBytes_[8] = {};
    int width_ = 0, bands_ = 0, height_ = 0;
    VipsBandFormat format_ = VIPS_FORMAT_UCHAR;
    std::int64_t rowBytes_ = 0;
    ConvertRow convert_;
    std::uint32_t unitRowsPerBand_ = 1, columnsPerBlock_ = 1;
    int rowsPerBand_ = 0, bandCount_ = 0, blocksPerBand_ = 1, window_ = 0;
    // Strips of our own decoding (byStrips_), or tiles of it at one thread when a row of them is large:
    // each row of units in bandsPerStrip_ bands of rowsPerBand_ rows (its last fewer).
    bool byStrips_ = false;
    int bandsPerStrip_ = 1;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Band> held_;
    // Room for the bands held at once, made when the reading begins and never cleared: the pages of
    // a band's room are touched first by the thread that decodes into it, and never under the lock.
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
    int nextBand_ = 0, nextBlock_ = 0;  // the next piece a worker takes
    int lowestNeeded_ = 0;              // bands below it are let go
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tessaro::loader
