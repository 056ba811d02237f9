// The image loader: formats made here from one set of pixels give those pixels back, a JPEG gives what
// libjpeg decodes, the kinds of samples give the stated 8-bit RGB, damaged files are refused with the
// file named, and the library prints nothing of its own.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/image_loader.hpp"
#include "loader/row_conversion.hpp"
#include "tests/loader/image_files.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tessaro;
using namespace tessaro::loader;
using testsupport::Pixels;
using testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Every row of the image, in pieces of `piece` rows, as 8-bit RGB.
Bytes readAll(const std::string& path, const LoadOptions& options = {}, int piece = 7, ChannelOrder order = ChannelOrder::Rgb)
{
    // The loader is opened first because its facts size the buffer: width x height x 3 bytes, with
    // no padding between rows. Reading in pieces also exercises the loader's position from one
    // call to the next.
    ImageLoader loader(path, options);
    const ImageFacts& f = loader.facts();
    Bytes out(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 3);
    for (int y = 0; y < f.height; y += piece) {
        // The last piece is cut to the rows left, since asking for more is an error. With 29 rows
        // and a piece of 7 the calls ask for 7, 7, 7, 7 and 1.
        const int rows = std::min(piece, f.height - y);
        loader.readRows(rows, out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.width) * 3, f.width * 3, order);
    }
    // An EXPECT, not an ASSERT: the fatal macros return without a value, so they do not compile in
    // a function that returns Bytes.
    EXPECT_EQ(loader.rowsRead(), f.height);
    return out;
}

// The expected bytes for an image that needs no blending: with one or two bands, band 0 is
// repeated three times, and a fourth band is ignored, so alpha has to be worked out by the caller.
Bytes rgbOf(const Pixels& p)
{
    Bytes out;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int b = 0; b < 3; ++b) out.push_back(p.at(x, y, p.bands >= 3 ? b : 0));
    return out;
}

// A file that cannot be opened gives an empty vector rather than an error, as the stream then
// yields no characters.
Bytes fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates, so a path can be written again with shorter contents and nothing of the earlier file
// stays behind its end.
void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The pixels libjpeg itself decodes from a file, at its defaults.
Bytes libjpegDecode(const std::string& path, int& width, int& height)
{
    // The source manager reads straight from this buffer without copying it, so it has to stay
    // alive until decoding is finished.
    const Bytes data = fileBytes(path);
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    // The error manager must be in place before the decompressor is created, as creation may
    // already report through it. The standard one ends the process on a fatal error, so this
    // helper is for files known to be whole.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    // Reading the header sets the default output colour space and starting the decompression fixes
    // it, so the choice of RGB has to fall between the two calls.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    width = static_cast<int>(d.output_width);
    height = static_cast<int>(d.output_height);
    Bytes out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    while (d.output_scanline < d.output_height) {
        // The read call moves output_scanline on by the rows it delivers, so the row pointer is
        // worked out afresh from it on each turn.
        JSAMPROW row = out.data() + static_cast<std::size_t>(d.output_scanline) * static_cast<std::size_t>(width) * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// A palette PNG written by libpng: every pixel an index into distinct colours.
void writePalettePng(const std::string& path, int width, int height, std::vector<png_color>& palette)
{
    // The palette is handed back to the caller, which works out the expected colours from it.
    palette.clear();
    // The colours differ in each channel, so a wrong index shows. Entry 3 is (48, 228, 9) and
    // entry 15 is (240, 120, 225), still within a byte.
    for (int i = 0; i < 16; ++i)
        palette.push_back(png_color{static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9), static_cast<png_byte>(i * i)});
    std::FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes the chunks that come ahead of
    // the image data.
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        // Each row starts three entries further on than the one above: pixel (2, 1) holds index 5.
        // The palette check in the test repeats this formula, so the two must change together.
        for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = static_cast<png_byte>((x + 3 * y) % 16);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Runs `body` with stderr sent to a file, and returns what was written there.
template <class Body>
std::string stderrOf(Body body)
{
    // Text still buffered from before belongs to the real stderr, so it is flushed before the
    // descriptor is switched.
    std::fflush(stderr);
    TempDir dir;
    const std::string file = dir.file("stderr");
    // The redirection works on descriptor 2 itself, not on the C++ streams, so it also catches
    // what C libraries write. The duplicate kept here is the way back.
    const int saved = dup(2);
    std::FILE* sink = std::fopen(file.c_str(), "w");
    dup2(fileno(sink), 2);
    body();
    // Flushed while descriptor 2 still points at the file; after the restore, buffered text would
    // go to the real stderr and be missed.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(sink);
    const Bytes b = fileBytes(file);
    return std::string(b.begin(), b.end());
}

// One row of the table: the name becomes the test's suffix, the file is what is handed to the
// writer, and the format is what the loader must report.
struct SameFormat {
    std::string name;
    std::string file;  // with the writer's options
    std::string format;
    friend void PrintTo(const SameFormat& row, std::ostream* os) { *os << row.name; }
};

// Holds no state of its own; it only ties the test body to the rows of the table.
class SamePixels : public testing::TestWithParam<SameFormat> {};

}  // namespace

// Writes one pattern in the row's format and expects it back byte for byte, so this test suits
// only formats and options that lose nothing.
TEST_P(SamePixels, GiveTheSamePixelsInEitherOrder)
{
    TempDir dir;
    const Pixels p = testsupport::patternPixels(37, 29);
    const std::string written = dir.file(GetParam().file);
    testsupport::saveImage(p, written);
    // The bracketed options are for the writer and are no part of the name on disk:
    // "a.tif[compression=none]" becomes "a.tif". With no bracket, find gives npos and substr keeps
    // the whole string.
    const std::string path = written.substr(0, written.find('['));
    const Bytes rgb = rgbOf(p);
    EXPECT_EQ(readAll(path), rgb);
    // Here all 29 rows come in one call, where the read above took pieces of 7, so both ways of
    // asking are covered.
    const Bytes bgr = readAll(path, {}, 29, ChannelOrder::Bgr);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        ASSERT_EQ(bgr[i], rgb[i + 2]) << i;
        ASSERT_EQ(bgr[i + 2], rgb[i]) << i;
    }
    ImageLoader loader(path);
    EXPECT_EQ(loader.facts().format, GetParam().format);
    EXPECT_EQ(loader.facts().width, 37);
    EXPECT_EQ(loader.facts().height, 29);
    EXPECT_EQ(loader.facts().bands, 3);
    EXPECT_EQ(loader.facts().bitsPerSample, 8);
    EXPECT_EQ(loader.facts().treatment, "read as it is");
}

INSTANTIATE_TEST_SUITE_P(Loader, SamePixels,
                         testing::Values(SameFormat{"Png", "a.png", "PNG"}, SameFormat{"PngInterlaced", "a.png[interlace]", "PNG"},
                                         SameFormat{"TiffStrips", "a.tif[compression=none]", "TIFF"},
                                         SameFormat{"TiffLzw", "a.tif[compression=lzw,predictor=horizontal]", "TIFF"},
                                         SameFormat{"TiffDeflate", "a.tiff[compression=deflate]", "TIFF"},
                                         SameFormat{"TiffTiled", "a.tif[tile,tile-width=16,tile-height=16]", "TIFF"},
                                         SameFormat{"BigTiff", "a.tif[bigtiff,compression=lzw]", "TIFF"},
                                         SameFormat{"Ppm", "a.ppm", "PPM"}, SameFormat{"PpmText", "a.ppm[ascii]", "PPM"},
                                         SameFormat{"WebpLossless", "a.webp[lossless]", "WebP"},
                                         SameFormat{"Jpeg2000Lossless", "a.jp2[lossless]", "JPEG 2000"}),
                         [](const auto& row) { return row.param.name; });

// JPEG loses detail, so the pixels saved cannot be the yardstick; the loader is held to libjpeg's
// own decoding of the same file instead. The three option sets cover a plain file, one with
// reduced colour resolution and a progressive one.
TEST(Loader, GivesThePixelsLibjpegDecodes)
{
    TempDir dir;
    for (const char* options : {"[Q=90]", "[Q=40,subsample-mode=on]", "[interlace]"}) {
        SCOPED_TRACE(options);
        const std::string path = dir.file("a.jpg");
        testsupport::saveImage(testsupport::patternPixels(45, 31), path + options);
        int width = 0, height = 0;
        const Bytes expected = libjpegDecode(path, width, height);
        // 31 rows in pieces of 8 end in a short piece of 7, so the pieces do not divide the image
        // evenly.
        EXPECT_EQ(readAll(path, {}, 8), expected);
        EXPECT_EQ(ImageLoader(path).facts().format, "JPEG");
    }
}

TEST(Loader, GreyAlphaSixteenBitAndPaletteGiveTheStatedPixels)
{
    TempDir dir;
    // Grey: R = G = B.
    const Pixels grey = testsupport::patternPixels(9, 7, 1);
    testsupport::saveImage(grey, dir.file("g.png"));
    EXPECT_EQ(readAll(dir.file("g.png")), rgbOf(grey));
    EXPECT_EQ(ImageLoader(dir.file("g.png")).facts().treatment, "grey drawn as R = G = B");

    // Alpha over white and over a background given.
    const Pixels rgba = testsupport::patternPixels(11, 6, 4);
    testsupport::saveImage(rgba, dir.file("a.png"));
    for (const Background& bg : {white, Background{10, 200, 30}}) {
        Bytes expected;
        for (int y = 0; y < rgba.height; ++y)
            for (int x = 0; x < rgba.width; ++x) {
                // Adding 127 before dividing by 255 rounds to the nearest value. A sample of 200
                // at alpha 128 over a background of 10 gives (25600 + 1270 + 127) / 255 = 105. The
                // loader has to round the same way, as the comparison is exact.
                const unsigned a = rgba.at(x, y, 3);
                for (int b = 0; b < 3; ++b)
                    expected.push_back(static_cast<std::uint8_t>((rgba.at(x, y, b) * a + bg[static_cast<std::size_t>(b)] * (255 - a) + 127) / 255));
            }
        EXPECT_EQ(readAll(dir.file("a.png"), LoadOptions{0, bg}), expected);
    }
    EXPECT_EQ(ImageLoader(dir.file("a.png")).facts().treatment, "alpha drawn over white");
    EXPECT_EQ(ImageLoader(dir.file("a.png"), LoadOptions{0, {1, 2, 3}}).facts().treatment, "alpha drawn over 1,2,3");

    // Grey with alpha: both steps.
    const Pixels greyAlpha = testsupport::patternPixels(5, 4, 2);
    testsupport::saveImage(greyAlpha, dir.file("ga.png"));
    const Bytes ga = readAll(dir.file("ga.png"));
    const unsigned a = greyAlpha.at(2, 1, 1);
    // Checks one byte by hand: the green of pixel (2, 1) in a row of 5, at index (1 * 5 + 2) * 3 +
    // 1 = 22. Grey is first spread over the three channels, then blended over white.
    EXPECT_EQ(ga[(1 * 5 + 2) * 3 + 1], (greyAlpha.at(2, 1, 0) * a + 255 * (255 - a) + 127) / 255);
    EXPECT_EQ(ImageLoader(dir.file("ga.png")).facts().treatment, "grey drawn as R = G = B, alpha drawn over white");

    // 16-bit: the high byte of each sample.
    std::vector<std::uint16_t> deep(6 * 5 * 3);
    // The products run past 65535 and wrap in the cast, which spreads the values over the 16-bit
    // range: 7, 2118, 4229 and so on, with both high and low bytes varying.
    for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<std::uint16_t>(i * 2111 + 7);
    testsupport::saveSamples(deep.data(), deep.size() * 2, 6, 5, 3, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, dir.file("d.png"));
    testsupport::saveSamples(deep.data(), deep.size() * 2, 6, 5, 3, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, dir.file("d.tif"));
    for (const char* name : {"d.png", "d.tif"}) {
        SCOPED_TRACE(name);
        const Bytes eight = readAll(dir.file(name));
        // The low byte is dropped, not rounded: 4229 is 16 * 256 + 133 and must give 16, where
        // rounding to the nearest multiple of 256 would give 17.
        for (std::size_t i = 0; i < deep.size(); ++i) ASSERT_EQ(eight[i], deep[i] >> 8) << i;
        const ImageFacts f = ImageLoader(dir.file(name)).facts();
        EXPECT_EQ(f.bitsPerSample, 16);
        EXPECT_EQ(f.treatment, "16-bit samples reduced to 8 bits");
    }

    // A palette PNG: the colours of its indices.
    std::vector<png_color> palette;
    writePalettePng(dir.file("p.png"), 13, 5, palette);
    const Bytes indexed = readAll(dir.file("p.png"));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) {
            // The loader hands over colours, not indices, so the index is worked out again with
            // the writer's formula and looked up in the palette it returned.
            const png_color c = palette[static_cast<std::size_t>((x + 3 * y) % 16)];
            const std::size_t at = static_cast<std::size_t>(y * 13 + x) * 3;
            ASSERT_EQ(indexed[at], c.red);
            ASSERT_EQ(indexed[at + 1], c.green);
            ASSERT_EQ(indexed[at + 2], c.blue);
        }
}

// The exact sRGB values depend on the colour conversion, so the checks are ranges wide enough for
// any reasonable one, yet narrow enough to catch inverted inks or a black band taken for alpha.
TEST(Loader, CmykComesOutAsSrgbThroughTheColourHandling)
{
    TempDir dir;
    // Paper white, full black, and magenta with yellow (red).
    const std::vector<std::uint8_t> cmyk{0, 0, 0, 0, 0, 0, 0, 255, 0, 255, 255, 0};
    testsupport::saveSamples(cmyk.data(), cmyk.size(), 3, 1, 4, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK, dir.file("c.tif"));
    const Bytes rgb = readAll(dir.file("c.tif"));
    // Fatal, because the checks below index up to byte 8.
    ASSERT_EQ(rgb.size(), 9u);
    EXPECT_GT(rgb[0], 230);
    EXPECT_GT(rgb[1], 230);
    EXPECT_GT(rgb[2], 230);
    // The three channels are summed, so black may lean to one colour as long as their average
    // stays below 60.
    EXPECT_LT(rgb[3] + rgb[4] + rgb[5], 3 * 60);
    EXPECT_GT(rgb[6], 180);
    EXPECT_LT(rgb[7], 90);
    EXPECT_LT(rgb[8], 90);
    const ImageFacts f = ImageLoader(dir.file("c.tif")).facts();
    EXPECT_EQ(f.colours, "CMYK");
    EXPECT_EQ(f.bands, 4);
    // Four bands alone do not mean alpha: here the fourth is the black ink.
    EXPECT_FALSE(f.alpha);
    EXPECT_NE(f.treatment.find("CMYK"), std::string::npos) << f.treatment;
}

TEST(Loader, ReadsThePageAskedForAndRefusesOneThatIsMissing)
{
    TempDir dir;
    // Three pages of 4 x 3 stacked, each a flat grey of its own.
    std::vector<std::uint8_t> pages(4 * 9 * 3);
    // A page is 4 x 3 x 3 = 36 bytes, so the integer division gives 0, 1 and 2, and the pages are
    // filled with 40, 120 and 200.
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<std::uint8_t>(40 + 80 * (i / (4 * 3 * 3)));
    {
        // This block calls libvips directly, so the library has to be started before the first
        // call.
        testsupport::startVipsForTests();
        VipsImage* image = vips_image_new_from_memory_copy(pages.data(), pages.size(), 4, 9, 3, VIPS_FORMAT_UCHAR);
        // Tells the writer to cut the 4 x 9 strip into pages of 3 rows; without it the file would
        // hold one tall page.
        vips_image_set_int(image, VIPS_META_PAGE_HEIGHT, 3);
        ASSERT_EQ(vips_image_write_to_file(image, dir.file("m.tif").c_str(), nullptr), 0) << vips_error_buffer();
        g_object_unref(image);
    }
    EXPECT_EQ(readAll(dir.file("m.tif")), Bytes(36, 40));
    // Pages are counted from 0 in the options and from 1 in messages: option 2 is the third page,
    // with value 200, and option 1 below reads as "page 2 of 3".
    EXPECT_EQ(readAll(dir.file("m.tif"), LoadOptions{2, white}), Bytes(36, 200));
    const ImageFacts f = ImageLoader(dir.file("m.tif"), LoadOptions{1, white}).facts();
    EXPECT_EQ(f.pages, 3);
    EXPECT_EQ(f.height, 3);
    EXPECT_EQ(f.treatment, "page 2 of 3 read");
    try {
        ImageLoader loader(dir.file("m.tif"), LoadOptions{3, white});
        FAIL() << "page 4 of 3 was opened";
    } catch (const EImageOpenError& e) {
        EXPECT_EQ(std::string(e.what()), "The source file \"" + dir.file("m.tif") + "\" has 3 page(s): there is no page 4");
    }
}

TEST(Loader, RefusesDamagedAndTruncatedFilesOfEachFormatNamingTheFile)
{
    TempDir dir;
    const Pixels p = testsupport::patternPixels(64, 48);
    struct Harm {
        std::string name;
        std::function<void(Bytes&)> harm;
    };
    // Each entry changes a copy of a whole file in place. Three cut it short at different points,
    // and the last breaks its header while the length stays the same.
    const std::vector<Harm> harms{
        {"HalfTheFile", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"ThreeQuarters", [](Bytes& b) { b.resize(b.size() * 3 / 4); }},
        {"HeaderOnly", [](Bytes& b) { b.resize(std::min<std::size_t>(b.size(), 20)); }},
        {"GarbageInTheHeader", [](Bytes& b) {
             // FF D8 opens a JPEG. The search then looks for the marker of a baseline (C0) or
             // progressive (C2) frame header.
             if (b[0] == 0xFF && b[1] == 0xD8) {
                 // A JPEG skips bytes it does not know up to the next marker: its frame header is broken instead.
                 for (std::size_t i = 2; i + 1 < b.size(); ++i)
                     if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
                         // These eight bytes are the segment's length, sample precision, height,
                         // width and number of components, so nothing usable is left of the frame
                         // header.
                         for (std::size_t j = i + 2; j < i + 10; ++j) b[j] = 0;
                         break;
                     }
                 return;
             }
             // The first two bytes stay and the next ten are overwritten: byte 2 becomes 0xA7, for
             // example. The file must hold at least 12 bytes.
             for (std::size_t i = 2; i < 12; ++i) b[i] = static_cast<std::uint8_t>(0xA5 ^ i);
         }},
    };
    // The whole loop runs with stderr captured, and the expected exceptions are caught inside it,
    // so they do not leave stderrOf before it has restored the descriptor.
    const std::string stderrText = stderrOf([&] {
        for (const char* file : {"a.png", "a.jpg", "a.tif", "a.webp", "a.jp2", "a.ppm"}) {
            testsupport::saveImage(p, dir.file(file));
            const Bytes good = fileBytes(dir.file(file));
            for (const Harm& harm : harms) {
                SCOPED_TRACE(std::string(file) + " " + harm.name);
                // A PPM's header is a few digits the library reads leniently: only its truncations count.
                if (file == std::string("a.ppm") && harm.name == "GarbageInTheHeader") continue;
                // A fresh copy for each harm, so the damages do not add up.
                Bytes bad = good;
                harm.harm(bad);
                const std::string path = dir.file(std::string("bad-") + file);
                writeBytes(path, bad);
                // Damage may show when the file is opened or only once its rows are decoded, so
                // either exception will do; both must quote the path and keep to one line.
                try {
                    readAll(path);
                    // Not FAIL, which would return from the lambda and skip the remaining harms
                    // and formats.
                    ADD_FAILURE() << "the damage went unnoticed";
                } catch (const EImageOpenError& e) {
                    EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
                    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
                } catch (const EImageReadError& e) {
                    EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
                    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
                }
            }
        }
    });
    EXPECT_EQ(stderrText, "");
}

TEST(Loader, TakesNoFileItCannotReadAsARaster)
{
    TempDir dir;
    writeBytes(dir.file("t.csv"), Bytes{'1', ',', '2', '\n', '3', ',', '4', '\n'});
    writeBytes(dir.file("x.bin"), Bytes(100, 0x42));
    writeBytes(dir.file("empty.png"), Bytes{});
    // A file of bytes is the loader's to refuse, saying what it is; an empty or missing one is left
    // to the bitmap reader, which says so in its own words.
    for (const char* name : {"t.csv", "x.bin", "empty.png", "missing.png"}) {
        SCOPED_TRACE(name);
        // The first letter picks out the two files that hold bytes, t.csv and x.bin; for the empty
        // and the missing one the answer must be false.
        EXPECT_EQ(isLoadableImage(dir.file(name)), name[0] == 't' || name[0] == 'x');
        // Opening throws for all four, whatever isLoadableImage answered, so a caller that skips
        // that question still gets an error.
        EXPECT_THROW(ImageLoader(dir.file(name)), EImageOpenError);
    }
    testsupport::saveImage(testsupport::patternPixels(3, 2), dir.file("ok.png"));
    EXPECT_TRUE(isLoadableImage(dir.file("ok.png")));
}

TEST(Loader, RefusesToReadPastTheLastRowOrAfterAFailure)
{
    TempDir dir;
    testsupport::saveImage(testsupport::patternPixels(4, 3), dir.file("s.png"));
    ImageLoader loader(dir.file("s.png"));
    Bytes rows(4 * 3 * 4);
    loader.readRows(2, rows.data(), 12);
    // Two of the three rows are read, so a request for two more passes the end. It is refused
    // outright rather than answered with the one row left.
    EXPECT_THROW(loader.readRows(2, rows.data(), 12), EImageReadError);
    // One row would still fit by count; it is refused because the failure before it leaves the
    // loader unusable.
    EXPECT_THROW(loader.readRows(1, rows.data(), 12), EImageReadError);
}

TEST(RowConversion, DrawsEveryBandCountAsRgb)
{
    // One pixel of each band count: grey; grey and alpha; RGB; RGB and alpha; five bands, the last alpha.
    struct Row {
        int bands;
        bool alpha;
        Bytes in;
        Bytes rgb;
    };
    const Background bg{0, 100, 255};
    // For {255, 0, 0, 128} over (0, 100, 255), green is (0 * 128 + 100 * 127 + 127) / 255 = 50.
    // With five bands the fourth is ignored. In the last row the only band is the alpha, so the
    // colour counts as black: 100 * 204 / 255 gives 80 for green.
    const std::vector<Row> rows{
        {1, false, {77}, {77, 77, 77}},
        {2, true, {200, 0}, {0, 100, 255}},
        {2, true, {200, 255}, {200, 200, 200}},
        {3, false, {1, 2, 3}, {1, 2, 3}},
        {4, true, {255, 0, 0, 128}, {128, 50, 127}},
        {5, true, {10, 20, 30, 40, 255}, {10, 20, 30}},
        {1, true, {51}, {0, 80, 204}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bands);
        Bytes out(3);
        convertRow(row.in.data(), 1, row.bands, row.alpha, bg, ChannelOrder::Rgb, out.data());
        EXPECT_EQ(out, row.rgb);
        // The same buffer is used again: the conversion overwrites all three bytes, and the
        // background has to change places along with the colours.
        convertRow(row.in.data(), 1, row.bands, row.alpha, bg, ChannelOrder::Bgr, out.data());
        EXPECT_EQ(out, (Bytes{row.rgb[2], row.rgb[1], row.rgb[0]}));
    }
}

TEST(RowConversion, SaysWhatTheReadingDoes)
{
    struct Case {
        HeaderFields header;
        std::string treatment;
    };
    // The phrases come in a fixed order: colour conversion, sample depth, grey, alpha, then page.
    // The last two header fields are the page count and the page from 0, so "2, 1" reads as page 2
    // of 2.
    const std::vector<Case> cases{
        {{10, 10, 3, SampleFormat::UnsignedChar, Colours::Rgb, false, false, 1, 0}, "read as it is"},
        {{10, 10, 4, SampleFormat::UnsignedShort, Colours::Rgb, true, false, 1, 0}, "16-bit samples reduced to 8 bits, alpha drawn over white"},
        {{10, 10, 1, SampleFormat::Float, Colours::LinearRgb, false, false, 1, 0}, "converted from linear RGB to sRGB, 32-bit float samples reduced to 8 bits"},
        {{10, 10, 4, SampleFormat::UnsignedChar, Colours::Cmyk, false, true, 2, 1}, "converted from its CMYK colour profile to sRGB, page 2 of 2 read"},
        {{10, 10, 1, SampleFormat::UnsignedShort, Colours::Grey, false, false, 1, 0}, "16-bit samples reduced to 8 bits, grey drawn as R = G = B"},
        {{10, 10, 5, SampleFormat::UnsignedChar, Colours::Other, false, false, 1, 0}, "bands after the first 3 left out"},
    };
    // The plan is made from header fields alone, so the wording is checked without writing or
    // opening a file.
    for (const Case& c : cases) EXPECT_EQ(planConversion(c.header).treatment, c.treatment);
}
