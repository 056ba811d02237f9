#pragma once
// One strip or tile of a TIFF compressed with LZW or deflate, decoded row by row straight from the
// file: only a small buffer of its compressed bytes and the decoder's table are held, never the whole
// unit. 8-bit samples, with or without horizontal differencing. A unit that is not well formed is not
// decoded at all (read() says false), so that the library's own reading of it says why.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "loader/tiff_layout.hpp"

namespace tessaro::loader {

class TiffUnitReader {
public:
    // The unit of `count` bytes at `offset` of the file; `compression` 5 (LZW), 8 or 32946 (deflate),
    // `predictor` 1 or 2; rows of `rowBytes` bytes of `samples` samples a pixel.
    TiffUnitReader(const ReadAt& readFile, std::uint64_t offset, std::uint64_t count, int compression, int predictor, int samples,
                   std::size_t rowBytes);
    ~TiffUnitReader();
    TiffUnitReader(const TiffUnitReader&) = delete;
    TiffUnitReader& operator=(const TiffUnitReader&) = delete;

    // The unit's next `count` rows into `rows` (rowBytes bytes each, one after another); false when the
    // unit ends before them, or is damaged. Many rows at once decode faster: their strings are copied.
    bool read(std::uint8_t* rows, std::size_t count = 1);

private:
    bool refill();
    void undoPredictor(std::uint8_t* row) const;
    bool lzw(std::uint8_t* out, std::size_t n);
    bool inflate(std::uint8_t* out, std::size_t n);

    const ReadAt& readFile_;
    std::uint64_t next_, end_;  // of the unit's bytes still to read
    int compression_, predictor_, samples_;
    std::size_t rowBytes_;
    std::unique_ptr<std::uint8_t[]> input_;
    std::size_t inputSize_ = 0;
    std::size_t inputAt_ = 0, inputEnd_ = 0;
    bool failed_ = false;

    // LZW: codes of 9 to 12 bits, the highest bit first; each string is its prefix's and one byte.
    // Each string also lies in the unit's decoded bytes, from `position` on: copied from there while
    // those bytes are still in the row being decoded.
    struct Lzw {
        std::uint16_t prefix[4096];
        std::uint16_t length[4096];
        std::uint8_t last[4096], first[4096];
        std::uint64_t position[4096];
        std::uint64_t decoded = 0, lastAt = 0;  // bytes decoded before this read; where the last string began
        int next = 258, width = 9, previous = -1;
        std::uint64_t bits = 0;
        int bitCount = 0;
        bool started = false, ended = false;
        std::uint8_t pending[4096];  // the rest of a string that did not fit the bytes asked for
        std::size_t pendingAt = 0, pendingEnd = 0;
    };
    std::unique_ptr<Lzw> lzw_;
    z_stream zip_{};
    bool zipOpen_ = false;
};

}  // namespace tessaro::loader
