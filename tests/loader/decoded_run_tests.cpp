// tessaro-convert on sources the image loader reads: a PNG, TIFF or PPM holding a bitmap's exact
// pixels gives that bitmap's level files byte for byte at every thread count; damaged and truncated
// files of each format are refused with exit 3, one line naming the file, and no level file; --info
// names the format and what the reading does; without the image loader module beside it, the
// program still converts a bitmap and refuses every other image, naming where it looked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_count.hpp"
#include "tests/cli/converter_process.hpp"
#include "tests/engine/reference_codecs.hpp"
#include "tests/loader/image_files.hpp"

using namespace tessaro;
using namespace tessaro::testsupport;

namespace {

// The scene's pixels as interleaved RGB, as the bitmap writeScene makes holds them.
Pixels scenePixels(int width, int height)
{
    // Three samples per pixel, zeroed and then filled through at(x, y, band), so the vector must
    // have its full size from the start.
    Pixels p{width, height, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const platform::Colour c = scene(x, y);
            p.at(x, y, 0) = platform::redOf(c);
            p.at(x, y, 1) = platform::greenOf(c);
            p.at(x, y, 2) = platform::blueOf(c);
        }
    return p;
}

// Sorted, because a directory is listed in no particular order and the callers compare whole
// lists. A folder that does not exist sets ec and gives an empty list, so "no level file" holds
// whether or not the program created its output folder.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // Binary mode keeps the bytes as they are, and truncation drops the rest of a longer file of
    // the same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Runs a copy of the program from a bare folder and compares it with the program in its usual
// place: the bitmap must give the same level files, and the PNG must be refused both when
// converting and with --info.
TEST(DecodedSource, WithoutTheLoaderModuleBitmapsStillConvertAndOtherImagesAreRefusedNamingWhereItWasLookedFor)
{
    TempDir dir;
    // The program alone in a folder of its own: no module beside it, nor in a lib/ next to it.
    std::filesystem::create_directories(dir.file("bin"));
    const std::string program = dir.file("bin/tessaro-convert");
    std::filesystem::copy_file(TESSARO_CONVERT, program);
    const std::string bmp = writeScene(dir, 300, 200, 24);
    saveImage(scenePixels(300, 200), dir.file("s.png"));

    // The yardstick comes from the program where it was built; only the run after it uses the
    // copy.
    ASSERT_EQ(runConvert({"--quiet", bmp, dir.file("expected")}).status, 0);
    Result r = runProgram(program, {"--quiet", bmp, dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> levels = namesIn(dir.file("expected"));
    ASSERT_EQ(namesIn(dir.file("out")), levels);
    for (const std::string& level : levels)
        EXPECT_TRUE(readAllBytes(dir.file("out/" + level)) == readAllBytes(dir.file("expected/" + level))) << level;
    EXPECT_EQ(runProgram(program, {"--info", bmp}).status, 0);

    // Only the start of the message is fixed here: it names the first place searched, beside the
    // program, and stops at " or ", leaving the wording of the second place open.
    const std::string refused = "tessaro-convert: The source file \"" + dir.file("s.png") +
                                "\" is not a BMP file: images other than BMP need the image loader module, not found at " +
                                dir.file("bin/tessaro-image-loader.so") + " or ";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet", dir.file("s.png"), dir.file("png")},
                                                 std::vector<std::string>{"--info", dir.file("s.png")}}) {
        SCOPED_TRACE(args[0]);
        r = runProgram(program, args);
        EXPECT_EQ(r.status, 3) << r.err;
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // Counting line breaks afterwards shows that the message is a single line.
        EXPECT_EQ(r.err.rfind(refused, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(namesIn(dir.file("png")), std::vector<std::string>{}) << "a level file of a refused source";
}

// For each cell method, one single-threaded run on the bitmap sets the expected level files, and
// every format at every thread count must then reproduce them. The names are compared before the
// bytes, so a missing or extra level stops the test rather than going unnoticed.
TEST(DecodedSource, GivesTheBitmapsLevelFilesByteForByteAtEveryThreadCount)
{
    TempDir dir;
    // Odd sizes, so that the last column and row of every level are cut short.
    const int width = 1213, height = 957;
    const std::string bmp = writeScene(dir, width, height, 24);
    const Pixels pixels = scenePixels(width, height);
    // The part in brackets is passed to saveImage as writing options and is not in the name of the
    // file on disk. Both TIFF variants therefore land in s.tif, which is why each is saved just
    // before its own runs.
    const std::vector<std::string> formats{"s.png", "s.tif[compression=lzw]", "s.tif[tile,tile-width=64,tile-height=64]",
                                           "s.ppm"};
    for (const std::string method : {"jpeg", "png"}) {
        const std::string expected = dir.file("bmp-" + method);
        ASSERT_EQ(runConvert({"--quiet", "--method", method, "--cell-size", "73", "--threads", "1", bmp, expected}).status, 0);
        const std::vector<std::string> levels = namesIn(expected);
        // Fixes the number of levels, so that the comparisons below cannot pass by looping over an
        // empty list.
        ASSERT_EQ(levels.size(), 3u);
        for (const std::string& format : formats) {
            saveImage(pixels, dir.file(format));
            // Without a bracket, find gives npos and substr keeps the whole name: "s.png" stays as
            // it is, while "s.tif[compression=lzw]" becomes "s.tif".
            const std::string source = dir.file(format.substr(0, format.find('[')));
            for (const char* threads : {"1", "3", "8"}) {
                SCOPED_TRACE(method + " " + format + " threads " + threads);
                const std::string out = dir.file("out");
                // The folder is used again by every run, so it is emptied first; otherwise a file
                // left by the run before could pass for one that this run failed to write.
                std::filesystem::remove_all(out);
                const Result r = runConvert({"--quiet", "--method", method, "--cell-size", "73", "--threads", threads, source, out});
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_EQ(namesIn(out), levels);
                for (const std::string& level : levels)
                    EXPECT_TRUE(readAllBytes(out + "/" + level) == readAllBytes(expected + "/" + level)) << level;
            }
        }
    }
}

// Each case is first checked whole against the bitmap's level files. The compressed ones are then
// damaged and run again, with the single-threaded error text as the yardstick for the other thread
// counts.
TEST(DecodedSource, ATiffReadInBandsGivesTheBitmapsBytesAtEveryThreadCountAndFailsAsAPlainRead)
{
    // Bands are about 2 MiB of rows: several bands of strips; tiles in rows, and in a picture wide
    // enough, each row of tiles cut into blocks of its columns (partial tiles at the right and bottom).
    struct Case {
        const char* name;
        int width, height;
        // Appended to the file name for saveImage, and searched for "none" further down to tell
        // the uncompressed cases apart.
        std::string options;
    };
    // At 1100 x 1500 the RGB data is 4,950,000 bytes, so it spans several bands. At width 3000 one
    // row of tiles 256 high is 3000 * 256 * 3 = 2,304,000 bytes, more than 2 MiB by itself. That
    // picture has 47 tiles across, the last 56 pixels wide, and 3 down, the last 88 rows high.
    const Case cases[] = {
        {"strips, LZW", 1100, 1500, "[compression=lzw]"},
        {"strips, none", 1100, 1500, "[compression=none]"},
        {"strips, deflate", 1100, 1500, "[compression=deflate]"},
        {"tiles, LZW", 1100, 1500, "[tile,tile-width=64,tile-height=64,compression=lzw]"},
        {"tiles in blocks, none", 3000, 600, "[tile,tile-width=64,tile-height=256,compression=none]"},
        {"tiles in blocks, deflate", 3000, 600, "[tile,tile-width=64,tile-height=256,compression=deflate]"},
        {"BigTIFF strips, LZW", 1100, 1500, "[bigtiff,compression=lzw]"},
        {"BigTIFF tiles in blocks, LZW", 3000, 600, "[bigtiff,tile,tile-width=64,tile-height=256,compression=lzw]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string bmp = writeScene(dir, c.width, c.height, 24);
        const std::string expected = dir.file("bmp");
        ASSERT_EQ(runConvert({"--quiet", "--cell-size", "73", "--threads", "1", bmp, expected}).status, 0);
        const std::vector<std::string> levels = namesIn(expected);
        const std::string source = dir.file("source.tif");
        saveImage(scenePixels(c.width, c.height), source + c.options);
        for (const char* threads : {"1", "2", "4", "15"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const std::string out = dir.file("out");
            std::filesystem::remove_all(out);
            const Result r = runConvert({"--quiet", "--cell-size", "73", "--threads", threads, source, out});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(namesIn(out), levels);
            for (const std::string& level : levels)
                EXPECT_TRUE(readAllBytes(out + "/" + level) == readAllBytes(expected + "/" + level)) << level;
        }
        // In uncompressed samples FF is a valid value, so overwriting them would change pixels
        // without making the read fail.
        if (c.options.find("none") != std::string::npos) continue;

        // Damaged part-way down: the band that fails is read again in sequence, so the run fails at
        // every thread count word for word alike, with the source read error of a plain read.
        std::vector<std::uint8_t> bytes = readAllBytes(source);
        // Overwrites in place and keeps the size: in a file of 1,000,000 bytes, bytes 600,000 to
        // 699,999 become FF. The data before them still decodes, so the failure comes when the run
        // is already under way.
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 6 / 10),
                  bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 7 / 10), std::uint8_t{0xFF});
        const std::string damaged = dir.file("damaged.tif");
        writeBytes(damaged, bytes);
        const std::string out = dir.file("out-damaged");
        // The single-threaded run supplies the exact error text. Its status and opening words are
        // checked here, so that the comparisons below are not made against some unrelated failure.
        const Result plain = runConvert({"--quiet", "--threads", "1", damaged, out});
        EXPECT_EQ(plain.status, 3) << plain.err;
        EXPECT_EQ(plain.err.rfind("tessaro-convert: The source file \"" + damaged + "\" cannot be read", 0), 0u) << plain.err;
        for (const char* threads : {"3", "8"}) {
            SCOPED_TRACE(threads);
            const Result r = runConvert({"--quiet", "--threads", threads, damaged, out});
            EXPECT_EQ(r.status, 3);
            // The whole text is compared, so a message that depended on which thread failed first
            // would show up here.
            EXPECT_EQ(r.err, plain.err);
            EXPECT_EQ(namesIn(out), std::vector<std::string>{}) << "a level file of a source that failed";
        }
    }
}

// Every kind of source at the default cell size, where the reads ahead of the pass ask for pieces of
// rows that span several bands of a TIFF's strips or tiles: each run ends, within a limit that turns
// a wait for ever into a failure, at one thread, two and every core, and with the default thread
// count on one core alone, with the same level files (a bitmap's for the sources of its pixels).
TEST(DecodedSource, EveryKindOfSourceEndsAtAnyThreadCountAndOnOneCoreWithTheSameLevelFiles)
{
    struct Case {
        std::string name;     // the file, with the writer's options
        int width, height;
        bool lossless = true;  // its pixels are the bitmap's
    };
    const Case cases[] = {
        {"s.bmp", 4000, 700},
        {"s.tif[compression=lzw]", 4000, 700},
        {"s.tif[compression=none]", 4000, 700},
        {"s.tif[tile,tile-width=128,tile-height=128,compression=lzw]", 4000, 700},
        {"s.tif[tile,tile-width=256,tile-height=256,compression=deflate]", 4000, 700},
        {"s.png", 4000, 700},
        {"s.ppm", 4000, 700},
        {"s.jpg[Q=90]", 4000, 700, false},
        {"s.tif[compression=lzw]", 4000, 600},
        {"s.tif[compression=lzw,predictor=none]", 4000, 700},
        {"s.tif[tile,tile-width=128,tile-height=128,compression=deflate,predictor=none]", 2000, 3000},
        {"s.tif[compression=deflate]", 2000, 2000},
        {"s.tif[compression=lzw]", 2000, 3000},
        {"s.tif[bigtiff,compression=lzw]", 2000, 3000},
        {"s.tif[tile,tile-width=128,tile-height=128,compression=lzw]", 2000, 3000},
        // Bands of more than 16 MiB: held one at a time at one thread.
        {"s.tif[compression=lzw]", 45000, 300},
        {"s.tif[tile,tile-width=128,tile-height=128,compression=deflate]", 45000, 300},
    };
    const auto limit = std::chrono::minutes(2);
    const std::string cores = std::to_string(platform::coreCount());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.width) + " x " + std::to_string(c.height));
        TempDir dir;
        const std::string bmp = writeScene(dir, c.width, c.height, 24);
        std::string source = bmp;
        if (c.name != "s.bmp") {
            saveImage(scenePixels(c.width, c.height), dir.file(c.name));
            source = dir.file(c.name.substr(0, c.name.find('[')));
        }
        const std::string expected = dir.file("expected");
        Result r = runConvert({"--quiet", "--threads", "1", c.lossless ? bmp : source, expected}, limit);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> levels = namesIn(expected);
        ASSERT_GE(levels.size(), 2u);
        const std::vector<std::vector<std::string>> runs{
            {TESSARO_CONVERT, "--threads", "1"}, {TESSARO_CONVERT, "--threads", "2"}, {TESSARO_CONVERT, "--threads", cores},
            {"/usr/bin/taskset", "-c", "0", TESSARO_CONVERT}};
        for (std::vector<std::string> run : runs) {
            SCOPED_TRACE(run[0] + " " + run[1] + " " + run[2]);
            const std::string out = dir.file("out");
            std::filesystem::remove_all(out);
            const std::string program = run.front();
            run.erase(run.begin());
            for (const std::string& argument : {std::string("--quiet"), source, out}) run.push_back(argument);
            r = runProgram(program, run, limit);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(namesIn(out), levels);
            for (const std::string& level : levels)
                EXPECT_TRUE(readAllBytes(out + "/" + level) == readAllBytes(expected + "/" + level)) << level;
        }
    }
}

// A classic little-endian TIFF of the pixels (RGB) in a single deflate strip, as some writers make.
std::vector<std::uint8_t> oneStripTiff(const Pixels& p)
{
    uLongf packed = compressBound(static_cast<uLong>(p.samples.size()));
    std::vector<std::uint8_t> strip(packed);
    if (compress2(strip.data(), &packed, p.samples.data(), static_cast<uLong>(p.samples.size()), 6) != Z_OK) throw std::runtime_error("zlib");
    strip.resize(packed);
    std::vector<std::uint8_t> f{'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put = [&f](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint32_t entries = 10, bitsAt = 8 + 2 + entries * 12 + 4, stripAt = bitsAt + 6;
    put(entries, 2);
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        put(tag, 2);
        put(type, 2);
        put(count, 4);
        put(value, 4);
    };
    const auto w = static_cast<std::uint32_t>(p.width), h = static_cast<std::uint32_t>(p.height);
    entry(256, 4, 1, w);
    entry(257, 4, 1, h);
    entry(258, 3, 3, bitsAt);
    entry(259, 3, 1, 8);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, stripAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, h);
    entry(279, 4, 1, static_cast<std::uint32_t>(strip.size()));
    entry(284, 3, 1, 1);
    put(0, 4);
    for (int i = 0; i < 3; ++i) put(8, 2);
    f.insert(f.end(), strip.begin(), strip.end());
    return f;
}

// A TIFF whose one strip, decoded, is far larger than the bands held: read in bands all the same, with
// the bitmap's level files at every thread count.
TEST(DecodedSource, ATiffOfOneTallStripIsReadInBandsWithTheBitmapsLevelFiles)
{
    TempDir dir;
    const int width = 3000, height = 4000;  // 34 MiB decoded
    const std::string bmp = writeScene(dir, width, height, 24);
    const std::string source = dir.file("s.tif");
    writeBytes(source, oneStripTiff(scenePixels(width, height)));
    const std::string expected = dir.file("expected");
    Result r = runConvert({"--quiet", "--threads", "1", bmp, expected});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> levels = namesIn(expected);
    for (const std::string& threads : std::vector<std::string>{"1", "2", std::to_string(platform::coreCount())}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.file("out" + threads);
        r = runConvert({"--quiet", "--threads", threads, source, out}, std::chrono::minutes(2));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(namesIn(out), levels);
        for (const std::string& level : levels) EXPECT_TRUE(readAllBytes(out + "/" + level) == readAllBytes(expected + "/" + level)) << level;
    }
}

// A stop ends every thread the loader started: one SIGTERM, and the run of a TIFF read in bands at
// one thread ends with the signal's status (or has ended already).
TEST(DecodedSource, OneSignalEndsARunOfATiffReadInBands)
{
    TempDir dir;
    const std::string source = dir.file("s.tif");
    saveImage(scenePixels(4000, 6000), source + "[compression=lzw]");
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.file(std::string("out") + threads);
        const Result r = runProgram("/usr/bin/timeout", {"--preserve-status", "--signal=TERM", "0.3", TESSARO_CONVERT, "--quiet", "--threads",
                                                         threads, source, out},
                                    std::chrono::minutes(1));
        EXPECT_TRUE(r.status == 143 || r.status == 0) << r.status << " " << r.err;
    }
}

// The expected files come from a PNG instead of the scene's bitmap, because the pattern is also
// tried with a single grey band. The same pixels must give the same level files whichever way they
// are read.
TEST(DecodedSource, UncompressedTiffsAndNetpbmFilesReadStraightFromTheFileGiveThePixelsOfAPngOfTheSamePixels)
{
    // Uncompressed grey and RGB samples are read from the file's strips and tiles, and from a PGM's
    // or PPM's rows, by our own code; the PNG of the same pixels goes through the library's decoding.
    TempDir dir;
    for (const int bands : {1, 3}) {
        const Pixels pixels = patternPixels(1300, 900, bands);
        saveImage(pixels, dir.file("same.png"));
        const std::string expected = dir.file("png");
        // Both band counts use this folder, so the grey results are cleared before the RGB ones
        // are written.
        std::filesystem::remove_all(expected);
        ASSERT_EQ(runConvert({"--quiet", "--cell-size", "73", "--threads", "4", dir.file("same.png"), expected}).status, 0);
        // Tiles of 96 x 80 do not divide 1300 x 900: the last column of tiles holds 52 pixels of
        // picture and the last row 20, so partial tiles are read too.
        for (const std::string options : {".tif[compression=none]", ".tif[tile,tile-width=96,tile-height=80,compression=none]", ".pnm"}) {
            SCOPED_TRACE(std::to_string(bands) + " band(s) " + options);
            // The first four characters are the extension, so the file is raw.tif or raw.pnm,
            // while saveImage receives the name with its options.
            const std::string source = dir.file("raw" + options.substr(0, 4));
            saveImage(pixels, dir.file("raw") + options);
            for (const char* threads : {"1", "4"}) {
                const std::string out = dir.file("out");
                std::filesystem::remove_all(out);
                const Result r = runConvert({"--quiet", "--cell-size", "73", "--threads", threads, source, out});
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_EQ(namesIn(out), namesIn(expected));
                for (const std::string& level : namesIn(expected))
                    EXPECT_TRUE(readAllBytes(out + "/" + level) == readAllBytes(expected + "/" + level)) << level << ", threads " << threads;
            }
        }
    }
}

// Cuts a good file of each format at three places and expects the same kind of refusal with one
// thread and with four. A PPM with a damaged width but complete samples then checks the header
// reading by itself.
TEST(DecodedSource, DamagedOrTruncatedFilesAreRefusedWithExitThreeAndNoLevelFile)
{
    TempDir dir;
    const Pixels pixels = scenePixels(300, 260);
    for (const char* format : {"a.png", "a.jpg", "a.tif", "a.ppm", "a.webp"}) {
        saveImage(pixels, dir.file(format));
        const std::vector<std::uint8_t> good = readAllBytes(dir.file(format));
        struct Harm {
            const char* name;
            std::size_t keep;  // bytes kept of the file
        };
        // A file of 80,000 bytes is cut to 40,000, 16 and 70,000 bytes. Sixteen bytes of a PNG are
        // its signature and the length and type of the first chunk, so even the width is missing.
        // The longest cut keeps seven eighths, so the fault shows only near the end.
        for (const Harm harm : {Harm{"half", good.size() / 2}, Harm{"header", 16}, Harm{"most", good.size() - good.size() / 8}}) {
            SCOPED_TRACE(std::string(format) + " " + harm.name);
            const std::string source = dir.file(std::string("bad-") + harm.name + "-" + format);
            writeBytes(source, std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(harm.keep)));
            const std::string out = dir.file("out");
            // Cleared once for both thread counts, as neither run may leave a level file here.
            std::filesystem::remove_all(out);
            for (const char* threads : {"1", "4"}) {
                const Result r = runConvert({"--quiet", "--threads", threads, source, out});
                EXPECT_EQ(r.status, 3) << r.err;
                EXPECT_EQ(r.err.rfind("tessaro-convert: The source file \"" + source + "\" cannot be read", 0), 0u) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_EQ(namesIn(out), std::vector<std::string>{}) << "a level file of a refused source";
            }
        }
    }

    // A PPM whose header the image library would read leniently ("15x0" as a width of 15).
    const std::string header = "P6\n3x0 260\n255\n";
    // The header promises 260 rows and the samples of all 300 x 260 pixels follow, so the width is
    // the only thing wrong with the file.
    std::vector<std::uint8_t> damaged(header.begin(), header.end());
    damaged.insert(damaged.end(), pixels.samples.begin(), pixels.samples.end());
    const std::string source = dir.file("width.ppm");
    writeBytes(source, damaged);
    const Result r = runConvert({"--quiet", source, dir.file("out")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tessaro-convert: The source file \"" + source + "\" cannot be read as an image: its PPM header is damaged: the width is not a "
                     "whole number\n");
    EXPECT_EQ(namesIn(dir.file("out")), std::vector<std::string>{});
}

// A source that shrinks while it is read (cut in half once the first cells are written): the run
// fails with exit 3 and one line naming the file, never a signal, and puts no level file in place.
// A binary PPM of 8-bit samples (read straight from the file) and one of 16-bit samples (read
// through the library), each at one thread and four.
TEST(DecodedSource, ASourceThatShrinksWhileReadFailsWithExitThreeNeverASignal)
{
    TempDir dir;
    const int width = 3000, height = 12000;
    const Pixels pixels = patternPixels(width, height);
    std::vector<std::uint16_t> wide(pixels.samples.size());
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(pixels.samples[i] * 257);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"8-bit", [&](const std::string& path) { saveImage(pixels, path); }},
        {"16-bit",
         [&](const std::string& path) {
             saveSamples(wide.data(), wide.size() * 2, width, height, 3, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16, path);
         }},
    };
    for (const Case& c : cases) {
        const std::string made = dir.file(std::string("made-") + c.name + ".ppm");
        c.write(made);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
            const std::string source = dir.file("s.ppm"), out = dir.file("out");
            std::filesystem::remove_all(out);
            std::filesystem::copy_file(made, source, std::filesystem::copy_options::overwrite_existing);
            Result r;
            std::thread run([&] { r = runConvert({"--quiet", "--threads", threads, source, out}, std::chrono::minutes(2)); });
            // The first cells are in a level file: the reading is under way, the lower rows not yet read.
            bool underWay = false;
            for (int i = 0; i < 20000 && !underWay; ++i) {
                for (const std::string& name : namesIn(out)) {
                    std::error_code ec;
                    underWay = underWay || std::filesystem::file_size(out + "/" + name, ec) > 100000;
                }
                if (!underWay) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::filesystem::resize_file(source, std::filesystem::file_size(source) / 2);
            run.join();
            if (r.status == 0) {
                ADD_FAILURE() << "the run ended before the file was cut: no check";
                continue;
            }
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.err.rfind("tessaro-convert: The source file \"" + source + "\" cannot be read", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(namesIn(out), std::vector<std::string>{}) << "a level file of a source that failed";
        }
    }
}

// Checks the whole --info text for one picture and single lines for the others, then the two kinds
// of refusal: status 3 for a page the source does not have, status 2 for an option value that is
// not acceptable.
TEST(DecodedSource, InfoNamesTheFormatTheBandsAndWhatTheReadingDoes)
{
    TempDir dir;
    saveImage(patternPixels(500, 400, 4), dir.file("a.png"));
    Result r = runConvert({"--info", dir.file("a.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The data size is that of the RGB pixels after alpha has been drawn over the background: 500
    // * 400 * 3 = 600,000, with the fourth band not counted.
    EXPECT_EQ(r.out,
              "format: PNG\nwidth: 500\nheight: 400\nbands: 4 (RGB and alpha)\nbits per sample: 8\n"
              "reading: alpha drawn over white\ndata size: 600000 (as 8-bit RGB)\nmax levels: 2\n");
    r = runConvert({"--info", "--background", "0,128,255", dir.file("a.png")});
    EXPECT_NE(r.out.find("reading: alpha drawn over 0,128,255\n"), std::string::npos) << r.out;

    saveImage(patternPixels(300, 300, 1), dir.file("g.tif"));
    // Pages count from 1, so page 1 of a single-page file is accepted and page 2 is the first one
    // refused. Page 0 is rejected below as a bad argument.
    r = runConvert({"--info", "--page", "1", dir.file("g.tif")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("format: TIFF\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bands: 1 (grey)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reading: grey drawn as R = G = B\n"), std::string::npos) << r.out;
    r = runConvert({"--info", "--page", "2", dir.file("g.tif")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tessaro-convert: The source file \"" + dir.file("g.tif") + "\" has 1 page(s): there is no page 2\n");

    // Too few numbers, a number above 255, too many numbers, a page below 1 and an unknown
    // resampling name. The source is a good PNG, so the option alone must cause the status 2.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--background", "1,2"}, {"--background", "1,2,256"},
                                                {"--background", "1,2,3,4"}, {"--page", "0"}, {"--resample", "mean"}}) {
        std::vector<std::string> args = bad;
        args.push_back(dir.file("a.png"));
        args.push_back(dir.file("out"));
        EXPECT_EQ(runConvert(args).status, 2) << bad[0] << " " << bad[1];
    }
}

namespace {

// Every pixel of a level file of PNG cells, decoded by libpng, row-major from the top-left.
std::vector<platform::Colour> levelPixels(const std::string& path, int& width, int& height)
{
    // A level file or cell that cannot be read throws with the reader's own message, which makes
    // the calling test fail. The width and height are set from the file, so callers can check them
    // before using the pixels.
    std::string problem;
    const auto tsr = readTsr(path, problem);
    if (!tsr) throw std::runtime_error(problem);
    width = tsr->width;
    height = tsr->height;
    std::vector<platform::Colour> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < tsr->rows(); ++row)
        for (int column = 0; column < tsr->columns(); ++column) {
            // Cells are numbered row by row, from left to right.
            const auto cell = decodePng(tsr->cell(static_cast<std::size_t>(row * tsr->columns() + column)), problem);
            if (!cell) throw std::runtime_error(problem);
            // The loops run over the cell's own size, since cells at the right and bottom may be
            // smaller, but its place is worked out from the full cell size. With cells of 73,
            // pixel (5, 2) of the cell in column 1, row 3 goes to x = 78, y = 221.
            for (int y = 0; y < cell->height; ++y)
                for (int x = 0; x < cell->width; ++x)
                    pixels[static_cast<std::size_t>(row * tsr->cellSize + y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(column * tsr->cellSize + x)] =
                        cell->pixels[static_cast<std::size_t>(y * cell->width + x)];
        }
    return pixels;
}

}  // namespace

// Builds levels 2 and 3 here in plain integer arithmetic and requires the program's pixels to
// equal them exactly, for a 24-bit and an 8-bit source. For the 24-bit one it also measures how
// far repeated rounding has moved each value from the true mean of its source block.
TEST(AveragedLevels, AreTheMeansOfTwoByTwoPixelsOfTheLevelBelowWithinAStepPerLevelOfTheBlockMean)
{
    TempDir dir;
    // Odd sizes: blocks of every level straddle the bands of level 1 (and with an odd cell size its runs).
    const int width = 1213, height = 957;
    for (const int bits : {24, 8}) {
        SCOPED_TRACE(bits);
        const std::string source = writeScene(dir, width, height, bits, "s" + std::to_string(bits) + ".bmp");
        // The levels worked out here, each from the one below.
        std::vector<std::vector<std::array<int, 3>>> levels(1);
        std::vector<int> widths{width}, heights{height};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const platform::Colour c = sourceColour(bits, x, y);
                levels[0].push_back({platform::redOf(c), platform::greenOf(c), platform::blueOf(c)});
            }
        for (int k = 1; k < 3; ++k) {
            // Halving rounds down, so an odd last column or row has no part in the next level:
            // 1213 x 957 gives 606 x 478, then 303 x 239.
            const int w = widths.back() / 2, h = heights.back() / 2;
            std::vector<std::array<int, 3>> level;
            const auto& below = levels.back();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    std::array<int, 3> p{};
                    for (int c = 0; c < 3; ++c) {
                        const auto at = [&](int xx, int yy) { return below[static_cast<std::size_t>(yy * widths.back() + xx)][static_cast<std::size_t>(c)]; };
                        // Adding 2 before dividing rounds to the nearest value, with halves going
                        // up: 1, 2, 2, 1 sum to 6, and (6 + 2) / 4 = 2 where the exact mean is
                        // 1.5.
                        p[static_cast<std::size_t>(c)] = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4;
                    }
                    level.push_back(p);
                }
            // The reference to the level below may dangle once the vector grows, so it is not used
            // after this. The new sizes are appended last too, because the lookups above need the
            // width of the level below.
            levels.push_back(std::move(level));
            widths.push_back(w);
            heights.push_back(h);
        }
        // An odd cell size holds level 1's rows whole for level 2; an even one has the runs make it.
        for (const char* cell : {"73", "110"})
        for (const char* threads : {"1", "5"}) {
            SCOPED_TRACE(std::string("cell size ") + cell);
            const std::string out = dir.file(std::string("avg") + threads);
            std::filesystem::remove_all(out);
            const Result r = runConvert({"--quiet", "--resample", "average", "--method", "png", "--cell-size", cell, "--threads", threads, source, out});
            ASSERT_EQ(r.status, 0) << r.err;
            // Starts at 2, because level 1 is not averaged and is compared separately below.
            for (int k = 2; k <= 3; ++k) {
                SCOPED_TRACE("level " + std::to_string(k) + ", threads " + threads);
                int w = 0, h = 0;
                const auto pixels = levelPixels(out + "/" + std::to_string(k) + ".tsr", w, h);
                ASSERT_EQ(w, widths[static_cast<std::size_t>(k - 1)]);
                ASSERT_EQ(h, heights[static_cast<std::size_t>(k - 1)]);
                // The side of the source block behind one pixel: 2 at level 2 and 4 at level 3.
                const int f = 1 << (k - 1);
                int worst = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const auto& m = levels[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(y * w + x)];
                        const platform::Colour expected = platform::makeColour(static_cast<std::uint8_t>(m[0]), static_cast<std::uint8_t>(m[1]),
                                                                               static_cast<std::uint8_t>(m[2]));
                        // A palette source's PNG cells map the mean to the halftone palette.
                        const platform::Colour shown = bits == 8 ? nearestHalftoneColour(expected) : expected;
                        ASSERT_EQ(pixels[static_cast<std::size_t>(y * w + x)], shown) << x << "," << y;
                        // The exact mean of the source block, within one step per level.
                        for (int c = 0; c < 3 && bits == 24; ++c) {
                            int sum = 0;
                            for (int yy = 0; yy < f; ++yy)
                                for (int xx = 0; xx < f; ++xx) sum += levels[0][static_cast<std::size_t>((y * f + yy) * width + x * f + xx)][static_cast<std::size_t>(c)];
                            // Twice the distance, so that half steps survive the integer division.
                            // A block summing to 6 with a level 2 value of 2 gives |2 * 2 * 4 -
                            // 12| / 4 = 1, half a step. The limit is 2 at level 2 and 4 at level
                            // 3.
                            worst = std::max(worst, std::abs(2 * m[static_cast<std::size_t>(c)] * f * f - 2 * sum) / (f * f));
                        }
                    }
                EXPECT_LE(worst, 2 * (k - 1)) << "twice the largest distance from the block mean";
            }
            // Level 1 is the source as it is, with either resampling.
            const std::string point = dir.file("point");
            std::filesystem::remove_all(point);
            // Run without --resample, but with the same method and cell size, since those shape
            // the file's bytes. Only level 1 is compared, as the levels above it may differ
            // between resamplings.
            ASSERT_EQ(runConvert({"--quiet", "--method", "png", "--cell-size", cell, source, point}).status, 0);
            EXPECT_TRUE(readAllBytes(point + "/1.tsr") == readAllBytes(out + "/1.tsr"));
        }
    }
}

// Produces the same level 2 in two ways, as the last level in a single cell and as a middle level
// in ordinary cells, and requires equal pixels from both.
TEST(AveragedLevels, APaletteSourcesStreamedLastLevelHoldsHalftoneEntriesAsItsCellsInMemoryDo)
{
    TempDir dir;
    // Level 2 of 1450 x 750 is more than a million pixels: as the last level, its one cell is streamed.
    const std::string source = writeScene(dir, 2900, 1500, 8);
    const std::string streamed = dir.file("streamed"), inCells = dir.file("cells");
    // With --levels 2, level 2 is the last one; with --levels 3 another follows it, so it is
    // written as ordinary cells. Its size is the same either way: 1450 * 750 = 1,087,500 pixels.
    for (const auto& [out, levels] : {std::pair{streamed, "2"}, std::pair{inCells, "3"}}) {
        const Result r = runConvert({"--quiet", "--resample", "average", "--method", "png", "--levels", levels, source, out});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string problem;
    const auto tsr = readTsr(streamed + "/2.tsr", problem);
    ASSERT_TRUE(tsr) << problem;
    // Makes sure the level really is a single cell, without which the check of cell 0 below would
    // say nothing about the streamed case.
    ASSERT_EQ(tsr->columns() * tsr->rows(), 1);
    const std::span<const std::uint8_t> cell = tsr->cell(0);
    // A PNG has 8 bytes of signature, 8 of chunk length and type, 4 each of width and height, then
    // the bit depth at 24 and the colour type at 25. Type 3 is indexed colour.
    ASSERT_GT(cell.size(), 26u);
    EXPECT_EQ(cell[25], 3) << "the PNG's colour type: palette indices, as the level's pixel kind says";
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    // Both files are decoded to colours before comparing, so they may differ in cell layout and
    // compressed bytes as long as the pixels agree.
    const auto one = levelPixels(streamed + "/2.tsr", w1, h1);
    const auto many = levelPixels(inCells + "/2.tsr", w2, h2);
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(h1, h2);
    EXPECT_TRUE(one == many) << "the streamed cell's pixels differ from the same level's cells";
}
