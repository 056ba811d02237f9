/*
 * Checks the JPEG tile codec by setting its bytes and pixels against a separate encode and decode
 * done through the reference helpers. Patterned rasters go through encodeTile, and the bytes are
 * then compared whole with referenceEncode, split into segments to check the headers and tables,
 * or decoded and compared with referenceDecode. The output of encodeTile is also the yardstick for
 * the reusable encoder and the row-streaming encoder, so the comparison with the reference carries
 * those tests too. Failures are recognised by the library's own error number inside the exception
 * text.
 */
#include "codecs/jpeg/jpeg_tile_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "reference_jpeg.hpp"

using namespace tessaro;
using namespace tessaro::jpeg;
using namespace tessaro::jpegtest;
using platform::Colour;
using platform::makeColour;
using platform::MemoryStream;
using platform::PixelFormat;
using platform::Raster;

namespace {

// The tests compare this text whole, so a failure must carry the expected jerror.h code; another
// EJPEG with a different number does not pass.
std::string errorText(int code) { return "JPEG error #" + std::to_string(code); }

// A colour for every pixel that differs from its neighbours and whose red and blue differ, so flips,
// row order and channel swaps all show.
Colour patternColour(int x, int y)
{
    // Unsigned arithmetic wraps without undefined behaviour, so the pattern is the same on every
    // run. The hash adds up to 31 to red, 63 to green and 15 to blue on top of a slope in x and y;
    // pixel (0, 0) hashes to 0 and becomes (0, 0, 200).
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return makeColour(static_cast<std::uint8_t>(x * 9 + (h & 31)), static_cast<std::uint8_t>(y * 5 + (h >> 8 & 63)),
                      static_cast<std::uint8_t>(200 - x * 3 + (h >> 16 & 15)));
}

Raster patternRaster(int width, int height, PixelFormat format = PixelFormat::Bits24)
{
    Raster raster(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) raster.setPixel(x, y, patternColour(x, y));
    return raster;
}

// 256 distinct colours, none of them halftone colours, each index used in turn.
std::vector<Colour> distinctPalette()
{
    // Red equals the index, which alone keeps the entries distinct. Entry 0 is (0, 255, 11) and
    // entry 1 is (1, 254, 48).
    std::vector<Colour> palette;
    for (int i = 0; i < 256; ++i)
        palette.push_back(makeColour(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                     static_cast<std::uint8_t>((i * 37 + 11) & 0xFF)));
    return palette;
}

Raster palettedRaster(int width, int height)
{
    // Indices are written straight into the scanlines, so no colour matching chooses them. As 7
    // has no factor in common with 256, neighbours in a row differ and an index comes back only
    // after 256 pixels; pixel (10, 10) gives 380, which the mask brings to 124.
    Raster raster(width, height, PixelFormat::Bits8);
    raster.setPalette(distinctPalette());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) raster.scanline(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 31) & 0xFF);
    return raster;
}

// Goes through the free function with a fresh buffer, so the result holds this one image from its
// first byte. A raster without pixels gives an empty result.
Bytes encodeTile(const Raster& raster, std::uint8_t quality, bool grayscale)
{
    MemoryStream out;
    EncodeJpegTile(raster, quality, grayscale, out);
    return Bytes(out.bytes().begin(), out.bytes().end());
}

// The effective quality of a quality byte, as the library clamps it.
int effectiveQuality(std::uint8_t quality) { return std::clamp(static_cast<int>(quality), 1, 100); }

// Entry k is the natural index, row times 8 plus column, of the coefficient that comes k-th in
// zig-zag order: zigzag[2] is 8, which is row 1, column 0.
constexpr std::array<int, 64> zigzag{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU-T T.81 Annex K.1 and K.2, in natural (row by row) order.
constexpr std::array<int, 64> annexKLuminance{16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                              14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                              18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                              49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> annexKChrominance{17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                                24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                                99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// A DQT payload: precision and table number, then the table scaled by the quality, in zig-zag order.
Bytes expectedDqt(int table, const std::array<int, 64>& natural, int quality)
{
    // Quality must be at least 1, or the division fails; callers pass the clamped quality, not the
    // raw byte. At 50 the scale is 100 and the tables stay as they are. At 75 it is 50, so the
    // first luminance entry becomes (16 * 50 + 50) / 100 = 8, and at 10 it is 500, which gives 80.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    Bytes payload{static_cast<std::uint8_t>(table)};
    for (int k = 0; k < 64; ++k)
        payload.push_back(static_cast<std::uint8_t>(std::clamp((natural[zigzag[k]] * scale + 50) / 100, 1, 255)));
    return payload;
}

// ---- Quality ----------------------------------------------------------------------------------------

struct QualityRow {
    std::string name;
    std::string text;
    std::uint8_t quality;
};
// GoogleTest finds this overload through the argument's type and prints the row's name in failure
// messages instead of a dump of its bytes.
void PrintTo(const QualityRow& row, std::ostream* os) { *os << row.name; }

class QualityText : public testing::TestWithParam<QualityRow> {};

TEST_P(QualityText, GivesTheLowByteOfTheLenientNumber)
{
    EXPECT_EQ(QualityFromText(GetParam().text), GetParam().quality);
}

// The result is the number modulo 256: 300 leaves 44, -1 becomes 255, and 4294967346, which is 2
// to the 32nd plus 50, leaves 50. Leading blanks are skipped and reading stops at the first
// character that is no digit, so text without a leading number counts as 0. Nothing is clamped at
// this stage.
INSTANTIATE_TEST_SUITE_P(Field, QualityText,
                         testing::Values(QualityRow{"DefaultText", "50", 50}, QualityRow{"PercentSign", "75%", 75},
                                         QualityRow{"LettersOnly", "abc", 0}, QualityRow{"Empty", "", 0},
                                         QualityRow{"Zero", "0", 0}, QualityRow{"Hundred", "100", 100},
                                         QualityRow{"WrapsAt256", "256", 0}, QualityRow{"ThreeHundred", "300", 44},
                                         QualityRow{"MinusOne", "-1", 255}, QualityRow{"Max", "255", 255},
                                         QualityRow{"PlusSign", "+10", 10},
                                         QualityRow{"WrapsAround32Bits", "4294967346", 50},
                                         QualityRow{"BlanksThenDigitsThenOthers", "  75 x9", 75}),
                         [](const auto& row) { return row.param.name; });

// ---- Bytes against an independent encode ------------------------------------------------------------

struct EncodeRow {
    std::string name;
    int width;
    int height;
    PixelFormat format;
    // The raw byte as the codec receives it, so 0 and 255 are valid here and test the clamping
    // inside the codec.
    std::uint8_t quality;
    bool grayscale;
};
void PrintTo(const EncodeRow& row, std::ostream* os) { *os << row.name; }

class EncodeMatchesLibrary : public testing::TestWithParam<EncodeRow> {};

// The reference feeds R, G, B rows one at a time with the cell settings written out in the test; the
// codec hands rows in their stored order in batches, so equal bytes prove settings and input path.
TEST_P(EncodeMatchesLibrary, ByteForByte)
{
    const EncodeRow& row = GetParam();
    const Raster raster = row.format == PixelFormat::Bits8 ? palettedRaster(row.width, row.height)
                                                           : patternRaster(row.width, row.height, row.format);
    const Bytes ours = encodeTile(raster, row.quality, row.grayscale);
    // The codec gets the raw quality byte while the reference gets the clamped one. Rows with
    // quality 0 or 255 therefore match only if the codec's path brings them to 1 and 100.
    EXPECT_EQ(ours, referenceEncode(raster, effectiveQuality(row.quality), row.grayscale));
}

// Colour cells are coded in blocks of 16 by 16 pixels because of the two-by-two luminance
// sampling, so sizes such as 17 by 33 or 33 by 47 leave partly filled blocks at the right and
// bottom edges. The single pixel is the extreme case. Quality 44 is what the text 300 turns into.
INSTANTIATE_TEST_SUITE_P(
    Cells, EncodeMatchesLibrary,
    testing::Values(EncodeRow{"OnePixel", 1, 1, PixelFormat::Bits24, 50, false},
                    EncodeRow{"SixByFive", 6, 5, PixelFormat::Bits24, 50, false},
                    EncodeRow{"SixByFiveGrey", 6, 5, PixelFormat::Bits24, 50, true},
                    EncodeRow{"DefaultCell", 110, 110, PixelFormat::Bits24, 50, false},
                    EncodeRow{"DefaultCellGrey", 110, 110, PixelFormat::Bits24, 50, true},
                    EncodeRow{"EdgeCell", 10, 30, PixelFormat::Bits24, 75, false},
                    EncodeRow{"OddSizeQualityZero", 17, 33, PixelFormat::Bits24, 0, false},
                    EncodeRow{"WideQualityTen", 250, 37, PixelFormat::Bits24, 10, false},
                    EncodeRow{"QualityByte255", 40, 20, PixelFormat::Bits24, 255, true},
                    EncodeRow{"QualityByte44", 33, 47, PixelFormat::Bits24, 44, false},
                    EncodeRow{"TrueColour", 37, 19, PixelFormat::TrueColour, 50, false},
                    EncodeRow{"TrueColourGrey", 37, 19, PixelFormat::TrueColour, 90, true},
                    EncodeRow{"Paletted", 45, 23, PixelFormat::Bits8, 50, false},
                    EncodeRow{"PalettedGrey", 45, 23, PixelFormat::Bits8, 60, true},
                    EncodeRow{"FourBit", 13, 9, PixelFormat::Bits4, 50, false},
                    EncodeRow{"TallRowsPastOneBatch", 3, 70, PixelFormat::Bits24, 100, false}),
    [](const auto& row) { return row.param.name; });

TEST(JpegEncode, PalettedRasterEncodesAsTheSameColoursIn24Bits)
{
    const Raster paletted = palettedRaster(35, 21);
    // Built pixel by pixel from the palette colours, so the two rasters show the same picture and
    // differ in storage only. Equal bytes then mean that the palette lookup happens before colour
    // conversion, in grey as well as in colour.
    Raster same(35, 21, PixelFormat::Bits24);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 35; ++x) same.setPixel(x, y, paletted.palette()[paletted.scanline(y)[x]]);
    for (bool grayscale : {false, true}) {
        SCOPED_TRACE(grayscale ? "grey" : "colour");
        EXPECT_EQ(encodeTile(paletted, 50, grayscale), encodeTile(same, 50, grayscale));
    }
}

// ---- Bytes the format fixes -------------------------------------------------------------------------

TEST(JpegStream, DefaultColourCellHasJfifHeaderAnnexKTablesAndTwoByTwoLuminance)
{
    const Bytes jpeg = encodeTile(patternRaster(23, 11), QualityFromText("50"), false);
    const Bytes start{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                      0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    // Covers the 20 bytes compared next and the two read from the end; a shorter stream stops the
    // test here instead of reading outside the buffer.
    ASSERT_GE(jpeg.size(), start.size() + 2);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), jpeg.begin()));
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

    std::vector<std::uint8_t> order;
    for (const Segment& s : segmentsOf(jpeg)) order.push_back(s.marker);
    // SOI, APP0, DQT x2, SOF0, DHT x4, SOS: no other marker, application segment or comment.
    EXPECT_EQ(order, (std::vector<std::uint8_t>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));

    const auto dqt = segmentsWith(jpeg, 0xDB);
    ASSERT_EQ(dqt.size(), 2u);
    // Quality 50 gives a scale of 100, so the expected tables are the Annex K numbers unchanged,
    // merely reordered to zig-zag.
    EXPECT_EQ(dqt[0].payload, expectedDqt(0, annexKLuminance, 50));
    EXPECT_EQ(dqt[1].payload, expectedDqt(1, annexKChrominance, 50));

    // Precision 8, height 11, width 23, three components: id, sampling, table.
    const auto sof = segmentsWith(jpeg, 0xC0);
    ASSERT_EQ(sof.size(), 1u);
    EXPECT_EQ(sof[0].payload, (Bytes{8, 0, 11, 0, 23, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));

    // DC 0, AC 0, DC 1, AC 1, each with the code counts of the typical tables of Annex K.3.
    const std::array<Bytes, 4> counts{
        Bytes{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        Bytes{0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
        Bytes{0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        Bytes{0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    };
    const auto dht = segmentsWith(jpeg, 0xC4);
    ASSERT_EQ(dht.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The table byte and the 16 code counts make 17 bytes. The symbols that follow them in the
        // payload are not compared here, so the size check is a lower bound that keeps the
        // comparison inside the payload.
        ASSERT_GE(dht[i].payload.size(), 17u);
        EXPECT_TRUE(std::equal(counts[i].begin(), counts[i].end(), dht[i].payload.begin()));
    }

    // One interleaved scan of all three components, spectral selection 0..63, no approximation.
    const auto sos = segmentsWith(jpeg, 0xDA);
    EXPECT_EQ(sos[0].payload, (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
}

TEST(JpegStream, GreyscaleCellHasOneComponentOneTableAndTwoHuffmanTables)
{
    // Height 4 and width 9 differ, so a swap of the two in the frame header would show. Grey has
    // no chrominance, hence a single quantisation table and one DC and one AC Huffman table.
    const Bytes jpeg = encodeTile(patternRaster(9, 4), 50, true);
    std::vector<std::uint8_t> order;
    for (const Segment& s : segmentsOf(jpeg)) order.push_back(s.marker);
    EXPECT_EQ(order, (std::vector<std::uint8_t>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}));
    EXPECT_EQ(segmentsWith(jpeg, 0xDB)[0].payload, expectedDqt(0, annexKLuminance, 50));
    EXPECT_EQ(segmentsWith(jpeg, 0xC0)[0].payload, (Bytes{8, 0, 4, 0, 9, 1, 1, 0x11, 0}));
    const auto dht = segmentsWith(jpeg, 0xC4);
    EXPECT_EQ(dht[0].payload[0], 0x00);
    EXPECT_EQ(dht[1].payload[0], 0x10);
    EXPECT_EQ(segmentsWith(jpeg, 0xDA)[0].payload, (Bytes{1, 1, 0x00, 0, 63, 0}));
}

struct TableRow {
    std::string name;
    std::string text;
    int everyEntry;  // 0: the scaled Annex K tables of the effective quality below
    int quality;
};
void PrintTo(const TableRow& row, std::ostream* os) { *os << row.name; }

class QuantisationTables : public testing::TestWithParam<TableRow> {};

TEST_P(QuantisationTables, FollowTheQualityField)
{
    const TableRow& row = GetParam();
    const Bytes jpeg = encodeTile(patternRaster(16, 16), QualityFromText(row.text), false);
    const auto dqt = segmentsWith(jpeg, 0xDB);
    ASSERT_EQ(dqt.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        Bytes expected = expectedDqt(t, t == 0 ? annexKLuminance : annexKChrominance, row.quality);
        // Starts after the first byte, which holds the table number and must stay. At quality 1
        // the scale is 5000, so even the smallest entry, 10, comes to 500 and is cut to 255. At
        // quality 100 the scale is 0 and an entry comes to 0, raised to 1. These rows state the
        // flat result outright rather than trusting the formula.
        if (row.everyEntry != 0) std::fill(expected.begin() + 1, expected.end(), static_cast<std::uint8_t>(row.everyEntry));
        EXPECT_EQ(dqt[static_cast<std::size_t>(t)].payload, expected);
    }
}

// The text passes through two steps, first the low byte and then the clamp to 1..100. So 256
// becomes 0 and then 1, -1 becomes 255 and then 100, while 300 becomes 44 and needs no clamp.
INSTANTIATE_TEST_SUITE_P(Field, QuantisationTables,
                         testing::Values(TableRow{"Empty", "", 255, 1}, TableRow{"Letters", "abc", 255, 1},
                                         TableRow{"Zero", "0", 255, 1}, TableRow{"WrapsTo0", "256", 255, 1},
                                         TableRow{"Hundred", "100", 1, 100}, TableRow{"Byte255", "255", 1, 100},
                                         TableRow{"MinusOne", "-1", 1, 100}, TableRow{"ThreeHundredIs44", "300", 0, 44},
                                         TableRow{"SeventyFive", "75", 0, 75}, TableRow{"Ten", "10", 0, 10}),
                         [](const auto& row) { return row.param.name; });

// ---- Sizes ------------------------------------------------------------------------------------------

TEST(JpegEncode, OnePixelCellIsAValidImageOfOnePixel)
{
    Raster raster(1, 1, PixelFormat::Bits24);
    raster.setPixel(0, 0, makeColour(200, 40, 90));
    const ReferenceImage image = referenceDecode(encodeTile(raster, 100, false), false);
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 1);
    ASSERT_EQ(image.samples.size(), 3u);
    // At quality 100 the quantiser steps are 1, so what remains is rounding in the colour
    // conversion and the transform; a tolerance of 3 allows for that but not for a swap of red and
    // blue.
    EXPECT_NEAR(image.samples[0], 200, 3);
    EXPECT_NEAR(image.samples[1], 40, 3);
    EXPECT_NEAR(image.samples[2], 90, 3);
}

TEST(JpegEncode, CellWithoutPixelsAppendsNothingAndRaisesNothing)
{
    for (auto [w, h] : {std::pair{0, 7}, std::pair{7, 0}, std::pair{0, 0}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        MemoryStream out;
        // Two bytes are put in first, so a size of 2 afterwards shows both that nothing was added
        // and that the earlier content was not dropped.
        out.write("ab", 2);
        EXPECT_NO_THROW(EncodeJpegTile(Raster(w, h, PixelFormat::Bits24), 50, false, out));
        EXPECT_EQ(out.size(), 2u);
    }
}

TEST(JpegEncode, StreamLargerThanOneMebibyteIsWhole)
{
    Raster noise(1024, 768, PixelFormat::Bits24);
    // A fixed seed makes the noise repeatable. The top byte of the state is taken because the low
    // bits of such a generator repeat after a short period. Noise at quality 100 hardly
    // compresses: the 2359296 bytes of pixels still leave more than 1048576 bytes of JPEG, which
    // is what makes the output buffer grow far.
    std::uint32_t state = 12345;
    for (std::uint8_t& b : noise.bits()) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    const Bytes jpeg = encodeTile(noise, 100, false);
    EXPECT_GT(jpeg.size(), std::size_t{1} << 20);
    EXPECT_EQ(jpeg, referenceEncode(noise, 100, false));
}

TEST(JpegEncode, AppendsToWhatTheBufferHolds)
{
    const Raster raster = patternRaster(12, 12);
    MemoryStream out;
    out.write("xyz", 3);
    EncodeJpegTile(raster, 50, false, out);
    const Bytes alone = encodeTile(raster, 50, false);
    // An assertion rather than an expectation, because the comparison below reads as many bytes
    // after the prefix as the lone encode has.
    ASSERT_EQ(out.size(), 3 + alone.size());
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out.bytes().begin() + 3));
}

TEST(JpegEncode, FailedEncodeLeavesTheBufferAsItWas)
{
    // One side past the library's limit: the library refuses it when compression starts.
    MemoryStream out;
    out.write("keep", 4);
    try {
        // A single row keeps the raster small although its width is over the limit. If nothing is
        // thrown, FAIL reports it; an exception of another type is not caught here and fails the
        // test as well.
        EncodeJpegTile(Raster(maxJpegSide + 1, 1, PixelFormat::Bits24), 50, false, out);
        FAIL() << "an oversized cell was encoded";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.what(), errorText(JERR_IMAGE_TOO_BIG));
    }
    EXPECT_EQ(out.size(), 4u);
}

// ---- The reusable encoder ---------------------------------------------------------------------------

TEST(JpegTileEncoder, GivesTheBytesOfEncodeJpegTileCellAfterCell)
{
    struct Cell {
        int width, height;
        PixelFormat format;
        std::uint8_t quality;
        bool grayscale;
    };
    // Neighbouring cells differ in size, and the list also switches pixel format, quality and grey
    // mode back and forth, so settings or tables left over from an earlier cell would change the
    // bytes. The last cell repeats the first, to show that the encoder gets back to its starting
    // behaviour.
    const std::vector<Cell> cells{{110, 110, PixelFormat::Bits24, 50, false}, {10, 30, PixelFormat::Bits24, 50, true},
                                  {1, 1, PixelFormat::Bits24, 0, false},     {250, 250, PixelFormat::Bits24, 100, false},
                                  {33, 17, PixelFormat::Bits8, 75, true},    {33, 17, PixelFormat::Bits8, 75, false},
                                  {64, 48, PixelFormat::TrueColour, 44, false}, {110, 110, PixelFormat::Bits24, 50, false}};
    JpegTileEncoder encoder;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        SCOPED_TRACE(i);
        const Raster raster = c.format == PixelFormat::Bits8 ? palettedRaster(c.width, c.height)
                                                             : patternRaster(c.width, c.height, c.format);
        MemoryStream out;
        encoder.encode(raster, c.quality, c.grayscale, out);
        EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), encodeTile(raster, c.quality, c.grayscale));
    }
}

TEST(JpegTileEncoder, RecoversFromAFailedCell)
{
    JpegTileEncoder encoder;
    const Raster good = patternRaster(20, 20);
    MemoryStream out;
    // The same encoder and the same buffer are used again after the throw. The failed cell must
    // leave no bytes in the buffer and no half-started compression in the encoder, or the good
    // cell would differ from a plain encode.
    EXPECT_THROW(encoder.encode(Raster(maxJpegSide + 1, 2, PixelFormat::Bits24), 50, false, out), EJPEG);
    EXPECT_EQ(out.size(), 0u);
    encoder.encode(good, 50, false, out);
    EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), encodeTile(good, 50, false));
}

TEST(JpegTileEncoder, InstancesOnSeveralThreadsShareNothing)
{
    const Raster a = patternRaster(110, 110);
    const Raster b = palettedRaster(70, 50);
    const Bytes expectA = encodeTile(a, 50, false);
    const Bytes expectB = encodeTile(b, 80, true);
    // Sized before the threads start, so it never reallocates while they run, and each thread
    // touches its own element only. The threads merely count; the check is made on the main thread
    // after join.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            JpegTileEncoder encoder;
            MemoryStream out;
            for (int i = 0; i < 30; ++i) {
                // Cells alternate within a thread, and threads with odd numbers start with the
                // other cell, so both kinds are likely to be encoded at the same time. The flag
                // also picks quality and grey mode: 50 in colour goes with expectA, 80 in grey
                // with expectB.
                const bool first = (i + t) % 2 == 0;
                out.clear();
                encoder.encode(first ? a : b, first ? 50 : 80, !first, out);
                if (Bytes(out.bytes().begin(), out.bytes().end()) != (first ? expectA : expectB)) ++mismatches[t];
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// ---- The row-streaming encoder ----------------------------------------------------------------------

struct Pieces {
    std::vector<Bytes> pieces;
    // The returned function holds a pointer to this object, so the object must outlive the encoder
    // and stay where it is. It copies the bytes because a span does not own what it points to.
    JpegRowStreamEncoder::Sink sink()
    {
        return [this](std::span<const std::uint8_t> p) { pieces.emplace_back(p.begin(), p.end()); };
    }
    Bytes joined() const
    {
        Bytes all;
        for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

// Feeds the raster's rows from top to bottom and leaves finish to the caller. The layout must be
// the one the encoder was built with, since the encoder refuses rows of the wrong kind.
void streamRows(JpegRowStreamEncoder& encoder, const Raster& raster, JpegRowStreamEncoder::RowLayout layout)
{
    using Layout = JpegRowStreamEncoder::RowLayout;
    for (int y = 0; y < raster.height(); ++y) {
        if (layout == Layout::Colours) {
            std::vector<Colour> row;
            for (int x = 0; x < raster.width(); ++x) row.push_back(raster.pixel(x, y));
            encoder.writeRow(std::span<const Colour>(row));
        } else if (layout == Layout::Bgr) {
            // Hands over the stored scanline without conversion, which requires a 24-bit raster.
            // The length is width times 3, so any padding after the pixels stays out.
            encoder.writeRow(std::span<const std::uint8_t>(raster.scanline(y), static_cast<std::size_t>(raster.width()) * 3));
        } else {
            std::vector<std::uint8_t> row;
            for (int x = 0; x < raster.width(); ++x) {
                const Colour c = raster.pixel(x, y);
                row.insert(row.end(), {platform::redOf(c), platform::greenOf(c), platform::blueOf(c)});
            }
            encoder.writeRow(std::span<const std::uint8_t>(row));
        }
    }
}

TEST(JpegRowStreamEncoder, GivesTheBytesOfEncodeJpegTileInPiecesOf4096)
{
    using Layout = JpegRowStreamEncoder::RowLayout;
    struct Case {
        int width, height;
        std::uint8_t quality;
        bool grayscale;
        Layout layout;
    };
    // Between them the cases use the three layouts, both grey settings, a single pixel and quality
    // byte 0. The 300 by 200 images at quality 100 are the ones large enough to need several
    // pieces.
    for (const Case& c : {Case{300, 200, 100, false, Layout::Colours}, Case{300, 200, 100, true, Layout::Bgr},
                          Case{57, 3, 50, false, Layout::Rgb}, Case{1, 1, 0, false, Layout::Colours},
                          Case{110, 110, 50, false, Layout::Bgr}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" + std::to_string(c.quality) +
                     (c.grayscale ? " grey" : " colour") + " layout " + std::to_string(static_cast<int>(c.layout)));
        const Raster raster = patternRaster(c.width, c.height);
        Pieces got;
        JpegRowStreamEncoder encoder(c.width, c.height, c.quality, c.grayscale, got.sink(), c.layout);
        streamRows(encoder, raster, c.layout);
        EXPECT_EQ(encoder.rowsWritten(), c.height);
        encoder.finish();
        EXPECT_EQ(got.joined(), encodeTile(raster, c.quality, c.grayscale));
        // Must stop the test when there are no pieces, as back() below needs at least one. The
        // loop condition adds 1 to the index rather than subtracting from the size, so it could
        // not wrap around.
        ASSERT_FALSE(got.pieces.empty());
        for (std::size_t i = 0; i + 1 < got.pieces.size(); ++i) EXPECT_EQ(got.pieces[i].size(), 4096u);
        EXPECT_LE(got.pieces.back().size(), 4096u);
    }
}

TEST(JpegRowStreamEncoder, HandsOverPiecesBeforeTheLastRow)
{
    const Raster raster = patternRaster(2000, 64);
    Pieces got;
    // Declared 128 rows high but given 64, so the image is still incomplete when the pieces are
    // checked. The encoder is then destroyed without finish, which must work too; it goes before
    // the collector its sink points to.
    JpegRowStreamEncoder encoder(2000, 128, 100, false, got.sink());
    streamRows(encoder, raster, JpegRowStreamEncoder::RowLayout::Colours);
    EXPECT_FALSE(got.pieces.empty());
}

TEST(JpegRowStreamEncoder, RefusesMisuse)
{
    Pieces got;
    JpegRowStreamEncoder encoder(4, 2, 50, false, got.sink());
    const std::vector<Colour> shortRow(3, platform::White);
    const std::vector<Colour> row(4, platform::White);
    // Twelve bytes would be the right length for a row of 4 pixels at 3 bytes each, so the refusal
    // is for the kind of row and not for its size.
    const std::vector<std::uint8_t> bytes(12, 0);
    EXPECT_THROW(encoder.writeRow(std::span<const Colour>(shortRow)), std::invalid_argument);
    EXPECT_THROW(encoder.writeRow(std::span<const std::uint8_t>(bytes)), std::invalid_argument);
    // Accepted after two refused calls: a row of the wrong length or kind does not count and does
    // not spoil the stream.
    encoder.writeRow(std::span<const Colour>(row));
    try {
        encoder.finish();
        FAIL() << "a stream with a row missing was finished";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.what(), errorText(JERR_TOO_LITTLE_DATA));
    }
    // The row itself is correct, but the failed finish has ended the stream, so from then on the
    // encoder takes nothing more.
    EXPECT_THROW(encoder.writeRow(std::span<const Colour>(row)), std::logic_error);

    // The other end of the same rule: with a height of 1, a second row is one too many and is
    // refused as an argument, before any call of finish.
    JpegRowStreamEncoder full(4, 1, 50, false, got.sink());
    full.writeRow(std::span<const Colour>(row));
    EXPECT_THROW(full.writeRow(std::span<const Colour>(row)), std::invalid_argument);
}

TEST(JpegRowStreamEncoder, RefusesASideTheLibraryCannotTake)
{
    Pieces got;
    try {
        // The size is checked in the constructor, before any row is given and before a byte
        // reaches the sink. The line at the end shows that the limit itself is still allowed.
        JpegRowStreamEncoder encoder(10, maxJpegSide + 1, 50, false, got.sink());
        FAIL() << "an oversized stream was started";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.what(), errorText(JERR_IMAGE_TOO_BIG));
    }
    EXPECT_TRUE(got.pieces.empty());
    EXPECT_NO_THROW(JpegRowStreamEncoder(maxJpegSide, 1, 50, false, got.sink()));
}

TEST(JpegRowStreamEncoder, PassesOnWhatTheSinkThrows)
{
    // A type local to this test, so catching it proves that the sink's exception comes through as
    // it is, not wrapped in or replaced by one of the codec's own.
    struct SinkFull : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const Raster raster = patternRaster(600, 64);
    // The sink throws on the first piece, and at 600 pixels wide and quality 100 a piece fills up
    // while rows are still being fed. The exception therefore comes out of writeRow, and a later
    // finish must refuse to go on.
    JpegRowStreamEncoder encoder(600, 64, 100, false, [](std::span<const std::uint8_t>) { throw SinkFull("disk full"); });
    EXPECT_THROW(streamRows(encoder, raster, JpegRowStreamEncoder::RowLayout::Colours), SinkFull);
    EXPECT_THROW(encoder.finish(), std::logic_error);
}

TEST(JpegRowStreamEncoder, ImageWithoutPixelsGivesNoBytes)
{
    Pieces got;
    JpegRowStreamEncoder encoder(0, 3, 50, false, got.sink());
    // With a width of 0 an empty span is a row of the right length, so the three rows are taken
    // and finish has no missing rows to complain about.
    for (int i = 0; i < 3; ++i) encoder.writeRow(std::span<const Colour>());
    encoder.finish();
    EXPECT_TRUE(got.pieces.empty());
}

// ---- Decoding ---------------------------------------------------------------------------------------

TEST(JpegDecode, ZeroBytesFailWithTheInputEmptyError)
{
    try {
        // An empty span must end in an exception rather than in an empty raster; the number tells
        // it apart from a damaged stream.
        DecodeJpegTile({}, false);
        FAIL() << "nothing decoded to an image";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.what(), errorText(JERR_INPUT_EMPTY));
    }
}

TEST(JpegDecode, ColourCellGives24BitsAsTheLibraryDecodesIt)
{
    const Bytes jpeg = encodeTile(patternRaster(45, 29), 75, false);
    const Raster decoded = DecodeJpegTile(jpeg, false);
    ASSERT_EQ(decoded.pixelFormat(), PixelFormat::Bits24);
    ASSERT_EQ(decoded.width(), 45);
    ASSERT_EQ(decoded.height(), 29);
    EXPECT_EQ(rgbOf(decoded), referenceDecode(jpeg, false).samples);
}

TEST(JpegDecode, GreyOutputGives236EvenGreysAsTheLibraryQuantisesThem)
{
    const Raster source = patternRaster(45, 29);
    struct Case {
        std::string name;
        Bytes jpeg;
        bool grayscale;
    };
    // The first case has the switch off and still expects 8 bits: a grey stream gives a paletted
    // raster by itself, while a colour stream needs the switch.
    for (const Case& c : {Case{"greyscale cell", encodeTile(source, 50, true), false},
                          Case{"greyscale cell, switch on", encodeTile(source, 50, true), true},
                          Case{"colour cell, switch on", encodeTile(source, 50, false), true}}) {
        SCOPED_TRACE(c.name);
        const Raster decoded = DecodeJpegTile(c.jpeg, c.grayscale);
        ASSERT_EQ(decoded.pixelFormat(), PixelFormat::Bits8);
        ASSERT_EQ(decoded.width(), 45);
        ASSERT_EQ(decoded.height(), 29);
        const auto palette = decoded.palette();
        ASSERT_EQ(palette.size(), 236u);
        for (std::size_t i = 0; i < palette.size(); ++i) {
            // Adding 117, half of 235 rounded down, makes the division round to the nearest grey.
            // Index 0 gives 0, 5 gives 5, 6 gives 7 and 235 gives 255, so 20 of the 256 grey
            // values are skipped.
            const int g = static_cast<int>((i * 255 + 117) / 235);  // spread evenly over 0..255
            ASSERT_EQ(palette[i], makeColour(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(g)))
                << "entry " << i;
        }
        const ReferenceImage reference = referenceDecode(c.jpeg, c.grayscale);
        // Rows are copied at their visible width, which leaves out any padding at the end of a
        // scanline. In this mode the reference samples are palette indices too, so indices are
        // compared with indices.
        std::vector<std::uint8_t> indices;
        for (int y = 0; y < decoded.height(); ++y)
            indices.insert(indices.end(), decoded.scanline(y), decoded.scanline(y) + decoded.width());
        EXPECT_EQ(indices, reference.samples);
    }
}

TEST(JpegDecode, TruncatedStreamDecodesAsTheLibraryFinishesIt)
{
    // A progressive stream cut short is where block smoothing shows.
    for (const Bytes& whole : {encodeTile(patternRaster(64, 64), 90, false), libraryEncode(64, 64, 3, JCS_RGB, JCS_YCbCr, true)}) {
        // The cuts fall in the middle, just before the two-byte end marker, and at a fixed 700
        // bytes. The streams must be longer than 700 bytes, or the copy would run past their end.
        for (std::size_t keep : {whole.size() / 2, whole.size() - 2, std::size_t{700}}) {
            SCOPED_TRACE(keep);
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            // The library prints warnings to stderr unless told otherwise, and a cut stream causes
            // some. Capturing covers the codec's call alone, so output from the reference decoder
            // further down does not count.
            testing::internal::CaptureStderr();
            const Raster decoded = DecodeJpegTile(cut, false);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "warnings must stay silent";
            ASSERT_EQ(decoded.width(), 64);
            ASSERT_EQ(decoded.height(), 64);
            EXPECT_EQ(rgbOf(decoded), referenceDecode(cut, false).samples);
        }
    }
}

TEST(JpegDecode, StreamThatCannotGiveColoursFailsInsteadOfOverrunningRows)
{
    // Four components cannot become the three of a 24-bit raster, nor one grey.
    const Bytes cmyk = libraryEncode(10, 6, 4, JCS_CMYK, JCS_CMYK, false);
    for (bool grayscale : {false, true}) {
        SCOPED_TRACE(grayscale);
        try {
            DecodeJpegTile(cmyk, grayscale);
            FAIL() << "a CMYK stream was decoded";
        } catch (const EJPEG& e) {
            EXPECT_EQ(e.what(), errorText(JERR_CONVERSION_NOTIMPL));
        }
    }
}

TEST(JpegDecode, ProgressiveStreamDecodes)
{
    const Bytes jpeg = libraryEncode(40, 24, 3, JCS_RGB, JCS_YCbCr, true);
    EXPECT_EQ(rgbOf(DecodeJpegTile(jpeg, false)), referenceDecode(jpeg, false).samples);
}

TEST(JpegDecode, RefusesAnImageTooLargeToHoldBeforeMakingIt)
{
    Bytes jpeg = encodeTile(patternRaster(8, 8), 50, false);
    // SOF0 payload: precision, then height and width, big-endian.
    std::size_t at = 0;
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0)) ++at;
    // The search stops at the frame marker. From there, 2 marker bytes, 2 length bytes and 1
    // precision byte lead to the height, so the last byte changed is 8 past the marker; this check
    // covers it and fails if no marker was found.
    ASSERT_LT(at + 9, jpeg.size());
    at += 5;
    jpeg[at] = 0xFF;  // height 65280
    jpeg[at + 1] = 0x00;
    jpeg[at + 2] = 0xFF;  // width 65280
    jpeg[at + 3] = 0x00;
    try {
        DecodeJpegTile(jpeg, false);
        FAIL() << "a 65280 x 65280 image was decoded";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.what(), errorText(JERR_IMAGE_TOO_BIG));
    }
    const Bytes small = encodeTile(patternRaster(30, 20), 50, false);
    // The third argument limits the number of pixels, and the limit is inclusive: 30 by 20 is 600,
    // which 599 refuses and 600 allows.
    EXPECT_THROW(DecodeJpegTile(small, false, 599), EJPEG);
    EXPECT_NO_THROW(DecodeJpegTile(small, false, 600));
}

TEST(JpegDecode, RefusesAStreamOfEndlessScans)
{
    // Every scan is a pass over the whole image, so a few bytes per empty scan could keep the decoder
    // busy for hours on a large image.
    const Bytes progressive = libraryEncode(64, 64, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, true);
    // Takes off the two-byte end marker, adds the given number of 10-byte scans and closes the
    // stream again, so the image data before them stays intact. Even 600 scans add no more than
    // 6000 bytes.
    auto withEmptyScans = [&](int count) {
        Bytes jpeg(progressive.begin(), progressive.end() - 2);  // without EOI
        for (int i = 0; i < count; ++i) jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0});
        jpeg.insert(jpeg.end(), {0xFF, 0xD9});
        return jpeg;
    };
    // The accepted count keeps the limit from being set too low. The two calls pin it to a range,
    // not to an exact number, and the scans of the original stream count as well.
    EXPECT_NO_THROW(DecodeJpegTile(withEmptyScans(400), false));
    try {
        DecodeJpegTile(withEmptyScans(600), false);
        FAIL() << "600 scans were decoded";
    } catch (const EJPEG& e) {
        EXPECT_EQ(e.what(), errorText(JERR_BAD_SCAN_SCRIPT));
    }
}

TEST(JpegDecode, DamageAnywhereRaisesOnlyOurErrors)
{
    // lodepng's loop: every byte flipped in turn, then every truncation, with both switch settings.
    const Bytes good = encodeTile(patternRaster(19, 13), 50, false);
    for (bool grayscale : {false, true}) {
        for (std::size_t i = 0; i < good.size(); ++i) {
            Bytes damaged = good;
            damaged[i] = static_cast<std::uint8_t>(~damaged[i]);
            try {
                // Flipped bytes can hit the height or width and declare a huge image, so a limit
                // of 1048576 pixels keeps each try small. Decoding without an error is fine here;
                // the test fails if an exception not derived from Exception escapes or the process
                // crashes.
                DecodeJpegTile(damaged, grayscale, std::int64_t{1} << 20);
            } catch (const Exception&) {
            }
            try {
                // The prefix length runs from 0, an empty input, to one byte short of the whole.
                // The bytes that are left are undamaged, so the declared size stays 19 by 13 and
                // no pixel limit is needed.
                DecodeJpegTile(std::span<const std::uint8_t>(good.data(), i), grayscale);
            } catch (const Exception&) {
            }
        }
    }
}

}  // namespace
