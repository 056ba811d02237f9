// The reader against the PNG conformance suite: every valid image shows the colours libpng decodes,
// every broken one (names starting with x) raises one of the codec's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/png/png_object.hpp"
#include "platform/raster.hpp"
#include "platform/stream.hpp"
#include "test_png.hpp"

using tessaro::Exception;
namespace platform = tessaro::platform;
using namespace tessaro::png;
using testpng::Bytes;

namespace {

std::vector<std::filesystem::path> suiteFiles()
{
    std::vector<std::filesystem::path> files;
    const std::filesystem::path dir(TESSARO_PNGSUITE_DIR);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The colour levels a file's gamma gives its samples on this system's display.
std::vector<std::uint8_t> gammaTable(const testpng::Decoded& d)
{
    std::vector<std::uint8_t> table(256);
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    if (!d.hasGamma || d.gamma == 0) return table;
    const double exponent = 1.0 / (d.gamma / 100000.0 * 2.2);
    for (int i = 0; i < 256; ++i)
        table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::nearbyint(255.0 * std::pow(i / 255.0, exponent)));
    return table;
}

Bytes withoutGamma(const Bytes& png)
{
    Bytes out(png.begin(), png.begin() + 8);
    for (const auto& c : testpng::listChunks(png))
        if (c.type != "gAMA")
            out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(c.offset),
                       png.begin() + static_cast<std::ptrdiff_t>(c.offset + 12 + c.length));
    return out;
}

// Re-encodes the decoded image with our writer, interlaced or not, for libpng to read.
Bytes rewrite(TPNGObject& image, TInterlaceMethod interlace)
{
    image.InterlaceMethod = interlace;
    image.Filters = {pfNone, pfSub, pfUp, pfAverage, pfPaeth};
    platform::MemoryStream out;
    image.SaveToStream(out);
    return Bytes(out.bytes().begin(), out.bytes().end());
}

}  // namespace

TEST(PngSuite, ValidImagesShowTheColoursLibpngDecodes)
{
    const auto files = suiteFiles();
    if (files.empty()) GTEST_SKIP() << "no conformance suite at " << TESSARO_PNGSUITE_DIR;
    int checked = 0;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        if (name[0] == 'x') continue;
        SCOPED_TRACE(name);
        const Bytes bytes = testpng::readFile(path.string());
        const testpng::Decoded reference = testpng::decodeWithLibpng(bytes);
        ASSERT_TRUE(reference.ok) << reference.error;

        TPNGObject image;
        platform::MemoryStream stream(bytes);
        ASSERT_NO_THROW(image.LoadFromStream(stream));
        platform::Raster raster;
        image.AssignTo(raster);
        ASSERT_EQ(raster.width(), static_cast<int>(reference.width));
        ASSERT_EQ(raster.height(), static_cast<int>(reference.height));
        const auto gamma = gammaTable(reference);
        const std::uint8_t* alpha = image.GetHeader().AlphaPlane();
        ASSERT_EQ(alpha != nullptr, !reference.alpha.empty());
        for (int y = 0; y < raster.height(); ++y)
            for (int x = 0; x < raster.width(); ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * reference.width + static_cast<std::size_t>(x);
                const platform::Colour expected = platform::MakeColour(
                    gamma[reference.rgb[3 * at]], gamma[reference.rgb[3 * at + 1]], gamma[reference.rgb[3 * at + 2]]);
                ASSERT_EQ(raster.pixel(x, y), expected) << "pixel " << x << "," << y;
                if (alpha) {
                    ASSERT_EQ(alpha[at], reference.alpha[at]) << "alpha " << x << "," << y;
                }
            }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(PngSuite, ValidImagesWrittenAgainReadTheSameInLibpng)
{
    const auto files = suiteFiles();
    if (files.empty()) GTEST_SKIP() << "no conformance suite at " << TESSARO_PNGSUITE_DIR;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        if (name[0] == 'x') continue;
        SCOPED_TRACE(name);
        // Without its gamma chunk the image keeps the file's own samples, which a rewrite must keep.
        const Bytes bytes = withoutGamma(testpng::readFile(path.string()));
        const testpng::Decoded original = testpng::decodeWithLibpng(bytes);
        ASSERT_TRUE(original.ok) << original.error;
        TPNGObject image;
        platform::MemoryStream stream(bytes);
        image.LoadFromStream(stream);
        for (TInterlaceMethod interlace : {imNone, imAdam7}) {
            SCOPED_TRACE(int{interlace});
            const testpng::Decoded again = testpng::decodeWithLibpng(rewrite(image, interlace));
            ASSERT_TRUE(again.ok) << again.error;
            EXPECT_EQ(again.width, original.width);
            EXPECT_EQ(again.height, original.height);
            EXPECT_TRUE(again.rgb == original.rgb);
            EXPECT_TRUE(again.alpha == original.alpha);
        }
    }
}

TEST(PngSuite, BrokenImagesRaiseTheCodecsErrors)
{
    const auto files = suiteFiles();
    if (files.empty()) GTEST_SKIP() << "no conformance suite at " << TESSARO_PNGSUITE_DIR;
    int broken = 0;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        if (name[0] != 'x') continue;
        SCOPED_TRACE(name);
        TPNGObject image;
        try {
            image.LoadFromFile(path.string());
            ADD_FAILURE() << "read without error";
        } catch (const Exception&) {
            ++broken;
        }
    }
    EXPECT_GT(broken, 0);
}
