/*
 * Unit tests for the platform layer: bitmaps, the halftone palette and its cache, number parsing,
 * message filling, files and streams. Fast paths are checked against slow ones, so nearestIndex, a
 * search over a given table, is the reference for nearestHalftoneIndex, HalftoneIndexCache and
 * indexed pixels. Expected bytes, strides and messages are spelled out, which fixes storage
 * layouts and texts exactly. Tests that touch the disk work in their own TempDir, while retry
 * behaviour is driven by a scripted read call. The tests share two constant colours and no mutable
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/exception.hpp"
#include "platform/halftone_palette.hpp"
#include "platform/message_format.hpp"
#include "platform/positioned_file.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"
#include "platform/text_number.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tessaro;
using namespace tessaro::platform;

namespace {

// The three channels differ from each other, so a byte stored in the wrong channel position
// changes the value read back.
constexpr Colour red = makeColour(200, 10, 30);
constexpr Colour blue = makeColour(20, 40, 220);

}  // namespace

// ---- Rasters ---------------------------------------------------------------------------------------

TEST(Raster, FormsHaveTheirBitsAndPaddedStrides)
{
    // One expected layout per format. Two widths are needed because several formats give the same
    // stride at width 3: both 32-bit and 24-bit rows take 12 bytes there, but 20 and 16 at width
    // 5.
    struct Row {
        PixelFormat format;
        int bits;
        std::size_t strideOf3, strideOf5;
    };
    // Strides are the row's bits rounded up to whole 4-byte units. Five 24-bit pixels need 15
    // bytes and take 16; five 1-bit pixels need a single byte and still take 4.
    const Row rows[] = {
        {PixelFormat::TrueColour, 32, 12, 20},
        {PixelFormat::Bits24, 24, 12, 16},  // a 3-pixel 24-bit row takes 12 bytes
        {PixelFormat::Bits8, 8, 4, 8},
        {PixelFormat::Bits4, 4, 4, 4},
        {PixelFormat::Bits1, 1, 4, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bits);
        Raster a(3, 2, r.format), b(5, 2, r.format);
        EXPECT_EQ(a.bitsPerPixel(), r.bits);
        EXPECT_EQ(a.rowStride(), r.strideOf3);
        EXPECT_EQ(b.rowStride(), r.strideOf5);
        // The buffer is stride times height, so the padding of the last stored row is included.
        EXPECT_EQ(a.bits().size(), r.strideOf3 * 2);
        EXPECT_EQ(a.pixel(2, 1), White) << "a new raster is white";
    }
    EXPECT_EQ(Raster(4, 4).pixelFormat(), PixelFormat::TrueColour) << "a size without a format";
    const Raster indexed(2, 2, PixelFormat::Bits8);
    // Fatal on purpose: the three-iterator std::equal below reads as many halftone entries as this
    // palette has, so the size has to be known first.
    ASSERT_EQ(indexed.palette().size(), 256u);
    EXPECT_TRUE(std::equal(indexed.palette().begin(), indexed.palette().end(), halftonePalette().begin()));
}

// A 6 x 5 asymmetric pattern: its two colours differ in red and blue, so flips and BGR swaps show.
TEST(Raster, StoresRowsBottomUpAsBlueGreenRed)
{
    // Six 24-bit pixels fill 18 bytes, so each row ends in 2 padding bytes and an error in the
    // stride shifts the rows after the first stored one.
    Raster r(6, 5, PixelFormat::Bits24);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) r.setPixel(x, y, (x + 2 * y) % 3 == 0 ? red : blue);
    ASSERT_EQ(r.rowStride(), 20u);
    const auto bits = r.bits();
    for (int y = 0; y < 5; ++y) {
        // With 5 rows of 20 bytes, image row 0 starts at byte 80 and image row 4 at byte 0.
        const std::size_t row = 20u * static_cast<std::size_t>(4 - y);  // image row 0 is the last stored row
        EXPECT_EQ(r.scanline(y), bits.data() + row);
        for (int x = 0; x < 6; ++x) {
            const Colour c = (x + 2 * y) % 3 == 0 ? red : blue;
            EXPECT_EQ(bits[row + 3 * x], blueOf(c));
            EXPECT_EQ(bits[row + 3 * x + 1], greenOf(c));
            EXPECT_EQ(bits[row + 3 * x + 2], redOf(c));
            EXPECT_EQ(r.pixel(x, y), c);
        }
    }
    Raster t(3, 2);
    t.setPixel(1, 0, red);
    // A 3 x 2 true-colour raster has a 12-byte stride and its top row is stored second, so pixel
    // (1, 0) starts at byte 12 + 4 = 16: blue 30 at 16, red 200 at 18, and the unused fourth byte
    // at 19 stays 0.
    const std::size_t at = t.rowStride() * 1 + 4;
    EXPECT_EQ(t.bits()[at], blueOf(red));
    EXPECT_EQ(t.bits()[at + 2], redOf(red));
    EXPECT_EQ(t.bits()[at + 3], 0);
}

TEST(Raster, ResizeKeepsTheTopLeftAndFillsWhite)
{
    for (PixelFormat format : {PixelFormat::TrueColour, PixelFormat::Bits24, PixelFormat::Bits8}) {
        SCOPED_TRACE(bitsPerPixelOf(format));
        Raster r(4, 3, format);
        // Pure red and pure blue are entries of the halftone cube, so the 8-bit raster gives them
        // back exactly and one set of expected colours serves the three formats.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) r.setPixel(x, y, (x + y) % 2 ? makeColour(255, 0, 0) : makeColour(0, 0, 255));
        // Growing cannot simply extend the buffer. In the 24-bit case the stride goes from 12 to
        // 24 bytes, and because rows are stored bottom-up the old top row moves from stored row 2
        // to stored row 4.
        r.setSize(7, 5);
        EXPECT_EQ(r.pixelFormat(), format);
        EXPECT_EQ(r.width(), 7);
        EXPECT_EQ(r.height(), 5);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) {
                // Inside the old 4 x 3 area the checkerboard must survive; the new columns on the
                // right and the new rows below must be white.
                const Colour want = x < 4 && y < 3 ? ((x + y) % 2 ? makeColour(255, 0, 0) : makeColour(0, 0, 255)) : White;
                ASSERT_EQ(r.pixel(x, y), want) << x << "," << y;
            }
        // Shrinking cuts from the right and the bottom, so the two checkerboard pixels at the top
        // left are still there and the buffer is down to two rows.
        r.setSize(2, 2);
        EXPECT_EQ(r.pixel(0, 0), makeColour(0, 0, 255));
        EXPECT_EQ(r.pixel(1, 0), makeColour(255, 0, 0));
        EXPECT_EQ(r.bits().size(), r.rowStride() * 2);
    }
}

TEST(Raster, IndexedPixelTakesTheNearestTableColour)
{
    Raster halftone(1, 1, PixelFormat::Bits8);
    const auto& h = halftonePalette();
    // The samples cover different regions of the table: (26, 77, 128) lies just above three
    // midpoints between cube levels, and (191, 220, 190) lies beside the system colour (192, 220,
    // 192) at entry 8.
    for (Colour c : {makeColour(1, 2, 3), makeColour(130, 60, 250), makeColour(26, 77, 128), White, makeColour(191, 220, 190)}) {
        halftone.setPixel(0, 0, c);
        EXPECT_EQ(halftone.bits()[0], nearestIndex(h, c));
        EXPECT_EQ(halftone.pixel(0, 0), h[nearestIndex(h, c)]);
    }
    // Another table, and the same colour twice (the cached answer must follow a new table).
    Raster own(1, 1, PixelFormat::Bits8);
    // (200, 30, 30) is off by 50, 30 and 30 from entry 2 but by 100, 70 and 70 from entry 1, so
    // entry 2 is the answer under this table.
    const std::vector<Colour> table{makeColour(0, 0, 0), makeColour(100, 100, 100), makeColour(250, 0, 0)};
    own.setPalette(table);
    own.setPixel(0, 0, makeColour(200, 30, 30));
    EXPECT_EQ(own.pixel(0, 0), makeColour(250, 0, 0));
    // The new table has two entries, so a remembered answer of 2 from the old one would point past
    // its end. The same colour now has to be looked up afresh and give entry 1.
    own.setPalette(std::vector<Colour>{makeColour(0, 0, 0), makeColour(190, 40, 40)});
    own.setPixel(0, 0, makeColour(200, 30, 30));
    EXPECT_EQ(own.bits()[0], 1);
}

// Fault guarded: a colour whose unused top byte is set (white as 0xFFFFFFFF) must not match an empty
// entry of the nearest-colour cache and come out as entry 0.
TEST(Raster, IndexedPixelIgnoresTheTopByteOfAColour)
{
    Raster own(1, 1, PixelFormat::Bits8);
    // Neither entry is pure white, so white has to be found by distance at entry 1, while black is
    // an exact match at entry 0. A wrong 0 for white is therefore visible.
    own.setPalette(std::vector<Colour>{Black, makeColour(250, 250, 250)});
    own.setPixel(0, 0, 0xFFFFFFFF);
    EXPECT_EQ(own.bits()[0], 1);
    own.setPixel(0, 0, 0xFF000000);
    EXPECT_EQ(own.bits()[0], 0);

    // A fresh cache matters here: the first colour asked, 0xFFFFFFFF, meets slots that have not
    // been filled yet.
    HalftoneIndexCache cache;
    for (Colour c : {Colour{0xFFFFFFFF}, Colour{0xFF000000}, Colour{0x80336699}, White, Black}) {
        SCOPED_TRACE(c);
        // The expected index comes from the low 24 bits alone, so 0xFFFFFFFF must agree with White
        // and 0xFF000000 with Black, whichever was asked first.
        EXPECT_EQ(cache.indexOf(c), nearestHalftoneIndex(c & 0x00FFFFFF));
    }
}

TEST(HalftonePalette, CachedLookupEqualsTheFullSearch)
{
    // Enough colours that many share a cache slot, each asked twice.
    HalftoneIndexCache cache;
    const auto& p = halftonePalette();
    // The first pass fills slots and overwrites shared ones; the second asks the same 55,796
    // colours (52 x 37 x 29) again, so an answer left behind by another colour in the same slot
    // would show.
    for (int pass = 0; pass < 2; ++pass)
        for (int r = 0; r < 256; r += 5)
            for (int g = 0; g < 256; g += 7)
                for (int b = 0; b < 256; b += 9) {
                    const Colour c = makeColour(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
                    ASSERT_EQ(cache.indexOf(c), nearestIndex(p, c)) << r << "," << g << "," << b;
                }
}

TEST(Raster, FormatChangeKeepsTheColoursShown)
{
    Raster r(3, 2, PixelFormat::Bits24);
    // The first colour uses cube levels 51, 204 and 102, so it has an exact entry at 10 + 36 * 1 +
    // 6 * 4 + 2 = 72. The second has no exact entry and must come out as its nearest one.
    const Colour cube = makeColour(51, 204, 102), odd = makeColour(7, 77, 177);
    r.setPixel(0, 0, cube);
    r.setPixel(2, 1, odd);
    r.setPixelFormat(PixelFormat::Bits8);
    EXPECT_EQ(r.pixel(0, 0), cube);
    EXPECT_EQ(r.pixel(2, 1), halftonePalette()[nearestHalftoneIndex(odd)]);
    EXPECT_EQ(r.pixel(1, 0), White);
    // Widening goes through the palette, so the pixel must hold the colour that was shown and not
    // the bare index 72.
    r.setPixelFormat(PixelFormat::TrueColour);
    EXPECT_EQ(r.pixel(0, 0), cube);
    // A 4-bit raster shows one of its sixteen colours, never an index cut to four bits.
    Raster four(2, 1, PixelFormat::Bits24);
    four.setPixel(0, 0, makeColour(255, 0, 0));
    four.setPixel(1, 0, makeColour(0, 0, 128));
    // Pure red sits at cube entry 190 of the 256-colour table; keeping its low four bits would
    // give 14. The conversion has to search the raster's own small table instead, which holds both
    // sample colours exactly.
    four.setPixelFormat(PixelFormat::Bits4);
    EXPECT_LE(four.palette().size(), 16u);
    EXPECT_EQ(four.pixel(0, 0), makeColour(255, 0, 0));
    EXPECT_EQ(four.pixel(1, 0), makeColour(0, 0, 128));
}

// ---- Halftone palette ------------------------------------------------------------------------------

TEST(HalftonePalette, HoldsTheSystemColoursTheCubeAndTwentyGreys)
{
    // Layout fixed by this test: system colours at 0 to 9, the 6 x 6 x 6 cube at 10 to 225, twenty
    // greys at 226 to 245, and system colours again at 246 to 255.
    const auto& p = halftonePalette();
    EXPECT_EQ(p[0], Black);
    EXPECT_EQ(p[7], makeColour(192, 192, 192));
    EXPECT_EQ(p[8], makeColour(192, 220, 192));
    EXPECT_EQ(p[9], makeColour(166, 202, 240));
    EXPECT_EQ(p[246], makeColour(255, 251, 240));
    EXPECT_EQ(p[248], makeColour(128, 128, 128));
    EXPECT_EQ(p[255], White);
    const std::uint8_t levels[6] = {0, 51, 102, 153, 204, 255};
    // Red is the slowest index and blue the fastest. The fast lookup can compute a cube entry
    // directly only while this order holds; the last one, white, is 10 + 180 + 30 + 5 = 225.
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b) ASSERT_EQ(p[10 + 36 * r + 6 * g + b], makeColour(levels[r], levels[g], levels[b]));
    int previous = -1;
    // The greys must be neutral and strictly rising. The cube's own greys are the multiples of 51,
    // so a ramp grey divisible by 51 would waste an entry on a duplicate.
    for (int i = 226; i < 246; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(redOf(p[i]), greenOf(p[i]));
        EXPECT_EQ(redOf(p[i]), blueOf(p[i]));
        EXPECT_GT(redOf(p[i]), previous);
        EXPECT_NE(redOf(p[i]) % 51, 0) << "a grey the cube already has";
        previous = redOf(p[i]);
    }
    // Distinct but for the eight system colours that are corners of the cube.
    const std::set<Colour> distinct(p.begin(), p.end());
    // The cube has eight corners, where each channel is 0 or 255, and each is repeated once among
    // the system colours: 256 - 8 = 248. The count also shows that no grey equals another entry.
    EXPECT_EQ(distinct.size(), 248u);
}

TEST(HalftonePalette, FastRuleEqualsTheFullSearch)
{
    const auto& p = halftonePalette();
    // A step of 3 gives 86 values per channel, 636,056 colours in all, and includes the six cube
    // levels because 51 is a multiple of 3.
    for (int r = 0; r < 256; r += 3)
        for (int g = 0; g < 256; g += 3)
            for (int b = 0; b < 256; b += 3) {
                const Colour c = makeColour(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
                ASSERT_EQ(nearestHalftoneIndex(c), nearestIndex(p, c)) << r << "," << g << "," << b;
            }
    // The channel values around the cube's midpoints, where the fast rule looks at two levels.
    for (int v : {25, 26, 76, 77, 127, 128, 178, 179, 229, 230})
        for (int w : {0, 25, 26, 128, 254}) {
            const Colour c = makeColour(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(v));
            ASSERT_EQ(nearestHalftoneIndex(c), nearestIndex(p, c)) << v << "," << w;
        }
}

TEST(HalftonePalette, TiesGoToTheLowestIndex)
{
    // Entries 0 and 3 are equal and entry 1 is darker than entry 0, so a search that let a later
    // equal distance win would return another index in the first three checks.
    const std::vector<Colour> table{makeColour(10, 0, 0), makeColour(0, 0, 0), makeColour(20, 0, 0), makeColour(10, 0, 0)};
    EXPECT_EQ(nearestIndex(table, makeColour(15, 0, 0)), 0);  // 0 and 2 are as near
    EXPECT_EQ(nearestIndex(table, makeColour(10, 0, 0)), 0);  // 0 and 3 are the same colour
    EXPECT_EQ(nearestIndex(table, makeColour(5, 0, 0)), 0);
    // One step past the tie: 4 is 6 away from entry 0 but 4 away from entry 1, so the lower index
    // no longer wins.
    EXPECT_EQ(nearestIndex(table, makeColour(4, 0, 0)), 1);
    // Black is entry 0 and a cube corner (entry 10), white a cube corner (225) and entry 255.
    EXPECT_EQ(nearestHalftoneIndex(Black), 0);
    // Entries 225 and 255 are both white, and the lower one must be returned. The fast rule has to
    // keep this tie order too, or it would differ from the full search.
    EXPECT_EQ(nearestHalftoneIndex(White), 225);
    EXPECT_EQ(nearestHalftoneIndex(makeColour(255, 0, 0)), nearestIndex(halftonePalette(), makeColour(255, 0, 0)));
}

// ---- Text to number --------------------------------------------------------------------------------

TEST(TextNumber, LenientConversionReadsTheLeadingNumber)
{
    // Blanks and one sign may come before the digits, and reading stops at the first other
    // character. A sign must touch its digit, so " + 3" gives 0. Values too large keep their low
    // 32 bits: 2147483648 becomes the lowest int, and 4294967297, which is 2^32 + 1, becomes 1.
    const std::pair<const char*, int> rows[] = {
        {"50", 50}, {"  75", 75}, {"\t+12", 12}, {"-7", -7}, {"12abc", 12}, {"1 2", 1}, {"", 0}, {"abc", 0},
        {"-", 0}, {" + 3", 0}, {"00110", 110}, {"2147483647", 2147483647}, {"2147483648", -2147483647 - 1},
        {"4294967297", 1},  // wraps around 32 bits
    };
    for (auto [text, value] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(lenientToInt(text), value);
    }
}

TEST(TextNumber, StrictConversionRefusesAnyOtherText)
{
    // Leading blanks, a sign and leading zeros are allowed, and "007" is read as decimal. The
    // lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
    const std::pair<const char*, int> good[] = {
        {"110", 110}, {"  110", 110}, {"+5", 5}, {"-5", -5}, {"0", 0}, {"007", 7},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
    };
    for (auto [text, value] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(strToInt(text), value);
    }
    // Unlike leading blanks, a trailing one is refused. The last three texts are well-formed
    // numbers outside the int range: one step above, one step below, and one too long even for 64
    // bits.
    for (const char* text : {"", " ", "abc", "12abc", "1 2", "110 ", "+", "-", "--5", "1.5", "2147483648", "-2147483649",
                             "99999999999999999999"}) {
        SCOPED_TRACE(text);
        try {
            strToInt(text);
            // Reached when no exception was thrown, so a text that is wrongly accepted fails here
            // instead of passing unnoticed.
            FAIL() << "taken";
        } catch (const EConvertError& e) {
            // The message quotes the text exactly as given, blanks included, so "110 " is reported
            // with its trailing space.
            EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
        }
    }
}

// ---- Messages --------------------------------------------------------------------------------------

TEST(MessageFormat, FillsEachPlaceholderWithTheNextArgumentInOrder)
{
    struct Row {
        const char* name;
        std::string filled;
        std::string expected;
    };
    // The value 4294967312 is 2^32 + 16, so an argument cut to 32 bits would print 16. The last
    // two rows show that a placeholder with no argument left, and a percent sign not followed by s
    // or d, are copied unchanged.
    const Row rows[] = {
        {"TextThenNumbers", formatMessage("file \"%s\" ends at %d of %d", {"a.bmp", 1110, std::int64_t{4294967312}}),
         "file \"a.bmp\" ends at 1110 of 4294967312"},
        {"TwoTexts", formatMessage("level \"%s\" cannot be written: %s", {"1.tsr", "the disk is full"}),
         "level \"1.tsr\" cannot be written: the disk is full"},
        {"NegativeNumber", formatMessage("height %d", {-4}), "height -4"},
        // An argument is never scanned again: a path holding placeholders stays as it is.
        {"ArgumentHoldingPlaceholders", formatMessage("\"%s\" has %d bits", {"a%d%s.bmp", 16}), "\"a%d%s.bmp\" has 16 bits"},
        {"PlaceholderWithoutArgument", formatMessage("%s and %d", {"one"}), "one and %d"},
        {"OtherPercentSigns", formatMessage("75% of %s%", {"x"}), "75% of x%"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.filled, row.expected);
    }
}

// ---- Files and streams -----------------------------------------------------------------------------

TEST(PositionedFile, ReadsAndWritesPastFourGiBOnASparseFile)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("sparse.bin");
    // The offset is 5,368,721,465, which does not fit in 32 bits; an offset narrowed on its way to
    // the system would land near the start of the file.
    const std::int64_t far = (std::int64_t{5} << 30) + 12345;  // above 4 GiB and 2 GiB
    {
        auto file = PositionedFile::open(path, PositionedFile::Mode::CreateTruncate);
        ASSERT_TRUE(file);
        const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
        // The far write comes first, so the later write at 10 also shows that writing inside the
        // file does not change its size.
        ASSERT_TRUE(file->writeAt(far, bytes));
        ASSERT_TRUE(file->writeAt(10, bytes));
        EXPECT_EQ(file->size(), far + 5);
        EXPECT_FALSE(file->writeAt(-1, bytes));
        EXPECT_TRUE(file->sync());
        EXPECT_TRUE(file->close());
        EXPECT_FALSE(file->isOpen());
    }
    auto file = PositionedFile::open(path, PositionedFile::Mode::Read);
    ASSERT_TRUE(file);
    // The 0xAA filler marks bytes the read must leave alone: with 6 bytes read, the last two keep
    // it.
    std::vector<std::uint8_t> out(8, 0xAA);
    // Reading starts one byte before the data, in the unwritten gap, which reads as 0. That byte
    // and the five written ones make 6.
    EXPECT_EQ(file->readAt(far - 1, out), 6u) << "short at the end of the file";
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 0xAA, 0xAA}));
    EXPECT_EQ(file->readAt(far + 5, out), 0u);
    EXPECT_EQ(file->readAt(-3, out), 0u);
    // Bytes 10 to 14 hold 1 to 5, so a read at 12 begins with 3.
    EXPECT_EQ(file->readAt(12, std::span(out).first(3)), 3u);
    EXPECT_EQ(out[0], 3);
    std::vector<std::uint8_t> write{9};
    EXPECT_FALSE(file->writeAt(0, write)) << "a file opened for reading takes no writes";
    // Moving keeps one owner.
    PositionedFile moved = std::move(*file);
    // The source must report itself closed after the move, while the read through the new owner
    // further down still works.
    EXPECT_FALSE(file->isOpen());
    EXPECT_EQ(moved.path(), path) << "the messages that name the file need its path";
    EXPECT_EQ(moved.readAt(far, std::span(out).first(1)), 1u);
}

// A read interrupted by a signal must be retried, not taken for the end of the file or a failure;
// any other failure keeps the system's code.
TEST(PositionedFile, ReadsRetryInterruptionsAndKeepTheReasonOfAFailure)
{
    // One scripted answer of the fake system call, with the meaning of POSIX pread: a count of
    // bytes, or -1 with errno set.
    struct Step {
        ssize_t result;  // bytes given, or -1
        int error;       // errno with -1
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;  // what the system does at each call; past the last: end of file
        std::size_t bytes;        // of the 6 asked for
        int error;
    };
    // In the second row, 2 bytes arrive at offset 100, the next call at 102 is interrupted, and it
    // is repeated at 102 for the remaining 4. In the third, the 2 bytes already read are reported
    // together with EIO.
    const Row rows[] = {
        {"InterruptedBeforeAnyByte", {{-1, EINTR}, {-1, EINTR}, {6, 0}}, 6, 0},
        {"InterruptedBetweenPieces", {{2, 0}, {-1, EINTR}, {4, 0}}, 6, 0},
        {"FailsAfterAPiece", {{2, 0}, {-1, EIO}}, 2, EIO},
        {"EndsEarly", {{4, 0}}, 4, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t call = 0;
        std::size_t given = 0;
        // Stands in for the system read and checks each request, so a retry that restarted from
        // the beginning or skipped ahead fails at once.
        const ReadCall read = [&](void* to, std::size_t size, off_t at) -> ssize_t {
            // Each call reads on from the bytes already read.
            EXPECT_EQ(at, static_cast<off_t>(100 + given));
            EXPECT_EQ(size, 6 - given);
            // Zero is the system's sign for end of file; it is what ends the "EndsEarly" row after
            // 4 bytes with no error.
            if (call >= row.steps.size()) return 0;
            const Step step = row.steps[call++];
            if (step.result < 0) {
                errno = step.error;
                return -1;
            }
            std::fill_n(static_cast<std::uint8_t*>(to), std::min<std::size_t>(size, static_cast<std::size_t>(step.result)), 7);
            given += static_cast<std::size_t>(step.result);
            return step.result;
        };
        std::vector<std::uint8_t> out(6, 0);
        const ReadOutcome outcome = readFully(read, 100, out);
        EXPECT_EQ(outcome.bytes, row.bytes);
        EXPECT_EQ(outcome.error, row.error);
        // The buffer began as zeros and the fake writes sevens, so the count shows that each piece
        // landed beside the previous one and not on top of it.
        EXPECT_EQ(std::count(out.begin(), out.end(), 7), static_cast<std::ptrdiff_t>(row.bytes));
    }

    testsupport::TempDir dir;
    auto file = PositionedFile::open(dir.file("c.bin"), PositionedFile::Mode::CreateTruncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAt(0, std::vector<std::uint8_t>(10, 1)));
    std::vector<std::uint8_t> out(8);
    // Ten bytes are in the file, so asking for 8 at offset 6 gives 4.
    EXPECT_EQ(file->readAtReporting(6, out).bytes, 4u);
    EXPECT_EQ(file->readAtReporting(6, out).error, 0) << "the end of the file is no failure";
    EXPECT_EQ(file->readAtReporting(-1, out).error, EINVAL);
    file->prefetch(0, 10);
    file->close();
    // Reading after close has to report a bad descriptor; zero bytes with no error would look like
    // the end of the file.
    EXPECT_EQ(file->readAtReporting(0, out).error, EBADF);
}

TEST(PositionedFile, OpenAndFileCallsReportFailureByResult)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("a.bin");
    EXPECT_FALSE(PositionedFile::open(path, PositionedFile::Mode::Read));
    EXPECT_FALSE(PositionedFile::open(dir.path().string(), PositionedFile::Mode::Read)) << "a folder is no file";
    EXPECT_FALSE(PositionedFile::open(dir.file("no/such/folder.bin"), PositionedFile::Mode::CreateTruncate));
    // The failed open for reading above must not have created the file.
    EXPECT_FALSE(fileExists(path));
    {
        auto file = PositionedFile::open(path, PositionedFile::Mode::CreateTruncate);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->writeAt(0, std::vector<std::uint8_t>(100, 1)));
    }
    EXPECT_EQ(PositionedFile::open(path, PositionedFile::Mode::CreateTruncate)->size(), 0) << "create truncates";
    EXPECT_TRUE(fileExists(path));
    EXPECT_FALSE(fileExists(dir.path().string()));
    EXPECT_TRUE(directoryExists(dir.path().string()));
    EXPECT_FALSE(directoryExists(path));
    EXPECT_TRUE(renameFile(path, dir.file("b.bin")));
    EXPECT_FALSE(fileExists(path));
    EXPECT_TRUE(removeFile(dir.file("b.bin")));
    EXPECT_FALSE(removeFile(dir.file("b.bin")));
    // The source was renamed away earlier, so there is nothing left to move.
    EXPECT_FALSE(renameFile(path, dir.file("c.bin")));
}

TEST(MemoryStream, WritesReadsSeeksAndSaves)
{
    MemoryStream s;
    const std::uint8_t a[] = {1, 2, 3, 4};
    s.write(a, 4);
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.position(), 4);
    // Seeking is relative to the current position: 4 - 2 = 2.
    s.seek(-2);
    s.write(a, 3);  // overwrites 3, 4 and grows by one
    EXPECT_EQ(s.bytes().size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(s.bytes().begin(), s.bytes().end()), (std::vector<std::uint8_t>{1, 2, 1, 2, 3}));
    s.setPosition(1);
    std::uint8_t out[8] = {};
    EXPECT_EQ(s.read(out, 8), 4u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(s.read(out, 8), 0u);
    // A seek before the start stops at 0 and does not leave a negative position.
    s.seek(-100);
    EXPECT_EQ(s.position(), 0);
    // A position past the end is allowed and changes nothing until a write. Writing one byte at 7
    // with 5 stored fills bytes 5 and 6 with zeros and makes the size 8.
    s.setPosition(7);
    s.write(a, 1);  // a gap is filled with zeros
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(s.data()[6], 0);
    EXPECT_EQ(s.data()[7], 1);

    testsupport::TempDir dir;
    // The position is at the end here, so the 8 bytes on disk show that saving writes the whole
    // content and not the part after the position.
    ASSERT_TRUE(s.saveToFile(dir.file("cell.bin")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("cell.bin")), 8u);
    EXPECT_FALSE(s.saveToFile(dir.file("missing/cell.bin")));

    s.clear();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.position(), 0);
}

TEST(MemoryStream, GrowthThatCannotHappenRaisesStreamError)
{
    MemoryStream s;
    const std::uint8_t one = 1;
    s.write(&one, 1);
    try {
        // Half the size_t range plus the one byte already held does not overflow size_t, so the
        // request fails as an impossible allocation and not through a wrapped, small total.
        s.write(&one, std::numeric_limits<std::size_t>::max() / 2);  // never copied: the growth fails first
        FAIL() << "grew";
    } catch (const EStreamError& e) {
        EXPECT_EQ(std::string(e.what()), "Out of memory while expanding memory stream");
    }
    // A failed write must leave the earlier content in place.
    EXPECT_EQ(s.size(), 1u);
}

TEST(FileStream, ReadsAFileAndRefusesAMissingOne)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("data.bin");
    MemoryStream m;
    const std::uint8_t bytes[] = {5, 6, 7};
    m.write(bytes, 3);
    ASSERT_TRUE(m.saveToFile(path));
    FileStream f(path);
    std::uint8_t out[4] = {};
    EXPECT_EQ(f.read(out, 2), 2u);
    EXPECT_EQ(f.position(), 2);
    // Back from 2 to 1, so the next read asks for 4 bytes and gets the remaining two, 6 and 7.
    f.seek(-1);
    EXPECT_EQ(f.read(out, 4), 2u);
    EXPECT_EQ(out[0], 6);
    EXPECT_THROW(f.write(bytes, 1), EStreamError);
    try {
        FileStream missing(dir.file("none.bin"));
        FAIL() << "opened";
    } catch (const EFOpenError& e) {
        // The constructor itself throws, so no stream object exists without an open file, and the
        // message carries the full path.
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + dir.file("none.bin") + "\"");
    }
}
