// Our own decoding of a TIFF's LZW and deflate strips and tiles, row by row, against libvips's own
// decoding of the same files; and units that are cut short or damaged, which it must refuse (so that
// the library's reading of them says why) rather than hand out rows.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loader/tiff_layout.hpp"
#include "loader/tiff_units.hpp"
#include "tests/loader/image_files.hpp"

using namespace tessaro::loader;
using tessaro::testsupport::Pixels;
using tessaro::testsupport::saveImage;

namespace {

// Noise beside flat runs and ramps: short codes, strings longer than a row, and enough codes that the
// LZW table fills and is cleared many times over.
Pixels mixedPixels(int width, int height, int bands)
{
    // Blocks 41 pixels wide and 23 rows high cycle through noise, flat and ramp, shifting by one
    // kind with each block row. In row 0, x 0 to 40 is noise, 41 to 81 flat and 82 to 122 ramp. An
    // image 37 wide has one kind across each band of 23 rows, so its flat runs span whole rows.
    Pixels p{width, height, bands, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands))};
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b) {
                // The generator steps for every sample, also in flat and ramp blocks, and starts
                // from a fixed seed, so each run gets the same pixels.
                seed = seed * 1664525u + 1013904223u;
                const int kind = (y / 23 + x / 41) % 3;
                // Noise takes the top byte because the low bits of such a generator repeat
                // quickly. The ramp wraps at 256: x 205, y 0, band 2 gives 305, stored as 49.
                p.at(x, y, b) = static_cast<std::uint8_t>(kind == 0 ? seed >> 24 : kind == 1 ? 77 + b : x + y * 2 + b * 50);
            }
    return p;
}

std::vector<std::uint8_t> fileBytes(const std::string& path)
{
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The returned function refers to the vector and does not copy it, so the bytes must outlive it.
ReadAt readerOf(const std::vector<std::uint8_t>& bytes)
{
    return [&bytes](std::int64_t at, void* out, std::size_t n) {
        // The sign is tested first: -1 cast to unsigned plus a length of 1 would wrap to 0 and
        // pass the size check. A read that runs past the end fails whole, with nothing copied.
        if (at < 0 || static_cast<std::uint64_t>(at) + n > bytes.size()) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
    };
}

// The whole image as libvips decodes it, samples interleaved.
std::vector<std::uint8_t> libraryDecode(const std::string& path, int& width, int& height, int& bands)
{
    VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
    if (!image) throw std::runtime_error(vips_error_buffer());
    width = vips_image_get_width(image);
    height = vips_image_get_height(image);
    bands = vips_image_get_bands(image);
    std::size_t size = 0;
    // The call decodes into a new buffer that the caller owns, so the image can be released
    // straight after; the buffer is copied into the vector and then freed with g_free.
    void* data = vips_image_write_to_memory(image, &size);
    g_object_unref(image);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return out;
}

// Every unit of the file decoded row by row; false at the first row a unit refuses.
bool decodeAll(const TiffLayout& layout, const ReadAt& read, std::vector<std::uint8_t>& image)
{
    const auto samples = static_cast<std::size_t>(layout.codedSamples);
    const std::size_t unitRowBytes = std::size_t{layout.unitWidth} * samples;
    // Resets a buffer reused from an earlier call. The first factor is widened so that the product
    // is computed in size_t and not in 32 bits.
    image.assign(std::size_t{layout.width} * layout.height * samples, 0);
    std::vector<std::uint8_t> row(unitRowBytes);
    for (std::uint32_t r = 0; r < layout.down; ++r)
        for (std::uint32_t c = 0; c < layout.across; ++c) {
            // Units are numbered left to right, then down. For 70 x 45 in tiles of 32 x 16 there
            // are 3 across and 3 down; r 1, c 2 is unit 5, placed at x 64, top 16.
            const std::size_t unit = std::size_t{r} * layout.across + c;
            // Each unit gets a fresh reader because TIFF strips and tiles are compressed
            // independently of each other.
            TiffUnitReader reader(read, layout.offsets[unit], layout.counts[unit], layout.compression, layout.predictor, layout.codedSamples,
                                  unitRowBytes);
            const std::uint32_t x = c * layout.unitWidth, top = r * layout.unitHeight;
            // Edge tiles are stored at full size with padding. In the 70 x 45 example the last
            // column keeps 6 pixels of 32 and the bottom tiles 13 rows of 16; a whole unit row is
            // decoded, then the padding is dropped in the copy.
            const std::uint32_t width = std::min(layout.unitWidth, layout.width - x), rows = std::min(layout.unitHeight, layout.height - top);
            for (std::uint32_t i = 0; i < rows; ++i) {
                // Rows come strictly in order from the reader. After a refusal the image still
                // holds the rows copied so far, so the return value decides whether it may be
                // used.
                if (!reader.read(row.data())) return false;
                std::memcpy(image.data() + (std::size_t{top + i} * layout.width + x) * samples, row.data(), std::size_t{width} * samples);
            }
        }
    return true;
}

}  // namespace

TEST(TiffUnits, DecodeLzwAndDeflateStripsAndTilesAsTheLibraryDoes)
{
    tessaro::testsupport::startVipsForTests();
    // The two tests use different directory names, since each deletes its own at the end and could
    // otherwise remove the other's files when run side by side.
    const std::string dir = testing::TempDir() + "tiff-units";
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        int width, height, bands;
        std::string options;
    };
    const Case cases[] = {
        {"LZW strips", 300, 260, 3, "[compression=lzw,predictor=none]"},
        {"LZW strips, differenced", 300, 260, 3, "[compression=lzw,predictor=horizontal]"},
        {"LZW strips, grey, differenced", 301, 300, 1, "[compression=lzw,predictor=horizontal]"},
        {"LZW strips narrower than a flat run's strings", 37, 400, 3, "[compression=lzw,predictor=none]"},
        {"deflate strips", 300, 260, 3, "[compression=deflate,predictor=none]"},
        {"deflate strips, differenced", 300, 260, 1, "[compression=deflate,predictor=horizontal]"},
        {"LZW tiles, partial at the right and bottom", 70, 45, 3, "[tile,tile-width=32,tile-height=16,compression=lzw,predictor=horizontal]"},
        {"deflate tiles, grey", 70, 45, 1, "[tile,tile-width=16,tile-height=16,compression=deflate,predictor=none]"},
        {"BigTIFF LZW tiles", 100, 90, 3, "[bigtiff,tile,tile-width=32,tile-height=32,compression=lzw]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named by the case's index, which works because c refers to the array element
        // itself; a copy would make the pointer difference meaningless.
        const std::string path = dir + "/" + std::to_string(&c - cases) + ".tif";
        // The bracketed options go to the saver only; the file is read back under the plain path.
        saveImage(mixedPixels(c.width, c.height, c.bands), path + c.options);
        const std::vector<std::uint8_t> file = fileBytes(path);
        TiffLayout layout;
        ASSERT_TRUE(readTiffLayout(static_cast<std::int64_t>(file.size()), readerOf(file), layout));
        ASSERT_EQ(layout.codedSamples, c.bands);
        int width = 0, height = 0, bands = 0;
        const std::vector<std::uint8_t> expected = libraryDecode(path, width, height, bands);
        ASSERT_EQ(width, c.width);
        ASSERT_EQ(bands, c.bands);
        std::vector<std::uint8_t> decoded;
        ASSERT_TRUE(decodeAll(layout, readerOf(file), decoded));
        // Vector equality also compares lengths, so with width and bands asserted above, a wrong
        // height would fail here.
        EXPECT_TRUE(decoded == expected);
    }
    std::filesystem::remove_all(dir);
}

TEST(TiffUnits, UnitsCutShortOrDamagedAreRefused)
{
    tessaro::testsupport::startVipsForTests();
    const std::string dir = testing::TempDir() + "tiff-units-damaged";
    std::filesystem::create_directories(dir);
    for (const char* compression : {"lzw", "deflate"}) {
        SCOPED_TRACE(compression);
        const std::string path = dir + "/" + compression + ".tif";
        saveImage(mixedPixels(200, 100, 3), path + "[compression=" + compression + "]");
        const std::vector<std::uint8_t> file = fileBytes(path);
        TiffLayout layout;
        ASSERT_TRUE(readTiffLayout(static_cast<std::int64_t>(file.size()), readerOf(file), layout));
        // The damage below touches unit 0 alone, so the whole picture has to lie in that one
        // strip.
        ASSERT_EQ(layout.down, 1u);
        std::vector<std::uint8_t> decoded;
        {
            // Its strip's bytes cut to half.
            TiffLayout cut = layout;
            // The file bytes stay complete and only the stated length shrinks, so the reader must
            // stop at the count and not run on into bytes that happen to be there.
            cut.counts[0] /= 2;
            EXPECT_FALSE(decodeAll(cut, readerOf(file), decoded));
        }
        {
            // Codes past the table (LZW), a broken stream (deflate): ones from a quarter of the strip on.
            std::vector<std::uint8_t> broken = file;
            // The first quarter stays intact, so the fault has to be noticed partway through the
            // strip and not at its start.
            for (std::uint64_t i = layout.counts[0] / 4; i < layout.counts[0]; ++i) broken[layout.offsets[0] + i] = 0xFF;
            EXPECT_FALSE(decodeAll(layout, readerOf(broken), decoded));
        }
        {
            // A first code that is no clear code.
            std::vector<std::uint8_t> broken = file;
            // An LZW strip opens with the 9-bit clear code 256, first byte 0x80; flipped it is
            // 0xDA, and the code reads 436. For deflate the low half of the zlib header's first
            // byte goes from 8, the deflate method, to 2, which is no valid method.
            broken[layout.offsets[0]] ^= 0x5A;
            EXPECT_FALSE(decodeAll(layout, readerOf(broken), decoded));
        }
    }
    std::filesystem::remove_all(dir);
}
