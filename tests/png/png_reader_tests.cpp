// The reader: datastreams made by a test-only writer, the damage each fault must raise, and the edge
// cases of the chunk loop and the image data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <typeindex>
#include <vector>

#include <zlib.h>

#include "codecs/png/png_object.hpp"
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

// Feeds the PNG reader with datastreams built in memory and checks the decoded rows, the chunk
// list and the errors it raises. Most tests start from a description of an image, let the test
// writer turn it into bytes, change some of them and load the result. Since the reader checks
// CRCs, a change meant for a later stage must be followed by a recomputed CRC, or the CRC error
// hides it. The final tests write images and read them back, load from disk, and damage every byte
// of a sample file in turn.
void load(TPNGObject& image, const Bytes& png)
{
    platform::MemoryStream stream(png);
    image.LoadFromStream(stream);
}

std::vector<std::string> chunkNames(const TPNGObject& image)
{
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < image.Chunks().Count(); ++i) names.push_back(image.Chunks().GetItem(i)->GetChunkName());
    return names;
}

// Overwrites four existing bytes and does not grow the buffer, so at + 3 must lie inside it.
void putBigEndian(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Recomputes the CRC of the chunk whose length field is at offset.
void fixCrc(Bytes& b, std::size_t offset)
{
    // The length field counts the data alone, without the name or the CRC.
    const std::uint32_t length = (std::uint32_t{b[offset]} << 24) | (std::uint32_t{b[offset + 1]} << 16) |
                                 (std::uint32_t{b[offset + 2]} << 8) | b[offset + 3];
    // The sum runs over the name and the data, hence 4 + length bytes starting behind the length
    // field. The whole chunk must lie inside the buffer; callers have to make sure of that.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), b.data() + offset + 4, 4 + length);
    putBigEndian(b, offset + 8 + length, static_cast<std::uint32_t>(crc));
}

void fixAllCrcs(Bytes& b)
{
    // A chunk takes 12 bytes besides its data: length, name and CRC. A damaged length may claim
    // more than the buffer holds, and such a chunk is left as it is.
    for (const auto& c : testpng::listChunks(b))
        if (c.offset + 12 + c.length <= b.size()) fixCrc(b, c.offset);
}

// Counts from 0 among the chunks of that type: the decrement runs only after the type has matched.
// Without a match the result is npos.
std::size_t offsetOf(const Bytes& png, const std::string& type, int nth = 0)
{
    for (const auto& c : testpng::listChunks(png))
        if (c.type == type && nth-- == 0) return c.offset;
    return std::string::npos;
}

// The type must be present, because npos would not give a usable insert position. The new chunk
// lands ahead of the first one of that type.
void insertBefore(Bytes& png, const std::string& type, const Bytes& chunk)
{
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(offsetOf(png, type)), chunk.begin(), chunk.end());
}

// If there is no such chunk, npos matches no offset and nothing is erased. Offsets are unique, so
// at most one erase takes place.
void removeChunk(Bytes& png, const std::string& type, int nth = 0)
{
    const std::size_t at = offsetOf(png, type, nth);
    for (const auto& c : testpng::listChunks(png))
        if (c.offset == at) png.erase(png.begin() + static_cast<std::ptrdiff_t>(at), png.begin() + static_cast<std::ptrdiff_t>(at + 12 + c.length));
}

// A 3x3 palette image with distinct entries whose data is split over three IDAT chunks.
testpng::Spec paletteSpec()
{
    testpng::Spec spec;
    spec.width = 3;
    spec.height = 3;
    spec.colourType = 3;
    // Entry i is (10i, 200 - i, i * i), so entry 3 is (30, 197, 9), the colour a later test looks
    // for.
    for (int i = 0; i < 5; ++i) {
        spec.palette.push_back(static_cast<std::uint8_t>(10 * i));
        spec.palette.push_back(static_cast<std::uint8_t>(200 - i));
        spec.palette.push_back(static_cast<std::uint8_t>(i * i));
    }
    // Each row starts with its filter type. Row 1 uses Sub: 3, then 3 + 1 = 4, then 4 + 252 = 256,
    // which wraps to 0. Row 2 uses Up and adds the row above: 1 + 3, 0 + 4, 2 + 0.
    spec.raw = {0, 0, 1, 2, /**/ 1, 3, 1, 252, /**/ 2, 1, 0, 2};  // rows 0 1 2, 3 4 0, 4 4 2
    spec.idatChunks = 3;
    return spec;
}

// Rows: the zlib stream of a 2x2 24-bit image without its last row.
Bytes shortDataPng()
{
    testpng::Spec spec;
    // One filter byte and six samples are one row, while two are needed. The compressed stream
    // itself is complete, so nothing but the row count reveals the gap.
    spec.raw = {0, 1, 2, 3, 4, 5, 6};
    return testpng::makePng(spec);
}

}  // namespace

TEST(PngReader, ReadsATruecolourImageIntoBgrRowsBottomFirst)
{
    TPNGObject image;
    load(image, testpng::makePng(5, 4));
    const TChunkIHDR& h = image.GetHeader();
    EXPECT_EQ(h.storedBitsPerPixel(), 24);
    // Five pixels take 15 bytes, padded to 16.
    EXPECT_EQ(h.RowStride, 16);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 5; ++x) {
            const std::uint8_t* p = h.Pixels() + 16 * (3 - y) + 3 * x;  // stored row 3 - y is image row y
            ASSERT_EQ(p[0], testpng::rgbSample(x, y, 2));
            ASSERT_EQ(p[1], testpng::rgbSample(x, y, 1));
            ASSERT_EQ(p[2], testpng::rgbSample(x, y, 0));
        }
    // The raster starts without size or format and takes both from the image.
    Raster raster;
    image.AssignTo(raster);
    ASSERT_EQ(raster.pixelFormat(), PixelFormat::Bits24);
    EXPECT_EQ(raster.pixel(4, 3), platform::makeColour(testpng::rgbSample(4, 3, 0), testpng::rgbSample(4, 3, 1),
                                                       testpng::rgbSample(4, 3, 2)));
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(image.GetTransparencyMode(), ptmNone);
}

TEST(PngReader, ReadsImageDataSplitOverSeveralChunksAsOneStream)
{
    TPNGObject image;
    load(image, testpng::makePng(paletteSpec()));
    const std::uint8_t expected[3][3] = {{0, 1, 2}, {3, 4, 0}, {4, 4, 2}};
    // The expected bytes are palette indices with the filters already undone.
    for (int y = 0; y < 3; ++y) EXPECT_EQ(0, std::memcmp(image.GetScanline(y), expected[y], 3)) << y;
    // Only the first IDAT object is kept: it consumed the other chunks itself.
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
    Raster raster;
    image.AssignTo(raster);
    ASSERT_EQ(raster.pixelFormat(), PixelFormat::Bits8);
    // Column 0 of row 1 holds index 3.
    EXPECT_EQ(raster.pixel(0, 1), platform::makeColour(30, 197, 9));
    // The file has five entries, but the raster gets a table that reaches at least to entry 200,
    // with black where the file gave nothing.
    EXPECT_EQ(raster.palette()[200], platform::Black);
}

TEST(PngReader, RaisesACrcErrorInAnyIdatChunk)
{
    const Bytes good = testpng::makePng(paletteSpec());
    for (int nth = 0; nth < 3; ++nth) {
        SCOPED_TRACE(nth);
        Bytes png = good;
        std::vector<testpng::ChunkAt> data;
        for (const auto& c : testpng::listChunks(png))
            if (c.type == "IDAT") data.push_back(c);
        const auto& target = data[static_cast<std::size_t>(nth)];
        // The CRC lies behind the 4-byte length, the 4-byte name and the data. The second and
        // third chunks are read on behalf of the first one's object, and their CRCs must be
        // checked all the same.
        png[target.offset + 8 + target.length] ^= 0x40;  // its CRC
        TPNGObject image;
        EXPECT_THROW(load(image, png), EPngInvalidCRC);
    }
}

// One way to spoil the sample file. The function edits the bytes in place, and raised names the
// exact class expected, not a base of it.
struct Damage {
    std::string name;
    std::function<void(Bytes&)> harm;
    std::type_index raised;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedPng : public testing::TestWithParam<Damage> {};

TEST_P(DamagedPng, RaisesItsOwnError)
{
    Bytes png = testpng::makePng(paletteSpec());
    GetParam().harm(png);
    try {
        // The image is built inside the try block, so it is also destroyed after a failed load,
        // while the exception is on its way to the handler.
        TPNGObject image;
        load(image, png);
        FAIL() << "the damage went unnoticed";
    } catch (const Exception& e) {
        EXPECT_EQ(std::type_index(typeid(e)), GetParam().raised) << e.what();
    }
}

// The header chunk follows the 8-byte signature, and its data follows 8 bytes of length and name.
// In that data, width is at 0, height at 4, bit depth at 8, colour type at 9, compression at 10
// and interlace at 12; the CRC comes at 13.
constexpr std::size_t ihdrAt = 8;
constexpr std::size_t ihdrData = ihdrAt + 8;

// Cases that alter header fields recompute the CRC, so the field check raises the error and not
// the CRC check. Cases named after a flipped byte leave the CRC wrong on purpose.
INSTANTIATE_TEST_SUITE_P(
    Reader, DamagedPng,
    testing::Values(
        Damage{"EmptyFile", [](Bytes& b) { b.clear(); }, typeid(EPNGInvalidFileHeader)},
        Damage{"FirstByteIsNot89", [](Bytes& b) { b[0] = 0x88; }, typeid(EPNGInvalidFileHeader)},
        Damage{"LineFeedOfSignatureTurnedIntoCarriageReturn", [](Bytes& b) { b[7] = 0x0D; }, typeid(EPNGInvalidFileHeader)},
        Damage{"EndsAfterSignature", [](Bytes& b) { b.resize(8); }, typeid(EPngUnexpectedEnd)},
        Damage{"EndsInsideALengthField", [](Bytes& b) { b.resize(10); }, typeid(EPngUnexpectedEnd)},
        Damage{"EndsInsideTheHeaderData", [](Bytes& b) { b.resize(20); }, typeid(EPngUnexpectedEnd)},
        Damage{"EndsInsideImageData", [](Bytes& b) { b.resize(offsetOf(b, "IDAT", 1) + 9); }, typeid(EPngUnexpectedEnd)},
        Damage{"EndsBeforeIend", [](Bytes& b) { b.resize(b.size() - 12); }, typeid(EPngUnexpectedEnd)},
        Damage{"FlippedIhdrCrc", [](Bytes& b) { b[ihdrData + 13] ^= 0x01; }, typeid(EPngInvalidCRC)},
        Damage{"FlippedPaletteByte", [](Bytes& b) { b[offsetOf(b, "PLTE") + 9] ^= 0x01; }, typeid(EPngInvalidCRC)},
        Damage{"FlippedIendCrc", [](Bytes& b) { b.back() ^= 0x01; }, typeid(EPngInvalidCRC)},
        Damage{"PaletteBeforeHeader",
               [](Bytes& b) {
                   const Bytes plte = testpng::chunk("PLTE", {1, 2, 3});
                   // Offset 8 is directly behind the signature, which makes the palette the first
                   // chunk.
                   b.insert(b.begin() + 8, plte.begin(), plte.end());
               },
               typeid(EPNGIHDRNotFirst)},
        Damage{"UnknownCriticalChunk", [](Bytes& b) { insertBefore(b, "PLTE", testpng::chunk("AbCd", {1})); },
               typeid(EPNGUnknownCriticalChunk)},
        Damage{"HeaderOf12Bytes",
               [](Bytes& b) {
                   // Leaves out the last header byte but builds a proper chunk around the rest, so
                   // its length is the one thing wrong. The 25 bytes erased next are the old
                   // chunk: 12 of framing and 13 of data.
                   const Bytes shortHeader = testpng::chunk("IHDR", Bytes(b.begin() + ihdrData, b.begin() + ihdrData + 12));
                   b.erase(b.begin() + ihdrAt, b.begin() + ihdrAt + 25);
                   b.insert(b.begin() + ihdrAt, shortHeader.begin(), shortHeader.end());
               },
               typeid(EPngInvalidIHDR)},
        Damage{"Width65536", [](Bytes& b) { putBigEndian(b, ihdrData, 65536); fixCrc(b, ihdrAt); }, typeid(EPNGSizeExceeds)},
        Damage{"NegativeHeight", [](Bytes& b) { putBigEndian(b, ihdrData + 4, 0xFFFFFFFF); fixCrc(b, ihdrAt); }, typeid(EPNGSizeExceeds)},
        Damage{"WidthZero", [](Bytes& b) { putBigEndian(b, ihdrData, 0); fixCrc(b, ihdrAt); }, typeid(EPngInvalidIHDR)},
        Damage{"HeightZero", [](Bytes& b) { putBigEndian(b, ihdrData + 4, 0); fixCrc(b, ihdrAt); }, typeid(EPngInvalidIHDR)},
        Damage{"BitDepthThree", [](Bytes& b) { b[ihdrData + 8] = 3; fixCrc(b, ihdrAt); }, typeid(EPngInvalidIHDR)},
        Damage{"PaletteOfSixteenBits", [](Bytes& b) { b[ihdrData + 8] = 16; fixCrc(b, ihdrAt); }, typeid(EPngInvalidIHDR)},
        Damage{"ColourTypeOne", [](Bytes& b) { b[ihdrData + 9] = 1; fixCrc(b, ihdrAt); }, typeid(EPngInvalidIHDR)},
        Damage{"CompressionMethodOne", [](Bytes& b) { b[ihdrData + 10] = 1; fixCrc(b, ihdrAt); }, typeid(EPNGUnknownCompression)},
        Damage{"InterlaceMethodTwo", [](Bytes& b) { b[ihdrData + 12] = 2; fixCrc(b, ihdrAt); }, typeid(EPNGUnknownInterlace)},
        Damage{"PaletteOf770Bytes",
               [](Bytes& b) {
                   // 770 is not a multiple of 3, so the last entry would be incomplete.
                   removeChunk(b, "PLTE");
                   insertBefore(b, "IDAT", testpng::chunk("PLTE", Bytes(770, 1)));
               },
               typeid(EPNGInvalidPalette)},
        Damage{"PaletteOf771Bytes",
               [](Bytes& b) {
                   // 771 bytes are 257 whole entries, one more than a palette may hold. This
                   // passes a test for multiples of 3 and needs the upper limit.
                   removeChunk(b, "PLTE");
                   insertBefore(b, "IDAT", testpng::chunk("PLTE", Bytes(771, 1)));
               },
               typeid(EPNGInvalidPalette)},
        Damage{"TransparencyOf257Bytes", [](Bytes& b) { insertBefore(b, "IDAT", testpng::chunk("tRNS", Bytes(257, 1))); },
               typeid(EPNGInvalidPalette)},
        Damage{"NoImageData",
               [](Bytes& b) {
                   // Removes the first IDAT three times; after each pass the next one has moved up
                   // to be the first.
                   for (int i = 0; i < 3; ++i) removeChunk(b, "IDAT");
               },
               typeid(EPNGNoImageData)},
        Damage{"LastIdatChunkMissing", [](Bytes& b) { removeChunk(b, "IDAT", 2); }, typeid(EPNGMissingMultipleIDAT)},
        Damage{"CompressedStreamEndsBeforeTheLastRow", [](Bytes& b) { b = shortDataPng(); }, typeid(EPNGMissingMultipleIDAT)},
        Damage{"BadZlibHeader",
               [](Bytes& b) {
                   // The low four bits now name compression method 9, where zlib accepts 8 alone.
                   // With the CRC recomputed, the bad byte gets as far as inflate.
                   b[offsetOf(b, "IDAT") + 8] = 0x79;
                   fixCrc(b, offsetOf(b, "IDAT"));
               },
               typeid(EPNGZLIBError)},
        Damage{"PresetDictionaryAsked",
               [](Bytes& b) {
                   // 78 BB: deflate, 32 KiB window, a preset dictionary; the header check stays valid.
                   const std::size_t at = offsetOf(b, "IDAT") + 8;
                   b[at] = 0x78;
                   b[at + 1] = 0xBB;
                   // 0x78BB is 30907, or 31 times 997, so the header passes its divisibility
                   // check. Inflate answers with the positive status for a dictionary, so a reader
                   // that looked for negative codes alone would miss this.
                   fixCrc(b, offsetOf(b, "IDAT"));
               },
               typeid(EPNGZLIBError)}),
    [](const auto& row) { return row.param.name; });

TEST(PngReader, RaisesTheInflateStatusInTheMessage)
{
    Bytes png = testpng::makePng(2, 2);
    png[offsetOf(png, "IDAT") + 8] = 0x79;
    fixCrc(png, offsetOf(png, "IDAT"));
    try {
        TPNGObject image;
        load(image, png);
        FAIL();
    } catch (const EPNGZLIBError& e) {
        // The message is the fixed text followed by the status text, here for -3.
        EXPECT_EQ(std::string(e.what()), std::string(message::InvalidCompressedData) + "data error (-3)");
    }
}

TEST(PngReader, KeepsTheChunksReadSoFarWhenAReadFails)
{
    Bytes png = testpng::makePng(paletteSpec());
    removeChunk(png, "PLTE");
    insertBefore(png, "IDAT", testpng::chunk("PLTE", Bytes(770, 1)));
    TPNGObject image;
    EXPECT_THROW(load(image, png), EPNGInvalidPalette);
    // The palette that failed is in the list too: a chunk is added before its data is checked.
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "PLTE"}));
    // The header read earlier remains usable after the failure.
    EXPECT_EQ(image.GetWidth(), 3);
    // The next read starts afresh.
    load(image, testpng::makePng(2, 2));
    // The same image object is used again, and nothing of the failed read may remain in its list.
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(PngReader, KeepsEveryChunkUpToTheOneThatFailed)
{
    struct Case {
        std::string name;
        std::function<void(Bytes&)> harm;
        std::type_index raised;
        std::vector<std::string> kept;
    };
    // The chunk at fault is the last one kept, except when the header is not first: that check
    // comes before the chunk is added, so the list stays empty. A CRC error in the second IDAT
    // leaves one IDAT in the list, because the first object reads the others.
    const std::vector<Case> cases = {
        {"UnknownCriticalChunk", [](Bytes& b) { insertBefore(b, "PLTE", testpng::chunk("AbCd", {1})); },
         typeid(EPNGUnknownCriticalChunk), {"IHDR", "AbCd"}},
        {"CrcErrorInThePalette", [](Bytes& b) { b[offsetOf(b, "PLTE") + 9] ^= 0x01; }, typeid(EPngInvalidCRC),
         {"IHDR", "PLTE"}},
        {"CrcErrorInTheSecondIdatChunk", [](Bytes& b) { b[offsetOf(b, "IDAT", 1) + 8] ^= 0x01; },
         typeid(EPngInvalidCRC), {"IHDR", "PLTE", "IDAT"}},
        {"EndsBeforeIend", [](Bytes& b) { b.resize(b.size() - 12); }, typeid(EPngUnexpectedEnd),
         {"IHDR", "PLTE", "IDAT"}},
        {"PaletteBeforeHeader",
         [](Bytes& b) {
             const Bytes plte = testpng::chunk("PLTE", {1, 2, 3});
             b.insert(b.begin() + 8, plte.begin(), plte.end());
         },
         typeid(EPNGIHDRNotFirst), {}},
        {"ChromaticitiesBeforeHeader",
         [](Bytes& b) {
             // This chunk is skipped elsewhere, but it still may not come ahead of the header.
             const Bytes chrm = testpng::chunk("cHRM", Bytes(32, 7));
             b.insert(b.begin() + 8, chrm.begin(), chrm.end());
         },
         typeid(EPNGIHDRNotFirst), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes png = testpng::makePng(paletteSpec());
        c.harm(png);
        // Declared outside the try block so that its chunk list can be looked at after the
        // exception.
        TPNGObject image;
        try {
            load(image, png);
            ADD_FAILURE() << "the damage went unnoticed";
        } catch (const Exception& e) {
            EXPECT_EQ(std::type_index(typeid(e)), c.raised) << e.what();
        }
        EXPECT_EQ(chunkNames(image), c.kept);
    }
}

TEST(PngReader, ReadsNothingAfterIend)
{
    Bytes png = testpng::makePng(2, 2);
    const Bytes after = testpng::chunk("AbCd", {1, 2});  // would be an unknown critical chunk
    png.insert(png.end(), after.begin(), after.end());
    png.insert(png.end(), {0xDE, 0xAD});
    TPNGObject image;
    // The stream is kept here instead of using load, because its final position is part of the
    // check.
    platform::MemoryStream stream(png);
    image.LoadFromStream(stream);
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // The stream must stop right behind the CRC of IEND, so a caller can go on reading whatever
    // follows. The two lengths taken off are the extra chunk and the two loose bytes.
    EXPECT_EQ(stream.position(), static_cast<std::int64_t>(png.size() - after.size() - 2));
}

TEST(PngReader, TakesAGammaChunkOfAnotherLengthAsOneAndAZeroGammaAsNone)
{
    struct Case {
        std::string name;
        Bytes data;
        std::uint32_t value;
    };
    // The first two cases contain the bytes of an ordinary gamma value but have 3 or 5 bytes
    // instead of 4. They count as 1 whatever the bytes say, and the chunk's data becomes 4 bytes
    // long.
    for (const Case& c : {Case{"ThreeBytes", {0, 0xAF, 0xC8}, 1}, Case{"FiveBytes", {0, 0, 0xAF, 0xC8, 0}, 1},
                          Case{"Zero", {0, 0, 0, 0}, 0}}) {
        SCOPED_TRACE(c.name);
        testpng::Spec spec;
        spec.width = 1;
        spec.height = 1;
        spec.raw = {0, 64, 128, 255};
        spec.beforeData.push_back(testpng::chunk("gAMA", c.data));
        TPNGObject image;
        load(image, testpng::makePng(spec));
        const auto* gamma = image.Chunks().ItemFromClass<TChunkgAMA>();
        ASSERT_NE(gamma, nullptr);
        EXPECT_EQ(gamma->DataSize(), 4u);
        EXPECT_EQ(gamma->GetValue(), c.value);
        if (c.value == 0) {
            // A gamma of 0 cannot go into the exponent, which divides by it, so the table stays
            // the identity and the samples come out as stored, in blue, green, red order.
            for (int i = 0; i < 256; ++i) ASSERT_EQ(image.DecodeGammaTable[static_cast<std::size_t>(i)], i);
            EXPECT_EQ(0, std::memcmp(image.GetScanline(0), "\xFF\x80\x40", 3));
        } else {
            // A gamma of 1 / 100000 darkens every level but full white to black.
            EXPECT_EQ(image.DecodeGammaTable[254], 0);
            // Full white stays white at any gamma, because 1 to any power is 1. Level 254 gets an
            // exponent of about 45454, which brings it far below half a level.
            EXPECT_EQ(image.DecodeGammaTable[255], 255);
            EXPECT_EQ(0, std::memcmp(image.GetScanline(0), "\xFF\x00\x00", 3));
        }
    }
}

TEST(PngReader, SkipsChromaticitiesUncheckedAndKeepsUnknownAncillaryChunks)
{
    Bytes png = testpng::makePng(2, 2);
    Bytes chrm = testpng::chunk("cHRM", Bytes(32, 7));
    // Altered after the chunk was built and not recomputed, so the load would fail if this CRC
    // were checked.
    chrm.back() ^= 0xFF;  // a wrong CRC, never checked
    insertBefore(png, "IDAT", chrm);
    insertBefore(png, "IDAT", testpng::chunk("abCd", {4, 5, 6}));
    TPNGObject image;
    load(image, png);
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "abCd", "IDAT", "IEND"}));
    const TChunk* unknown = image.Chunks().GetItem(1);
    // The exact type matters: an unknown ancillary chunk is kept as a plain TChunk with its bytes
    // untouched.
    EXPECT_EQ(std::type_index(typeid(*unknown)), std::type_index(typeid(TChunk)));
    EXPECT_EQ(Bytes(unknown->Data(), unknown->Data() + unknown->DataSize()), (Bytes{4, 5, 6}));
}

TEST(PngReader, SkipsASecondRunOfImageData)
{
    Bytes png = testpng::makePng(2, 2);
    const Bytes junk = testpng::chunk("IDAT", {1, 2, 3});
    Bytes wrongCrc = junk;
    wrongCrc.back() ^= 1;
    // The text chunk goes in first, so it separates the junk from the real image data. Without it
    // the junk would directly follow the first run.
    insertBefore(png, "IEND", testpng::chunk("tEXt", {'a', 0, 'b'}));
    insertBefore(png, "IEND", wrongCrc);
    TPNGObject image;
    load(image, png);
    // Neither the three junk bytes nor their wrong CRC raises anything, and the skipped chunk does
    // not show up in the list.
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "IDAT", "tEXt", "IEND"}));
    const auto* text = image.Chunks().ItemFromClass<TChunktEXt>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Keyword, "a");
    // The zero byte separates the keyword from the text and belongs to neither.
    EXPECT_EQ(text->Text, "b");
}

TEST(PngReader, AcceptsWidth65535)
{
    testpng::Spec spec;
    spec.width = 65535;
    spec.height = 1;
    spec.colourType = 0;
    spec.bitDepth = 1;
    // 65535 pixels of one bit need 8192 bytes, with one spare bit at the end, and the filter byte
    // comes on top. The fill also sets that first byte to 0xFF, so it is put back to 0 on the next
    // line.
    spec.raw.assign(1 + 8192, 0xFF);
    spec.raw[0] = 0;
    TPNGObject image;
    load(image, testpng::makePng(spec));
    EXPECT_EQ(image.GetWidth(), 65535);
    // Index 8191 is the last byte of the row, which shows that the row was read to its end.
    EXPECT_EQ(image.GetScanline(0)[8191], 0xFF);
}

TEST(PngReader, TakesAPaletteOfTwoEntriesAndLeavesTheRestBlack)
{
    testpng::Spec spec = paletteSpec();
    spec.palette = {1, 2, 3, 4, 5, 6};
    // The pixels are replaced along with the palette, since the sample's own rows use indices up
    // to 4 and there are just two entries now.
    spec.raw = {0, 0, 1, 1, /**/ 0, 1, 0, 0, /**/ 0, 0, 0, 1};
    TPNGObject image;
    load(image, testpng::makePng(spec));
    const auto* palette = image.Chunks().ItemFromClass<TChunkPLTE>();
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->Count, 2);
    const auto& colours = image.GetHeader().RasterInfo.Colors;
    EXPECT_EQ(colours[1].red, 4);
    EXPECT_EQ(colours[1].blue, 6);
    for (std::size_t i = 2; i < 256; ++i) ASSERT_EQ(colours[i].red + colours[i].green + colours[i].blue, 0) << i;
}

TEST(PngReader, TakesARowWithAnUnknownFilterTypeUnfiltered)
{
    testpng::Spec spec = paletteSpec();
    // Rows 0 and 1 carry type 7, which does not exist, and their bytes are taken as they are. Row
    // 2 uses Sub, to show that decoding goes on normally after them.
    spec.raw = {7, 0, 1, 2, 7, 3, 1, 1, 1, 4, 0, 254};
    spec.idatChunks = 1;
    TPNGObject image;
    load(image, testpng::makePng(spec));
    EXPECT_EQ(0, std::memcmp(image.GetScanline(0), "\x00\x01\x02", 3));
    EXPECT_EQ(0, std::memcmp(image.GetScanline(1), "\x03\x01\x01", 3));
    EXPECT_EQ(0, std::memcmp(image.GetScanline(2), "\x04\x04\x02", 3));  // Sub: 4, 4 + 0, 4 + 254
}

TEST(PngReader, UndoesEachFilterType)
{
    // Two 2-pixel truecolour rows; the second row is filtered against the first.
    const Bytes first = {10, 20, 30, 40, 50, 60};
    // The second row is larger than the first in every byte, so the differences below stay
    // positive and need no wrapping.
    const Bytes second = {15, 25, 35, 100, 110, 120};
    struct Case {
        std::uint8_t type;
        Bytes filtered;
    };
    // Each case is a different encoding of the same second row, so one expected result serves for
    // all. With Sub, the second pixel's red is 100 - 15 = 85; with Up it is 100 - 40 = 60. A first
    // pixel has no left neighbour, which counts as 0.
    const Case cases[] = {
        {0, second},
        {1, {15, 25, 35, 85, 85, 85}},
        {2, {5, 5, 5, 60, 60, 60}},
        {3, {10, 15, 20, 100 - (40 + 15) / 2, 110 - (50 + 25) / 2, 120 - (60 + 35) / 2}},
        // Paeth: left 15, upper 40, upper-left 10 give p = 45 and the upper byte wins.
        {4, {5, 5, 5, 60, 60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.type});
        testpng::Spec spec;
        // The first row is sent unfiltered, so an error in the result comes from the filter under
        // test.
        spec.raw = {0};
        spec.raw.insert(spec.raw.end(), first.begin(), first.end());
        spec.raw.push_back(c.type);
        spec.raw.insert(spec.raw.end(), c.filtered.begin(), c.filtered.end());
        TPNGObject image;
        load(image, testpng::makePng(spec));
        const std::uint8_t* row = image.GetScanline(1);
        // Filters work on the file's red, green, blue order. The swap to blue, green, red shows in
        // the stored row, where 15, 25, 35 appears as 35, 25, 15.
        EXPECT_EQ(Bytes(row, row + 6), (Bytes{35, 25, 15, 120, 110, 100}));
    }
}

TEST(PngReader, ReportsTransparencyByColourType)
{
    struct Case {
        std::string name;
        std::uint8_t colourType, bitDepth;
        Bytes transparency;  // empty: no tRNS chunk
        TPNGTransparencyMode mode;
    };
    // Grey and truecolour images go by the presence of the chunk. For a palette the number of
    // entries below 255 decides: exactly one gives ptmBit, even at 128, while two, or none at all,
    // give ptmPartial. Images with an alpha channel are ptmPartial without any chunk.
    const std::vector<Case> cases = {
        {"GreyWithout", 0, 8, {}, ptmNone},
        {"GreyWith", 0, 8, {0, 9}, ptmBit},
        {"TruecolourWith", 2, 8, {0, 1, 0, 2, 0, 3}, ptmBit},
        {"PaletteWithout", 3, 8, {}, ptmNone},
        {"PaletteOneClear", 3, 8, {255, 0, 255}, ptmBit},
        {"PaletteTwoPartial", 3, 8, {128, 0}, ptmPartial},
        {"PaletteOneHalfClear", 3, 8, {255, 128, 255}, ptmBit},
        {"PaletteAllOpaque", 3, 8, {255, 255}, ptmPartial},
        {"GreyAlpha", 4, 8, {}, ptmPartial},
        {"TruecolourAlpha", 6, 8, {}, ptmPartial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testpng::Spec spec;
        spec.width = 1;
        spec.height = 1;
        spec.colourType = c.colourType;
        spec.bitDepth = c.bitDepth;
        // Samples per pixel by colour type: 3 for truecolour, 2 for grey with alpha, 4 for
        // truecolour with alpha, otherwise 1.
        const int channels = c.colourType == 2 ? 3 : c.colourType == 4 ? 2 : c.colourType == 6 ? 4 : 1;
        // One pixel of zeros behind a filter byte of 0; the pixel's value plays no part in the
        // result.
        spec.raw.assign(1 + static_cast<std::size_t>(channels), 0);
        // Three entries, as many as the longest transparency list in the palette cases has.
        if (c.colourType == 3) spec.palette = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        if (!c.transparency.empty()) spec.beforeData.push_back(testpng::chunk("tRNS", c.transparency));
        TPNGObject image;
        load(image, testpng::makePng(spec));
        EXPECT_EQ(image.GetTransparencyMode(), c.mode);
    }
}

TEST(PngReader, MapsPaletteAndColoursThroughTheGammaOfTheFile)
{
    testpng::Spec spec;
    spec.width = 1;
    spec.height = 1;
    spec.raw = {0, 64, 128, 255};
    spec.beforeData.push_back(testpng::chunk("gAMA", {0, 0, 0xAF, 0xC8}));  // 45000: exponent 1 / 0.99
    TPNGObject image;
    load(image, testpng::makePng(spec));
    std::uint8_t expected[3];
    // The chunk holds the gamma times 100000, and 2.2 stands for the display: 0.45 * 2.2 = 0.99.
    // The exponent is thus just above 1, and 128 becomes 127 while 64 becomes 63.
    const double exponent = 1.0 / (45000 / 100000.0 * 2.2);
    const int samples[3] = {255, 128, 64};  // blue, green, red as stored
    for (int i = 0; i < 3; ++i)
        expected[i] = static_cast<std::uint8_t>(std::nearbyint(255.0 * std::pow(samples[i] / 255.0, exponent)));
    EXPECT_EQ(0, std::memcmp(image.GetScanline(0), expected, 3));
    EXPECT_NE(expected[1], 128);  // the gamma really changed a sample
}

TEST(PngReader, ReadsOurOwnCellsBackToTheSamePixelsAndWritesThemAgainIdentically)
{
    for (PixelFormat format : {PixelFormat::Bits8, PixelFormat::Bits24}) {
        SCOPED_TRACE(platform::bitsPerPixelOf(format));
        // With 23 pixels the rows are 23 or 69 bytes long, neither a multiple of four, so padding
        // is part of the trip. No palette is set, so the 8-bit pass relies on the one the raster
        // starts with.
        Raster raster(23, 17, format);
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 23; ++x)
                raster.setPixel(x, y, platform::makeColour(static_cast<std::uint8_t>(x * 11), static_cast<std::uint8_t>(y * 15),
                                                           static_cast<std::uint8_t>(x * y)));
        TPNGObject writer;
        writer.Assign(raster);
        platform::MemoryStream first;
        writer.SaveToStream(first);

        TPNGObject reader;
        // Saving leaves the stream at its end, so it has to be rewound before reading.
        first.setPosition(0);
        reader.LoadFromStream(first);
        Raster back;
        reader.AssignTo(back);
        // Must hold before the bits are compared: the three-iterator form of std::equal reads as
        // many bytes from the second range as the first one has.
        ASSERT_EQ(back.pixelFormat(), format);
        EXPECT_TRUE(std::equal(back.bits().begin(), back.bits().end(), raster.bits().begin()));
        if (format == PixelFormat::Bits8) {
            ASSERT_EQ(back.palette().size(), 256u);
            EXPECT_TRUE(std::equal(back.palette().begin(), back.palette().end(), raster.palette().begin()));
        }
        platform::MemoryStream second;
        // The second object was filled from the stream and not from the raster. Equal bytes mean
        // that reading lost nothing the writer depends on.
        reader.SaveToStream(second);
        // Both ends are given here, so a difference in length is also a mismatch.
        EXPECT_TRUE(std::equal(first.bytes().begin(), first.bytes().end(), second.bytes().begin(), second.bytes().end()));
    }
}

TEST(PngReader, LoadsFromAFileAndRaisesTheOpenErrorForAMissingOne)
{
    const std::string path = testing::TempDir() + "png_reader_test.png";
    const Bytes png = testpng::makePng(3, 2);
    {
        // The inner block ends with the file closed, so its bytes are on disk before the image
        // opens it.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(png.data(), 1, png.size(), f);
        std::fclose(f);
    }
    TPNGObject image;
    image.LoadFromFile(path);
    EXPECT_EQ(image.GetWidth(), 3);
    std::remove(path.c_str());
    // The path is the one that has just worked, so the missing file is the one thing that changed.
    // The error is the general one for opening files and not a PNG error.
    EXPECT_THROW(image.LoadFromFile(path), tessaro::EFOpenError);
}

TEST(PngReader, RaisesOnlyItsOwnErrorsForAnyFlippedByteOrTruncation)
{
    const Bytes good = testpng::makePng(paletteSpec());
    // Returns true both for a clean load and for one of the library's own errors; either is an
    // acceptable answer to damage. The handler for Exception stands first so that those errors do
    // not reach the one that reports a failure.
    auto survives = [](const Bytes& png) {
        try {
            TPNGObject image;
            load(image, png);
            Raster raster;
            // Images that still load are also converted, since damage that the parser lets through
            // might do harm there.
            image.AssignTo(raster);
        } catch (const Exception&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "escaped: " << e.what();
            return false;
        }
        return true;
    };
    // Four patterns for each byte: the lowest bit, a middle bit, the top bit, and all bits at
    // once.
    for (std::size_t i = 0; i < good.size(); ++i)
        for (std::uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
            SCOPED_TRACE(testing::Message() << "byte " << i << " flip " << int{flip});
            Bytes png = good;
            png[i] ^= flip;
            // Stops at the first escape, so one fault does not fill the log with thousands of
            // repeats.
            if (!survives(png)) return;
            // The first attempt usually ends at a CRC check, so the same damage is tried again
            // with matching CRCs. A flip inside a CRC is undone by this, and the second load then
            // gets a good file.
            fixAllCrcs(png);  // lets the damage reach the parsers behind the CRC check
            if (!survives(png)) return;
        }
    // Tries every proper prefix from zero bytes up to one short of the whole file, so the cut
    // falls inside each field once.
    for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        if (!survives(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)))) return;
    }
}
