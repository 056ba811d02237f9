#pragma once
// A TIFF of strips read in bands of its strips on several threads at once. The library decodes a
// TIFF of strips only from its top, one strip after another, so each band is given to it as a file of
// its own: the same bytes, behind a directory that lists only the band's strips (and its height as
// the image's). Every band is loaded, decoded and let go by itself, a few bands ahead of the reader,
// so no more than those bands are ever held.
#include <vips/vips.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::loader {

// Where a classic TIFF's first directory and its strips lie; empty when the file is not one whose
// strips can be read apart (tiles, planes apart, BigTIFF, a directory that does not add up).
struct StripLayout {
    bool littleEndian = true;
    std::int64_t fileSize = 0;
    std::uint32_t height = 0;
    std::uint32_t rowsPerStrip = 0;
    std::vector<std::uint32_t> offsets, counts;
    std::vector<std::uint8_t> entries;  // the directory's entries as the file holds them
    int entryCount = 0;
};
bool readStripLayout(const std::string& path, StripLayout& layout);

class StripBands {
public:
    // `rowBytes` the bytes of one row of the library's samples; `like` the image the bands must match.
    StripBands(const std::string& path, StripLayout layout, VipsImage* like, std::int64_t rowBytes, int threads);
    ~StripBands();
    StripBands(const StripBands&) = delete;
    StripBands& operator=(const StripBands&) = delete;

    // Row `row` (0 = top), of the library's samples: waits for the band that holds it. Valid until
    // releaseBelow passes it; null when its band failed (the rows must then be read the plain way).
    const std::uint8_t* rowAt(int row);
    // The rows above `row` are no longer needed: their bands are let go, and more decoded.
    void releaseBelow(int row);

private:
    struct Band {
        bool done = false;
        bool failed = false;
        std::vector<std::uint8_t> bytes;
    };
    void work();
    bool decode(int band, std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> directoryOf(int band, std::uint32_t at) const;

    std::string path_;
    StripLayout layout_;
    int fd_ = -1;
    int width_ = 0, bands_ = 0, height_ = 0;
    VipsBandFormat format_ = VIPS_FORMAT_UCHAR;
    std::int64_t rowBytes_ = 0;
    int rowsPerBand_ = 0, bandCount_ = 0, window_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Band> held_;
    std::vector<std::vector<std::uint8_t>> spare_;  // the bytes of bands let go, for the next
    int nextBand_ = 0;      // the next band a worker takes
    int lowestNeeded_ = 0;  // bands below it are let go
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tessaro::loader
