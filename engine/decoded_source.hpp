#pragma once
// Sources of other formats than our own bitmap layout (PNG, TIFF, JPEG, ...), read through the image
// loader. The pass sees such a source as it sees a bitmap: stored rows of blue, green, red, bottom row
// first, here without filler and from offset 0. The rows are decoded once, top to bottom, as the reads
// ahead of the pass ask for them, and each piece is let go once the pass has read it, so only the rows
// between the pass and its reads ahead are held.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/conversion_state.hpp"
#include "engine/pass_file.hpp"
#include "loader/image_loader.hpp"

namespace tessaro::engine {

// Whether the file is read through the image loader: neither a ".dat" file nor one that begins with
// the bitmap's "BM" (those keep our own reader, whatever their header holds), and an image of a
// format the loader knows. `firstBytes` are the file's first bytes (fewer for a short file).
// Raises ESourceError when the file is no bitmap and the image loader module is missing.
bool isDecodedSource(const std::string& path, std::span<const std::uint8_t> firstBytes);

// The facts of a source the loader reads, laid out as stored rows of 3 bytes without filler.
// Raises ESourceError with the loader's message.
SourceFacts decodedSourceFacts(const std::string& path, const loader::LoadOptions& options);

class DecodedRows {
public:
    // Opens the source again for its rows, with the loader's threads set to `threads`.
    // Raises ESourceError.
    DecodedRows(const std::string& path, const SourceFacts& facts, const loader::LoadOptions& options, int threads);
    DecodedRows(const DecodedRows&) = delete;
    DecodedRows& operator=(const DecodedRows&) = delete;

    // The reads of the pass: pixel reads, the decoding ahead in pieces of whole rows (on one reader
    // thread: the loader decodes in order) and the release of what the pass has read.
    PassFile passFile();

    // Bytes of the stored layout; a read of rows not yet decoded decodes up to them. Raises
    // ESourceReadError when the file fails part-way (naming the file, the row and the loader's reason)
    // or when the rows were let go already.
    platform::ReadOutcome read(std::int64_t offset, std::span<std::uint8_t> out);
    // Decodes every row that holds a byte of the range; false when the file failed.
    bool decodeAhead(std::int64_t offset, std::int64_t length);
    // Lets go every piece at or above the lowest row that holds a byte of the range.
    void release(std::int64_t offset, std::int64_t length);

    // The most bytes of decoded rows held at once so far.
    std::int64_t peakHeld() const;
    // The damage the decoder reported so far (read with acceptDamaged).
    std::optional<loader::ImageDamage> damage() const
    {
        std::lock_guard decoding(decodeMutex_);
        return loader_.damage();
    }

private:
    struct Piece {
        int firstRow = 0;  // image rows firstRow .. firstRow + rows - 1, top row first
        int rows = 0;
        std::shared_ptr<std::vector<std::uint8_t>> bytes;
    };
    int rowOf(std::int64_t offset) const { return height_ - 1 - static_cast<int>(offset / stride_); }
    void decodeThrough(int row);

    std::string path_;
    int width_;
    int height_;
    std::int64_t stride_;
    loader::ImageLoader loader_;
    mutable std::mutex decodeMutex_;   // one decode at a time, in order
    mutable std::mutex mutex_;  // the pieces and the counts
    std::map<int, Piece> pieces_;  // by last row
    int decoded_ = 0;              // rows decoded so far
    int releasedThrough_ = -1;     // rows at or above it were let go
    std::string failure_;          // why the file failed part-way, once it has
    // Pieces let go, for the next ones: never more than were held at once.
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> spare_;
    std::int64_t held_ = 0;
    std::int64_t peakHeld_ = 0;
};

}  // namespace tessaro::engine
