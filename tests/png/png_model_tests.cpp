// The image model: defaults, building from rasters, the chunk list and its rules, the registry.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <typeindex>
#include <vector>

#include "codecs/png/png_object.hpp"
#include "platform/raster.hpp"

using tessaro::Exception;
namespace platform = tessaro::platform;
using namespace tessaro::png;
using platform::PixelFormat;
using platform::Raster;

namespace {

// Exercises the in-memory PNG image without decoding a datastream. Small patterned rasters are
// assigned to an image, and the tests then look at the resulting chunk list, header, palette,
// transparency and stored rows. The chunk list is also edited directly, to pin where a new chunk
// lands, which chunks may occur once, and when adding is refused. The last tests look at single
// chunks and at the registry that maps a chunk name to its class. Chunks are constructed with an
// image as their owner, but belong to its list only when added through it.
std::vector<std::string> chunkNames(const TPNGObject& image)
{
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < image.Chunks().Count(); ++i) names.push_back(image.Chunks().GetItem(i)->GetChunkName());
    return names;
}

// A raster whose pixels form a 6x5 asymmetric pattern of two colours that differ in red and blue.
Raster patternRaster(PixelFormat format, int width = 6, int height = 5)
{
    Raster r(width, height, format);
    // Indexed formats need their table before the first setPixel, since the two pattern colours
    // are taken from it below.
    if (format == PixelFormat::Bits8 || format == PixelFormat::Bits4 || format == PixelFormat::Bits1) {
        std::vector<platform::Colour> table;
        // The table is filled to the depth's full size: 2, 16 or 256 entries. Entry 1, for
        // example, is red 1, green 254, blue 7.
        const int entries = 1 << platform::bitsPerPixelOf(format);
        for (int i = 0; i < entries; ++i)
            table.push_back(platform::makeColour(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                                 static_cast<std::uint8_t>(i * 7)));
        r.setPalette(table);
    }
    const bool indexed = !r.palette().empty();
    // Entries 0 and 1 exist at every indexed depth, even at one bit. Index 1 comes first so that
    // the pixel in the top left corner is not zero.
    const platform::Colour first = indexed ? r.palette()[1] : platform::makeColour(200, 10, 30);
    const platform::Colour second = indexed ? r.palette()[0] : platform::makeColour(30, 10, 200);
    // The first colour moves one pixel to the right with each row: columns 0 and 3 in row 0, 1 and
    // 4 in row 1, 2 and 5 in row 2. A picture stored upside down or mirrored therefore differs
    // from the source.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) r.setPixel(x, y, (x + 2 * y) % 3 == 0 ? first : second);
    return r;
}

// Compares the dynamic type of the exception exactly, so an error of a class derived from E fails
// here although the handler catches it. Anything that is not a tessaro::Exception passes through
// and is reported by the test framework.
template <class E, class F>
void expectRaises(F&& f, std::string_view text)
{
    try {
        f();
        ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
        EXPECT_EQ(std::type_index(typeid(e)), std::type_index(typeid(E))) << e.what();
        EXPECT_EQ(std::string(e.what()), std::string(text));
    }
}

}  // namespace

TEST(PngImage, StartsEmptyWithTheDefaultSettings)
{
    TPNGObject image;
    // The default is a set holding one filter, not a single filter value.
    EXPECT_EQ(image.Filters, TFilters{pfSub});
    EXPECT_EQ(image.CompressionLevel, 7);
    EXPECT_EQ(image.MaxIdatSize(), 65535u);
    EXPECT_EQ(image.InterlaceMethod, imNone);
    // Without a header the size getters answer 0, while GetHeader and GetTransparencyMode further
    // down raise. Callers can test for emptiness without a handler.
    EXPECT_TRUE(image.GetEmpty());
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetHeight(), 0);
    // Both gamma tables start as the identity, so samples pass through unchanged until a file's
    // gamma fills them.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(image.DecodeGammaTable[i], i);
        EXPECT_EQ(image.EncodeGammaTable[i], i);
    }
    expectRaises<EPNGHeaderNotPresent>([&] { image.GetHeader(); }, message::HeaderNotPresent);
    // Setting a size is refused even on an empty image; the size comes from an assigned raster or
    // a loaded file.
    expectRaises<EPngError>([&] { image.SetWidth(10); }, message::CannotResize);
    expectRaises<EPngError>([&] { image.SetHeight(10); }, message::CannotResize);
    expectRaises<EPNGHeaderNotPresent>([&] { (void)image.GetTransparencyMode(); }, message::HeaderNotPresent);
}

TEST(PngImage, WithoutAHeaderMakesNoRasterAndRaisesTheConversionError)
{
    TPNGObject image;
    Raster raster(3, 2, PixelFormat::Bits24);
    // The raster gets a size beforehand so that the checks below can show the failed call left it
    // alone.
    expectRaises<tessaro::EConvertError>([&] { image.AssignTo(raster); }, "Cannot assign a TPNGObject without a header to a raster");
    EXPECT_EQ(raster.width(), 3);
    EXPECT_EQ(raster.height(), 2);
}

TEST(PngImage, RaisesMaxIdatSizeToAtLeast65535)
{
    TPNGObject image;
    // The setter raises a value that is too small instead of refusing it: 1000 becomes 65535,
    // while 70000 is taken as given.
    image.SetMaxIdatSize(1000);
    EXPECT_EQ(image.MaxIdatSize(), 65535u);
    image.SetMaxIdatSize(70000);
    EXPECT_EQ(image.MaxIdatSize(), 70000u);
}

// bitDepth counts the bits of one sample as the header states them, storedBits those of a whole
// pixel in memory. They agree for palette images and differ for truecolour, with 8 against 24.
struct AssignCase {
    std::string name;
    PixelFormat format;
    int bitDepth;
    int colourType;
    int paletteCount;  // 0: no PLTE chunk
    int storedBits;
};

// The test framework finds this by argument lookup and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class PngAssign : public testing::TestWithParam<AssignCase> {};

// Runs once for each raster format. The chunk order is checked first, then the header fields, the
// rows and, where there is one, the palette.
TEST_P(PngAssign, BuildsHeaderPaletteAndStorageFromTheRaster)
{
    const AssignCase& c = GetParam();
    const Raster raster = patternRaster(c.format);
    TPNGObject image;
    image.Assign(raster);

    std::vector<std::string> expected = {"IHDR"};
    if (c.paletteCount) expected.push_back("PLTE");
    expected.insert(expected.end(), {"IDAT", "IEND"});
    EXPECT_EQ(chunkNames(image), expected);

    const TChunkIHDR& h = image.GetHeader();
    EXPECT_EQ(h.HeaderData.Width, 6u);
    EXPECT_EQ(h.HeaderData.Height, 5);
    EXPECT_EQ(h.HeaderData.BitDepth, c.bitDepth);
    EXPECT_EQ(h.HeaderData.ColorType, c.colourType);
    EXPECT_EQ(h.HeaderData.CompressionMethod, 0);
    EXPECT_EQ(h.HeaderData.InterlaceMethod, 0);
    EXPECT_EQ(h.storedBitsPerPixel(), c.storedBits);
    EXPECT_EQ(h.RasterInfo.Header.size, 40u);
    EXPECT_EQ(h.RasterInfo.Header.height, 5);
    // The stride can be longer than the pixels of a row because of padding, so it is compared with
    // the platform's own rule and not with a byte count.
    EXPECT_EQ(h.RowStride, static_cast<std::int32_t>(platform::strideFor(c.storedBits, 6)));

    // Rows keep the raster's own layout (the fourth byte of a 32-bit pixel dropped).
    for (int y = 0; y < 5; ++y) {
        SCOPED_TRACE(y);
        // Both calls take y as a picture row, so the comparison does not depend on the order in
        // which either side keeps its rows.
        const std::uint8_t* stored = image.GetScanline(y);
        const std::uint8_t* from = raster.scanline(y);
        if (c.format == PixelFormat::TrueColour) {
            for (int x = 0; x < 6; ++x) EXPECT_EQ(0, std::memcmp(stored + 3 * x, from + 4 * x, 3));
        } else {
            // Only the bytes that hold pixels are compared, not the padding. The bit count is
            // rounded up: six 4-bit pixels fill 3 bytes, and six 1-bit pixels take 1 byte.
            EXPECT_EQ(0, std::memcmp(stored, from, (static_cast<std::size_t>(c.storedBits) * 6 + 7) / 8));
        }
    }
    if (c.paletteCount) {
        auto* palette = image.Chunks().ItemFromClass<TChunkPLTE>();
        ASSERT_NE(palette, nullptr);
        EXPECT_EQ(palette->Count, c.paletteCount);
        for (int i = 0; i < c.paletteCount; ++i) {
            const ColourEntry& e = palette->GetPaletteItem(i);
            EXPECT_EQ(platform::makeColour(e.red, e.green, e.blue), raster.palette()[static_cast<std::size_t>(i)]) << i;
        }
        // The index equal to the count is the first one past the end, the place where an
        // off-by-one in the range check would show.
        expectRaises<EPngError>([&] { palette->GetPaletteItem(c.paletteCount); }, message::NoSuchPaletteEntry);
    }
    EXPECT_EQ(image.GetTransparencyMode(), ptmNone);
}

// The 32-bit raster ends up with the same header and storage as the 24-bit one. The row names
// become part of the test names, so they may hold letters, digits and underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(Rasters, PngAssign,
                         testing::Values(AssignCase{"EightBitsWithTable", PixelFormat::Bits8, 8, 3, 256, 8},
                                         AssignCase{"FourBits", PixelFormat::Bits4, 4, 3, 16, 4},
                                         AssignCase{"OneBit", PixelFormat::Bits1, 1, 3, 2, 1},
                                         AssignCase{"TwentyFourBits", PixelFormat::Bits24, 8, 2, 0, 24},
                                         AssignCase{"ThirtyTwoBits", PixelFormat::TrueColour, 8, 2, 0, 24}),
                         [](const auto& row) { return row.param.name; });

TEST(PngImage, KeepsEveryPaletteEntryInTableOrderEvenWhenFewAreUsed)
{
    Raster raster(4, 4, PixelFormat::Bits8);
    std::vector<platform::Colour> table(256);
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = platform::makeColour(255 - i, i, 128);
    raster.setPalette(table);
    // Writes the indices straight into the rows, so nothing but entries 10, 11 and 12 is in use. A
    // palette trimmed to the used entries or sorted by use would fail the checks below.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) raster.scanline(y)[x] = static_cast<std::uint8_t>((x + y) % 3 + 10);
    TPNGObject image;
    image.Assign(raster);
    const auto* palette = image.Chunks().ItemFromClass<TChunkPLTE>();
    ASSERT_NE(palette, nullptr);
    ASSERT_EQ(palette->Count, 256);
    for (int i = 0; i < 256; ++i) {
        // Reads the colours from the header's own table, not from the PLTE chunk, so both the
        // chunk's count and the table used for drawing are covered.
        const ColourEntry& e = image.GetHeader().RasterInfo.Colors[static_cast<std::size_t>(i)];
        EXPECT_EQ(platform::makeColour(e.red, e.green, e.blue), table[static_cast<std::size_t>(i)]);
    }
}

TEST(PngImage, DiscardsEveryChunkOfTheFormerImageOnASecondAssign)
{
    TPNGObject image;
    // The first raster must be an indexed one: its PLTE chunk is what would be left behind if the
    // second Assign merely updated the list.
    image.Assign(patternRaster(PixelFormat::Bits8));
    image.Assign(patternRaster(PixelFormat::Bits24, 3, 2));
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(image.GetWidth(), 3);
    EXPECT_EQ(image.GetHeight(), 2);
    EXPECT_EQ(image.Chunks().ItemFromClass<TChunkPLTE>(), nullptr);
}

TEST(PngImage, GivesATransparentRasterATransparencyChunkBeforeTheData)
{
    Raster raster = patternRaster(PixelFormat::Bits8);
    TPNGObject image;
    // Entry 3 has a colour no other entry shares, so the search for the transparent colour can end
    // at index 3 alone.
    image.AssignHandle(raster, true, raster.palette()[3]);
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
    auto* t = image.Chunks().ItemFromClass<TChunktRNS>();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->DataSize(), 4u);  // entries 0..3, the last one transparent
    EXPECT_EQ(t->AlphaValues[0], 255);
    EXPECT_EQ(t->AlphaValues[2], 255);
    EXPECT_EQ(t->AlphaValues[3], 0);
    // One entry below 255 makes the transparency a plain on and off one.
    EXPECT_EQ(image.GetTransparencyMode(), ptmBit);
    EXPECT_EQ(t->GetTransparentColor(), raster.palette()[3]);

    TPNGObject truecolour;
    truecolour.AssignHandle(patternRaster(PixelFormat::Bits24), true, platform::makeColour(1, 2, 3));
    auto* t2 = truecolour.Chunks().ItemFromClass<TChunktRNS>();
    ASSERT_NE(t2, nullptr);
    ASSERT_EQ(t2->DataSize(), 6u);
    // Truecolour keeps the colour itself and not an alpha list: red, green and blue as 16-bit
    // big-endian samples, so an 8-bit value follows a zero byte.
    EXPECT_EQ(std::vector<std::uint8_t>(t2->Data(), t2->Data() + 6), (std::vector<std::uint8_t>{0, 1, 0, 2, 0, 3}));
    EXPECT_EQ(t2->GetTransparentColor(), platform::makeColour(1, 2, 3));
    EXPECT_EQ(truecolour.GetTransparencyMode(), ptmBit);
}

TEST(PngImage, MakesNothingTransparentForAColourThePaletteLacks)
{
    Raster raster(2, 2, PixelFormat::Bits1);
    raster.setPalette(std::vector<platform::Colour>{platform::Black, platform::White});
    TPNGObject image;
    // The colour is in neither entry, so there is no index to mark. The chunk is still added but
    // stays empty, and an empty list counts as ptmPartial, not as ptmNone.
    image.AssignHandle(raster, true, platform::makeColour(1, 2, 3));
    auto* t = image.Chunks().ItemFromClass<TChunktRNS>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->DataSize(), 0u);
    EXPECT_EQ(image.GetTransparencyMode(), ptmPartial);
}

TEST(PngImage, GivesRowSizeAndPixelStrideForEveryColourTypeAndDepth)
{
    struct Row {
        std::uint8_t colourType, bitDepth;
        std::uint32_t width, rowSize, stride;
    };
    // A width of 9 leaves the packed depths with a partly filled last byte: 9 pixels of 2 bits are
    // 18 bits, hence 3 bytes. The row size leaves out the filter byte, and the stride is at least
    // 1 for a valid type, even where a pixel is smaller than a byte. Colour type 5 does not exist
    // and gives 0 for both.
    const Row rows[] = {
        {0, 1, 9, 2, 1},  {0, 2, 9, 3, 1},   {0, 4, 9, 5, 1},  {0, 8, 9, 9, 1},   {0, 16, 9, 18, 2},
        {3, 1, 9, 2, 1},  {3, 8, 9, 9, 1},   {2, 8, 9, 27, 3}, {2, 16, 9, 54, 6}, {4, 8, 9, 18, 2},
        {4, 16, 9, 36, 4}, {6, 8, 9, 36, 4}, {6, 16, 9, 72, 8}, {5, 8, 9, 0, 0},
    };
    TPNGObject image;
    // Both start at 1 so that the zeros expected from an image without a header must have been
    // written by the call.
    std::uint32_t rowSize = 1, stride = 1;
    image.GetPixelInfo(rowSize, stride);
    EXPECT_EQ(rowSize, 0u);
    EXPECT_EQ(stride, 0u);
    image.Assign(patternRaster(PixelFormat::Bits24));
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "colour type " << int{r.colourType} << " depth " << int{r.bitDepth});
        // The header is altered in place through the reference, without new pixel storage to
        // match. That is enough here because the loop asks for nothing but the pixel info.
        TIHDRData& h = image.GetHeader().HeaderData;
        h.ColorType = r.colourType;
        h.BitDepth = r.bitDepth;
        h.Width = r.width;
        image.GetPixelInfo(rowSize, stride);
        EXPECT_EQ(rowSize, r.rowSize);
        EXPECT_EQ(stride, r.stride);
    }
}

TEST(PngChunkList, AddsAncillaryChunksWhereTheFormatWantsThem)
{
    TPNGObject image;
    image.Assign(patternRaster(PixelFormat::Bits8));
    // The chunks are added in an order unlike the final one, so the result shows that each finds
    // its own place: gAMA ahead of PLTE, tRNS between PLTE and IDAT, and tEXt ahead of IEND.
    image.Chunks().Add<TChunktEXt>();
    image.Chunks().Add<TChunkgAMA>();
    image.Chunks().Add<TChunktRNS>();
    EXPECT_EQ(chunkNames(image), (std::vector<std::string>{"IHDR", "gAMA", "PLTE", "tRNS", "IDAT", "tEXt", "IEND"}));

    TPNGObject truecolour;
    truecolour.Assign(patternRaster(PixelFormat::Bits24));
    truecolour.Chunks().Add<TChunktRNS>();
    EXPECT_EQ(chunkNames(truecolour), (std::vector<std::string>{"IHDR", "tRNS", "IDAT", "IEND"}));

    TPNGObject withoutData;
    withoutData.Assign(patternRaster(PixelFormat::Bits24));
    // With neither a palette nor image data to go by, the transparency chunk falls back to the
    // place before IEND.
    withoutData.Chunks().RemoveChunk(withoutData.Chunks().ItemFromClass<TChunkIDAT>());
    withoutData.Chunks().Add<TChunktRNS>();
    EXPECT_EQ(chunkNames(withoutData), (std::vector<std::string>{"IHDR", "tRNS", "IEND"}));

    expectRaises<EPngError>([&] { image.Chunks().Add<TChunkIDAT>(); }, message::AddExistentChunk);
    expectRaises<EPngError>([&] { image.Chunks().Add<TChunkPLTE>(); }, message::AddExistentChunk);
    expectRaises<EPngError>([&] { image.Chunks().Add<TChunkgAMA>(); }, message::AddExistentChunk);
    expectRaises<EPngError>([&] { image.Chunks().Add<TChunktRNS>(); }, message::AddExistentChunk);
    image.Chunks().Add<TChunktEXt>();  // text chunks may repeat

    // A chunk the list does not hold is neither removed nor destroyed.
    TChunktEXt loose(image);
    image.Chunks().RemoveChunk(&loose);
    // Seven chunks after the first three additions and one more tEXt make 8. The count also shows
    // that the four refused additions left nothing in the list.
    EXPECT_EQ(image.Chunks().Count(), 8u);

    // A list without IEND counts as invalid, just as the list of an empty image does, and takes no
    // further chunk.
    image.Chunks().RemoveChunk(image.Chunks().ItemFromClass<TChunkIEND>());
    expectRaises<EPngError>([&] { image.Chunks().Add<TChunktIME>(); }, message::AddToInvalidImage);
    TPNGObject empty;
    expectRaises<EPngError>([&] { empty.Chunks().Add<TChunktEXt>(); }, message::AddToInvalidImage);
}

TEST(PngChunkList, FindsChunksOfDerivedClasses)
{
    TPNGObject image;
    image.Assign(patternRaster(PixelFormat::Bits24));
    auto& z = image.Chunks().Add<TChunkzTXt>();
    // A search for tEXt is answered by a zTXt, since the match is by class and its descendants,
    // not by name. Searching for the base class therefore yields the first chunk of the list.
    EXPECT_EQ(image.Chunks().ItemFromClass<TChunktEXt>(), &z);
    EXPECT_EQ(z.GetIndex(), 2);
    EXPECT_EQ(image.Chunks().ItemFromClass<TChunk>(), image.Chunks().GetItem(0));
}

TEST(PngChunks, RefuseAssignmentFromAnotherClass)
{
    TPNGObject image;
    image.Assign(patternRaster(PixelFormat::Bits8));
    TChunkIHDR& header = image.GetHeader();
    auto& palette = *image.Chunks().ItemFromClass<TChunkPLTE>();
    // These chunks name the image as their owner but are not in its list, which is enough for
    // testing Assign.
    TChunkgAMA gamma(image);
    TChunktEXt text(image);
    expectRaises<EPngError>([&] { header.Assign(palette); }, message::IncompatibleChunks);
    expectRaises<EPngError>([&] { palette.Assign(header); }, message::IncompatibleChunks);
    expectRaises<EPngError>([&] { gamma.Assign(text); }, message::IncompatibleChunks);

    TChunkIHDR copy(image);
    copy.Assign(header);
    EXPECT_EQ(copy.HeaderData.Width, header.HeaderData.Width);
    // The pixels must come along with the header fields, for all five rows with their padding.
    EXPECT_EQ(0, std::memcmp(copy.Pixels(), header.Pixels(), static_cast<std::size_t>(header.RowStride) * 5));
    EXPECT_EQ(gamma.GetValue(), 1u);  // a new gamma chunk holds 1
}

TEST(PngChunks, TakeTheirNameFromTheirClass)
{
    TPNGObject image;
    EXPECT_EQ(TChunk::GetName(), "");
    EXPECT_EQ(TChunkIHDR(image).GetChunkName(), "IHDR");
    EXPECT_EQ(TChunkzTXt(image).GetChunkName(), "zTXt");
    TChunk plain(image);
    EXPECT_EQ(plain.DataSize(), 0u);
    // Growing from 3 to 5 bytes must keep what was there. The data pointer is asked for anew after
    // the resize, not held across it.
    plain.ResizeData(3);
    plain.Data()[0] = 9;
    plain.ResizeData(5);
    EXPECT_EQ(plain.Data()[0], 9);
    EXPECT_EQ(plain.DataSize(), 5u);
    // A chunk outside the list has index -1.
    EXPECT_EQ(plain.GetIndex(), -1);
}

TEST(PngChunkRegistry, ListsTheNineClassesInOrderAndFallsBackToAPlainChunk)
{
    std::vector<std::string> names;
    for (const ChunkClass& c : registeredChunkClasses()) names.emplace_back(c.name);
    // More classes may be registered after the first nine, so the list is cut to nine before
    // comparing. The size check has to come first because resize would fill a shorter list with
    // empty names.
    ASSERT_GE(names.size(), 9u);
    names.resize(9);
    EXPECT_EQ(names, (std::vector<std::string>{"IEND", "IHDR", "IDAT", "PLTE", "gAMA", "tRNS", "tIME", "tEXt", "zTXt"}));

    TPNGObject image;
    auto text = createChunkFor(image, {'z', 'T', 'X', 't'});
    EXPECT_NE(dynamic_cast<TChunkzTXt*>(text.get()), nullptr);
    auto unknown = createChunkFor(image, {'a', 'b', 'C', 'd'});
    // Compares exact types, since a cast to TChunk would succeed for every derived chunk as well.
    // The plain chunk keeps the name it was asked for, so unknown chunks stay recognisable.
    EXPECT_EQ(std::type_index(typeid(*unknown)), std::type_index(typeid(TChunk)));
    EXPECT_EQ(unknown->GetChunkName(), "abCd");
}

TEST(PngChunkRegistry, NamesEveryClassByItsClassNameWithoutTheChunkPrefix)
{
    TPNGObject image;
    for (const ChunkClass& c : registeredChunkClasses()) {
        const std::unique_ptr<TChunk> chunk = c.create(image);
        int status = 0;
        // The returned text is allocated with malloc and must be released with free. On failure
        // the status is not 0 and there is no text, hence the check before the string is built.
        char* demangled = abi::__cxa_demangle(typeid(*chunk).name(), nullptr, nullptr, &status);
        ASSERT_EQ(status, 0);
        std::string className(demangled);
        std::free(demangled);
        // Cuts off the namespaces: tessaro::png::TChunkIEND becomes TChunkIEND, and dropping six
        // more letters leaves IEND. Without a colon, rfind gives npos, and adding 1 wraps it to 0,
        // which keeps the whole name.
        className = className.substr(className.rfind(':') + 1);
        SCOPED_TRACE(className);
        ASSERT_EQ(className.substr(0, 6), "TChunk");
        EXPECT_EQ(std::string(c.name), className.substr(6));
        EXPECT_EQ(chunk->GetChunkName(), className.substr(6));
    }
}
