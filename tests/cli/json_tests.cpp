// tessaro-convert --info --json and --verify --json read by an independent JSON reader, their figures
// checked against the source written and the level files read by the tests' own reader; and
// --verify --quiet, silent on a whole pyramid.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/cli/converter_process.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"
#include "tests/reader/reader_fixture.hpp"

namespace tessaro::testsupport {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The one document on stdout; a failure when there is none or more than one.
json documentOf(const Result& r)
{
    try {
        return json::parse(r.out);  // throws on trailing text, on a second document and on stray bytes
    } catch (const json::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << r.out;
        return json::object();
    }
}

// The level's header facts as the tests' reader finds them in the file.
void expectHeaderOf(const json& level, const std::string& path)
{
    std::string problem;
    const auto tsr = readTsr(path, problem);
    ASSERT_TRUE(tsr) << problem;
    EXPECT_EQ(level.at("width"), tsr->width);
    EXPECT_EQ(level.at("height"), tsr->height);
    EXPECT_EQ(level.at("pixelKind"), tsr->pixelKind);
    EXPECT_EQ(level.at("pixels"), tsr->pixelKind == 0 ? "24-bit" : "8-bit with a palette");
    EXPECT_EQ(level.at("cellSize"), tsr->cellSize);
    EXPECT_EQ(level.at("methodCode"), tsr->method);
    EXPECT_EQ(level.at("method"), tsr->method == 0 ? "jpeg" : "png");
    EXPECT_EQ(level.at("decimation"), tsr->decimation);
    EXPECT_EQ(level.at("dataStart"), tsr->dataStart);
    EXPECT_EQ(level.at("columns"), tsr->columns());
    EXPECT_EQ(level.at("rows"), tsr->rows());
    EXPECT_EQ(level.at("cells"), tsr->ends.size());
    EXPECT_EQ(level.at("fileSize"), fs::file_size(path));
}

// 500 x 620 at cell size 110: 5 x 6 cells, then 250 x 310 in 3 x 3, then one cell of 155.
struct Converted {
    TempDir dir;
    std::string source;
    std::string out;
    explicit Converted(int bits, std::vector<std::string> options = {})
    {
        source = writeScene(dir, 500, 620, bits);
        out = dir.file("out");
        options.push_back("--quiet");
        options.push_back(source);
        options.push_back(out);
        if (runConvert(options).status != 0) throw std::runtime_error("the conversion failed");
    }
};

TEST(InfoJson, TellsASourcesFactsOrWhyItIsRefused)
{
    for (const int bits : {24, 8}) {
        SCOPED_TRACE(bits);
        TempDir dir;
        const std::string source = writeScene(dir, 500, 620, bits);
        const Result r = runConvert({"--info", "--json", source});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        const json doc = documentOf(r);
        EXPECT_EQ(doc.value("kind", ""), "source");
        EXPECT_EQ(doc.value("path", ""), source);
        EXPECT_EQ(doc.value("width", 0), 500);
        EXPECT_EQ(doc.value("height", 0), 620);
        EXPECT_EQ(doc.value("bitsPerPixel", 0), bits);
        EXPECT_EQ(doc.value("dataSize", std::int64_t{0}), static_cast<std::int64_t>(fs::file_size(source)));
        EXPECT_EQ(doc.value("maxLevels", 0), 3);
        EXPECT_EQ(doc.at("problems"), json::array());
    }

    // A refused source: the same message and status as without --json, and the document says it too.
    TempDir dir;
    const std::string text = dir.file("notes.bmp");
    writeBytes(text, std::vector<std::uint8_t>(100, 'x'));
    const Result plain = runConvert({"--info", text});
    const Result r = runConvert({"--info", "--json", text});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.err, plain.err);
    const json doc = documentOf(r);
    EXPECT_EQ(doc.value("kind", ""), "source");
    EXPECT_FALSE(doc.contains("width"));
    ASSERT_EQ(doc.at("problems").size(), 1u);
    EXPECT_EQ("tessaro-convert: " + doc.at("problems")[0].get<std::string>() + "\n", plain.err);
}

TEST(InfoJson, TellsWhatTheLoaderReadsOfAnImageOfAnotherFormat)
{
    // A 3 x 2 binary PPM, written by hand: the bytes its format fixes.
    TempDir dir;
    const std::string ppm = dir.file("small.ppm");
    std::vector<std::uint8_t> bytes{'P', '6', '\n', '3', ' ', '2', '\n', '2', '5', '5', '\n'};
    for (int i = 0; i < 3 * 2 * 3; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 13));
    writeBytes(ppm, bytes);
    const Result r = runConvert({"--info", "--json", ppm});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = documentOf(r);
    EXPECT_EQ(doc.value("format", ""), "PPM");
    EXPECT_EQ(doc.value("width", 0), 3);
    EXPECT_EQ(doc.value("height", 0), 2);
    EXPECT_EQ(doc.value("bands", 0), 3);
    EXPECT_EQ(doc.value("bitsPerSample", 0), 8);
    EXPECT_EQ(doc.value("reading", ""), "read as it is");
    EXPECT_EQ(doc.value("orientation", 0), 1);
    EXPECT_FALSE(doc.contains("decodedWhole"));
    EXPECT_EQ(doc.value("bitsPerPixel", 0), 24);
    EXPECT_EQ(doc.value("maxLevels", 0), 1);
    // A GIF's decoder holds it whole: the limit it is held to. One black pixel, written by hand.
    writeBytes(dir.file("small.gif"), std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF,
                                                                ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'});
    const json gif = documentOf(runConvert({"--info", "--json", "--max-pixels", "30", dir.file("small.gif")}));
    EXPECT_EQ(gif.value("decodedWhole", ""), "a GIF");
    EXPECT_EQ(gif.value("maxPixels", 0), 30);
    // A bitmap has no such members: its own reader tells what the members above say.
    TempDir other;
    EXPECT_FALSE(documentOf(runConvert({"--info", "--json", writeScene(other, 50, 40, 24)})).contains("format"));
}

TEST(InfoJson, TellsTheFactsOfALevelFileOrOfEachInAFolder)
{
    const Converted run(8, {"--method", "png"});
    const std::string two = run.out + "/2.tsr";
    const Result one = runConvert({"--info", "--json", two});
    EXPECT_EQ(one.status, 0) << one.err;
    const json file = documentOf(one);
    EXPECT_EQ(file.value("kind", ""), "level file");
    ASSERT_EQ(file.at("levels").size(), 1u);
    EXPECT_EQ(file.at("levels")[0].value("level", 0), 2);
    EXPECT_EQ(file.at("levels")[0].value("file", ""), "2.tsr");
    expectHeaderOf(file.at("levels")[0], two);
    EXPECT_EQ(file.at("levels")[0].value("emptyCells", -1), 0);
    EXPECT_EQ(file.at("problems"), json::array());

    const json folder = documentOf(runConvert({"--info", "--json", run.out}));
    EXPECT_EQ(folder.value("kind", ""), "folder");
    ASSERT_EQ(folder.at("levels").size(), 3u);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(folder.at("levels")[k - 1].value("level", 0), k);
        expectHeaderOf(folder.at("levels")[k - 1], run.out + "/" + std::to_string(k) + ".tsr");
    }

    // A file cut short: its header is still told, the table's facts are not, the broken rule is, and
    // the status is 5 as without --json.
    auto bytes = fileBytes(two);
    bytes.resize(bytes.size() - 1);
    const std::string cut = run.dir.file("cut.tsr");
    writeBytes(cut, bytes);
    const Result r = runConvert({"--info", "--json", cut});
    EXPECT_EQ(r.status, 5);
    const json doc = documentOf(r);
    ASSERT_EQ(doc.at("levels").size(), 1u);
    const json& level = doc.at("levels")[0];
    EXPECT_TRUE(level.at("level").is_null());  // not named as a level
    EXPECT_EQ(level.value("dataStart", 0), 58);
    EXPECT_FALSE(level.contains("columns"));
    ASSERT_EQ(level.at("problems").size(), 1u);
    EXPECT_EQ(doc.at("problems"), level.at("problems"));
    EXPECT_NE(level.at("problems")[0].get<std::string>().find("past the end of the file"), std::string::npos);
}

TEST(VerifyJson, TellsEveryLevelOfAWholePyramid)
{
    const Converted run(24);
    const Result r = runConvert({"--verify", "--json", "--threads", "3", run.out});
    EXPECT_EQ(r.status, 0) << r.err;
    const json doc = documentOf(r);
    EXPECT_EQ(doc.value("kind", ""), "pyramid");
    EXPECT_EQ(doc.value("folder", ""), run.out);
    EXPECT_EQ(doc.value("complete", false), true);
    EXPECT_EQ(doc.value("stopped", true), false);
    EXPECT_EQ(doc.value("cells", 0), 30 + 9 + 1);
    EXPECT_TRUE(doc.at("seconds").is_number());
    EXPECT_EQ(doc.at("problems"), json::array());
    ASSERT_EQ(doc.at("levels").size(), 3u);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const json& level = doc.at("levels")[k - 1];
        EXPECT_EQ(level.value("level", 0), k);
        EXPECT_EQ(level.value("file", ""), std::to_string(k) + ".tsr");
        expectHeaderOf(level, run.out + "/" + std::to_string(k) + ".tsr");
        EXPECT_EQ(level.value("emptyCells", -1), 0);
        EXPECT_EQ(level.value("damagedCells", -1), 0);
        EXPECT_EQ(level.value("complete", false), true);
    }
}

// A damaged cell, a level of another pyramid and a stopped level: each problem with its level, a
// cell's with its place; the same problems the lines name.
TEST(VerifyJson, NamesEveryProblemWithItsLevelAndCell)
{
    const Converted run(24);
    const Converted other(24, {"--cell-size", "100"});
    const fs::path out = run.out;
    auto file = fileBytes(out / "1.tsr");
    auto cells = cellsOf(file);
    std::fill(cells[17].begin() + 2, cells[17].begin() + 60, std::uint8_t{0x33});  // past the start-of-image marker
    writeBytes(out / "1.tsr", withCells(file, cells));
    fs::copy_file(fs::path(other.out) / "2.tsr", out / "2.tsr", fs::copy_options::overwrite_existing);

    const Result r = runConvert({"--verify", "--json", out.string()});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "");  // the problems are the document's; no progress either
    const json doc = documentOf(r);
    EXPECT_EQ(doc.value("complete", true), false);
    ASSERT_EQ(doc.at("levels").size(), 2u);  // level 3 belongs with level 1, and is read
    EXPECT_EQ(doc.at("levels")[1].value("level", 0), 3);
    EXPECT_EQ(doc.at("levels")[1].value("complete", false), true);
    EXPECT_EQ(doc.at("levels")[0].value("damagedCells", 0), 1);
    EXPECT_EQ(doc.at("levels")[0].value("complete", true), false);
    const json& problems = doc.at("problems");
    ASSERT_EQ(problems.size(), 2u) << problems;
    EXPECT_EQ(problems[0].value("level", 0), 1);
    EXPECT_EQ(problems[0].value("cell", 0), 17);
    EXPECT_EQ(problems[0].value("column", 0), 2);
    EXPECT_EQ(problems[0].value("row", 0), 3);
    EXPECT_EQ(problems[0].value("message", "").rfind("1.tsr: cell 17 (column 2, row 3) does not decode: Corrupt JPEG data: ", 0), 0u);
    EXPECT_EQ(problems[1].value("level", 0), 2);
    EXPECT_FALSE(problems[1].contains("cell"));
    EXPECT_EQ(problems[1].value("message", ""), "2.tsr: cell size 100, level 1 has 110");

    // The lines of the same check name the same problems, in the same order.
    const Result lines = runConvert({"--verify", "--quiet", out.string()});
    EXPECT_EQ(lines.out, problems[0].value("message", "") + "\n" + problems[1].value("message", "") + "\n");
}

TEST(VerifyJson, FolderWithoutAPyramidIsStatusThreeWithItsReason)
{
    TempDir dir;
    const Result r = runConvert({"--verify", "--json", dir.path().string()});
    EXPECT_EQ(r.status, 3);
    const json doc = documentOf(r);
    EXPECT_EQ(doc.value("complete", true), false);
    EXPECT_EQ(doc.at("levels"), json::array());
    ASSERT_EQ(doc.at("problems").size(), 1u);
    EXPECT_EQ(doc.at("problems")[0].value("level", -1), 0);
    EXPECT_EQ("tessaro-convert: " + doc.at("problems")[0].value("message", "") + "\n", r.err);
}

// A folder's name may hold any bytes but '/' and NUL: quotes, a backslash, a control character and a
// byte that is no UTF-8 still give a document every reader takes, the rest of the name as it is.
TEST(VerifyJson, AnyFolderNameGivesAValidDocument)
{
    const Converted run(24, {"--levels", "1"});
    const std::string name = run.dir.file("a \"b\" \\c\td\x01 \xC3\xA9 \xFF");
    fs::rename(run.out, name);
    const Result r = runConvert({"--verify", "--json", name});
    EXPECT_EQ(r.status, 0) << r.err;
    const json doc = documentOf(r);
    EXPECT_EQ(doc.value("folder", ""), run.dir.file("a \"b\" \\c\td\x01 \xC3\xA9 \xEF\xBF\xBD"));
}

TEST(VerifyQuiet, PrintsNothingWhenThePyramidIsWhole)
{
    const Converted run(8);
    const Result whole = runConvert({"--verify", "--quiet", run.out});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, "");
    EXPECT_EQ(whole.err, "");

    // A stopped level: only its problems are printed, each naming its file.
    auto file = fileBytes(run.out + "/2.tsr");
    auto cells = cellsOf(file);
    for (std::size_t i = 3; i < cells.size(); ++i) cells[i].clear();
    writeBytes(run.out + "/2.tsr", withCells(file, cells));
    const Result stopped = runConvert({"--verify", "--quiet", run.out});
    EXPECT_EQ(stopped.status, 5);
    EXPECT_EQ(stopped.out, "2.tsr: 6 of 9 cells empty (a stopped run)\n");
    EXPECT_EQ(stopped.err, "");
}

TEST(Json, GoesOnlyWithInfoOrVerify)
{
    TempDir dir;
    const Result r = runConvert({"--json", writeScene(dir, 50, 50, 24), dir.file("out")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tessaro-convert: --json goes with --info or --verify (see --help)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace tessaro::testsupport
