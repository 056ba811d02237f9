// tessaro-convert run as a program on what photos carry: an orientation tag (--orientation), damage
// (--accept-damaged), a size only a whole decode holds (--max-pixels), and files that are no image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/converter_process.hpp"
#include "tests/loader/image_files.hpp"

using namespace tessaro;
using namespace tessaro::testsupport;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The pattern turned as a viewer shows a picture stored under orientation 6: 90° clockwise.
Pixels turnedClockwise(const Pixels& p)
{
    // Width and height swap. The pixel at (x, y) comes from column y of the source, counted up
    // from its bottom row: for a 123 x 77 source the result is 77 x 123, its top left is the
    // source's (0, 76), and the source's (0, 0) lands at the top right (76, 0).
    Pixels out{p.height, p.width, p.bands, std::vector<std::uint8_t>(p.samples.size())};
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int b = 0; b < p.bands; ++b) out.at(x, y, b) = p.at(y, p.height - 1 - x, b);
    return out;
}

// Compares the files 1.tsr to levels.tsr of two output directories byte for byte. Levels beyond
// that count are not looked at, so the caller has to pass how many it expects.
void expectSameLevels(const std::string& a, const std::string& b, int levels)
{
    for (int k = 1; k <= levels; ++k) {
        SCOPED_TRACE(k);
        const std::string name = std::to_string(k) + ".tsr";
        EXPECT_EQ(readAllBytes((std::filesystem::path(a) / name).string()), readAllBytes((std::filesystem::path(b) / name).string()));
    }
}

}  // namespace

// Fault guarded: a portrait photo gave a pyramid lying on its side, and --info its stored size.
TEST(SourceOptionsRun, APhotoTurnedUprightGivesTheLevelsOfItsUprightPixels)
{
    TempDir dir;
    const Pixels p = patternPixels(123, 77);
    // The same stored pixels are saved with and without the tag, so the two differ in what the
    // reader is told and not in what it decodes. The sides are unequal, so a missed turn also
    // shows in the size.
    saveImage(p, dir.file("tagged.tif"), Tags{6, {}});
    saveImage(turnedClockwise(p), dir.file("upright.tif"));
    saveImage(p, dir.file("stored.tif"));
    // One thread and four must both give the same bytes as the upright copy; each count gets its
    // own directory, t1 or t4.
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.file(std::string("t") + threads);
        // The conversions are asserted, not just expected, since the comparison below needs their
        // output files.
        ASSERT_EQ(runConvert({"--quiet", "--method", "png", "--cell-size", "50", "--threads", threads, dir.file("tagged.tif"), out + "/tagged"}).status, 0);
        ASSERT_EQ(runConvert({"--quiet", "--method", "png", "--cell-size", "50", "--threads", threads, dir.file("upright.tif"), out + "/upright"}).status, 0);
        expectSameLevels(out + "/tagged", out + "/upright", 2);
        // With "keep" the tagged file has to come out like the untagged one, not like the upright
        // one.
        ASSERT_EQ(runConvert({"--quiet", "--method", "png", "--cell-size", "50", "--orientation", "keep", "--threads", threads, dir.file("tagged.tif"),
                              out + "/kept"})
                      .status,
                  0);
        ASSERT_EQ(runConvert({"--quiet", "--method", "png", "--cell-size", "50", "--threads", threads, dir.file("stored.tif"), out + "/stored"}).status, 0);
        expectSameLevels(out + "/kept", out + "/stored", 2);
    }
    const Result info = runConvert({"--info", dir.file("tagged.tif")});
    EXPECT_EQ(info.status, 0);
    // Both lines are matched as one string, so the height must directly follow the width.
    EXPECT_TRUE(has(info.out, "width: 77\nheight: 123\n")) << info.out;
    EXPECT_TRUE(has(info.out, "reading: turned 90° clockwise as its orientation tag says\n")) << info.out;
    // Here the option is joined to its value by "=", while the conversion above passes the value
    // as a separate argument; both spellings have to work.
    const Result kept = runConvert({"--info", "--orientation=keep", dir.file("tagged.tif")});
    EXPECT_TRUE(has(kept.out, "width: 123\nheight: 77\n")) << kept.out;
    EXPECT_TRUE(has(kept.out, "reading: its orientation tag (turned 90° clockwise) not applied, the pixels as stored\n")) << kept.out;
}

// Fault guarded: a JPEG cut in half converted with exit 0, its lower half grey, and no word.
TEST(SourceOptionsRun, ADamagedPhotoIsRefusedOrConvertedWithAWarning)
{
    TempDir dir;
    Pixels p = patternPixels(64, 400);
    // The pattern gives just the size; its samples are replaced by noise, bits 13 to 20 of a
    // multiplied index (samples 0, 1 and 2 become 0, 187 and 119). Noise compresses badly, so the
    // picture data makes up the bulk of the file and cutting it in half falls inside that data.
    for (std::size_t i = 0; i < p.samples.size(); ++i) p.samples[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    saveImage(p, dir.file("a.jpg[Q=95]"));
    auto bytes = readAllBytes(dir.file("a.jpg"));
    bytes.resize(bytes.size() / 2);
    // FF D9 is JPEG's end-of-image marker. With it the file ends formally, and the decoder meets
    // the marker while rows are still owed, which gives the "premature end" message expected
    // below.
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    writeFile(dir.file("cut.jpg"), bytes);

    const Result refused = runConvert({"--quiet", dir.file("cut.jpg"), dir.file("refused")});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(has(refused.err, "Corrupt JPEG data: premature end of data segment")) << refused.err;
    // A refusal must also leave no first level behind that could pass for a finished pyramid.
    EXPECT_FALSE(std::filesystem::exists(dir.file("refused/1.tsr")));

    const Result accepted = runConvert({"--quiet", "--accept-damaged", dir.file("cut.jpg"), dir.file("accepted")});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    std::string warned = "warning: the source file \"";
    warned += dir.file("cut.jpg");
    warned += "\" is damaged: ";
    EXPECT_TRUE(has(accepted.err, warned)) << accepted.err;
    // The match stops before the row numbers, so they are not pinned.
    EXPECT_TRUE(has(accepted.err, "premature end of data segment; met while rows ")) << accepted.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("accepted/1.tsr")));

    // The uncut file with the same option must stay silent: accepting damage may not cause a
    // warning by itself.
    const Result whole = runConvert({"--quiet", "--accept-damaged", dir.file("a.jpg"), dir.file("whole")});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "");
}

// 64 x 48 is 3072 pixels, so a limit of 3000 refuses the GIF and a limit of exactly 3072 admits
// it: the limit is inclusive.
TEST(SourceOptionsRun, AWholeDecodePastThePixelLimitIsRefusedAndInfoStatesTheLimit)
{
    TempDir dir;
    saveImage(patternPixels(64, 48), dir.file("a.gif"));
    const Result refused = runConvert({"--quiet", "--max-pixels", "3000", dir.file("a.gif"), dir.file("out")});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(has(refused.err, "a GIF is decoded whole, and its 64 x 48 pixels pass the limit of 3000 pixels for such an image")) << refused.err;
    const Result info = runConvert({"--info", "--max-pixels=3072", dir.file("a.gif")});
    EXPECT_EQ(info.status, 0);
    EXPECT_TRUE(has(info.out, "decoded whole: yes (a GIF), within the limit of 3072 pixels (--max-pixels)\n")) << info.out;
    // Without the option the default limit applies, and the directory named in the refused run can
    // still be used.
    EXPECT_EQ(runConvert({"--quiet", dir.file("a.gif"), dir.file("out")}).status, 0);

    // A zero, a number with trailing text and an unknown word. The GIF itself converts, as just
    // shown, so status 2 comes from the option and is distinct from the 3 of a refused source.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--max-pixels", "0"}, {"--max-pixels", "12x"}, {"--orientation", "sideways"}}) {
        std::vector<std::string> args = bad;
        args.insert(args.end(), {dir.file("a.gif"), dir.file("out")});
        const Result r = runConvert(args);
        EXPECT_EQ(r.status, 2) << bad[0] << " " << bad[1];
        std::string said = bad[0];
        said += " must be";
        EXPECT_TRUE(has(r.err, said)) << r.err;
    }
}

TEST(SourceOptionsRun, AFileThatIsNoImageSaysWhatItIsAndTheKindsRead)
{
    TempDir dir;
    writeFile(dir.file("readme.txt"), std::vector<std::uint8_t>{'h', 'i', '\n'});
    const Result r = runConvert({"--quiet", dir.file("readme.txt"), dir.file("out")});
    EXPECT_EQ(r.status, 3);
    std::string said = dir.file("readme.txt");
    // The expected text ends inside the list of kinds, so kinds after JPEG can change without
    // breaking this test.
    said += "\" cannot be read as an image: it holds text, not an image (the kinds read: BMP, TIFF, PNG, JPEG";
    EXPECT_TRUE(has(r.err, said)) << r.err;
}

// The window's open command reads through the same loader: its facts are the upright picture's.
TEST(SourceOptionsRun, TheWindowShowsTheUprightSizeToo)
{
    TempDir dir;
    saveImage(patternPixels(123, 77), dir.file("tagged.jpg"), Tags{6, {}});
    OpenedSource opened(dir.file("tagged.jpg"), dir.file("out"));
    EXPECT_EQ(opened.panel.shownWidth, 77);
    EXPECT_EQ(opened.panel.shownHeight, 123);
    // Asserted because the next line dereferences it. The wording expected there is the same as in
    // the "reading:" line of --info.
    ASSERT_TRUE(opened.state.Source.Decoded);
    EXPECT_EQ(opened.state.Source.Decoded->treatment, "turned 90° clockwise as its orientation tag says");
}
