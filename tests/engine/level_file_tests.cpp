// The level file container: the files of a three-level run of a 1000 x 800 source, the decimation
// byte, file names, and the 32-bit limit of the table.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "engine/conversion_errors.hpp"
#include "engine/level_writer.hpp"
#include "engine/pyramid_pass.hpp"
#include "engine/source_reader.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"

namespace tessaro::testsupport {
namespace {

using engine::ConversionState;

// The conversion runs once for the whole suite and the tests only read its results, so they can
// run in any order. What they need is kept in static members, since the run itself ends with the
// setup.
class ThreeLevelJpegRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        const std::string source = writeScene(*dir_, 1000, 800, 24);
        // Output goes to a folder of its own, apart from the source image, so that a listing of it
        // shows just what the run left there.
        std::filesystem::create_directory(dir_->path() / "out");
        OpenedSource run(source, dir_->file("out"));
        run.panel.levels = "3";
        run.start();
        // Copied out because the panel belongs to the local run and is gone when this function
        // returns.
        levelsShown_ = run.panel.levelsShown;
        completed_ = run.panel.completedShown;
    }
    // The folder has to outlast the last test, as level files are read from it on demand.
    static void TearDownTestSuite() { delete dir_; }

    // Reads a level file afresh. If that fails, the failure is recorded and an empty TsrFile comes
    // back, so a test must check sizes with ASSERT before it indexes into the bytes or cells.
    static TsrFile level(int k)
    {
        std::string problem;
        auto f = readTsr(dir_->file("out/" + std::to_string(k) + ".tsr"), problem);
        if (!f) ADD_FAILURE() << k << ".tsr: " << problem;
        return f.value_or(TsrFile{});
    }

    static TempDir* dir_;
    static std::vector<int> levelsShown_;
    static bool completed_;
};
TempDir* ThreeLevelJpegRun::dir_ = nullptr;
std::vector<int> ThreeLevelJpegRun::levelsShown_;
bool ThreeLevelJpegRun::completed_ = false;

TEST_F(ThreeLevelJpegRun, FirstLevelHeaderHoldsTheBytesOfA1000By800JpegLevel)
{
    const TsrFile f = level(1);
    ASSERT_GE(f.bytes.size(), 22u);
    const std::vector<std::uint8_t> header(f.bytes.begin(), f.bytes.begin() + 22);
    // Numbers are little-endian: 0xE8, 0x03 is 232 + 3 * 256 = 1000. The 22 header bytes are
    // followed by a table of four bytes per cell, so 10 x 8 cells put the data start at 22 + 4 *
    // 80 = 342, which is 0x0156.
    const std::vector<std::uint8_t> expected = {'T', 'S', 'R', '3', '1',  // magic
                                                0xE8, 0x03, 0x00, 0x00,   // width 1000
                                                0x20, 0x03, 0x00, 0x00,   // height 800
                                                0x00,                     // 24-bit source
                                                0x6E, 0x00,               // cell size 110
                                                0x00,                     // JPEG
                                                0x01,                     // decimation 1
                                                0x56, 0x01, 0x00, 0x00};  // data start 342
    EXPECT_EQ(header, expected);
    ASSERT_EQ(f.ends.size(), 80u);
    for (std::size_t i = 0; i < f.ends.size(); ++i) {
        const auto cell = f.cell(i);
        // Four bytes leave room for a start and an end marker that do not overlap, and keep the
        // size - 2 index below from wrapping around.
        ASSERT_GE(cell.size(), 4u) << "cell " << i;
        // A JPEG stream opens with FF D8 and closes with FF D9. Finding both at the cell's bounds
        // shows that the table's end offsets cut the data exactly between cells.
        EXPECT_EQ(cell[0], 0xFF);
        EXPECT_EQ(cell[1], 0xD8);
        EXPECT_EQ(cell[cell.size() - 2], 0xFF);
        EXPECT_EQ(cell[cell.size() - 1], 0xD9);
    }
}

TEST_F(ThreeLevelJpegRun, SecondLevelIsHalfSizeInTwentyCells)
{
    const TsrFile f = level(2);
    EXPECT_EQ(f.width, 500);
    EXPECT_EQ(f.height, 400);
    EXPECT_EQ(f.cellSize, 110);
    EXPECT_EQ(f.decimation, 2);
    // The table shrinks with the grid: 5 x 4 cells give 22 + 80 = 102.
    EXPECT_EQ(f.dataStart, 22 + 4 * 20);
    EXPECT_EQ(f.ends.size(), 20u);
}

TEST_F(ThreeLevelJpegRun, LastLevelIsOneCellEndingAtTheFileSize)
{
    const TsrFile f = level(3);
    EXPECT_EQ(f.width, 250);
    EXPECT_EQ(f.height, 200);
    // The last level ignores the requested 110 and takes its larger side, 250, as the cell size.
    EXPECT_EQ(f.cellSize, 250);
    EXPECT_EQ(f.decimation, 4);
    EXPECT_EQ(f.dataStart, 26);
    ASSERT_EQ(f.ends.size(), 1u);
    // End offsets count from the start of the file, not from the data start, so the last one
    // equals the file size.
    EXPECT_EQ(static_cast<std::size_t>(f.ends[0]), f.bytes.size());
}

TEST_F(ThreeLevelJpegRun, ShowsEachLevelInTurnThenDoneAndLeavesOnlyTheLevelFiles)
{
    EXPECT_EQ(levelsShown_, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(completed_);
    // The whole listing is compared, so a temporary file left behind would fail here as well.
    EXPECT_EQ(filesIn(dir_->path() / "out"), (std::vector<std::string>{"1.tsr", "2.tsr", "3.tsr"}));
}

// One level of the nine-level run with the values its header must hold.
struct DecimationRow {
    int level;
    int decimation;
    int cellSize;  // 110, or the larger side at the last level of the run
    friend void PrintTo(const DecimationRow& row, std::ostream* os) { *os << "level " << row.level; }
};
class LevelFileDecimation : public testing::TestWithParam<DecimationRow> {};

// Nine levels of a 1000 x 800 source, more than it allows (the pass writes what it is given).
TEST_P(LevelFileDecimation, KeepsTheLowEightBitsOfTheFactor)
{
    TempDir dir;
    OpenedSource run(writeScene(dir, 1000, 800, 24), dir.path().string());
    // The pass is called directly instead of through the start command, so the folder and level
    // count are put into the state by hand. That also gets past the limit of three levels for this
    // source size.
    run.state.OutputFolder = dir.path().string();
    run.state.LevelsToWrite = 9;
    // The pass reads through this scope's file, so the scope has to stay alive until the pass
    // returns.
    const engine::SourceScope source(run.state);
    engine::writeLevelsInOnePass(engine::levelJobsOf(run.state), engine::passFileOf(run.state.SourcePath, source.file(), run.state.Source),
                                 run.state, run.panel, 1);

    std::string problem;
    const auto f = readTsr(dir.file(std::to_string(GetParam().level) + ".tsr"), problem);
    ASSERT_TRUE(f) << problem;
    EXPECT_EQ(f->decimation, GetParam().decimation);
    // Level 9 is the last of the run and measures 1000 / 256 by 800 / 256, which is 3 x 3, hence
    // its cell size of 3. Level 8 is only 7 x 6 but, not being last, keeps 110.
    EXPECT_EQ(f->cellSize, GetParam().cellSize);
    EXPECT_EQ(f->width, 1000 / (1 << (GetParam().level - 1)));
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelFileDecimation,
                         testing::Values(DecimationRow{3, 4, 110}, DecimationRow{8, 128, 110}, DecimationRow{9, 0, 3}),
                         [](const auto& row) { return "Level" + std::to_string(row.param.level); });

TEST(LevelFilePath, JoinsFolderAndLevelNumberWithOneSlash)
{
    struct Row {
        std::string folder;
        int level;
        std::string path;
    };
    // A slash is added only where one is needed: a folder that ends in one, the root included,
    // gets no second. An empty folder gives a relative name and not a file in the root.
    for (const Row& row : {Row{"/data/out", 12, "/data/out/12.tsr"}, Row{"/data/out/", 12, "/data/out/12.tsr"},
                           Row{"/", 12, "/12.tsr"}, Row{"", 1, "1.tsr"}, Row{"out", 3, "out/3.tsr"}}) {
        SCOPED_TRACE(row.folder);
        EXPECT_EQ(engine::levelFilePath(row.folder, row.level), row.path);
    }
}

// The one rule for the names of level files and their temporary names, as the engine, the reader and
// the converter apply it.
TEST(LevelFileNames, AreTheLevelNumberWithoutLeadingZerosAndTheirTemporaryForms)
{
    namespace layout = platform::layout;
    struct Name {
        const char* name;
        std::optional<int> level;
        bool temporary;
    };
    // A level number has one to nine digits and no leading zero, so 1000000000 is refused although
    // an int could hold it. A temporary name is a valid level name plus .partial, alone or
    // followed by a dash and exactly six letters or digits; four, seven or a punctuation mark do
    // not match. Temporary names yield no level number, so the two kinds do not overlap.
    const Name names[] = {
        {"1.tsr", 1, false},          {"12.tsr", 12, false},         {"999999999.tsr", 999999999, false},
        {"1000000000.tsr", {}, false}, {"0.tsr", {}, false},         {"01.tsr", {}, false},
        {".tsr", {}, false},          {"1.TSR", {}, false},          {"1a.tsr", {}, false},
        {"1.tsr.partial-Ab3xY9", {}, true}, {"1.tsr.partial", {}, true}, {"07.tsr.partial-Ab3xY9", {}, false},
        {"1.tsr.partial-Ab3x", {}, false}, {"1.tsr.partial-Ab3x!9", {}, false}, {"1.tsr.partial-Ab3xY9z", {}, false},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(layout::levelNumberOf(n.name), n.level);
        EXPECT_EQ(layout::isTemporaryLevelFileName(n.name), n.temporary);
    }
    EXPECT_EQ(layout::levelFileName(12), "12.tsr");
    // The prefix already ends in the dash, so adding six characters must give a name the check
    // recognises.
    EXPECT_TRUE(layout::isTemporaryLevelFileName(layout::temporaryLevelFilePrefix(7) + "a1B2c3"));
}

TEST(LevelFilePath, EmptyOutputFolderMeansTheCurrentDirectory)
{
    TempDir dir;
    const std::string source = writeScene(dir, 300, 200, 24);
    std::filesystem::create_directory(dir.path() / "cwd");
    // The current directory belongs to the whole process, so it is saved here and put back after
    // the run for the tests that follow.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path() / "cwd");
    OpenedSource run(source, "");
    run.start();
    std::filesystem::current_path(previous);
    // A source 200 pixels high is below the minimum for halving, so one level is all the run can
    // write.
    EXPECT_EQ(filesIn(dir.path() / "cwd"), std::vector<std::string>{"1.tsr"});
}

TEST(LevelFileLimit, RefusesACellEndingPastTheLargestSignedOffset)
{
    struct Row {
        std::int64_t end;
        std::size_t bytes;
        bool fits;
    };
    // The limit is 2147483647 inclusive: 2147483000 + 647 reaches it and fits, one byte more does
    // not. An empty cell at the limit still fits because the end does not move. The fourth row has
    // a size that fits by itself and fails only once the 342 bytes before it are added.
    for (const Row& row : {Row{2147483000, 647, true}, Row{2147483000, 648, false}, Row{342, 2147483647u - 342u, true},
                           Row{342, 2147483647u, false}, Row{2147483647, 0, true}}) {
        SCOPED_TRACE(std::to_string(row.end) + " + " + std::to_string(row.bytes));
        if (row.fits) {
            EXPECT_EQ(engine::nextEndOffset(row.end, row.bytes, "7.tsr", 5, 80, engine::Method::Jpeg), row.end + static_cast<std::int64_t>(row.bytes));
        } else {
            try {
                engine::nextEndOffset(row.end, row.bytes, "7.tsr", 5, 80, engine::Method::Jpeg);
                ADD_FAILURE() << "no error";
            } catch (const engine::ELevelTooLarge& e) {
                EXPECT_NE(std::string(e.what()).find("\"7.tsr\""), std::string::npos) << e.what();
                // The cell index passed in counts from 0 while the message counts from 1, so index
                // 5 is reported as cell 6.
                EXPECT_NE(std::string(e.what()).find("cell 6 of 80"), std::string::npos) << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace tessaro::testsupport
