// Cells decoded a row at a time, whole or every 2^n-th row and pixel, checked against libpng's decode
// of the same bytes: the cells the converter writes (24-bit, 8-bit with a palette), with windows,
// bytes that come one at a time, and the damage each reason names.
#include <gtest/gtest.h>

#include <algorithm>

#include "codecs/cell_rows.hpp"
#include "codecs/png/png_cell_encoder.hpp"
#include "platform/level_layout.hpp"
#include "tests/png/test_png.hpp"

namespace {

using tessaro::codecs::CellWindow;
using tessaro::codecs::ECellRows;
using tessaro::codecs::reducedEdge;
using Reason = ECellRows::Reason;
using testpng::Bytes;

// The cell's pixels, 0xFFRRGGBB, at that shift and window.
std::vector<std::uint32_t> decodeRows(const Bytes& png, int width, int height, int shift, std::optional<CellWindow> window = std::nullopt,
                                      std::size_t piece = 1 << 20)
{
    const CellWindow w = window.value_or(CellWindow{0, 0, width, height});
    const int outWidth = reducedEdge(w.width, shift);
    std::vector<std::uint32_t> out;
    std::size_t at = 0;
    tessaro::codecs::decodeCellRows(
        tessaro::platform::layout::methodPng,
        [&](std::span<std::uint8_t> into) {
            const std::size_t n = std::min({into.size(), png.size() - at, piece});
            std::copy_n(png.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
            at += n;
            return n;
        },
        width, height, shift,
        [&](int y, const std::uint32_t* row) {
            EXPECT_EQ(std::size_t(y), out.size() / std::size_t(outWidth));
            out.insert(out.end(), row, row + outWidth);
            return true;
        },
        window);
    return out;
}

// What libpng makes of the bytes, every 2^shift-th pixel of every 2^shift-th row of the window.
std::vector<std::uint32_t> reference(const Bytes& png, int shift, CellWindow w)
{
    const testpng::Decoded d = testpng::decodeWithLibpng(png);
    EXPECT_TRUE(d.ok) << d.error;
    std::vector<std::uint32_t> out;
    for (int y = w.y; y < w.y + w.height; y += 1 << shift)
        for (int x = w.x; x < w.x + w.width; x += 1 << shift) {
            const std::uint8_t* p = &d.rgb[3 * (std::size_t(y) * d.width + std::size_t(x))];
            out.push_back(0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
        }
    return out;
}

// A cell as the converter writes it: 24-bit or 8-bit with a palette, of a picture with edges and noise.
Bytes cellOf(int width, int height, bool palette)
{
    using tessaro::platform::PixelFormat;
    tessaro::platform::Raster raster(width, height, palette ? PixelFormat::Bits8 : PixelFormat::Bits24);
    if (palette) {
        std::vector<tessaro::platform::Colour> colours;
        for (int i = 0; i < 256; ++i) colours.push_back(tessaro::platform::makeColour(std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 5)));
        raster.setPalette(colours);
    }
    std::uint32_t seed = 7;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < (palette ? width : 3 * width); ++x)
            raster.scanline(y)[x] = std::uint8_t(((x / 5) ^ (y / 3)) * 9 + ((seed = seed * 1103515245u + 12345u) >> 29));
    tessaro::platform::MemoryStream out;
    tessaro::png::PngCellEncoder().encode(raster, out);
    return Bytes(out.data(), out.data() + out.size());
}

TEST(PngReducedRows, EveryShiftAndWindowIsLibpngsPixels)
{
    for (const bool palette : {false, true}) {
        SCOPED_TRACE(palette ? "palette" : "24-bit");
        const Bytes png = cellOf(203, 157, palette);
        for (int shift = 0; shift <= 9; ++shift) {
            SCOPED_TRACE(shift);
            EXPECT_EQ(decodeRows(png, 203, 157, shift), reference(png, shift, {0, 0, 203, 157}));
        }
        for (const CellWindow w : {CellWindow{0, 0, 64, 64}, CellWindow{128, 64, 75, 93}, CellWindow{64, 128, 64, 29}}) {
            SCOPED_TRACE(std::to_string(w.x) + "," + std::to_string(w.y));
            for (const int shift : {0, 1, 3}) EXPECT_EQ(decodeRows(png, 203, 157, shift, w), reference(png, shift, w)) << shift;
        }
        // Bytes that come one at a time decode as bytes held whole.
        EXPECT_EQ(decodeRows(png, 203, 157, 1, std::nullopt, 1), reference(png, 1, {0, 0, 203, 157}));
    }
}

TEST(PngReducedRows, DamageIsNamedByItsReason)
{
    const Bytes good = cellOf(40, 30, false);
    const auto chunks = testpng::listChunks(good);
    const auto idat = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.type == "IDAT"; });
    ASSERT_NE(idat, chunks.end());
    Bytes badCrc = good;
    badCrc[idat->offset + 8 + idat->length / 2] ^= 0x55;
    testpng::Spec badFilter;  // row 1 has filter 7
    badFilter.width = 4;
    badFilter.height = 2;
    badFilter.raw = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    testpng::Spec fewRows;  // two rows of three
    fewRows.width = 4;
    fewRows.height = 3;
    fewRows.raw = Bytes(2 * 13, 0);
    testpng::Spec sixteenBit;
    sixteenBit.bitDepth = 16;
    struct Row {
        std::string name;
        Bytes bytes;
        int width, height;
        Reason reason;
        std::string text;
        std::int64_t value0, value1;
    };
    const std::vector<Row> rows = {
        {"no signature", Bytes(good.begin() + 1, good.end()), 40, 30, Reason::PngNoSignature, "", 0, 0},
        {"cut short", Bytes(good.begin(), good.end() - 20), 40, 30, Reason::PngCutShort, "", 0, 0},
        {"wrong CRC", badCrc, 40, 30, Reason::PngBadCrc, "IDAT", 0, 0},
        {"another size", good, 41, 30, Reason::WrongSize, "", 40, 30},
        {"16-bit", testpng::makePng(sixteenBit), 2, 2, Reason::PngUnsupported, "", 16, 2},
        {"filter 7", testpng::makePng(badFilter), 4, 2, Reason::PngBadFilter, "", 7, 1},
        {"rows missing", testpng::makePng(fewRows), 4, 3, Reason::PngRowsMissing, "", 2, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            decodeRows(row.bytes, row.width, row.height, 0);
            ADD_FAILURE() << "decoded";
        } catch (const ECellRows& e) {
            EXPECT_EQ(e.reason(), row.reason) << e.what();
            EXPECT_EQ(e.text(), row.text);
            EXPECT_EQ(e.value(0), row.value0);
            EXPECT_EQ(e.value(1), row.value1);
        }
    }
}

}  // namespace
