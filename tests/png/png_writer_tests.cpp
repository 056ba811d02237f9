// The writer: bytes the format fixes, the filter rule, IDAT cutting, and libpng reading our output.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/png/png_object.hpp"
#include "platform/halftone_palette.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"
#include "test_png.hpp"

using tessaro::Exception;
namespace platform = tessaro::platform;
using namespace tessaro::png;
using platform::PixelFormat;
using platform::Raster;
using testpng::Bytes;

namespace {

// Takes the image by non-const reference because saving can change it: a later test sees a save
// correct the header's bit depth.
Bytes save(TPNGObject& image)
{
    platform::MemoryStream out;
    image.SaveToStream(out);
    return Bytes(out.bytes().begin(), out.bytes().end());
}

// With the default set {pfSub} the writer has no choice of filter, which lets tests predict the
// exact filtered bytes.
Bytes encode(const Raster& raster, TFilters filters = {pfSub}, TInterlaceMethod interlace = imNone)
{
    TPNGObject image;
    image.Filters = filters;
    image.InterlaceMethod = interlace;
    image.Assign(raster);
    return save(image);
}

// Reads a big-endian number, the byte order of PNG lengths: 00 00 03 00 gives 768. The caller must
// make sure that four bytes are there.
std::uint32_t be32(const Bytes& b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Noise a compressor cannot shrink, or a smooth pattern it can.
Raster makeRaster(PixelFormat format, int width, int height, bool noisy, unsigned seed = 1)
{
    Raster r(width, height, format);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The casts wrap on larger rasters, so the pattern repeats instead of saturating: y =
            // 52 gives 260, stored as 4.
            const platform::Colour c =
                noisy ? static_cast<platform::Colour>(random() & 0xFFFFFF)
                      : platform::makeColour(static_cast<std::uint8_t>(x * 9 + y), static_cast<std::uint8_t>(y * 5),
                                             static_cast<std::uint8_t>(255 - x * 3));
            // A palette format cannot hold every colour asked for here, so tests compare against
            // what raster.pixel() gives back, not against c.
            r.setPixel(x, y, c);
        }
    return r;
}

// libpng must see the colours the raster shows, pixel for pixel.
void expectLibpngSees(const Bytes& png, const Raster& raster)
{
    // The ASSERT lines leave only this helper, and the calling test runs on. The size checks must
    // come before the loop, which walks the raster's size but indexes the decoded samples by
    // d.width.
    const testpng::Decoded d = testpng::decodeWithLibpng(png);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.width, static_cast<std::uint32_t>(raster.width()));
    ASSERT_EQ(d.height, static_cast<std::uint32_t>(raster.height()));
    for (int y = 0; y < raster.height(); ++y)
        for (int x = 0; x < raster.width(); ++x) {
            const std::size_t at = 3 * (static_cast<std::size_t>(y) * d.width + static_cast<std::size_t>(x));
            const platform::Colour seen = platform::makeColour(d.rgb[at], d.rgb[at + 1], d.rgb[at + 2]);
            ASSERT_EQ(seen, raster.pixel(x, y)) << "pixel " << x << "," << y;
        }
}

}  // namespace

struct LayoutCase {
    std::string name;
    PixelFormat format;
    int width, height;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class PngWriterLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(PngWriterLayout, WritesTheFixedBytesAndLibpngReadsThePixels)
{
    const LayoutCase& c = GetParam();
    const Raster raster = makeRaster(c.format, c.width, c.height, false);
    const Bytes png = encode(raster);
    const bool palettized = c.format == PixelFormat::Bits8;

    // Room for the signature (8), the IHDR chunk (4 length + 4 type + 13 data + 4 CRC = 25) and an
    // empty closing chunk (12). The fixed offsets up to 33 and the last 12 bytes depend on it.
    ASSERT_GE(png.size(), 8u + 25 + 12);
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
    const Bytes ihdr(png.begin() + 8, png.begin() + 33);
    // Both formats use 8 bits a sample; colour type 3 means palette indices and 2 means RGB.
    const Bytes expectedIhdr = testpng::ihdr(static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), 8,
                                             palettized ? 3 : 2);
    EXPECT_EQ(ihdr, expectedIhdr);
    std::size_t at = 33;
    if (palettized) {
        // 256 entries of three bytes. The palette is written in full even when the picture uses
        // few of its colours.
        EXPECT_EQ(be32(png, at), 768u);
        EXPECT_EQ(std::string(png.begin() + 37, png.begin() + 41), "PLTE");
        for (std::size_t i = 0; i < 256; ++i) {
            const platform::Colour entry = raster.palette()[i];
            ASSERT_EQ(png[41 + 3 * i], platform::redOf(entry));
            ASSERT_EQ(png[42 + 3 * i], platform::greenOf(entry));
            ASSERT_EQ(png[43 + 3 * i], platform::blueOf(entry));
        }
        // The palette chunk takes 12 + 768 bytes after offset 33, so the image data starts at 813.
        at = 813;
    }
    const auto chunks = testpng::listChunks(png);
    ASSERT_GE(chunks.size(), 3u);
    ASSERT_EQ(chunks[palettized ? 2 : 1].offset, at);
    EXPECT_EQ(chunks[palettized ? 2 : 1].type, "IDAT");
    // The two-byte zlib header: deflate with a 32 KB window, then the flag for the strongest
    // compression. A change to the default level can show up here.
    EXPECT_EQ(png[at + 8], 0x78);
    EXPECT_EQ(png[at + 9], 0xDA);
    EXPECT_EQ(Bytes(png.end() - 12, png.end()), (Bytes{0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));

    const Bytes raw = testpng::inflateImageData(png);
    // Each row in the inflated data has one filter byte in front. The 10x30 truecolour cell gives
    // (30 + 1) * 30 = 930 bytes.
    const std::size_t rowSize = static_cast<std::size_t>(c.width) * (palettized ? 1 : 3);
    ASSERT_EQ(raw.size(), (rowSize + 1) * static_cast<std::size_t>(c.height));
    // Filter type 1 is Sub, the only one allowed by encode's default, and it must be used even for
    // rows one pixel wide.
    for (int y = 0; y < c.height; ++y) ASSERT_EQ(raw[static_cast<std::size_t>(y) * (rowSize + 1)], 1) << "row " << y;

    expectLibpngSees(png, raster);
}

INSTANTIATE_TEST_SUITE_P(Cells, PngWriterLayout,
                         testing::Values(LayoutCase{"TrueColourOnePixel", PixelFormat::Bits24, 1, 1},
                                         LayoutCase{"TrueColourEdgeCell", PixelFormat::Bits24, 10, 30},
                                         LayoutCase{"TrueColourFullCell", PixelFormat::Bits24, 110, 110},
                                         LayoutCase{"PaletteOnePixel", PixelFormat::Bits8, 1, 1},
                                         LayoutCase{"PaletteOddWidth", PixelFormat::Bits8, 3, 2},
                                         LayoutCase{"PaletteFullCell", PixelFormat::Bits8, 250, 250}),
                         [](const auto& row) { return row.param.name; });

TEST(PngWriter, WritesAOnePixelTruecolourRowAsSubOfNothing)
{
    // The first pixel has no left neighbour, so Sub subtracts zero and the samples appear
    // unchanged, in red, green, blue order.
    Raster raster(1, 1, PixelFormat::Bits24);
    raster.setPixel(0, 0, platform::makeColour(10, 20, 30));
    EXPECT_EQ(testpng::inflateImageData(encode(raster)), (Bytes{1, 10, 20, 30}));
}

TEST(PngWriter, WritesPaletteRowsAsFirstIndexThenDifferences)
{
    Raster raster(4, 2, PixelFormat::Bits8);
    // Sub works modulo 256: 3 - 5 gives 254, 250 - 3 gives 247, 250 - 250 gives 0. In the second
    // row 1 - 255 gives 2. Each row starts again from zero, so its first index stays as it is.
    const std::uint8_t indices[2][4] = {{5, 3, 250, 250}, {0, 255, 1, 7}};
    for (int y = 0; y < 2; ++y) std::memcpy(raster.scanline(y), indices[y], 4);
    EXPECT_EQ(testpng::inflateImageData(encode(raster)),
              (Bytes{1, 5, 254, 247, 0, /**/ 1, 0, 255, 2, 6}));
}

TEST(PngWriter, CutsImageDataIntoFullChunksAndOneLast)
{
    // 320 rows of 661 bytes are 211520 bytes of noise, which stays above two full chunks (131070)
    // after compression.
    const Raster raster = makeRaster(PixelFormat::Bits24, 220, 320, true);
    const Bytes png = encode(raster);
    std::vector<std::uint32_t> lengths;
    for (const auto& c : testpng::listChunks(png))
        if (c.type == "IDAT") lengths.push_back(c.length);
    ASSERT_GE(lengths.size(), 3u);
    // Every chunk but the last must be full. Writing i + 1 < size() avoids the unsigned wrap that
    // size() - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 65535u) << i;
    EXPECT_GE(lengths.back(), 1u);
    EXPECT_LE(lengths.back(), 65535u);
    expectLibpngSees(png, raster);

    // A larger MaxIdatSize makes larger chunks of the same stream.
    TPNGObject image;
    image.SetMaxIdatSize(100000);
    image.Assign(raster);
    const Bytes wide = save(image);
    const auto chunks = testpng::listChunks(wide);
    ASSERT_EQ(chunks[1].type, "IDAT");
    // A truecolour file has no palette chunk, so the first IDAT comes right after IHDR at index 1.
    EXPECT_EQ(chunks[1].length, 100000u);
    EXPECT_EQ(testpng::inflateImageData(wide), testpng::inflateImageData(png));
}

TEST(PngWriter, ChoosesFiltersByTheRunCountRule)
{
    struct Case {
        std::string name;
        TFilters filters;
        std::vector<std::uint8_t> row;  // one palette row
        std::vector<std::uint8_t> expected;  // filter byte and filtered bytes
    };
    // The first expected byte is the filter type, 0 for None to 4 for Paeth. With no row above,
    // Average subtracts half the left byte rounded down: 9 - 3 = 6, 200 - 4 = 196. Paeth then
    // predicts the left byte: 9 - 7 = 2, 200 - 9 = 191. In the case without runs, Up leaves the
    // row as it is and Paeth gives 0 to 7, neither with two equal neighbours, so None wins though
    // it is not in the set.
    const std::vector<Case> cases = {
        {"ShortRowsAreUnfiltered", {pfNone, pfSub, pfUp, pfAverage, pfPaeth}, {9, 4}, {0, 9, 4}},
        {"EqualCountsGoToTheLowerFilter", {pfSub, pfUp}, {5, 5, 5, 5, 5, 5, 5, 5}, {1, 5, 0, 0, 0, 0, 0, 0, 0}},
        {"NoRunsGiveNoneEvenWhenNotAllowed", {pfUp, pfPaeth}, {0, 1, 3, 6, 10, 15, 21, 28}, {0, 0, 1, 3, 6, 10, 15, 21, 28}},
        {"UpLeavesTheFirstRowUnchanged", {pfUp}, {7, 9, 200}, {2, 7, 9, 200}},
        {"AverageSubtractsHalfTheLeftByteOnTheFirstRow", {pfAverage}, {7, 9, 200}, {3, 7, 6, 196}},
        {"PaethTakesTheLeftByteOnTheFirstRow", {pfPaeth}, {7, 9, 200}, {4, 7, 2, 191}},
        {"NoFiltersGiveNone", TFilters{}, {7, 9, 200}, {0, 7, 9, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single row of 8-bit indices, so one byte is one pixel and the row above counts as
        // zeros.
        Raster raster(static_cast<int>(c.row.size()), 1, PixelFormat::Bits8);
        std::memcpy(raster.scanline(0), c.row.data(), c.row.size());
        EXPECT_EQ(testpng::inflateImageData(encode(raster, c.filters)), c.expected);
    }
}

TEST(PngWriter, WritesRowsLibpngUnfiltersWithEveryFilterSet)
{
    // Checks pixels and not bytes, since which filter each row gets depends on the data. The 23
    // rows make Up, Average and Paeth work against a real previous row, which the one-row cases
    // above cannot do.
    const std::vector<TFilters> sets = {{pfNone}, {pfUp}, {pfAverage}, {pfPaeth},
                                        {pfNone, pfSub, pfUp, pfAverage, pfPaeth}, {pfUp, pfPaeth}};
    for (PixelFormat format : {PixelFormat::Bits24, PixelFormat::Bits8})
        for (TFilters filters : sets)
            for (bool noisy : {false, true}) {
                SCOPED_TRACE(testing::Message() << "filters " << int{filters.bits} << " noisy " << noisy);
                const Raster raster = makeRaster(format, 37, 23, noisy, 7);
                expectLibpngSees(encode(raster, filters), raster);
            }
}

TEST(PngWriter, WritesInterlacedImagesLibpngReads)
{
    // The sizes cover Adam7's edge cases: 1x1 leaves six of the seven passes empty, 3x17 has no
    // column for the pass that starts at column 4, 8x8 is exactly one tile, and 13x11 ends in
    // partial tiles.
    for (PixelFormat format : {PixelFormat::Bits24, PixelFormat::Bits8, PixelFormat::Bits4, PixelFormat::Bits1})
        for (auto [w, h] : {std::pair{1, 1}, std::pair{13, 11}, std::pair{8, 8}, std::pair{3, 17}}) {
            SCOPED_TRACE(testing::Message() << "bits " << platform::bitsPerPixelOf(format) << " size " << w << "x" << h);
            const Raster raster = makeRaster(format, w, h, true, 3);
            const Bytes png = encode(raster, {pfNone, pfSub, pfUp, pfAverage, pfPaeth}, imAdam7);
            EXPECT_EQ(png[8 + 8 + 12], 1);  // the interlace byte of IHDR
            expectLibpngSees(png, raster);
        }
}

TEST(PngWriter, WritesPackedPaletteImagesLibpngReads)
{
    // 13 pixels do not fill whole bytes: at 4 bits the seventh byte is half used, and at 1 bit the
    // second byte has three spare bits.
    for (PixelFormat format : {PixelFormat::Bits4, PixelFormat::Bits1}) {
        const Raster raster = makeRaster(format, 13, 5, true, 5);
        expectLibpngSees(encode(raster), raster);
    }
}

TEST(PngWriter, WritesTheSameBytesEveryTime)
{
    // One object saved twice: the first save must leave the samples and settings so that the
    // second gives the same bytes.
    TPNGObject image;
    image.Assign(makeRaster(PixelFormat::Bits24, 50, 40, true));
    const Bytes first = save(image);
    EXPECT_EQ(save(image), first);
}

TEST(PngWriter, WritesOnlyTheSignatureForAnEmptyImage)
{
    // Nothing was assigned, so there are no chunks to write, not even a closing one.
    TPNGObject image;
    EXPECT_EQ(save(image), (Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
}

TEST(PngWriter, WritesATwoBitHeaderAsFourBitsAndKeepsTheChange)
{
    Raster raster(3, 2, PixelFormat::Bits4);
    TPNGObject image;
    image.Assign(raster);
    // Changed after Assign, so the header says 2 bits while the rows are stored at 4. The save
    // must write 4 at byte 24, the depth field of IHDR, and put 4 back into the image's own
    // header.
    image.GetHeader().HeaderData.BitDepth = 2;
    const Bytes png = save(image);
    EXPECT_EQ(png[8 + 8 + 8], 4);
    EXPECT_EQ(image.GetHeader().HeaderData.BitDepth, 4);
}

TEST(PngWriter, AcceptsEveryCompressionLevel)
{
    const Raster raster = makeRaster(PixelFormat::Bits24, 30, 20, false);
    // 200 lies outside zlib's range of 0 to 9, and saving must still give a file that decodes to
    // the same pixels.
    for (int level : {0, 1, 9, 200}) {
        SCOPED_TRACE(level);
        TPNGObject image;
        image.CompressionLevel = static_cast<TCompressionLevel>(level);
        image.Assign(raster);
        expectLibpngSees(save(image), raster);
    }
}

TEST(PngWriter, RefusesAHeaderThatNoLongerMatchesItsStorage)
{
    TPNGObject image;
    // Four pixels take 4 bytes a row as indices, but colour type 2 would ask for 12.
    image.Assign(makeRaster(PixelFormat::Bits8, 4, 4, false));
    image.GetHeader().HeaderData.ColorType = 2;  // 24-bit rows from 8-bit storage would overrun it
    platform::MemoryStream out;
    EXPECT_THROW(image.SaveToStream(out), EPngInvalidIHDR);
}

TEST(PngWriter, WritesNoEmptyChunkWhenTheDataFillsTheLastChunkExactly)
{
    const Raster raster = makeRaster(PixelFormat::Bits24, 220, 320, true, 9);
    // The total length of the compressed stream at the default chunk size. It serves as a chunk
    // size below, which works only because the same raster gives the same stream however it is
    // cut.
    std::uint32_t total = 0;
    for (const auto& c : testpng::listChunks(encode(raster)))
        if (c.type == "IDAT") total += c.length;
    ASSERT_GT(total, 2u * 65535);
    // The same stream cut with the chunk size equal to its length, and to half of it when even.
    std::vector<std::uint32_t> sizes = {total};
    // An odd total has no exact half: the cut would leave one byte over for a third chunk and miss
    // the boundary under test.
    if (total % 2 == 0) sizes.push_back(total / 2);
    for (std::uint32_t size : sizes) {
        SCOPED_TRACE(size);
        TPNGObject image;
        image.SetMaxIdatSize(size);
        image.Assign(raster);
        const Bytes png = save(image);
        std::vector<std::uint32_t> lengths;
        for (const auto& c : testpng::listChunks(png))
            if (c.type == "IDAT") lengths.push_back(c.length);
        // The parentheses matter: this is total / size copies of size, so one or two full chunks
        // and no zero-length one after them. Braces would make a list of the two numbers.
        EXPECT_EQ(lengths, std::vector<std::uint32_t>(total / size, size));
    }
}
