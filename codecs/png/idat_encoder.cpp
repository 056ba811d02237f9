#include "codecs/png/idat_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "codecs/png/png_errors.hpp"
#include "codecs/png/png_rows.hpp"

namespace tessaro::png {

void IdatEncoder::begin(int level, std::uint32_t maxIdatSize, TFilters filters, std::uint32_t pixelStride,
                        ByteSink sink)
{
    level = std::clamp(level, 0, 9);
    if (deflate_ && deflate_->level() == level) {
        if (deflateReset(&deflate_->get()) != Z_OK) fail(Z_STREAM_ERROR);
    } else {
        deflate_.reset();
        deflate_.emplace(level);
    }
    sink_ = std::move(sink);
    filters_ = filters;
    pixelStride_ = pixelStride;
    // A chunk never exceeds the largest length the format allows; the buffer grows with the output
    // up to one chunk, so a large MaxIdatSize costs memory only when the data is there.
    chunkLimit_ = std::min<std::size_t>(std::max<std::uint32_t>(maxIdatSize, 1), 0x7FFFFFFFu);
    if (out_.size() < std::min<std::size_t>(chunkLimit_, 65536)) out_.resize(std::min<std::size_t>(chunkLimit_, 65536));
    z_stream& z = deflate_->get();
    z.next_out = out_.data();
    z.avail_out = static_cast<uInt>(std::min(out_.size(), chunkLimit_));
    // The previous row matters only to Up, Average and Paeth and to a choice among several filters.
    keepPrevious_ = !filters.only(pfSub);
}

void IdatEncoder::beginPass(std::uint32_t rowSize)
{
    rowSize_ = rowSize;
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        const bool needed = i == 0 || i == 5 || (filters_.contains(static_cast<TFilter>(i)));
        if (needed && buffers_[i].size() < rowSize) buffers_[i].resize(rowSize);
    }
    std::fill_n(buffers_[0].begin(), rowSize, std::uint8_t{0});
}

std::uint8_t IdatEncoder::chooseFilter()
{
    const std::uint32_t n = rowSize_, s = pixelStride_;
    const std::uint8_t* cur = buffers_[5].data();
    const std::uint8_t* prev = buffers_[0].data();
    if (filters_.contains(pfSub)) {
        std::uint8_t* o = buffers_[1].data();
        const std::uint32_t lead = std::min(s, n);
        std::memcpy(o, cur, lead);
        for (std::uint32_t i = lead; i < n; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - cur[i - s]);
    }
    if (filters_.contains(pfUp)) {
        std::uint8_t* o = buffers_[2].data();
        for (std::uint32_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    }
    if (filters_.contains(pfAverage)) {
        std::uint8_t* o = buffers_[3].data();
        for (std::uint32_t i = 0; i < n; ++i) {
            const int left = i >= s ? cur[i - s] : 0;
            o[i] = static_cast<std::uint8_t>(cur[i] - ((prev[i] + left) >> 1));
        }
    }
    if (filters_.contains(pfPaeth)) {
        std::uint8_t* o = buffers_[4].data();
        for (std::uint32_t i = 0; i < n; ++i) {
            const int left = i >= s ? cur[i - s] : 0;
            const int upperLeft = i >= s ? prev[i - s] : 0;
            o[i] = static_cast<std::uint8_t>(cur[i] - paethPredictor(left, prev[i], upperLeft));
        }
    }
    // The current row becomes the previous one, and is the output of None.
    if (keepPrevious_ && n) std::memcpy(buffers_[0].data(), cur, n);

    if (filters_.empty() || filters_.only(pfNone)) return pfNone;
    std::uint8_t result = pfNone;
    std::uint32_t best = 0;
    for (std::uint8_t f = pfNone; f <= pfPaeth; ++f) {
        const auto filter = static_cast<TFilter>(f);
        if (!filters_.contains(filter)) continue;
        if (filters_.only(filter)) return f;
        const std::uint8_t* b = buffers_[f].data();
        std::uint32_t count = 0;
        for (std::uint32_t j = 2; j < n; ++j) count += (b[j] == b[j - 1] || b[j] == b[j - 2]) ? 1 : 0;
        if (count > best) {
            best = count;
            result = f;
        }
    }
    return result;
}

void IdatEncoder::pushRow()
{
    const std::uint8_t f = chooseFilter();
    // With only Sub the previous row is not kept, so None is the current row itself.
    const std::uint8_t* filtered = f == pfNone && !keepPrevious_ ? buffers_[5].data() : buffers_[f].data();
    feed(&f, 1);
    feed(filtered, rowSize_);
}

void IdatEncoder::feed(const std::uint8_t* bytes, std::size_t count)
{
    z_stream& z = deflate_->get();
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(count);
    while (z.avail_in > 0) {
        const uInt inBefore = z.avail_in, outBefore = z.avail_out;
        const int status = deflate(&z, Z_NO_FLUSH);
        if (status != Z_OK) fail(status);
        if (z.avail_out == 0) {
            giveOutputRoom();
        } else if (z.avail_in == inBefore && z.avail_out == outBefore) {
            fail(Z_BUF_ERROR);  // no progress with room on both sides
        }
    }
}

void IdatEncoder::finish()
{
    z_stream& z = deflate_->get();
    z.next_in = nullptr;
    z.avail_in = 0;
    for (;;) {
        const uInt outBefore = z.avail_out;
        const int status = deflate(&z, Z_FINISH);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK) fail(status);
        if (z.avail_out == 0) {
            giveOutputRoom();
        } else if (z.avail_out == outBefore) {
            fail(Z_BUF_ERROR);
        }
    }
    if (z.next_out != out_.data()) emitChunk();
    sink_ = nullptr;
}

// The output buffer is full: a full chunk is written, a buffer still short of a chunk grows.
void IdatEncoder::giveOutputRoom()
{
    z_stream& z = deflate_->get();
    const std::size_t used = static_cast<std::size_t>(z.next_out - out_.data());
    if (used >= chunkLimit_) {
        emitChunk();
        return;
    }
    out_.resize(std::min(out_.size() * 2, chunkLimit_));
    z.next_out = out_.data() + used;
    z.avail_out = static_cast<uInt>(std::min(out_.size(), chunkLimit_) - used);
}

void IdatEncoder::emitChunk()
{
    z_stream& z = deflate_->get();
    const auto used = static_cast<std::uint32_t>(z.next_out - out_.data());
    writeChunk(sink_, "IDAT", out_.data(), used);
    z.next_out = out_.data();
    z.avail_out = static_cast<uInt>(std::min(out_.size(), chunkLimit_));
}

void IdatEncoder::fail(int status)
{
    // The stream is in an unknown state: drop it, so the next image starts afresh.
    deflate_.reset();
    sink_ = nullptr;
    RaiseError<EPNGZLIBError>(std::string(message::CompressionFailed) + std::string(zlibStatusText(status)));
}

}  // namespace tessaro::png
