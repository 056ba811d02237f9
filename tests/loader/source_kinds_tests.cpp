// The image loader on what photos and other real files carry: an orientation tag, alpha beside a
// colour profile, damage, a size only a whole decode could hold, and kinds of file that are not read.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/image_loader.hpp"
#include "tests/loader/image_files.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tessaro;
using namespace tessaro::loader;
using testsupport::Pixels;
using testsupport::Tags;
using testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes readAll(const std::string& path, const LoadOptions& options = {})
{
    ImageLoader loader(path, options);
    const ImageFacts& f = loader.facts();
    Bytes out(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 3);
    for (int y = 0; y < f.height; y += 3) {
        const int rows = std::min(3, f.height - y);
        loader.readRows(rows, out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.width) * 3, f.width * 3);
    }
    return out;
}

Bytes fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes rgbOf(const Pixels& p)
{
    Bytes out;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int b = 0; b < 3; ++b) out.push_back(p.at(x, y, b));
    return out;
}

// The pixels libjpeg decodes from a file, as RGB.
Bytes libjpegDecode(const std::string& path)
{
    const Bytes data = fileBytes(path);
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Bytes out(static_cast<std::size_t>(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + static_cast<std::size_t>(d.output_scanline) * d.output_width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// The upright picture of RGB pixels stored `width` x `height` under an orientation tag: the pixel
// at (x, y) of the picture a viewer shows, from the stored one the tag points at.
Bytes upright(const Bytes& stored, int width, int height, int orientation)
{
    const bool transposed = orientation >= 5;
    const int w = transposed ? height : width, h = transposed ? width : height;
    Bytes out(stored.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = width - 1 - x; break;
            case 3: sx = width - 1 - x, sy = height - 1 - y; break;
            case 4: sy = height - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = height - 1 - x; break;
            case 7: sx = width - 1 - y, sy = height - 1 - x; break;
            case 8: sx = width - 1 - y, sy = x; break;
            default: break;
            }
            for (int b = 0; b < 3; ++b)
                out[(static_cast<std::size_t>(y) * w + x) * 3 + b] = stored[(static_cast<std::size_t>(sy) * width + sx) * 3 + b];
        }
    return out;
}

struct TaggedFormat {
    std::string name;
    std::string file;  // with the writer's options
    bool lossless;
    friend void PrintTo(const TaggedFormat& row, std::ostream* os) { *os << row.name; }
};

class Orientation : public testing::TestWithParam<TaggedFormat> {};

}  // namespace

// Fault guarded: a phone's portrait photo (orientation 6) came out lying on its side, and --info gave
// its stored size.
TEST_P(Orientation, TurnsEachOfTheEightUprightAndKeepsThemWhenAsked)
{
    TempDir dir;
    const Pixels p = testsupport::patternPixels(7, 5);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const std::string written = dir.file(std::to_string(orientation) + GetParam().file);
        testsupport::saveImage(p, written, Tags{orientation, {}});
        const std::string path = written.substr(0, written.find('['));
        const Bytes stored = GetParam().lossless ? rgbOf(p) : libjpegDecode(path);

        const ImageLoader image(path);
        const ImageFacts& f = image.facts();
        EXPECT_EQ(f.orientation, orientation);
        EXPECT_EQ(f.width, orientation >= 5 ? 5 : 7);
        EXPECT_EQ(f.height, orientation >= 5 ? 7 : 5);
        EXPECT_EQ(f.treatment.find("as its orientation tag says") != std::string::npos, orientation != 1) << f.treatment;
        EXPECT_EQ(readAll(path), upright(stored, 7, 5, orientation));

        LoadOptions keep;
        keep.keepOrientation = true;
        EXPECT_EQ(readAll(path, keep), stored);
        const ImageFacts kept = ImageLoader(path, keep).facts();
        EXPECT_EQ(kept.width, 7);
        EXPECT_EQ(kept.treatment.find("not applied") != std::string::npos, orientation != 1) << kept.treatment;
    }
    EXPECT_NE(ImageLoader(dir.file("6" + GetParam().file.substr(0, GetParam().file.find('[')))).facts().treatment.find(
                  "turned 90° clockwise as its orientation tag says"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loader, Orientation,
                         testing::Values(TaggedFormat{"Tiff", "a.tif", true}, TaggedFormat{"TiffTiled", "a.tif[tile,tile-width=16,tile-height=16]", true},
                                         TaggedFormat{"PngExif", "a.png", true}, TaggedFormat{"WebpLossless", "a.webp[lossless]", true},
                                         TaggedFormat{"Jpeg", "a.jpg[Q=90]", false}),
                         [](const auto& row) { return row.param.name; });

// Past 16 MiB the whole image of a turn is held in a temporary file: the same pixels, and no file left.
TEST(LoaderOrientation, TurnsALargePhotoThroughATemporaryFileItRemoves)
{
    TempDir dir, temporary;
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    setenv("TMPDIR", temporary.path().c_str(), 1);
    const Pixels p = testsupport::patternPixels(2500, 2400);
    testsupport::saveImage(p, dir.file("a.tif[compression=lzw]"), Tags{7, {}});
    {
        ImageLoader image(dir.file("a.tif"));
        EXPECT_EQ(image.facts().width, 2400);
        EXPECT_EQ(image.facts().height, 2500);
        Bytes rows(std::size_t{2400} * 2500 * 3);
        for (int y = 0; y < 2500; y += 500) image.readRows(500, rows.data() + std::size_t{2400} * 3 * y, 2400 * 3);
        EXPECT_EQ(rows, upright(rgbOf(p), 2500, 2400, 7));
        EXPECT_FALSE(std::filesystem::is_empty(temporary.path()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    if (before)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

namespace {

// A profile of the library's own (srgb, p3).
Bytes builtInProfile(const char* name)
{
    testsupport::startVipsForTests();
    VipsBlob* blob = nullptr;
    if (vips_profile_load(name, &blob, nullptr) != 0 || !blob) throw std::runtime_error(vips_error_buffer());
    const auto* data = static_cast<const std::uint8_t*>(VIPS_AREA(blob)->data);
    Bytes bytes(data, data + VIPS_AREA(blob)->length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// A grey profile made with the colour library: the sRGB tone curve, or a linear one.
Bytes greyProfile(bool srgbCurve)
{
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    const cmsFloat64Number linear[1] = {1.0};
    cmsToneCurve* curve = srgbCurve ? cmsBuildParametricToneCurve(nullptr, 4, srgb) : cmsBuildParametricToneCurve(nullptr, 1, linear);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(curve);
    return bytes;
}

std::uint8_t over(unsigned c, unsigned a, unsigned b) { return static_cast<std::uint8_t>((c * a + b * (255 - a) + 127) / 255); }

}  // namespace

// Fault guarded: a 16-bit RGBA file with a profile came out opaque (the profile's transform to 8 bits
// cut the alpha to 255), and an sRGB profile changed pixels by 1 or 2.
TEST(LoaderAlpha, SurvivesAProfileAtEveryDepthAndAnSrgbProfileChangesNothing)
{
    TempDir dir;
    constexpr int width = 256;
    for (const bool deep : {true, false}) {
        for (const int colourBands : {3, 1}) {
            SCOPED_TRACE(std::string(deep ? "16-bit " : "8-bit ") + (colourBands == 3 ? "RGBA" : "grey and alpha"));
            const int bands = colourBands + 1;
            // Red (or a mid grey) with alpha rising from 0 to full along the row.
            std::vector<std::uint16_t> samples;
            for (int x = 0; x < width; ++x) {
                const unsigned alpha = deep ? static_cast<unsigned>(x * 65535 / (width - 1)) : static_cast<unsigned>(x);
                if (colourBands == 3)
                    samples.insert(samples.end(), {std::uint16_t(deep ? 65535 : 255), 0, 0});
                else
                    samples.push_back(std::uint16_t(deep ? 0x8000 : 0x80));
                samples.push_back(static_cast<std::uint16_t>(alpha));
            }
            std::vector<std::uint8_t> narrow(samples.begin(), samples.end());
            const auto save = [&](const std::string& name, const Bytes& icc) {
                const VipsInterpretation kind = colourBands == 3 ? (deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                                                 : (deep ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
                if (deep)
                    testsupport::saveSamples(samples.data(), samples.size() * 2, width, 1, bands, VIPS_FORMAT_USHORT, kind, dir.file(name), Tags{1, icc});
                else
                    testsupport::saveSamples(narrow.data(), narrow.size(), width, 1, bands, VIPS_FORMAT_UCHAR, kind, dir.file(name), Tags{1, icc});
                return dir.file(name);
            };
            const Bytes plain = readAll(save("plain.png", {}));
            // Composited over white as the alpha's top 8 bits say.
            for (int x = 0; x < width; ++x) {
                const unsigned a = deep ? samples[static_cast<std::size_t>(x * bands + colourBands)] >> 8 : narrow[static_cast<std::size_t>(x * bands + colourBands)];
                const unsigned c = colourBands == 3 ? 255 : 0x80;
                ASSERT_EQ(plain[static_cast<std::size_t>(x) * 3], over(c, a, 255)) << x;
                ASSERT_EQ(plain[static_cast<std::size_t>(x) * 3 + 1], over(colourBands == 3 ? 0 : c, a, 255)) << x;
            }
            const Bytes srgb = colourBands == 3 ? builtInProfile("srgb") : greyProfile(true);
            for (const char* name : {"srgb.png", "srgb.tif"}) {
                SCOPED_TRACE(name);
                const std::string path = save(name, srgb);
                EXPECT_EQ(readAll(path), plain);
                EXPECT_TRUE(ImageLoader(path).facts().iccProfile);
                EXPECT_NE(ImageLoader(path).facts().treatment.find("colour profile left aside"), std::string::npos);
            }

            // A profile that changes the colour still keeps the alpha: the colour at full alpha,
            // the background at none, and the colour drawn over it as the alpha says between.
            const Bytes other = readAll(save("other.png", colourBands == 3 ? builtInProfile("p3") : greyProfile(false)));
            const std::uint8_t* full = &other[static_cast<std::size_t>(width - 1) * 3];
            EXPECT_EQ(Bytes(other.begin(), other.begin() + 3), (Bytes{255, 255, 255}));
            for (int x = 0; x < width; ++x) {
                const unsigned a = deep ? samples[static_cast<std::size_t>(x * bands + colourBands)] >> 8 : narrow[static_cast<std::size_t>(x * bands + colourBands)];
                for (int b = 0; b < 3; ++b)
                    ASSERT_NEAR(other[static_cast<std::size_t>(x) * 3 + b], over(full[b], a, 255), 1) << x << " " << b;
            }
        }
    }
}

// Fault guarded: a 3 MB GIF of 65535 x 65535 took gigabytes before anything was said.
TEST(LoaderPixelLimit, RefusesWholeDecodesPastItAndNamesTheKind)
{
    TempDir dir;
    const Pixels p = testsupport::patternPixels(64, 48);
    struct Row {
        std::string file;
        Tags tags;
        std::string kind;  // empty: read in pieces, never limited
        std::int64_t kindLimit;
    };
    const std::vector<Row> rows{
        {"a.gif", {}, "a GIF", 4096 * 2048},
        {"a.webp", {}, "a WebP", 4096 * 2048},
        {"p.jpg[interlace]", {}, "a progressive JPEG", 4096 * 4096},
        {"i.png[interlace]", {}, "an interlaced PNG", 4096 * 4096},
        {"a.jp2[tile-width=64,tile-height=64]", {}, "a JPEG 2000 of one tile", 4096 * 4096},
        {"t.tif", {6, {}}, "an image turned upright", 8192 * 4096},
        {"m.tif", {2, {}}, "", 0},
        {"b.jpg", {}, "", 0},
        {"b.png", {}, "", 0},
        {"tiles.jp2[tile-width=16,tile-height=16]", {}, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string written = dir.file(row.file);
        testsupport::saveImage(p, written, row.tags);
        const std::string path = written.substr(0, written.find('['));
        LoadOptions limited;
        limited.maxPixels = 64 * 48 - 1;
        if (row.kind.empty()) {
            EXPECT_NO_THROW(readAll(path, limited));
            EXPECT_EQ(ImageLoader(path, limited).facts().decodedWhole, "");
            continue;
        }
        try {
            ImageLoader image(path, limited);
            ADD_FAILURE() << "opened past the limit";
        } catch (const EImageOpenError& e) {
            EXPECT_EQ(std::string(e.what()), "The source file \"" + path + "\" cannot be read as an image: " + row.kind +
                                                 " is decoded whole, and its 64 x 48 pixels pass the limit of 3071 pixels for such an image");
        }
        // Unless a limit is given, each kind's own.
        EXPECT_EQ(ImageLoader(path).facts().maxPixels, row.kindLimit);
        limited.maxPixels = 64 * 48;
        const ImageFacts f = ImageLoader(path, limited).facts();
        EXPECT_EQ(f.decodedWhole, row.kind);
        EXPECT_EQ(f.maxPixels, 64 * 48);
        EXPECT_EQ(readAll(path, limited).size(), 64u * 48 * 3);
    }
}

// Fault guarded: a JPEG cut in half with an end marker put back converted whole, its lower half grey.
TEST(LoaderDamage, RefusesWhatTheDecoderCallsDamagedOrReadsItOnWithTheDamageNoted)
{
    TempDir dir;
    // Noise, so that half the file holds about half the rows.
    Pixels p = testsupport::patternPixels(64, 256);
    for (std::size_t i = 0; i < p.samples.size(); ++i) p.samples[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    testsupport::saveImage(p, dir.file("a.jpg[Q=95]"));
    Bytes cut = fileBytes(dir.file("a.jpg"));
    cut.resize(cut.size() / 2);
    cut.insert(cut.end(), {0xFF, 0xD9});
    writeBytes(dir.file("cut.jpg"), cut);
    try {
        readAll(dir.file("cut.jpg"));
        FAIL() << "the damage went unnoticed";
    } catch (const EImageReadError& e) {
        EXPECT_NE(std::string(e.what()).find("Corrupt JPEG data: premature end of data segment"), std::string::npos) << e.what();
    }

    LoadOptions accept;
    accept.acceptDamaged = true;
    ImageLoader image(dir.file("cut.jpg"), accept);
    Bytes rows(64 * 256 * 3);
    EXPECT_FALSE(image.damage());
    image.readRows(256, rows.data(), 64 * 3);
    const std::optional<ImageDamage> damage = image.damage();
    ASSERT_TRUE(damage);
    EXPECT_NE(damage->reason.find("premature end of data segment"), std::string::npos) << damage->reason;
    EXPECT_GE(damage->firstRow, 0);
    EXPECT_LE(damage->firstRow, damage->lastRow);
    EXPECT_LT(damage->lastRow, 256);

    // A PNG cut short, and one whose data fails its check: each named.
    testsupport::saveImage(p, dir.file("a.png"));
    Bytes png = fileBytes(dir.file("a.png"));
    writeBytes(dir.file("cut.png"), Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() * 2 / 3)));
    const std::size_t idat = static_cast<std::size_t>(std::search(png.begin(), png.end(), std::begin("IDAT"), std::begin("IDAT") + 4) - png.begin());
    const std::size_t length = std::size_t{png[idat - 4]} << 24 | std::size_t{png[idat - 3]} << 16 | std::size_t{png[idat - 2]} << 8 | png[idat - 1];
    png[idat + 4 + length] ^= 0xFF;  // the first byte of its CRC
    writeBytes(dir.file("crc.png"), png);
    for (const auto& [file, said] : {std::pair<std::string, std::string>{"cut.png", "the file is cut short"}, {"crc.png", "IDAT: CRC error"}}) {
        SCOPED_TRACE(file);
        try {
            readAll(dir.file(file));
            ADD_FAILURE() << "the damage went unnoticed";
        } catch (const EImageReadError& e) {
            EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
        }
        EXPECT_EQ(readAll(dir.file(file), accept).size(), rows.size());
    }

    // A whole file has nothing to note.
    ImageLoader whole(dir.file("a.jpg"), accept);
    whole.readRows(256, rows.data(), 64 * 3);
    EXPECT_FALSE(whole.damage());
}

// Fault guarded: FITS, Radiance and the library's own files were read though no one listed them, and
// a refused file said only that it was no bitmap.
TEST(LoaderKinds, ReadsTheKindsListedAndRefusesOthersSayingWhatTheyAre)
{
    TempDir dir;
    const Pixels p = testsupport::patternPixels(8, 6);
    testsupport::saveImage(p, dir.file("a.fits"));
    testsupport::saveImage(p, dir.file("a.v"));
    testsupport::saveImage(p, dir.file("a.gif"));
    writeBytes(dir.file("readme.txt"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    writeBytes(dir.file("fake.png"), Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g', '\n'});
    writeBytes(dir.file("noise.bin"), Bytes{0x01, 0xFE, 0x80, 0x00, 0x13, 0x37, 0xC0, 0xDE});
    writeBytes(dir.file("notes.bmp"), Bytes{'n', 'o', 't', 'e', 's', '\n'});
    const std::string kinds = " (the kinds read: BMP, TIFF, PNG, JPEG, PPM/PGM/PBM/PFM, WebP, JPEG 2000, HEIF/AVIF, GIF, JPEG XL, OpenEXR and slides)";
    struct Row {
        std::string file;
        std::string reason;
    };
    const std::vector<Row> rows{
        {"a.fits", "it is a FITS file, a kind not read" + kinds},
        {"a.v", "it is a VIPS file, a kind not read" + kinds},
        {"readme.txt", "it holds text, not an image" + kinds},
        {"fake.png", "it holds text, not an image" + kinds},
        {"noise.bin", "it is no image of a kind read" + kinds},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_TRUE(isLoadableImage(dir.file(row.file)));
        try {
            ImageLoader image(dir.file(row.file));
            ADD_FAILURE() << "opened";
        } catch (const EImageOpenError& e) {
            EXPECT_EQ(std::string(e.what()), "The source file \"" + dir.file(row.file) + "\" cannot be read as an image: " + row.reason);
        }
    }
    // A file named as a bitmap is our own reader's to refuse.
    EXPECT_FALSE(isLoadableImage(dir.file("notes.bmp")));
    EXPECT_EQ(ImageLoader(dir.file("a.gif")).facts().format, "GIF");
}

// Fault guarded: a Lab TIFF was said to have alpha, signed samples to be "8-bit samples reduced to 8
// bits", and a JPEG 2000's resolution levels to be pages.
TEST(LoaderFacts, SayWhatTheFileHoldsAndWhatTheReadingDoes)
{
    TempDir dir;
    testsupport::startVipsForTests();
    // Colours of little saturation, which 8-bit CIELAB holds without clipping.
    Pixels p = testsupport::patternPixels(16, 16);
    for (std::uint8_t& v : p.samples) v = static_cast<std::uint8_t>(96 + v / 4);
    testsupport::saveImage(p, dir.file("a.tif"));
    {
        VipsImage* rgb = vips_image_new_from_file(dir.file("a.tif").c_str(), nullptr);
        VipsImage *lab = nullptr, *packed = nullptr;
        ASSERT_EQ(vips_colourspace(rgb, &lab, VIPS_INTERPRETATION_LAB, nullptr), 0);
        ASSERT_EQ(vips_Lab2LabQ(lab, &packed, nullptr), 0);
        ASSERT_EQ(vips_image_write_to_file(packed, dir.file("lab.tif").c_str(), nullptr), 0) << vips_error_buffer();
        for (VipsImage* i : {packed, lab, rgb}) g_object_unref(i);
    }
    const ImageFacts lab = ImageLoader(dir.file("lab.tif")).facts();
    EXPECT_EQ(lab.colours, "Lab");
    EXPECT_EQ(lab.bands, 3);
    EXPECT_FALSE(lab.alpha);
    EXPECT_EQ(lab.treatment, "converted from Lab to sRGB");
    // Back to sRGB within the rounding of the file's 8-bit CIELAB.
    const Bytes back = readAll(dir.file("lab.tif"));
    const Bytes rgb = rgbOf(p);
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_NEAR(back[i], rgb[i], 3) << i;

    const std::vector<std::int8_t> signedSamples{-100, -1, 0, 1, 50, 127};
    testsupport::saveSamples(signedSamples.data(), signedSamples.size(), 6, 1, 1, VIPS_FORMAT_CHAR, VIPS_INTERPRETATION_B_W, dir.file("s.tif"));
    const ImageFacts s = ImageLoader(dir.file("s.tif")).facts();
    EXPECT_EQ(s.sampleKind, "signed");
    EXPECT_EQ(s.treatment, "signed 8-bit samples, those below 0 taken as 0, grey drawn as R = G = B");
    const Bytes grey = readAll(dir.file("s.tif"));
    EXPECT_EQ(grey, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 50, 50, 50, 127, 127, 127}));

    const std::vector<std::int16_t> wide{-100, 200, 30000};
    testsupport::saveSamples(wide.data(), wide.size() * 2, 3, 1, 1, VIPS_FORMAT_SHORT, VIPS_INTERPRETATION_GREY16, dir.file("s16.tif"));
    EXPECT_EQ(ImageLoader(dir.file("s16.tif")).facts().treatment,
              "signed 16-bit samples taken as they are, those outside 0 to 255 cut, grey drawn as R = G = B");
    EXPECT_EQ(readAll(dir.file("s16.tif")), (Bytes{0, 0, 0, 200, 200, 200, 255, 255, 255}));

    // A GIF holds indices into a palette, which the library hands over as colours and alpha.
    testsupport::saveImage(testsupport::patternPixels(8, 8), dir.file("a.gif"));
    const ImageFacts gif = ImageLoader(dir.file("a.gif")).facts();
    EXPECT_EQ(gif.bands, 1);
    EXPECT_EQ(gif.colours, "indices into a palette of RGB colours");
    EXPECT_LE(gif.bitsPerSample, 8);

    testsupport::saveImage(testsupport::patternPixels(300, 200), dir.file("a.jp2[lossless]"));
    const ImageFacts j = ImageLoader(dir.file("a.jp2")).facts();
    EXPECT_EQ(j.pages, 1);
    EXPECT_EQ(j.treatment, "read as it is");
    EXPECT_THROW(ImageLoader(dir.file("a.jp2"), LoadOptions{1, white}), EImageOpenError);
}
