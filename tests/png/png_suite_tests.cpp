// The reader against the PNG conformance suite, one test per file, named after it: every valid image
// shows the colours libpng decodes and survives a rewrite by our writer; every broken one (names
// starting with x) raises the error its damage calls for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <typeindex>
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

struct SuiteFile {
    std::string name;  // the file name without ".png"; empty when the suite is missing
    std::filesystem::path path;
};

void PrintTo(const SuiteFile& file, std::ostream* os) { *os << (file.name.empty() ? "no suite" : file.name); }

// The suite's files whose names start, or do not start, with x. A missing suite gives one row that
// skips, so the absence shows in the results.
std::vector<SuiteFile> suiteFiles(bool broken)
{
    std::vector<SuiteFile> files;
    const std::filesystem::path dir(TESSARO_PNGSUITE_DIR);
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string stem = entry.path().stem().string();
            if (entry.path().extension() == ".png" && (stem[0] == 'x') == broken) files.push_back({stem, entry.path()});
        }
    std::sort(files.begin(), files.end(), [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
    if (files.empty()) files.push_back({});
    return files;
}

std::string rowName(const testing::TestParamInfo<SuiteFile>& row)
{
    return row.param.name.empty() ? "SuiteMissing" : row.param.name;
}

constexpr const char* noSuite = "no conformance suite at " TESSARO_PNGSUITE_DIR;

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

// Re-encodes the decoded image with our writer, interlaced or not, with every filter allowed.
Bytes rewrite(TPNGObject& image, TInterlaceMethod interlace)
{
    image.InterlaceMethod = interlace;
    image.Filters = {pfNone, pfSub, pfUp, pfAverage, pfPaeth};
    platform::MemoryStream out;
    image.SaveToStream(out);
    return Bytes(out.bytes().begin(), out.bytes().end());
}

}  // namespace

class PngSuiteValid : public testing::TestWithParam<SuiteFile> {};

TEST_P(PngSuiteValid, ShowsTheColoursLibpngDecodes)
{
    if (GetParam().name.empty()) GTEST_SKIP() << noSuite;
    const Bytes bytes = testpng::readFile(GetParam().path.string());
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
            const platform::Colour expected = platform::makeColour(
                gamma[reference.rgb[3 * at]], gamma[reference.rgb[3 * at + 1]], gamma[reference.rgb[3 * at + 2]]);
            ASSERT_EQ(raster.pixel(x, y), expected) << "pixel " << x << "," << y;
            if (alpha) {
                ASSERT_EQ(alpha[at], reference.alpha[at]) << "alpha " << x << "," << y;
            }
        }
}

TEST_P(PngSuiteValid, WrittenAgainReadsTheSameInLibpng)
{
    if (GetParam().name.empty()) GTEST_SKIP() << noSuite;
    // Without its gamma chunk the image keeps the file's own samples, which a rewrite must keep.
    const Bytes bytes = withoutGamma(testpng::readFile(GetParam().path.string()));
    const testpng::Decoded original = testpng::decodeWithLibpng(bytes);
    ASSERT_TRUE(original.ok) << original.error;
    TPNGObject image;
    platform::MemoryStream stream(bytes);
    image.LoadFromStream(stream);
    for (TInterlaceMethod interlace : {imNone, imAdam7}) {
        SCOPED_TRACE(interlace == imAdam7 ? "interlaced" : "not interlaced");
        const testpng::Decoded again = testpng::decodeWithLibpng(rewrite(image, interlace));
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.width, original.width);
        EXPECT_EQ(again.height, original.height);
        EXPECT_TRUE(again.rgb == original.rgb);
        EXPECT_TRUE(again.alpha == original.alpha);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteValid, testing::ValuesIn(suiteFiles(false)), rowName);

class PngSuiteBroken : public testing::TestWithParam<SuiteFile> {};

TEST_P(PngSuiteBroken, RaisesTheErrorOfItsDamage)
{
    if (GetParam().name.empty()) GTEST_SKIP() << noSuite;
    // What is wrong with each file, as its bytes show.
    const std::map<std::string, std::type_index> expected = {
        {"xc1n0g08", typeid(EPngInvalidIHDR)},        // colour type 1
        {"xc9n2c08", typeid(EPngInvalidIHDR)},        // colour type 9
        {"xcrn0g04", typeid(EPNGInvalidFileHeader)},  // signature line feeds turned into carriage returns
        {"xcsn0g01", typeid(EPngInvalidCRC)},         // the CRC of IDAT
        {"xd0n2c08", typeid(EPngInvalidIHDR)},        // bit depth 0
        {"xd3n2c08", typeid(EPngInvalidIHDR)},        // bit depth 3
        {"xd9n2c08", typeid(EPngInvalidIHDR)},        // bit depth 99
        {"xdtn0g01", typeid(EPNGNoImageData)},        // no IDAT chunk
        {"xhdn0g08", typeid(EPngInvalidCRC)},         // the CRC of IHDR
        {"xlfn0g04", typeid(EPNGInvalidFileHeader)},  // signature carriage return turned into a line feed
        {"xs1n0g01", typeid(EPNGInvalidFileHeader)},  // signature byte 1 without its high bit
        {"xs2n0g01", typeid(EPNGInvalidFileHeader)},  // signature byte 2 a Q
        {"xs4n0g01", typeid(EPNGInvalidFileHeader)},  // signature byte 4 in lower case
        {"xs7n0g01", typeid(EPNGInvalidFileHeader)},  // signature byte 7 a space
    };
    const auto wanted = expected.find(GetParam().name);
    ASSERT_NE(wanted, expected.end()) << "no expected error for this file";
    TPNGObject image;
    try {
        image.LoadFromFile(GetParam().path.string());
        FAIL() << "read without error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::type_index(typeid(e)), wanted->second) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteBroken, testing::ValuesIn(suiteFiles(true)), rowName);
