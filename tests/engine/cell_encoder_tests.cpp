// The cell encoders as the level writer calls them: the quality field's text as the codec receives it,
// and cells cut at the image's edges encoded at their own size by either method.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "engine/cell_encoder.hpp"
#include "engine/geometry.hpp"
#include "engine/source_reader.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tessaro;
using namespace tessaro::engine;

namespace {

// A 120 x 30 source read and opened, level 1 planned as an ordinary level of a two-level run: its
// second cell is cut to 10 x 30.
struct EncodedSource {
    testsupport::TempDir dir;
    ConversionState state;
    testsupport::FakeControlPanel panel;

    explicit EncodedSource(int bits)
    {
        const auto palette = testsupport::DistinctPalette();
        auto pixel = [bits](int x, int y) -> std::uint32_t {
            return bits == 8 ? static_cast<std::uint32_t>((x * 5 + y * 11) & 0xFF)
                             : platform::MakeColour(static_cast<std::uint8_t>(2 * x), static_cast<std::uint8_t>(8 * y), 90);
        };
        state.SourcePath = dir.file("source.bmp");
        EXPECT_TRUE(testsupport::writeBmp(state.SourcePath, 120, 30, bits, pixel, palette));
        ReadSourceHeader(state, panel);
        state.LevelsToWrite = 2;
        PlanLevel(state, 1);
        state.Source.SourceHandle = platform::PositionedFile::open(state.SourcePath, platform::PositionedFile::Mode::Read);
    }
};

std::uint32_t bigEndianAt(std::span<const std::uint8_t> b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

// The quality field's text reaches the codec converted leniently and cut to its low 8 bits.
TEST(CellEncoder, JpegCellTakesTheQualityOfTheFieldText)
{
    const struct {
        const char* text;
        std::uint8_t quality;
    } rows[] = {{"50", 50}, {"75%", 75}, {"abc", 0}, {"300", 44}, {"-1", 255}};
    EncodedSource source(24);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        source.panel.quality = row.text;
        source.state.Cell.Column = 0;
        source.state.Cell.Row = 0;
        EncodeJpegCell(source.state, source.panel);
        platform::MemoryStream expected;
        jpeg::EncodeJpegTile(source.state.CellRaster, row.quality, false, expected);
        EXPECT_TRUE(std::ranges::equal(source.state.CellBuffer.bytes(), expected.bytes()));
    }
}

// An edge cell of 10 x 30 pixels gives a raster and an encoded image of 10 x 30, for both methods and
// both source kinds; the PNG's size is read from its IHDR chunk.
TEST(CellEncoder, EdgeCellIsEncodedAtItsOwnSize)
{
    for (int bits : {24, 8}) {
        EncodedSource source(bits);
        for (const std::string method : {"jpeg", "png"}) {
            SCOPED_TRACE(std::to_string(bits) + "-bit " + method);
            source.state.Cell.Column = 1;
            source.state.Cell.Row = 0;
            const int before = source.state.CellsDone;
            if (method == "png")
                EncodePngCell(source.state, source.panel);
            else
                EncodeJpegCell(source.state, source.panel);
            EXPECT_EQ(source.state.CellsDone, before + 1);
            EXPECT_EQ(source.panel.shownCellsDone, before + 1);
            EXPECT_EQ(source.state.CellRaster.width(), 10);
            EXPECT_EQ(source.state.CellRaster.height(), 30);
            const auto bytes = source.state.CellBuffer.bytes();
            ASSERT_GT(bytes.size(), 24u);
            if (method == "png") {
                EXPECT_EQ(source.state.CellRaster.pixelFormat(), bits == 8 ? platform::PixelFormat::Bits8 : platform::PixelFormat::Bits24);
                EXPECT_EQ(bigEndianAt(bytes, 16), 10u);
                EXPECT_EQ(bigEndianAt(bytes, 20), 30u);
            } else {
                EXPECT_EQ(source.state.CellRaster.pixelFormat(), platform::PixelFormat::Bits24);
                EXPECT_EQ(bytes[0], 0xFF);
                EXPECT_EQ(bytes[1], 0xD8);
            }
        }
    }
}
