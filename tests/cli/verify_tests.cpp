// tessaro-convert --verify and --info on level files, as a user runs them: the lines, the exit
// statuses, and the problems named in pyramids the converter wrote and the test then harmed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include "codecs/jpeg/jpeg_tile_codec.hpp"
#include "platform/level_layout.hpp"
#include "tests/cli/converter_process.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"
#include "tests/reader/reader_fixture.hpp"


namespace tessaro::testsupport {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The lines of a --verify run without its last, whose timing differs from run to run; checks that
// last line's fixed parts.
std::vector<std::string> verdictLines(const Result& r, const std::string& levelsAndCells, const std::string& verdict)
{
    auto lines = linesOf(r.out);
    if (lines.empty()) {
        ADD_FAILURE() << "no output";
        return lines;
    }
    const std::string last = lines.back();
    lines.pop_back();
    EXPECT_EQ(last.rfind("verified " + levelsAndCells + ", in ", 0), 0u) << last;
    EXPECT_NE(last.find(" megapixels of cells per second): " + verdict), std::string::npos) << last;
    EXPECT_EQ(last.substr(last.size() - verdict.size()), verdict) << last;
    return lines;
}

struct ConvertRow {
    std::string name;
    friend void PrintTo(const ConvertRow& row, std::ostream* os) { *os << row.name; }
    int bits;
    std::vector<std::string> options;
    std::vector<std::string> levels;  // the line of each level
};

class VerifyAConversion : public testing::TestWithParam<ConvertRow> {};

// 500 x 620 at 110: 5 x 6 cells, then 250 x 310 in 3 x 3, then 125 x 155 in one cell of 155.
TEST_P(VerifyAConversion, IsCompleteWithALinePerLevel)
{
    const ConvertRow& row = GetParam();
    TempDir dir;
    const std::string source = writeScene(dir, 500, 620, row.bits);
    std::vector<std::string> convert = row.options;
    convert.push_back(source);
    convert.push_back(dir.file("out"));
    ASSERT_EQ(runConvert(convert).status, 0);
    for (const std::string threads : {"1", "3"}) {
        SCOPED_TRACE(threads);
        const Result r = runConvert({"--verify", dir.file("out"), "--threads", threads});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(verdictLines(r, row.levels.size() == 3 ? "3 level files, 40 cells" : "1 level file, 1 cell", "complete"),
                  row.levels);
        EXPECT_NE(r.err.find("level 1 of " + std::to_string(row.levels.size())), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Verify, VerifyAConversion,
    testing::Values(ConvertRow{"Jpeg24", 24, {}, {"1.tsr: 30 cells of 110, 500 x 620, jpeg, complete",
                                                   "2.tsr: 9 cells of 110, 250 x 310, jpeg, complete",
                                                   "3.tsr: 1 cell of 155, 125 x 155, jpeg, complete"}},
                    ConvertRow{"Png8", 8, {"--method", "png"}, {"1.tsr: 30 cells of 110, 500 x 620, png, complete",
                                                                 "2.tsr: 9 cells of 110, 250 x 310, png, complete",
                                                                 "3.tsr: 1 cell of 155, 125 x 155, png, complete"}},
                    ConvertRow{"GreyJpeg8", 8, {"--grey", "--quality", "90"}, {"1.tsr: 30 cells of 110, 500 x 620, jpeg, complete",
                                                                                "2.tsr: 9 cells of 110, 250 x 310, jpeg, complete",
                                                                                "3.tsr: 1 cell of 155, 125 x 155, jpeg, complete"}},
                    ConvertRow{"OneLevelPng", 24, {"--method=png", "--levels", "1"}, {"1.tsr: 1 cell of 620, 500 x 620, png, complete"}}),
    [](const auto& row) { return row.param.name; });

// A pyramid harmed two ways: a cell overwritten, and level 2 from another run; every problem is a
// line of its own, named in libjpeg's words for a JPEG cell, the level past the foreign one is read
// all the same, and the status is 5.
TEST(Verify, NamesEveryProblemAndExitsWithFive)
{
    TempDir dir;
    const std::string source = writeScene(dir, 500, 620, 24);
    ASSERT_EQ(runConvert({source, dir.file("out")}).status, 0);
    ASSERT_EQ(runConvert({"--cell-size", "100", source, dir.file("other")}).status, 0);
    const fs::path out = dir.path() / "out";
    auto file = fileBytes(out / "1.tsr");
    auto cells = cellsOf(file);
    std::fill(cells[17].begin() + 2, cells[17].begin() + 60, std::uint8_t{0x33});  // past the start-of-image marker
    writeBytes(out / "1.tsr", withCells(file, cells));
    fs::copy_file(dir.path() / "other" / "2.tsr", out / "2.tsr", fs::copy_options::overwrite_existing);

    const Result r = runConvert({"--verify", out.string()});
    EXPECT_EQ(r.status, 5);
    const auto lines = verdictLines(r, "2 level files, 31 cells", "2 problems");
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "1.tsr: 30 cells of 110, 500 x 620, jpeg, incomplete");
    EXPECT_EQ(lines[1].rfind("1.tsr: cell 17 (column 2, row 3) does not decode: Corrupt JPEG data: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "2.tsr: cell size 100, level 1 has 110");
    EXPECT_EQ(lines[3], "3.tsr: 1 cell of 155, 125 x 155, jpeg, complete");
}

// Level 2 cut short in its sixth cell and its second cell harmed: it is read as far as its table
// reads, the cut named once, the harmed cell named, and the level after it read as well.
TEST(Verify, ALevelCutShortIsReadAsFarAsItsTableReads)
{
    TempDir dir;
    ASSERT_EQ(runConvert({"--quiet", writeScene(dir, 500, 620, 24), dir.file("out")}).status, 0);
    const fs::path out = dir.path() / "out";
    auto file = fileBytes(out / "2.tsr");
    auto cells = cellsOf(file);
    std::fill(cells[1].begin() + 2, cells[1].begin() + 60, std::uint8_t{0x33});
    file = withCells(file, cells);
    const std::uint32_t cutAt = le32(file, 22 + 4 * 5) - 1;  // inside cell 5
    file.resize(cutAt);
    writeBytes(out / "2.tsr", file);

    const Result r = runConvert({"--verify", out.string()});
    EXPECT_EQ(r.status, 5);
    const auto lines = verdictLines(r, "3 level files, 36 cells", "2 problems");
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "1.tsr: 30 cells of 110, 500 x 620, jpeg, complete");
    EXPECT_EQ(lines[1], "2.tsr: 9 cells of 110, 250 x 310, jpeg, incomplete");
    EXPECT_EQ(lines[2].rfind("2.tsr: entry 5 is ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("2.tsr: cell 1 (column 1, row 0) does not decode: Corrupt JPEG data: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "3.tsr: 1 cell of 155, 125 x 155, jpeg, complete");
}

// A run stopped in level 2, as the converter leaves it: level 1 whole, level 2 with its first cells
// and the rest of its table zero-length cells, no level after it.
TEST(Verify, StoppedRunIsIncomplete)
{
    TempDir dir;
    const std::string source = writeScene(dir, 500, 620, 24);
    ASSERT_EQ(runConvert({"--method", "png", "--quiet", source, dir.file("out")}).status, 0);
    const fs::path out = dir.path() / "out";
    const auto file = fileBytes(out / "2.tsr");
    auto cells = cellsOf(file);
    ASSERT_EQ(cells.size(), 9u);
    for (std::size_t i = 3; i < cells.size(); ++i) cells[i].clear();
    writeBytes(out / "2.tsr", withCells(file, cells));
    ASSERT_TRUE(fs::remove(out / "3.tsr"));

    const Result r = runConvert({"--verify", dir.file("out")});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(verdictLines(r, "2 level files, 39 cells", "2 problems"),
              (std::vector<std::string>{"1.tsr: 30 cells of 110, 500 x 620, png, complete",
                                        "2.tsr: 9 cells of 110, 250 x 310, png, incomplete",
                                        "2.tsr: 6 of 9 cells empty (a stopped run)",
                                        "3.tsr: missing: 2.tsr has 9 cells, and the last level is one cell holding the whole level"}));
}

// A stop signal ends a long check after the cells under way, with the signal's status: no verdict
// on stdout, the count of cells checked on stderr.
TEST(Verify, StopSignalEndsTheCheck)
{
    TempDir dir;
    ASSERT_EQ(runConvert({"--quiet", "--method", "png", "--cell-size", "50", writeScene(dir, 6000, 4000, 24), dir.file("out")}).status, 0);
    std::vector<std::string> args = {TESSARO_CONVERT, "--verify", "--threads", "1", dir.file("out")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, TESSARO_CONVERT, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    // The first progress line comes once the check is under way, the stop handler long in place.
    std::string err;
    char c = 0;
    while (err.find("level 1 of 5\n") == std::string::npos && ::read(errPipe[0], &c, 1) == 1) err += c;
    ::kill(pid, SIGINT);
    while (::read(errPipe[0], &c, 1) == 1) err += c;
    ::close(errPipe[0]);
    int wait = 0;
    ::waitpid(pid, &wait, 0);
    ASSERT_TRUE(WIFEXITED(wait));
    EXPECT_EQ(WEXITSTATUS(wait), 130) << err;
    const auto out = readAllBytes(dir.file("stdout"));
    EXPECT_EQ(std::string(out.begin(), out.end()).find("verified "), std::string::npos);
    // 120 x 80 + 60 x 40 + 30 x 20 + 15 x 10 cells, then the last level's one.
    EXPECT_NE(err.find("tessaro-convert: stopped: "), std::string::npos) << err;
    EXPECT_NE(err.find(" of 12751 cells checked\n"), std::string::npos) << err;
}

TEST(Verify, FolderWithoutLevelFilesIsStatusThree)
{
    TempDir dir;
    fs::create_directories(dir.path() / "empty");
    std::ofstream(dir.path() / "empty" / "notes.txt") << "no level here";
    for (const std::string& folder : {dir.file("empty"), dir.file("missing"), dir.file("empty/notes.txt")}) {
        SCOPED_TRACE(folder);
        const Result r = runConvert({"--verify", folder});
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("tessaro-convert: ", 0), 0u) << r.err;
    }
}

TEST(Verify, HelpTellsTheModesAndTheirStatuses)
{
    const Result r = runConvert({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"--verify [--threads N] [--quiet] [--json] FOLDER", "--info [--json] SOURCE|LEVEL_FILE|FOLDER", "\n  --json ", "\n  5    --verify found"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

TEST(Verify, BadCommandLinesAreStatusTwo)
{
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--verify"}, {"--verify", "a", "b"}, {"--verify", "--info", "a"}, {"--verify", "a", "--threads", "0"}}) {
        SCOPED_TRACE(args.size());
        const Result r = runConvert(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
    }
}

// The facts of a level header: level 2 of the 500 x 620 source is 250 x 310, decimation 2, 3 x 3
// cells, data start 22 + 4 x 9 = 58.
TEST(Info, PrintsTheHeaderFactsOfALevelFileOrOfEachInAFolder)
{
    TempDir dir;
    ASSERT_EQ(runConvert({"--method", "png", writeScene(dir, 500, 620, 8), dir.file("out")}).status, 0);
    const std::string two = dir.file("out/2.tsr");
    const std::string facts = "file: " + two +
                              "\nwidth: 250\nheight: 310\npixel kind: 2 (8-bit with a palette)\ncell size: 110\nmethod: 1 (png)\n"
                              "decimation: 2\ndata start: 58\ngrid: 3 x 3 cells\nfile size: " +
                              std::to_string(fs::file_size(two)) + "\nempty cells: 0\n";
    const Result one = runConvert({"--info", two});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, facts);
    EXPECT_TRUE(one.err.empty()) << one.err;

    const Result folder = runConvert({"--info", dir.file("out")});
    EXPECT_EQ(folder.status, 0);
    EXPECT_EQ(linesOf(folder.out).size(), 3 * 11 + 2u) << folder.out;
    EXPECT_NE(folder.out.find("\n\n" + facts + "\n"), std::string::npos) << folder.out;

    // A file cut short: the header is still told, then the broken rule, and the status is 5.
    auto bytes = fileBytes(two);
    bytes.resize(bytes.size() - 1);
    writeBytes(dir.path() / "cut.tsr", bytes);
    const Result cut = runConvert({"--info", dir.file("cut.tsr")});
    EXPECT_EQ(cut.status, 5);
    EXPECT_NE(cut.out.find("data start: 58\n"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.err, "tessaro-convert: " + dir.file("cut.tsr") + ": entry 8 is " + std::to_string(bytes.size() + 1) +
                           ", past the end of the file (" + std::to_string(bytes.size()) + " bytes)\n");
}

// A level file in a folder whose other level is a pipe: --info and --verify tell the pipe at once
// (a pipe waits for a writer that never comes).
TEST(Info, APipeNamedAsALevelIsRefusedAtOnce)
{
    TempDir dir;
    ASSERT_EQ(runConvert({writeScene(dir, 500, 620, 24), dir.file("out")}).status, 0);
    fs::remove(dir.path() / "out" / "2.tsr");
    ASSERT_EQ(::mkfifo(dir.file("out/2.tsr").c_str(), 0644), 0);
    const std::string refused = dir.file("out/2.tsr") + ": cannot be opened (not a regular file)";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--info", dir.file("out")},
                                                 std::vector<std::string>{"--info", "--json", dir.file("out")},
                                                 std::vector<std::string>{"--verify", dir.file("out")}}) {
        SCOPED_TRACE(args.back() + " " + args[1]);
        const Result r = runConvert(args, std::chrono::milliseconds(20000));
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE((r.out + r.err).find(args[0] == "--verify" ? "2.tsr: cannot be opened (not a regular file)" : refused), std::string::npos)
            << r.out << r.err;
    }
}

// The one cell of a last level larger than a cell is held decoded (16400 x 16400, 269 million
// pixels, as --levels 1 of such a source writes it) is checked a row at a time; the same cell cut
// short is named in libjpeg's words. --json leaves stderr to problems only.
TEST(Verify, AOneCellLevelAsLargeAsTheConverterWritesIsChecked)
{
    TempDir dir;
    constexpr int side = 16400;
    std::vector<std::uint8_t> stream;
    {
        jpeg::JpegRowStreamEncoder encoder(side, side, 50, false, [&](std::span<const std::uint8_t> piece) {
            stream.insert(stream.end(), piece.begin(), piece.end());
        }, jpeg::JpegRowStreamEncoder::RowLayout::Rgb);
        std::vector<std::uint8_t> row(std::size_t{3} * side);
        for (int x = 0; x < side; ++x) row[std::size_t(3 * x)] = std::uint8_t(x);
        for (int y = 0; y < side; ++y) encoder.writeRow(row);
        encoder.finish();
    }
    platform::layout::Header h;
    h.width = side;
    h.height = side;
    h.cellSize = side;
    h.decimation = 1;
    h.dataStart = static_cast<std::int32_t>(platform::layout::dataStartFor(1));
    const auto header = platform::layout::encodeHeader(h);
    auto level = [&](std::size_t cellBytes) {
        std::vector<std::uint8_t> file(header.begin(), header.end());
        file.resize(26);
        putLe32(file, 22, static_cast<std::uint32_t>(26 + cellBytes));
        file.insert(file.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cellBytes));
        return file;
    };
    fs::create_directories(dir.path() / "whole");
    fs::create_directories(dir.path() / "cut");
    writeBytes(dir.path() / "whole" / "1.tsr", level(stream.size()));
    writeBytes(dir.path() / "cut" / "1.tsr", level(stream.size() / 2));

    const Result whole = runConvert({"--verify", dir.file("whole")});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_EQ(verdictLines(whole, "1 level file, 1 cell", "complete"),
              std::vector<std::string>{"1.tsr: 1 cell of 16400, 16400 x 16400, jpeg, complete"});

    const Result cut = runConvert({"--verify", "--json", dir.file("cut")});
    EXPECT_EQ(cut.status, 5);
    EXPECT_NE(cut.out.find("1.tsr: cell 0 (column 0, row 0) does not decode: Premature end of JPEG file"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.err, "");
}

}  // namespace
}  // namespace tessaro::testsupport
