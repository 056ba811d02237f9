#include "codecs/png/png_reduced_rows.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_format.hpp"
#include "codecs/png/png_rows.hpp"
#include "codecs/png/zlib_streams.hpp"

namespace tessaro::png {

using codecs::ByteReader;
using codecs::CellWindow;
using codecs::ECellRows;
using codecs::reducedEdge;
using codecs::RowSink;
using Reason = ECellRows::Reason;

namespace {

constexpr std::uint32_t opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return 0xFF000000u | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
}

// A chunk up to this size is read whole and its CRC checked before its data is used, as a damaged
// chunk is then named by its CRC; a larger one is used as it comes and its CRC checked at its end.
constexpr std::uint32_t wholeChunkLimit = 1 << 20;
// The pieces a larger chunk is read in.
constexpr std::size_t pieceSize = 64 * 1024;

// Inflates the image data and hands on every 2^shift-th row, every 2^shift-th pixel of it.
class ReducedRows {
public:
    ReducedRows(int width, int height, int colourType, int shift, const RowSink& sink)
        : width_(width), height_(height), colourType_(colourType), shift_(shift), sink_(sink)
    {
        bpp_ = colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1;
        stride_ = std::size_t(width) * std::size_t(bpp_);
        current_.assign(stride_ + 1, 0);
        previous_.assign(stride_, 0);
        out_.resize(std::size_t(reducedEdge(width, shift)));
        palette_.fill(0xFF000000u);  // past the table: black
    }

    void setPalette(const std::uint8_t* p, std::uint32_t bytes)
    {
        for (std::uint32_t i = 0; i < bytes / 3 && i < 256; ++i) palette_[i] = opaque(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    }

    // Feeds compressed image data; false once the stream is complete.
    bool feed(const std::uint8_t* data, std::size_t size)
    {
        if (ended_) return false;
        z_stream& z = z_.get();
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        while (z.avail_in > 0 && !ended_) {
            z.next_out = current_.data() + filled_;
            z.avail_out = static_cast<uInt>(current_.size() - filled_);
            const int r = inflate(&z, Z_NO_FLUSH);
            filled_ = current_.size() - z.avail_out;
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) throw ECellRows(Reason::PngDataDamaged, {}, z.msg ? z.msg : "");
            if (filled_ == current_.size()) {
                if (row_ < height_ && !takeRow()) ended_ = stopped_ = true;
                filled_ = 0;
                if (row_ == height_) ended_ = true;  // bytes after the last row are left alone
            }
            if (r == Z_STREAM_END) ended_ = true;
            if (r == Z_BUF_ERROR && z.avail_out != 0) break;
        }
        return !ended_;
    }

    int rowsDone() const { return row_; }
    bool stopped() const { return stopped_; }

private:
    // Unfilters the row that just came in and hands it on when it is kept; false when the sink wants
    // no more rows.
    bool takeRow()
    {
        std::uint8_t* row = current_.data() + 1;
        if (current_[0] > 4) throw ECellRows(Reason::PngBadFilter, {current_[0], row_});
        unfilterRow(current_[0], row, previous_.data(), static_cast<std::uint32_t>(stride_), static_cast<std::uint32_t>(bpp_));
        bool more = true;
        if (row_ % (1 << shift_) == 0) {
            std::uint32_t* to = out_.data();
            const int step = 1 << shift_;
            const std::size_t b = std::size_t(bpp_);
            for (int x = 0, o = 0; x < width_; x += step, ++o) {
                const std::uint8_t* p = row + std::size_t(x) * b;
                switch (colourType_) {
                case 2:
                case 6: to[o] = opaque(p[0], p[1], p[2]); break;
                case 3: to[o] = palette_[p[0]]; break;
                default: to[o] = opaque(p[0], p[0], p[0]); break;
                }
            }
            more = sink_(row_ >> shift_, to);
        }
        std::memcpy(previous_.data(), row, stride_);
        ++row_;
        return more;
    }

    int width_, height_, colourType_, shift_;
    const RowSink& sink_;
    bool stopped_ = false;
    std::vector<std::uint32_t> out_;  // the kept pixels of the row
    int bpp_ = 1;
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> current_;  // the filter byte, then the row
    std::vector<std::uint8_t> previous_;
    std::size_t filled_ = 0;
    int row_ = 0;
    bool ended_ = false;
    std::array<std::uint32_t, 256> palette_{};
    InflateStream z_;
};

// Reads exactly out.size() bytes; false when the bytes end first.
bool readFully(const ByteReader& read, std::uint8_t* out, std::size_t count)
{
    while (count > 0) {
        const std::size_t got = std::min(read(std::span<std::uint8_t>(out, count)), count);
        if (got == 0) return false;
        out += got;
        count -= got;
    }
    return true;
}

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* p, std::size_t n) { return static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n))); }

}  // namespace

void decodePngRows(const ByteReader& read, int width, int height, int shift, const CellWindow& window, const RowSink& whole)
{
    // The rows of the window out of the rows of the whole cell, every one of which is inflated.
    const int top = window.y >> shift, count = reducedEdge(window.height, shift), left = window.x >> shift;
    const RowSink sink = [&](int y, const std::uint32_t* row) {
        if (y < top) return true;
        if (y >= top + count) return false;
        return whole(y - top, row + left);
    };
    std::array<std::uint8_t, 8> start{};
    if (!readFully(read, start.data(), start.size()) || !std::equal(start.begin(), start.end(), pngSignature.begin()))
        throw ECellRows(Reason::PngNoSignature, {});
    std::optional<ReducedRows> rows;
    std::vector<std::uint8_t> data;
    bool first = true;
    while (true) {
        std::array<std::uint8_t, 8> head{};
        if (!readFully(read, head.data(), head.size())) throw ECellRows(Reason::PngCutShort, {});
        const std::uint32_t length = readBigEndian(head.data());
        if (length > 0x7FFFFFFFu) throw ECellRows(Reason::PngCutShort, {});  // no stream the cell's bytes can hold
        const char* type = reinterpret_cast<const char*>(head.data() + 4);
        const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
        const auto checkCrc = [&](std::uint32_t crc) {
            std::array<std::uint8_t, 4> stored{};
            if (!readFully(read, stored.data(), stored.size())) throw ECellRows(Reason::PngCutShort, {});
            if (crc != readBigEndian(stored.data())) throw ECellRows(Reason::PngBadCrc, {}, std::string(type, 4));
        };
        std::uint32_t crc = crcOf(crcOf(0, nullptr, 0), head.data() + 4, 4);
        if (length > wholeChunkLimit) {
            // Image data is used as it comes, a piece at a time; no other chunk of a cell is this large,
            // and its bytes are passed over.
            const bool used = !first && is("IDAT");
            data.resize(pieceSize);
            for (std::uint32_t rest = length; rest > 0;) {
                const std::size_t n = std::min<std::size_t>(rest, pieceSize);
                if (!readFully(read, data.data(), n)) throw ECellRows(Reason::PngCutShort, {});
                crc = crcOf(crc, data.data(), n);
                rest -= static_cast<std::uint32_t>(n);
                if (used && !rows->feed(data.data(), n) && rows->stopped()) return;
            }
            checkCrc(crc);
            if (first) throw ECellRows(Reason::PngNoHeader, {});
            if (is("IEND")) break;
            continue;
        }
        data.resize(length);
        if (!readFully(read, data.data(), length)) throw ECellRows(Reason::PngCutShort, {});
        checkCrc(crcOf(crc, data.data(), length));
        if (first) {
            if (!is("IHDR") || length < 13) throw ECellRows(Reason::PngNoHeader, {});
            first = false;
            const std::int64_t w = readBigEndian(data.data()), h = readBigEndian(data.data() + 4);
            if (w != width || h != height) throw ECellRows(Reason::WrongSize, {w, h});
            const int depth = data[8], colourType = data[9], interlace = data[12];
            const bool known = colourType == 0 || colourType == 2 || colourType == 3 || colourType == 4 || colourType == 6;
            if (depth != 8 || !known || interlace != 0) throw ECellRows(Reason::PngUnsupported, {depth, colourType, interlace});
            rows.emplace(width, height, colourType, shift, sink);
            continue;
        }
        if (is("PLTE")) {
            rows->setPalette(data.data(), length);
        } else if (is("IDAT")) {
            if (!rows->feed(data.data(), length) && rows->stopped()) return;
        } else if (is("IEND")) {
            break;
        }
    }
    if (rows->rowsDone() < std::min(height, window.y + window.height)) throw ECellRows(Reason::PngRowsMissing, {rows->rowsDone(), height});
}

}  // namespace tessaro::png
