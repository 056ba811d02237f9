/*
 * Decodes one LZW or deflate strip or tile into rows of samples, a chosen number of rows at each
 * call. read hands the room to lzw or inflate, which draw compressed bytes through refill, and
 * then undoes the horizontal differencing row by row. The input buffer and decoder state carry
 * over between calls, so rows come strictly from the top and a reader serves one unit.
 */
#include "loader/tiff_units.hpp"

#include <algorithm>
#include <cstring>

namespace tessaro::loader {

namespace {

constexpr std::size_t inputBytes = std::size_t{64} << 10;
constexpr int clearCode = 256, endCode = 257, firstFree = 258, mostCodes = 4096;

}  // namespace

TiffUnitReader::TiffUnitReader(const ReadAt& readFile, std::uint64_t offset, std::uint64_t count, int compression, int predictor,
                               int samples, std::size_t rowBytes)
    : readFile_(readFile), next_(offset), end_(offset + count), compression_(compression), predictor_(predictor), samples_(samples),
      rowBytes_(rowBytes), inputSize_(static_cast<std::size_t>(std::min<std::uint64_t>(count, inputBytes)))
{
    input_ = std::make_unique_for_overwrite<std::uint8_t[]>(inputSize_);
    if (compression_ == 5) {
        // The tables are left unfilled except for the 256 single bytes. Later entries are written
        // before they are read, because lzw refuses a code above the next free one.
        lzw_ = std::make_unique_for_overwrite<Lzw>();
        for (int c = 0; c < 256; ++c) {
            lzw_->prefix[c] = 0;
            lzw_->length[c] = 1;
            lzw_->last[c] = lzw_->first[c] = static_cast<std::uint8_t>(c);
        }
    } else {
        zipOpen_ = inflateInit(&zip_) == Z_OK;
        failed_ = !zipOpen_;
    }
}

TiffUnitReader::~TiffUnitReader()
{
    if (zipOpen_) inflateEnd(&zip_);
}

// Overwrites the whole input buffer, so it may be called only once the earlier bytes are used up.
// False means either the unit's end or a failed read.
bool TiffUnitReader::refill()
{
    if (next_ >= end_) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - next_, inputSize_));
    if (!readFile_(static_cast<std::int64_t>(next_), input_.get(), n)) return false;
    next_ += n;
    inputAt_ = 0;
    inputEnd_ = n;
    return true;
}

bool TiffUnitReader::read(std::uint8_t* rows, std::size_t count)
{
    // A failure is final: the decoder's state is then somewhere inside the unit, and later rows
    // could not be placed.
    if (failed_) return false;
    failed_ = !(lzw_ ? lzw(rows, rowBytes_ * count) : inflate(rows, rowBytes_ * count));
    if (failed_) return false;
    for (std::size_t k = 0; k < count; ++k) undoPredictor(rows + k * rowBytes_);
    return true;
}

// Each sample was stored as its difference from the same sample one pixel to the left, modulo 256:
// grey 10, 5, 250 becomes 10, 15, 9. It must follow the decoding of the whole call, since lzw
// copies strings from the rows as they were coded.
void TiffUnitReader::undoPredictor(std::uint8_t* row) const
{
    if (predictor_ == 2 && samples_ == 3) {
        std::uint8_t r = row[0], g = row[1], b = row[2];
        for (std::size_t i = 3; i + 2 < rowBytes_; i += 3) {
            row[i] = r = static_cast<std::uint8_t>(r + row[i]);
            row[i + 1] = g = static_cast<std::uint8_t>(g + row[i + 1]);
            row[i + 2] = b = static_cast<std::uint8_t>(b + row[i + 2]);
        }
    } else if (predictor_ == 2) {
        const auto s = static_cast<std::size_t>(samples_);
        for (std::size_t i = s; i < rowBytes_; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - s]);
    }
}

bool TiffUnitReader::lzw(std::uint8_t* out, std::size_t n)
{
    Lzw& z = *lzw_;
    const std::uint64_t base = z.decoded;  // of out[0]
    z.decoded += n;
    // First hands out what is left of a string that overran the previous call's rows. The loop
    // runs only when that is used up, so the pending room is free again.
    std::size_t done = std::min(n, z.pendingEnd - z.pendingAt);
    std::memcpy(out, z.pending + z.pendingAt, done);
    z.pendingAt += done;
    while (done < n) {
        if (z.ended) return false;
        while (z.bitCount < z.width) {
            if (inputAt_ == inputEnd_ && !refill()) return false;
            z.bits = (z.bits << 8) | input_[inputAt_++];
            z.bitCount += 8;
        }
        // Codes are packed from the highest bit first, so the oldest unread bits are at the top of
        // those held.
        const int code = static_cast<int>((z.bits >> (z.bitCount - z.width)) & ((1u << z.width) - 1));
        z.bitCount -= z.width;
        // A unit begins with a clear code; one that does not may be of the old, bit-reversed coding.
        if (!z.started && code != clearCode) return false;
        z.started = true;
        if (code == clearCode) {
            z.next = firstFree;
            z.width = 9;
            z.previous = -1;
            continue;
        }
        if (code == endCode) {
            z.ended = true;
            return false;
        }
        if (z.previous < 0) {
            // The first code after a clear is a byte of its own.
            if (code >= clearCode) return false;
        } else {
            // A code equal to the next free one names the string being defined now: the previous
            // string followed by its own first byte. A full table accepts no code but a clear or
            // the end.
            if (code > z.next || z.next >= mostCodes) return false;
            const int p = z.previous;
            z.prefix[z.next] = static_cast<std::uint16_t>(p);
            z.length[z.next] = static_cast<std::uint16_t>(z.length[p] + 1);
            z.first[z.next] = z.first[p];
            z.last[z.next] = code == z.next ? z.first[p] : z.first[code];
            // The new string is the previous one plus the byte after it in the output, so it can
            // be found where the previous one began. Adding entry 510 makes the next 511, and 511
            // + 1 reaches 512, so the next code has 10 bits.
            z.position[z.next] = z.lastAt;
            ++z.next;
            // The code width grows one code early: when the next code would need the wider one.
            if (z.next + 1 >= (1 << z.width) && z.width < 12) ++z.width;
        }
        z.previous = code;
        const std::size_t length = z.length[code];
        const std::uint64_t at = base + done;
        z.lastAt = at;
        if (length == 1) {
            out[done++] = z.last[code];
            continue;
        }
        const bool fits = length <= n - done;
        // Copies from the output only when the string began in this call's rows and is already
        // complete there. A string that is still being defined ends one byte past the output so
        // far, and takes the table walk below.
        if (fits && z.position[code] >= base && z.position[code] + length <= at) {
            const std::size_t from = static_cast<std::size_t>(z.position[code] - base);
            // A short string as one copy of 16 bytes while they lie in the rows: the bytes past it are
            // written again by the strings that follow.
            if (length <= 16 && done + 16 <= n) {
                std::uint8_t run[16];
                std::memcpy(run, out + from, 16);
                std::memcpy(out + done, run, 16);
            } else {
                std::memcpy(out + done, out + from, length);
            }
            done += length;
            continue;
        }
        std::uint8_t* to = fits ? out + done : z.pending;
        int c = code;
        // The table links each string to its prefix, so it is written from its last byte
        // backwards; the length, not a marker, ends the walk.
        for (std::size_t i = length; i-- > 0;) {
            to[i] = z.last[c];
            c = z.prefix[c];
        }
        if (fits) {
            done += length;
        } else {
            const std::size_t part = n - done;
            std::memcpy(out + done, z.pending, part);
            z.pendingAt = part;
            z.pendingEnd = length;
            done = n;
        }
    }
    return true;
}

bool TiffUnitReader::inflate(std::uint8_t* out, std::size_t n)
{
    zip_.next_out = out;
    zip_.avail_out = static_cast<uInt>(n);
    while (zip_.avail_out > 0) {
        // Output may still be held inside the inflater when every input byte is in.
        if (zip_.avail_in == 0 && refill()) {
            zip_.next_in = input_.get();
            zip_.avail_in = static_cast<uInt>(inputEnd_);
        }
        const int status = ::inflate(&zip_, Z_NO_FLUSH);
        // A stream that ends before the rows are full is a failure. With no input left and nothing
        // more to give, zlib returns an error status, which ends the loop on the next line.
        if (status == Z_STREAM_END) return zip_.avail_out == 0;
        if (status != Z_OK) return false;
    }
    return true;
}

}  // namespace tessaro::loader
