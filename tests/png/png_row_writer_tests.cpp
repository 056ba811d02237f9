// The reusable cell encoder and the row-streaming writer must write exactly the bytes of a fresh
// TPNGObject with default settings.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "codecs/png/png_cell_encoder.hpp"
#include "codecs/png/png_object.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"
#include "test_png.hpp"

using namespace tessaro::png;
namespace platform = tessaro::platform;
using platform::PixelFormat;
using platform::Raster;
using testpng::Bytes;

namespace {

// The same seed gives the same raster, so a failing case can be repeated. The smooth pattern
// relies on the casts wrapping: at x = 249, 200 - x is -49 and is stored as 207.
Raster makeRaster(PixelFormat format, int width, int height, bool noisy, unsigned seed)
{
    Raster r(width, height, format);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            r.setPixel(x, y, noisy ? static_cast<platform::Colour>(random() & 0xFFFFFF)
                                   : platform::makeColour(static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(3 * y),
                                                          static_cast<std::uint8_t>(200 - x)));
    return r;
}

// The expected bytes for a raster. Each call builds a new TPNGObject and leaves its settings
// alone, so nothing from an earlier cell can reach the result.
Bytes viaImage(const Raster& raster)
{
    TPNGObject image;
    image.Assign(raster);
    platform::MemoryStream out;
    image.SaveToStream(out);
    return Bytes(out.bytes().begin(), out.bytes().end());
}

struct Shape {
    int width, height;
    bool noisy;
};
// Only the noisy 250x250 shape at 24 bits has enough data for several IDAT chunks: 250 rows of 751
// bytes are 187750 bytes before compression, and noise hardly shrinks.
const Shape shapes[] = {{1, 1, false}, {10, 30, true}, {110, 110, false}, {250, 250, true}, {3, 2, false}};

}  // namespace

TEST(PngCellEncoder, WritesTheBytesOfAFreshImageForCellAfterCell)
{
    // One encoder serves every format and shape. A small cell follows a large one (3x2 after
    // 250x250), so rows, palette or compressor state left from the cell before would change its
    // bytes.
    PngCellEncoder encoder;
    unsigned seed = 1;
    for (PixelFormat format : {PixelFormat::Bits8, PixelFormat::Bits24, PixelFormat::TrueColour, PixelFormat::Bits4,
                               PixelFormat::Bits1})
        for (const Shape& s : shapes) {
            SCOPED_TRACE(testing::Message() << "bits " << platform::bitsPerPixelOf(format) << " " << s.width << "x"
                                            << s.height);
            const Raster raster = makeRaster(format, s.width, s.height, s.noisy, seed++);
            platform::MemoryStream out;
            encoder.encode(raster, out);
            EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), viaImage(raster));
        }
}

TEST(PngCellEncoder, AppendsAtTheStreamPosition)
{
    const Raster raster = makeRaster(PixelFormat::Bits24, 20, 20, false, 4);
    PngCellEncoder encoder;
    platform::MemoryStream out;
    // Three bytes put the stream position at 3 before the encoder runs, so an encoder that started
    // over at 0 would overwrite them.
    const std::uint8_t lead[3] = {1, 2, 3};
    out.write(lead, 3);
    encoder.encode(raster, out);
    const Bytes expected = viaImage(raster);
    // This has to stop the test on a mismatch, because std::equal below reads expected.size()
    // bytes from offset 3 without checking the end.
    ASSERT_EQ(out.size(), expected.size() + 3);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.bytes().begin() + 3));
}

TEST(PngRowStreamWriter, WritesTheBytesOfAnImageRowByRow)
{
    unsigned seed = 11;
    for (PixelFormat format : {PixelFormat::Bits8, PixelFormat::Bits24})
        for (const Shape& s : shapes) {
            SCOPED_TRACE(testing::Message() << "bits " << platform::bitsPerPixelOf(format) << " " << s.width << "x"
                                            << s.height);
            const Raster raster = makeRaster(format, s.width, s.height, s.noisy, seed++);
            Bytes streamed;
            std::size_t beforeFinish = 0;
            PngRowStreamWriter writer(s.width, s.height, format == PixelFormat::Bits8, raster.palette(),
                                      [&](std::span<const std::uint8_t> bytes) {
                                          streamed.insert(streamed.end(), bytes.begin(), bytes.end());
                                      });
            for (int y = 0; y < s.height; ++y) writer.writeRow(raster.scanline(y));
            // Taken before finish(), so it counts only what the writer handed over while rows were
            // still coming in.
            beforeFinish = streamed.size();
            writer.finish();
            const Bytes expected = viaImage(raster);
            EXPECT_EQ(streamed, expected);
            // Full IDAT chunks leave as soon as they fill.
            if (expected.size() > 2 * 65535) {
                // A writer that held all its output until finish() would fail here. Rows at 8 bits
                // never get this far: 250 rows of 251 bytes are only 62750.
                EXPECT_GT(beforeFinish, 65535u);
            }
        }
}

TEST(PngRowStreamWriter, PadsAShortPaletteWithBlackAsAnImageDoes)
{
    // Two colours for a format with 256 palette entries. Both writers have to fill the other 254
    // in the same way for the bytes to match.
    const std::vector<platform::Colour> colours = {platform::makeColour(1, 2, 3), platform::White};
    Raster raster(4, 3, PixelFormat::Bits8);
    raster.setPalette(colours);
    // The indices are only 0 and 1, so the pixels stay within the two given colours.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) raster.scanline(y)[x] = static_cast<std::uint8_t>((x + y) % 2);
    Bytes streamed;
    PngRowStreamWriter writer(4, 3, true, colours,
                              [&](std::span<const std::uint8_t> b) { streamed.insert(streamed.end(), b.begin(), b.end()); });
    for (int y = 0; y < 3; ++y) writer.writeRow(raster.scanline(y));
    writer.finish();
    EXPECT_EQ(streamed, viaImage(raster));
}

TEST(PngRowStreamWriter, RefusesTooManyRowsAndAFinishWithRowsMissing)
{
    // One row of the 2x1 image: two pixels of three bytes.
    const std::uint8_t row[6] = {};
    PngRowStreamWriter writer(2, 1, false, {}, [](std::span<const std::uint8_t>) {});
    // Refused with none of the one row written. The refusal must leave the writer usable, since
    // the row that follows is expected to be accepted.
    EXPECT_THROW(writer.finish(), std::logic_error);
    writer.writeRow(row);
    EXPECT_THROW(writer.writeRow(row), std::logic_error);
    // The refused extra row must not spoil the image either: this finish succeeds, and only a
    // second one throws.
    writer.finish();
    EXPECT_THROW(writer.finish(), std::logic_error);
}
