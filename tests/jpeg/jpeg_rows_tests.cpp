// Cells decoded a row at a time, whole or reduced by libjpeg's scaling, checked against the full
// decode of the same bytes by libjpeg called directly: whole at shift 0, the mean of each block within
// a few levels at shifts 1 to 3, every other pixel of the 1/8 decode beyond; a window is the same
// pixels as the whole decode's; damage is named in libjpeg's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "codecs/cell_rows.hpp"
#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "platform/level_layout.hpp"
#include "tests/jpeg/reference_jpeg.hpp"

namespace {

using tessaro::codecs::CellWindow;
using tessaro::codecs::ECellRows;
using tessaro::codecs::reducedEdge;
using tessaro::jpegtest::Bytes;

// Rows are appended from the top, so height is the number of rows received so far. at() checks no
// bounds: a wrong size has to be caught before a pixel loop runs.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xFFRRGGBB
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

// Feeds the bytes through a reader callback and gathers the rows from a row callback. Without a
// window the whole cell is asked for; piece caps how many bytes one read hands over, so 1 makes
// the decoder refill after every byte.
Picture decodeRows(const Bytes& jpeg, int width, int height, int shift, std::optional<CellWindow> window = std::nullopt,
                   std::size_t piece = 1 << 20)
{
    const CellWindow w = window.value_or(CellWindow{0, 0, width, height});
    // The row callback gets a bare pointer and no length, so the width has to be known before the
    // first row. It follows from the window, not from the cell.
    Picture out{reducedEdge(w.width, shift), 0, {}};
    std::size_t at = 0;
    tessaro::codecs::decodeCellRows(
        tessaro::platform::layout::methodJpeg,
        [&](std::span<std::uint8_t> into) {
            // The least of what is asked for, what is left and the cap. at never passes the size,
            // so the subtraction cannot wrap, and once the bytes run out each read returns 0.
            const std::size_t n = std::min({into.size(), jpeg.size() - at, piece});
            std::copy_n(jpeg.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
            at += n;
            return n;
        },
        width, height, shift,
        [&](int y, const std::uint32_t* row) {
            // Compared with the rows already held, this catches a row skipped, repeated or out of
            // order. It cannot be an ASSERT, which returns void, as the lambda returns bool.
            EXPECT_EQ(y, out.height);
            out.pixels.insert(out.pixels.end(), row, row + out.width);
            ++out.height;
            return true;
        },
        window);
    return out;
}

// A smooth picture with a few edges, as photographs are, encoded as the converter encodes a cell.
tessaro::platform::Raster pictureRaster(int width, int height)
{
    tessaro::platform::Raster raster(width, height, tessaro::platform::PixelFormat::Bits24);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = raster.scanline(y) + 3 * x;
            p[0] = std::uint8_t(60 + x / 2);               // blue
            p[1] = std::uint8_t(40 + (x + y) / 3);         // green
            // Red passes 255 in the larger pictures and wraps in the cast: at x = 202, y = 156 it
            // is 350 + 60 = 410, stored as 154. That adds edges besides the step after x = 120.
            p[2] = std::uint8_t(x * y / 90 + (x > 120 ? 60 : 0));  // red
        }
    return raster;
}

Bytes encoded(const tessaro::platform::Raster& raster)
{
    tessaro::platform::MemoryStream out;
    tessaro::jpeg::EncodeJpegTile(raster, 90, false, out);
    return Bytes(out.data(), out.data() + out.size());
}

// c counts 0 red, 1 green, 2 blue, the order of the reference samples: for 0xFF102030 and c = 1
// the shift is 8 and the result 0x20.
std::uint32_t channel(std::uint32_t p, int c) { return (p >> (16 - 8 * c)) & 0xFF; }

TEST(JpegRows, ShiftsAgainstTheFullDecode)
{
    // Neither edge is a multiple of 8, so the blocks at the right and bottom are partial at every
    // reduction.
    constexpr int width = 203, height = 157;
    const Bytes jpeg = encoded(pictureRaster(width, height));
    const tessaro::jpegtest::ReferenceImage full = tessaro::jpegtest::referenceDecode(jpeg, false);
    ASSERT_EQ(full.components, 3);
    const auto fullAt = [&](int x, int y, int c) { return int(full.samples[3 * (std::size_t(y) * width + std::size_t(x)) + std::size_t(c)]); };

    const Picture whole = decodeRows(jpeg, width, height, 0);
    ASSERT_EQ(whole.height, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(int(channel(whole.at(x, y), c)), fullAt(x, y, c)) << x << "," << y;

    for (int shift = 1; shift <= 3; ++shift) {
        SCOPED_TRACE(shift);
        const Picture reduced = decodeRows(jpeg, width, height, shift);
        ASSERT_EQ(reduced.width, reducedEdge(width, shift));
        ASSERT_EQ(reduced.height, reducedEdge(height, shift));
        const int step = 1 << shift;
        long total = 0, count = 0;
        int worst = 0;
        for (int y = 0; y < reduced.height; ++y)
            for (int x = 0; x < reduced.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    long sum = 0, n = 0;
                    // Clamped to the picture: at shift 3 the block that starts at x = 200 has only
                    // columns 200 to 202, and n counts just the pixels summed.
                    for (int yy = y * step; yy < std::min(height, (y + 1) * step); ++yy)
                        for (int xx = x * step; xx < std::min(width, (x + 1) * step); ++xx, ++n) sum += fullAt(xx, yy, c);
                    // Adding n / 2 rounds the mean to nearest: a sum of 10 over 4 pixels gives 3,
                    // not 2.
                    const int d = std::abs(int(channel(reduced.at(x, y), c)) - int((sum + n / 2) / n));
                    worst = std::max(worst, d);
                    total += d;
                    ++count;
                }
        EXPECT_LE(worst, 48);  // at the hard edge, where the scaled transform rings
        // The worst case alone would let a small error everywhere pass; the average catches a
        // decode that is shifted or off in brightness.
        EXPECT_LE(double(total) / double(count), 1.5);
    }
    // Beyond 1/8: every other pixel of every other row of the 1/8 decode, and so on.
    const Picture eighth = decodeRows(jpeg, width, height, 3);
    for (int shift = 4; shift <= 9; ++shift) {
        SCOPED_TRACE(shift);
        const Picture reduced = decodeRows(jpeg, width, height, shift);
        // Shift 4 gives 2 and shift 9 gives 64. Pixels are picked here, not averaged, so the
        // comparison can be exact.
        const int step = 1 << (shift - 3);
        ASSERT_EQ(reduced.width, reducedEdge(width, shift));
        ASSERT_EQ(reduced.height, reducedEdge(height, shift));
        for (int y = 0; y < reduced.height; ++y)
            for (int x = 0; x < reduced.width; ++x) ASSERT_EQ(reduced.at(x, y), eighth.at(x * step, y * step));
    }
}

TEST(JpegRows, AWindowIsTheWholeDecodesPixels)
{
    constexpr int width = 250, height = 190;
    const Bytes jpeg = encoded(pictureRaster(width, height));
    for (const int shift : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(shift);
        const Picture whole = decodeRows(jpeg, width, height, shift);
        // The second window ends at the right and bottom edges (128 + 122 = 250, 64 + 126 = 190),
        // the third at the bottom only. Origins are multiples of 64, so they divide exactly at
        // each shift: x = 128 is column 8 at shift 4.
        for (const CellWindow w : {CellWindow{0, 0, 64, 64}, CellWindow{128, 64, 122, 126}, CellWindow{64, 128, 64, 62}}) {
            SCOPED_TRACE(std::to_string(w.x) + "," + std::to_string(w.y));
            const Picture part = decodeRows(jpeg, width, height, shift, w);
            ASSERT_EQ(part.width, reducedEdge(w.width, shift));
            ASSERT_EQ(part.height, reducedEdge(w.height, shift));
            for (int y = 0; y < part.height; ++y)
                for (int x = 0; x < part.width; ++x) ASSERT_EQ(part.at(x, y), whole.at((w.x >> shift) + x, (w.y >> shift) + y)) << x << "," << y;
        }
    }
    // Bytes that come one at a time decode as bytes held whole.
    EXPECT_EQ(decodeRows(jpeg, width, height, 1, std::nullopt, 1).pixels, decodeRows(jpeg, width, height, 1).pixels);
}

TEST(JpegRows, DamageIsNamedInLibjpegsWords)
{
    const Bytes good = encoded(pictureRaster(64, 48));
    Bytes flipped = good;
    for (std::size_t i = good.size() / 2; i < good.size() / 2 + 40; ++i) flipped[i] ^= 0x5A;
    struct Row {
        std::string name;
        Bytes bytes;
        int width;
        ECellRows::Reason reason;
        std::string textStart;
    };
    // libjpeg itself only warns about a premature end or corrupt data and carries on with a
    // filled-in picture, so the first two rows also require that such warnings end the decode with
    // an exception.
    const std::vector<Row> rows = {
        {"cut short", Bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)), 64, ECellRows::Reason::JpegLibrary, "Premature end of JPEG file"},
        {"flipped", flipped, 64, ECellRows::Reason::JpegLibrary, "Corrupt JPEG data"},
        {"no image", Bytes(100, 0x55), 64, ECellRows::Reason::JpegLibrary, "Not a JPEG file: starts with 0x55 0x55"},
        {"another size", good, 65, ECellRows::Reason::WrongSize, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            decodeRows(row.bytes, row.width, 48, 0);
            ADD_FAILURE() << "decoded";
        } catch (const ECellRows& e) {
            EXPECT_EQ(e.reason(), row.reason) << e.what();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; the numbers libjpeg puts later in a message are left free.
            EXPECT_EQ(e.text().rfind(row.textStart, 0), 0u) << e.text();
            if (row.reason == ECellRows::Reason::WrongSize) {
                // The size found in the stream, not the 65 asked for.
                EXPECT_EQ(e.value(0), 64);
                EXPECT_EQ(e.value(1), 48);
            } else {
                // Code 0 is libjpeg's placeholder for no message.
                EXPECT_GT(e.value(0), 0) << "libjpeg's message code";
            }
        }
    }
}

}  // namespace
