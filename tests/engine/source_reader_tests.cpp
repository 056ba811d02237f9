/*
 * Checks how a bitmap's headers, colour table and pixel layout become the facts of a source, and
 * which files are refused with which message. Most tests go through a fixture that writes bytes
 * into a temporary folder, runs ReadSourceHeader on a conversion state and a fake panel, then
 * compares the state, what the panel was shown, or the exception text. The state outlives each
 * read, so several tests read a good source first to expose leftovers or to show what is kept. The
 * header read closes the source, so tests that compare pixels open it again before they plan a
 * level and sample a cell. The last test calls the parsing functions straight on memory, which
 * lets it try hundreds of damaged files without touching the disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <ostream>
#include <string>
#include <typeindex>

#include "engine/engine_errors.hpp"
#include "engine/geometry.hpp"
#include "engine/sampler.hpp"
#include "engine/source_reader.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/sample_cell.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tessaro;
using namespace tessaro::engine;
using tessaro::testsupport::BmpOptions;
using tessaro::testsupport::Bytes;
using tessaro::testsupport::FakeControlPanel;
using tessaro::testsupport::makeBmp;

namespace {

// The casts keep the low 8 bits, so colours repeat every 256 pixels in either direction. The
// 1001-wide source only has its header checked; the pixel comparison uses a 3 x 4 image, where
// every colour is distinct.
std::uint32_t coordinatePixel(int x, int y) { return platform::makeColour(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7); }
// A palette index, not a colour: the expected colour has to be looked up. Neighbouring pixels
// differ, but (3, 0) and (0, 1) both give 3. The images whose pixels are compared are at most 6 x
// 4, so the index there stays at or below 5 + 3 * 3 = 14.
std::uint32_t indexPixel(int x, int y) { return static_cast<std::uint32_t>(x + 3 * y); }

// Serves reads from a byte vector as if it were a file. The returned function holds a reference,
// so the vector must outlive it and must not be a temporary.
ReadAtFunction memoryReader(const Bytes& bytes)
{
    return [&bytes](std::int64_t offset, std::span<std::uint8_t> out) -> std::size_t {
        // The sign is tested before the offset is cast to an unsigned type, where a negative value
        // would turn into a huge one. A read that starts at or past the end gives 0 bytes rather
        // than an error.
        if (offset < 0 || offset >= static_cast<std::int64_t>(bytes.size())) return 0;
        // A read that crosses the end comes back short: with 100 bytes held, 30 asked for at
        // offset 90 give 10. The subtraction cannot wrap, because the offset is known to be below
        // the size here.
        const std::size_t n = std::min(out.size(), bytes.size() - static_cast<std::size_t>(offset));
        std::memcpy(out.data(), bytes.data() + offset, n);
        return n;
    };
}

// One folder, state and panel per test. Members are destroyed in reverse order, so a source handle
// still open in the state is closed before the folder object goes.
struct Fixture {
    testsupport::TempDir dir;
    ConversionState state;
    FakeControlPanel panel;

    // Exceptions of ReadSourceHeader pass through to the caller, which is how the refusal tests
    // see them. SourcePath is set first, so a test can build the expected message from it even
    // after a throw. A failed ASSERT leaves only this function; the calling test goes on.
    void read(const Bytes& file, const std::string& name = "source.bmp")
    {
        state.SourcePath = dir.file(name);
        ASSERT_TRUE(testsupport::writeFile(state.SourcePath, file));
        ReadSourceHeader(state, panel);
    }
};

}  // namespace

// ---- Files the reader takes -----------------------------------------------------------------------

struct GoodHeader {
    // Also becomes the name of the test case, so it must be unique within the table and hold only
    // letters and digits, as GoogleTest requires.
    std::string name;
    // A function rather than the bytes themselves, so a file is built when its test runs and not
    // while the table is being registered.
    std::function<Bytes()> make;
    // In the rows below, kind is 0 for a 24-bit source and 2 for an 8-bit one with a palette.
    int kind, bytesPerPixel, bitsPerPixel, width, height;
    // A row's stride is its pixel bytes rounded up to a multiple of 4, and the pixel data ends at
    // dataOffset + rowStride * height. For 1001 x 2 at 24 bits, 3003 bytes are stored in 3004, and
    // the end is 54 + 6008.
    std::int64_t dataOffset, rowStride, pixelDataEnd;
    int paletteEntries;  // 8-bit: entries taken from the file
};

class SourceHeaderTakes : public testing::TestWithParam<GoodHeader> {};
// Each row prints as its name in the test list.
void PrintTo(const GoodHeader& row, std::ostream* os) { *os << row.name; }

TEST_P(SourceHeaderTakes, TheFactsOfItsHeader)
{
    const GoodHeader& c = GetParam();
    Fixture f;
    const Bytes file = c.make();
    f.read(file);
    const SourceRaster& s = f.state.Source;
    EXPECT_EQ(s.PixelKind, c.kind);
    EXPECT_EQ(s.BytesPerPixel, c.bytesPerPixel);
    EXPECT_EQ(s.BitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(s.Width, c.width);
    EXPECT_EQ(s.Height, c.height);
    EXPECT_EQ(s.PixelDataOffset, c.dataOffset);
    EXPECT_EQ(s.RowStride, c.rowStride);
    EXPECT_EQ(s.PixelDataEnd, c.pixelDataEnd);
    EXPECT_FALSE(s.SourceHandle.has_value()) << "the source is closed after the read";
    EXPECT_EQ(f.panel.shownWidth, c.width);
    EXPECT_EQ(f.panel.shownHeight, c.height);
    EXPECT_EQ(f.panel.shownBits, c.bitsPerPixel);
    // The size shown is where the pixel data ends, not the length of the file: with 100 trailing
    // bytes the file holds 178 bytes and the panel still shows 78.
    EXPECT_EQ(f.panel.shownDataSize, c.pixelDataEnd);
    // A palette has 256 entries whatever the file declares, so a pixel byte of any value can index
    // it without a range check.
    if (c.kind == 2) {
        // The fixture's palette: entry i is distinctPalette()[i]; entries the file lacks are black.
        ASSERT_EQ(s.Palette.size(), 256u);
        const auto expected = testsupport::distinctPalette();
        for (int i = 0; i < 256; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(s.Palette[static_cast<std::size_t>(i)], i < c.paletteEntries ? expected[static_cast<std::size_t>(i)] : platform::Black);
        }
    }
}

namespace {

// Makes an 8-bit bitmap that stores only the first paletteSize colours, which must not exceed the
// 256 there are. The options can declare a different count than is stored, which the palette count
// rows rely on.
Bytes bits8(int w, int h, std::size_t paletteSize, BmpOptions o = {})
{
    auto p = testsupport::distinctPalette();
    return makeBmp(w, h, 8, indexPixel, std::span(p).first(paletteSize), o);
}
Bytes bits24(int w, int h, BmpOptions o = {}) { return makeBmp(w, h, 24, coordinatePixel, {}, o); }

}  // namespace

// Offsets follow from the layout: 14 bytes of file header and 40 of information header make 54,
// and 256 palette entries of 4 bytes bring the pixel data to 1078. Longer headers move it on, as
// 14 + 108 = 122 does for a 24-bit source. Where 200 colours are declared with the pixels at 94,
// only (94 - 54) / 4 = 10 entries fit, and 10 are taken.
INSTANTIATE_TEST_SUITE_P(
    Reader, SourceHeaderTakes,
    testing::Values(
        GoodHeader{"TrueColourWithDataAt54", [] { return bits24(4, 2); }, 0, 3, 24, 4, 2, 54, 12, 78, 0},
        GoodHeader{"TrueColourWidth1001", [] { return bits24(1001, 2); }, 0, 3, 24, 1001, 2, 54, 3004, 54 + 6008, 0},
        GoodHeader{"PaletteWidth1001", [] { return bits8(1001, 2, 256); }, 2, 1, 8, 1001, 2, 1078, 1004, 1078 + 2008, 256},
        GoodHeader{"PaletteThousandByEightHundred", [] { return bits8(1000, 800, 256); }, 2, 1, 8, 1000, 800, 1078, 1000, 801078, 256},
        GoodHeader{"WithoutTheBmSignature",
                   [] {
                       // The signature alone does not decide: the rest describes a plain
                       // uncompressed 24-bit bitmap, so the file is taken. The refusal table holds
                       // the counterpart, a missing signature together with an unsupported format.
                       Bytes b = bits24(3, 3);
                       b[0] = b[1] = 0;
                       return b;
                   },
                   0, 3, 24, 3, 3, 54, 12, 90, 0},
        GoodHeader{"TrueColourHeader108", [] { return bits24(5, 3, BmpOptions().header(108)); }, 0, 3, 24, 5, 3, 122, 16, 122 + 48, 0},
        GoodHeader{"TrueColourHeader124", [] { return bits24(5, 3, BmpOptions().header(124)); }, 0, 3, 24, 5, 3, 138, 16, 138 + 48, 0},
        GoodHeader{"TrueColourWithColourTable",
                   [] {
                       // 16 table entries between the header and the pixels: still a 24-bit source.
                       return bits24(2, 2, BmpOptions().colours(16).gap(64));
                   },
                   0, 3, 24, 2, 2, 118, 8, 134, 0},
        GoodHeader{"PaletteHeader108", [] { return bits8(6, 2, 256, BmpOptions().header(108)); }, 2, 1, 8, 6, 2, 14 + 108 + 1024, 8, 14 + 108 + 1024 + 16, 256},
        GoodHeader{"PaletteHeader124", [] { return bits8(6, 2, 256, BmpOptions().header(124)); }, 2, 1, 8, 6, 2, 14 + 124 + 1024, 8, 14 + 124 + 1024 + 16, 256},
        GoodHeader{"PaletteOfSixteenDeclared", [] { return bits8(4, 4, 16); }, 2, 1, 8, 4, 4, 54 + 64, 4, 54 + 64 + 16, 16},
        GoodHeader{"PaletteCountZeroMeansAll", [] { return bits8(4, 4, 256, BmpOptions().colours(0)); }, 2, 1, 8, 4, 4, 1078, 4, 1078 + 16, 256},
        GoodHeader{"PaletteCountAboveWhatFits",
                   [] { return bits8(4, 4, 10, BmpOptions().colours(200)); },  // only 10 entries before the pixels
                   2, 1, 8, 4, 4, 54 + 40, 4, 54 + 40 + 16, 10},
        GoodHeader{"PaletteCountAbove256", [] { return bits8(4, 4, 256, BmpOptions().colours(5000)); }, 2, 1, 8, 4, 4, 1078, 4, 1078 + 16, 256},
        GoodHeader{"TrailingBytesAfterThePixels",
                   [] {
                       Bytes b = bits24(4, 2);
                       b.resize(b.size() + 100, 0x55);
                       return b;
                   },
                   0, 3, 24, 4, 2, 54, 12, 78, 0}),
    [](const auto& row) { return row.param.name; });

// Fault guarded: a file whose last stored row (the image's top row) lacks its filler bytes was refused
// as truncated, though every pixel is in it.
TEST(SourceReader, ReadsEveryPixelOfASourceThatLacksOnlyItsLastRowsFiller)
{
    struct Row {
        const char* name;
        Bytes file;
        std::size_t filler;  // filler bytes of the last stored row
    };
    const Row rows[] = {
        {"TrueColourThreeWide", bits24(3, 4), 3},  // rows of 9 bytes stored in 12
        {"PaletteSixWide", bits8(6, 4, 256), 2},   // rows of 6 bytes stored in 8
    };
    for (const Row& row : rows) {
        // The last round goes one byte past the filler and so takes the first byte of a pixel.
        // Rows of 9 bytes stored in 12 are read with 1, 2 or 3 bytes cut and refused with 4.
        for (std::size_t cut = 1; cut <= row.filler + 1; ++cut) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(cut) + " bytes cut");
            Fixture f;
            const Bytes file(row.file.begin(), row.file.end() - static_cast<std::ptrdiff_t>(cut));
            if (cut > row.filler) {
                // One byte of a pixel missing: truncated, the message giving where the pixels end.
                try {
                    f.read(file);
                    ADD_FAILURE() << "a file without all its pixels was taken";
                } catch (const ESourceError& e) {
                    // The cut passes the filler by exactly one byte, so the pixels end one byte
                    // past the shortened file. For the 3 x 4 source the whole file is 54 + 48 =
                    // 102 bytes, 98 remain after cutting 4, and the pixels end at 99.
                    EXPECT_EQ(std::string(e.what()), R"(The source file ")" + f.state.SourcePath + R"(" is truncated: its pixels end at byte )" +
                                                         std::to_string(file.size() + 1) + " but the file holds " +
                                                         std::to_string(file.size()) + " bytes");
                }
                continue;
            }
            f.read(file);
            EXPECT_EQ(f.state.Source.PixelDataEnd, static_cast<std::int64_t>(row.file.size())) << "the facts of the whole file";
            // ReadSourceHeader has closed the source, and sampling needs it open. The handle is
            // put back into the state by hand here and reset once the cell has been read.
            f.state.Source.SourceHandle = platform::PositionedFile::open(f.state.SourcePath, platform::PositionedFile::Mode::Read);
            f.state.LevelsToWrite = 1;
            PlanLevel(f.state, 1);
            const std::vector<Colour> cell = testsupport::sampleCell(f.state);
            f.state.Source.SourceHandle.reset();
            const int w = f.state.Source.Width;
            const bool palette = f.state.Source.BytesPerPixel == 1;
            // Rows are stored bottom-up, so y = 0 is the row stored last, the one whose filler is
            // missing. The index w * y + x relies on the whole image fitting in one cell.
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < w; ++x)
                    EXPECT_EQ(cell[static_cast<std::size_t>(w * y + x)],
                              palette ? testsupport::distinctPalette()[indexPixel(x, y)] : coordinatePixel(x, y))
                        << x << "," << y;
        }
    }
}

TEST(SourceReader, PaletteEntryIgnoresItsFourthByte)
{
    // Entries are stored blue, green, red, and the first stored byte lands highest in the colour:
    // 10, 20, 30 become 0x0A, 0x14, 0x1E. The fourth byte would fall in the top 8 bits and make
    // equal colours compare as different.
    const std::uint8_t zero[4] = {10, 20, 30, 0};
    const std::uint8_t set[4] = {10, 20, 30, 0xAB};
    EXPECT_EQ(PaletteEntryToColour(zero), 0x000A141Eu);
    EXPECT_EQ(PaletteEntryToColour(set), 0x000A141Eu);

    Fixture f;
    auto p = testsupport::distinctPalette();
    f.read(makeBmp(4, 4, 8, indexPixel, p, BmpOptions().fourthByte(0xFF)));
    EXPECT_EQ(f.state.Source.Palette, std::vector<Colour>(p.begin(), p.end()));
}

TEST(SourceReader, SecondPaletteSourceReplacesTheFirstPalette)
{
    Fixture f;
    auto first = testsupport::distinctPalette();
    // Two channels are constant and the index sits in the third, so all 256 colours differ and
    // each one shows which entry it came from.
    std::vector<Colour> second(256);
    for (int i = 0; i < 256; ++i) second[static_cast<std::size_t>(i)] = platform::makeColour(1, static_cast<std::uint8_t>(i), 2);
    f.read(makeBmp(4, 4, 8, indexPixel, first), "a.bmp");
    f.read(makeBmp(4, 4, 8, indexPixel, second), "b.bmp");
    EXPECT_EQ(f.state.Source.Palette, second);
    // The second source's cells take their colours from the second palette.
    f.state.Source.SourceHandle = platform::PositionedFile::open(f.state.SourcePath, platform::PositionedFile::Mode::Read);
    f.state.LevelsToWrite = 1;
    PlanLevel(f.state, 1);
    const std::vector<Colour> cell = testsupport::sampleCell(f.state);
    ASSERT_EQ(cell.size(), 16u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(cell[static_cast<std::size_t>(4 * y + x)], second[indexPixel(x, y)]) << x << "," << y;
    f.state.Source.SourceHandle.reset();
    // A 24-bit source in between keeps the palette storage; the next 8-bit source refills it.
    f.read(bits24(4, 4), "c.bmp");
    // A refused file behaves differently: after one, the palette is expected to be empty, as
    // NamingTheFileAndLeavingSourceEmpty checks.
    EXPECT_EQ(f.state.Source.Palette, second);
}

TEST(SourceReader, TakesTheMethodFromTheSelectedItemOnly)
{
    Fixture f;
    const Bytes file = bits24(4, 4);
    f.panel.methodItem = "png";
    f.read(file);
    EXPECT_EQ(f.state.Method, Method::Png);
    // The order of the reads matters: the method kept here is the one set by the read before, and
    // the later change to jpeg shows that a selected item still takes effect.
    f.panel.methodItem = "";  // text typed into the list, no item selected
    f.read(file);
    EXPECT_EQ(f.state.Method, Method::Png);
    f.panel.methodItem = "jpeg";
    f.read(file);
    EXPECT_EQ(f.state.Method, Method::Jpeg);
}

TEST(SourceReader, WorksOutTheCellCountEstimate)
{
    Fixture f;
    f.panel.cellSize = " +110";  // blanks and a sign are allowed
    f.read(bits8(1000, 800, 256));
    EXPECT_EQ(f.state.CellSize, 110);
    // The divisions drop their remainder: 800 / 110 is 7 and 1000 / 110 is 9, giving 8 rows of 10
    // columns.
    EXPECT_EQ(f.state.Source.CellCountEstimate, 80);  // (800 / 110 + 1) x (1000 / 110 + 1)
    EXPECT_EQ(f.panel.calls, (std::vector<std::string>{"size", "data"}));
}

// A cell-size text that is not a whole number, or a whole number below 1, ends the read after the
// facts were taken and shown, with CellSize and the estimate kept and the source closed.
TEST(SourceReader, RefusedCellSizeKeepsCellSizeAndEstimate)
{
    struct Row {
        const char* text;
        // Compared with the dynamic type of the caught exception, so a base or sibling class with
        // the same text does not pass.
        std::type_index raised;
        std::string message;
    };
    // The first three texts fail to convert to a number. The last two convert and are then refused
    // for their value, which is why the exception type differs.
    const Row rows[] = {
        {"abc", typeid(EConvertError), "'abc' is not a valid integer value"},
        {"11 0", typeid(EConvertError), "'11 0' is not a valid integer value"},
        {"", typeid(EConvertError), "'' is not a valid integer value"},
        {"0", typeid(ECellSizeError), "The cell size 0 is not valid: a cell must be at least 1 pixel wide"},
        {"-5", typeid(ECellSizeError), "The cell size -5 is not valid: a cell must be at least 1 pixel wide"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Fixture f;
        // Values that no row of the table could produce, so finding them afterwards shows that
        // neither field was written.
        f.state.CellSize = 77;
        f.state.Source.CellCountEstimate = 1234;
        f.panel.cellSize = row.text;
        f.panel.methodItem = "png";
        try {
            f.read(bits24(30, 20));
            FAIL() << "the cell size was taken";
        } catch (const Exception& e) {
            EXPECT_EQ(std::type_index(typeid(e)), row.raised);
            EXPECT_EQ(std::string(e.what()), row.message);
        }
        EXPECT_EQ(f.state.CellSize, 77);
        EXPECT_EQ(f.state.Source.CellCountEstimate, 1234);
        // The method had already been taken when the cell size was refused, so only CellSize and
        // the estimate keep their earlier values.
        EXPECT_EQ(f.state.Method, Method::Png);
        EXPECT_EQ(f.state.Source.Width, 30);
        EXPECT_EQ(f.panel.shownWidth, 30);
        // 30 pixels take 90 bytes, stored in 92, for each of the 20 rows.
        EXPECT_EQ(f.panel.shownDataSize, 54 + 92 * 20);
        EXPECT_FALSE(f.state.Source.SourceHandle.has_value());
    }
}

// ---- Files the reader refuses ---------------------------------------------------------------------

struct BadHeader {
    std::string name;
    // Damages a good file in place: 8 bits, 6 x 4 pixels, 256 colours, rows of 6 bytes stored in
    // 8. That is 1078 + 32 = 1110 bytes, the size the messages quote when the harm leaves the
    // length alone.
    std::function<void(Bytes&)> harm;
    std::string message;  // with PATH for the file's path
};

class SourceHeaderRefuses : public testing::TestWithParam<BadHeader> {};
// Each row prints as its name in the test list.
void PrintTo(const BadHeader& row, std::ostream* os) { *os << row.name; }

namespace {

void put32(Bytes& b, std::size_t at, std::uint32_t v) { testsupport::putLe(b, at, v, 4); }

// The message must contain PATH: without it, find gives npos and replace throws std::out_of_range.
// Only the first occurrence is replaced.
std::string withPath(std::string message, const std::string& path)
{
    message.replace(message.find("PATH"), 4, path);
    return message;
}

}  // namespace

TEST_P(SourceHeaderRefuses, NamingTheFileAndLeavingSourceEmpty)
{
    const BadHeader& c = GetParam();
    Fixture f;
    // A good 8-bit source first, so leftovers of it would show.
    f.read(bits8(300, 310, 256), "good.bmp");
    // Stops the test if the good file was not taken, since the checks for zero below would then
    // pass without proving anything.
    ASSERT_EQ(f.state.Source.Width, 300);
    // Set after the good read, because that read takes the cell size from the panel and would
    // overwrite it. The panel is then replaced so that its list of calls starts empty.
    f.state.CellSize = 55;
    f.panel = FakeControlPanel{};

    Bytes file = bits8(6, 4, 256);
    c.harm(file);
    const std::string path = f.dir.file("bad.bmp");
    try {
        f.read(file, "bad.bmp");
        FAIL() << "the file was taken";
    } catch (const ESourceError& e) {
        EXPECT_EQ(std::string(e.what()), withPath(c.message, path));
    }
    const SourceRaster& s = f.state.Source;
    EXPECT_EQ(s.Width, 0);
    EXPECT_EQ(s.Height, 0);
    EXPECT_EQ(s.PixelDataEnd, 0);
    EXPECT_EQ(s.RowStride, 0);
    EXPECT_TRUE(s.Palette.empty());
    EXPECT_FALSE(s.SourceHandle.has_value());
    EXPECT_EQ(f.state.CellSize, 55);
    EXPECT_TRUE(f.panel.calls.empty()) << "nothing of a refused file is shown";
}

// The harm is done at the fields of the BMP headers: 10 is the pixel data offset, 14 the
// information header's size, 18 the width, 22 the height, 28 the bits per pixel and 30 the
// compression. Truncation messages leave out the last row's filler, so the undamaged pixels end at
// 1078 + 3 * 8 + 6 = 1108, not at 1110.
INSTANTIATE_TEST_SUITE_P(
    Reader, SourceHeaderRefuses,
    testing::Values(
        BadHeader{"EmptyFile", [](Bytes& b) { b.clear(); },
                  R"(The source file "PATH" is not a bitmap: it holds 0 bytes, fewer than the 54 bytes of its headers)"},
        BadHeader{"ShorterThanTheHeaders", [](Bytes& b) { b.resize(53); },
                  R"(The source file "PATH" is not a bitmap: it holds 53 bytes, fewer than the 54 bytes of its headers)"},
        BadHeader{"OldTwelveByteHeader", [](Bytes& b) { put32(b, 14, 12); },
                  R"(The source file "PATH" has an information header of 12 bytes: only headers of 40 bytes or more are supported)"},
        BadHeader{"SixteenBitsPerPixel", [](Bytes& b) { testsupport::putLe(b, 28, 16, 2); },
                  R"(The source file "PATH" has 16 bits per pixel: only 24-bit and 8-bit (palette) sources are supported)"},
        BadHeader{"ThirtyTwoBitsPerPixel", [](Bytes& b) { testsupport::putLe(b, 28, 32, 2); },
                  R"(The source file "PATH" has 32 bits per pixel: only 24-bit and 8-bit (palette) sources are supported)"},
        BadHeader{"FourBitsPerPixel", [](Bytes& b) { testsupport::putLe(b, 28, 4, 2); },
                  R"(The source file "PATH" has 4 bits per pixel: only 24-bit and 8-bit (palette) sources are supported)"},
        BadHeader{"RunLengthCompressed", [](Bytes& b) { put32(b, 30, 1); },
                  R"(The source file "PATH" is compressed (compression 1): only uncompressed sources are supported)"},
        BadHeader{"BitFields", [](Bytes& b) { put32(b, 30, 3); },
                  R"(The source file "PATH" is compressed (compression 3): only uncompressed sources are supported)"},
        BadHeader{"WidthZero", [](Bytes& b) { put32(b, 18, 0); },
                  R"(The source file "PATH" has a width of 0 pixels: the image must be at least 1 pixel wide)"},
        BadHeader{"WidthNegative", [](Bytes& b) { put32(b, 18, static_cast<std::uint32_t>(-6)); },
                  R"(The source file "PATH" has a width of -6 pixels: the image must be at least 1 pixel wide)"},
        BadHeader{"HeightZero", [](Bytes& b) { put32(b, 22, 0); },
                  R"(The source file "PATH" has a height of 0 rows: the image must be at least 1 row high)"},
        BadHeader{"TopDownRows", [](Bytes& b) { put32(b, 22, static_cast<std::uint32_t>(-4)); },
                  R"(The source file "PATH" stores its rows top-down (negative height -4): only bottom-up sources are supported)"},
        BadHeader{"OneByteOfPixelsMissing", [](Bytes& b) { b.erase(b.end() - 3, b.end()); },  // two filler bytes and a pixel
                  R"(The source file "PATH" is truncated: its pixels end at byte 1108 but the file holds 1107 bytes)"},
        BadHeader{"OnlyThePalette", [](Bytes& b) { b.resize(1078); },
                  R"(The source file "PATH" is truncated: its pixels end at byte 1108 but the file holds 1078 bytes)"},
        BadHeader{"ForgedHugeSize",
                  [](Bytes& b) {
                      // At 8 bits the stride rounds up to 2147483648, so the end comes to about
                      // 4.6e18. That still fits a signed 64-bit number, whose limit is about
                      // 9.2e18, and can be printed exactly.
                      put32(b, 18, 0x7FFFFFFF);
                      put32(b, 22, 0x7FFFFFFF);
                  },
                  // 1078 + 2147483648 x 2147483647 - 1 passes 2^62: no overflow into a small or negative end.
                  R"(The source file "PATH" is truncated: its pixels end at byte 4611686016279905333 but the file holds 1110 bytes)"},
        BadHeader{"ForgedSizePastSixtyFourBits",
                  [](Bytes& b) {
                      // Three bytes per pixel take the product to about 1.4e19, past the signed
                      // 64-bit limit, so the message gives the dimensions in place of an end.
                      testsupport::putLe(b, 28, 24, 2);
                      put32(b, 18, 0x7FFFFFFF);
                      put32(b, 22, 0x7FFFFFFF);
                  },
                  // 6442450944 x 2147483647 bytes: no number stands in for one that 64 bits cannot hold.
                  R"(The source file "PATH" is truncated: its header gives 2147483647 x 2147483647 pixels, more than any file holds, but the file holds 1110 bytes)"},
        BadHeader{"PixelDataBeyondTheFile", [](Bytes& b) { put32(b, 10, 0xFFFFFFF0u); },
                  R"(The source file "PATH" is truncated: its pixels end at byte 4294967310 but the file holds 1110 bytes)"},
        BadHeader{"NoRoomForAColourTable", [](Bytes& b) { put32(b, 10, 54); },
                  R"(The source file "PATH" has 8 bits per pixel but has no colour table: its pixel data begins right after its headers)"},
        BadHeader{"RoomForLessThanOneColour", [](Bytes& b) { put32(b, 10, 57); },
                  R"(The source file "PATH" has 8 bits per pixel but has no colour table: its pixel data begins right after its headers)"},
        // Without the signature, a header that is no uncompressed 8-bit or 24-bit bitmap means another
        // kind of file altogether.
        BadHeader{"NoSignatureAndSixteenBits",
                  [](Bytes& b) {
                      // This row spoils the first signature byte and the next row the second, so a
                      // mismatch in either one counts as no signature.
                      b[0] = 'X';
                      testsupport::putLe(b, 28, 16, 2);
                  },
                  R"(The source file "PATH" is not a BMP file)"},
        BadHeader{"NoSignatureAndCompressed",
                  [](Bytes& b) {
                      b[1] = 0;
                      put32(b, 30, 1);
                  },
                  R"(The source file "PATH" is not a BMP file)"},
        BadHeader{"PngFile",
                  [](Bytes& b) {
                      // A PNG's signature and a damaged header chunk where a bitmap's headers would
                      // be: the image loader takes the file and refuses it with the reason it meets.
                      const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                                  0, 0, 0, 6, 0, 0, 0, 4, 8, 2, 0, 0, 0, 0x3F, 0x1C, 0x5E, 0x9A};
                      // Overwrites the first 33 bytes only; the rest of the bitmap stays behind
                      // them, so the file is still 1110 bytes long.
                      std::copy(std::begin(png), std::end(png), b.begin());
                  },
                  R"(The source file "PATH" cannot be read as an image: IHDR: CRC error)"},
        BadHeader{"PixelDataInsideTheHeader", [](Bytes& b) { put32(b, 10, 40); },
                  R"(The source file "PATH" puts its pixel data at offset 40, inside its 54 bytes of headers)"},
        BadHeader{"HugeInformationHeader", [](Bytes& b) { put32(b, 14, 0xFFFFFF00u); },
                  R"(The source file "PATH" puts its pixel data at offset 1078, inside its 4294967054 bytes of headers)"}),
    [](const auto& row) { return row.param.name; });

// Fault guarded: a FIFO held the open forever, /dev/zero was read as a file of 0 bytes, and every
// failed open gave the same guess at its reason.
TEST(SourceReader, RefusesWhatCannotBeOpenedOrIsNoRegularFileWithTheReason)
{
    struct Row {
        const char* name;
        // Takes the folder as an argument because each row gets a fresh Fixture, whose folder does
        // not exist yet when the table is built.
        std::function<std::string(const testsupport::TempDir&)> make;  // the path to read
        std::string end;  // the message after the path
    };
    const Row rows[] = {
        {"Missing", [](const testsupport::TempDir& d) { return d.file("missing.bmp"); }, R"(" cannot be opened: No such file or directory)"},
        {"Folder", [](const testsupport::TempDir& d) { return d.path().string(); }, R"(" cannot be opened: it is a folder, not a regular file)"},
        {"FifoWithoutWriter",
         [](const testsupport::TempDir& d) {
             ::mkfifo(d.file("fifo.bmp").c_str(), 0600);
             // Opening a FIFO for reading normally blocks until a writer appears, and none does
             // here, so a plain blocking open would hang the test instead of failing it.
             return d.file("fifo.bmp");
         },
         R"(" cannot be opened: it is a FIFO, not a regular file)"},
        {"DevZero", [](const testsupport::TempDir&) { return std::string("/dev/zero"); },
         R"(" cannot be opened: it is a character device, not a regular file)"},
        {"NoPermission",
         [](const testsupport::TempDir& d) {
             // Written before the permissions are taken away, since the file could not be opened
             // for writing afterwards.
             testsupport::writeFile(d.file("locked.bmp"), bits24(4, 4));
             ::chmod(d.file("locked.bmp").c_str(), 0);
             return d.file("locked.bmp");
         },
         R"(" cannot be opened: Permission denied)"},
    };
    for (const Row& row : rows) {
        if (std::string(row.name) == "NoPermission" && ::geteuid() == 0) continue;  // permissions do not bind root
        SCOPED_TRACE(row.name);
        Fixture f;
        f.read(bits24(4, 4), "good.bmp");
        // The path is set by hand and ReadSourceHeader is called directly, because Fixture::read
        // would first write a file at that path.
        f.state.SourcePath = row.make(f.dir);
        try {
            ReadSourceHeader(f.state, f.panel);
            // Records the failure without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << "the file was read";
        } catch (const ESourceError& e) {
            EXPECT_EQ(std::string(e.what()), R"(The source file ")" + f.state.SourcePath + row.end);
        }
        EXPECT_EQ(f.state.Source.Width, 0) << "nothing of the source before stays";
        EXPECT_FALSE(f.state.Source.SourceHandle.has_value());
    }
}

// Fault guarded: a path holding "%d" must not take a number meant for the message.
TEST(SourceReader, MessageKeepsAPathThatHoldsPlaceholders)
{
    Fixture f;
    Bytes file = bits8(6, 4, 256);
    testsupport::putLe(file, 28, 16, 2);
    try {
        f.read(file, "a%d%s.bmp");
        FAIL() << "the file was taken";
    } catch (const ESourceError& e) {
        // Expected text is joined from pieces rather than formatted, so the path's placeholders
        // stay as they are on this side of the comparison.
        EXPECT_EQ(std::string(e.what()), R"(The source file ")" + f.dir.file("a%d%s.bmp") +
                                             R"(" has 16 bits per pixel: only 24-bit and 8-bit (palette) sources are supported)");
    }
}

// Every truncation and every single flipped byte of a good header either reads or raises ESourceError,
// and what reads never promises pixels past the end of the file.
TEST(SourceReader, DamagedHeadersNeverEscapeOrOverreach)
{
    const Bytes good = bits8(5, 3, 256, BmpOptions().header(108));
    // Cuts at every byte up to 200, which covers the 122 bytes of headers and the start of the
    // colour table, then in steps of 97. The file holds 1146 + 3 * 8 = 1170 bytes and 200 + 10 *
    // 97 = 1170, so the last round reads the whole file.
    for (std::size_t cut = 0; cut <= good.size(); cut += (cut < 200 ? 1 : 97)) {
        Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        // Only ESourceError is caught; any other exception leaves the loop and fails the test.
        try {
            SourceFacts s = readSourceFacts("x", memoryReader(b), static_cast<std::int64_t>(b.size()));
            // The bracket is the last row's filler, the only part of the pixel data that may be
            // missing: whole, the file gives 1170 - (8 - 5) = 1167. The width is widened first,
            // because a damaged one times the bytes per pixel could overflow an int.
            EXPECT_LE(s.PixelDataEnd - (s.RowStride - std::int64_t{s.Width} * s.BytesPerPixel), static_cast<std::int64_t>(b.size())) << cut;
        } catch (const ESourceError&) {
        }
    }
    for (std::size_t at = 0; at < 200; ++at) {
        // Flips the lowest bit, the highest bit and all eight. In the top byte of a little-endian
        // field, 0x80 changes the sign, so negative widths and heights are tried as well.
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes b = good;
            b[at] ^= flip;
            try {
                SourceFacts s = readSourceFacts("x", memoryReader(b), static_cast<std::int64_t>(b.size()));
                // Every pixel lies in the file; only the last row's filler may be missing.
                EXPECT_LE(s.PixelDataEnd - (s.RowStride - std::int64_t{s.Width} * s.BytesPerPixel), static_cast<std::int64_t>(b.size())) << at;
                // 54 is the 14-byte file header plus the smallest information header accepted, 40
                // bytes.
                EXPECT_GE(s.PixelDataOffset, 54) << at;
                EXPECT_LE(s.PaletteEntries, 256);
                std::vector<Colour> palette;
                readPaletteEntries(s, memoryReader(b), palette);
                // None of the flips turns 8 bits per pixel into 24, so a file taken here is still
                // a palette source and must give the full 256 entries, however few it declares.
                EXPECT_EQ(palette.size(), 256u);
            } catch (const ESourceError&) {
            }
        }
    }
}
