// The conversion run: the levels field, the stop command, and level files that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/conversion_errors.hpp"
#include "engine/engine_errors.hpp"
#include "engine/level_writer.hpp"
#include "reader/pyramid.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/support/tsr_file.hpp"
#include "tests/support/file_size_limit.hpp"

namespace tessaro::testsupport {
namespace {

// A folder with a 1000 x 800 source (three levels at cell size 110) and an empty output folder.
struct RunFolder {
    TempDir dir;
    std::string source = writeScene(dir, 1000, 800, 24);
    std::filesystem::path out = dir.path() / "out";
    RunFolder() { std::filesystem::create_directory(out); }
    std::string level(int k) const { return (out / (std::to_string(k) + ".tsr")).string(); }
};

TEST(ConversionRun, LevelsFieldAboveTheMaximumIsLimitedAndShown)
{
    RunFolder f;
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "5";
    run.start();
    EXPECT_EQ(run.panel.levels, "3");
    EXPECT_EQ(run.state.LevelsToWrite, 3);
    EXPECT_EQ(filesIn(f.out), (std::vector<std::string>{"1.tsr", "2.tsr", "3.tsr"}));
    EXPECT_TRUE(run.panel.completedShown);
}

TEST(ConversionRun, LevelsFieldWithoutAPositiveNumberWritesNothingAndShowsDone)
{
    for (const std::string text : {"0", "-2", "abc", ""}) {
        SCOPED_TRACE("levels field '" + text + "'");
        RunFolder f;
        OpenedSource run(f.source, f.out.string());
        run.panel.levels = text;
        run.start();
        EXPECT_TRUE(filesIn(f.out).empty());
        EXPECT_TRUE(run.panel.levelsShown.empty());
        EXPECT_TRUE(run.panel.completedShown);
    }
}

TEST(ConversionRun, OneLevelHoldsTheWholeImageInOneCell)
{
    RunFolder f;
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "1";
    run.start();
    std::string problem;
    const auto level = readTsr(f.level(1), problem);
    ASSERT_TRUE(level) << problem;
    EXPECT_EQ(level->cellSize, 1000);
    EXPECT_EQ(level->ends.size(), 1u);
}

// The panel is shown the plan the run writes, once: every level's size and grid as its file holds
// them. A run refused before any file is made shows none.
TEST(ConversionRun, ShowsThePanelThePlanItWritesOnceAndNoneWhenRefused)
{
    RunFolder f;
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "3";
    run.start();
    ASSERT_EQ(run.panel.plansShown, 1);
    ASSERT_EQ(run.panel.planShown.size(), 3u);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        std::string problem;
        const auto file = readTsr(f.level(k), problem);
        ASSERT_TRUE(file) << problem;
        const engine::LevelGeometry& planned = run.panel.planShown[static_cast<std::size_t>(k - 1)].level;
        EXPECT_EQ(planned.Width, file->width);
        EXPECT_EQ(planned.Height, file->height);
        EXPECT_EQ(planned.CellSize, file->cellSize);
        EXPECT_EQ(planned.CellCount, static_cast<std::int64_t>(file->ends.size()));
    }

    TempDir dir;
    std::filesystem::create_directory(dir.path() / "out");
    OpenedSource refused(writeScene(dir, 70000, 1, 24), dir.file("out"));
    EXPECT_THROW(refused.start(), Exception);
    EXPECT_EQ(refused.panel.plansShown, 0);
}

// Fault guarded: a start after a refused source wrote nothing and reported the run as done.
TEST(ConversionRun, StartWithoutASourceReadIsRefusedAndNeverShowsDone)
{
    for (const bool refusedSource : {false, true}) {
        SCOPED_TRACE(refusedSource ? "the source opened last was refused" : "no source opened");
        RunFolder f;
        engine::ConversionState state;
        RunPanel panel;
        panel.state = &state;
        panel.outputFolder = f.out.string();
        panel.levels = "3";
        if (refusedSource) {
            state.SourcePath = f.source;
            engine::ReadSourceHeader(state, panel);
            ASSERT_TRUE(writeFile(f.source, Bytes(20, 0)));
            EXPECT_THROW(engine::ReadSourceHeader(state, panel), engine::ESourceError);
        }
        panel.completedShown = true;
        try {
            engine::SpeedButton3Click(state, panel);
            ADD_FAILURE() << "the run went ahead";
        } catch (const engine::ENoSourceRead& e) {
            EXPECT_EQ(std::string(e.what()), "No source has been read: open a source file before starting a conversion");
        }
        EXPECT_FALSE(panel.completedShown);
        EXPECT_EQ(panel.previewSwitchedOff, 0);
        EXPECT_TRUE(panel.levelsShown.empty());
        EXPECT_TRUE(filesIn(f.out).empty());
    }
}

TEST(ConversionRun, StartLeavesPreviewModeBeforeTheFirstLevel)
{
    RunFolder f;
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "1";
    run.state.PreviewMode = true;
    run.state.StopRequested = true;  // left from an earlier stopped run
    bool previewOffAtFirstPump = false;
    run.panel.onPump = [&] { previewOffAtFirstPump = !run.state.PreviewMode && run.panel.previewSwitchedOff == 1; };
    run.start();
    EXPECT_TRUE(previewOffAtFirstPump);
    EXPECT_TRUE(run.panel.completedShown);
}

// What --verify's reader says of a folder: the problems of the pyramid it finds.
std::vector<std::string> problemsOf(const std::filesystem::path& folder)
{
    const reader::Pyramid pyramid = reader::Pyramid::inspect(folder.string());
    std::vector<std::string> found;
    for (const auto& problem : pyramid.problems()) found.push_back(problem.message);
    return found;
}

// Every level of a stopped run is in place with the contiguous run of its cells finished by the stop,
// as the state reports them, and the rest empty; --verify's reader calls each level not whole stopped
// and finds nothing else.
void expectStoppedLevels(const RunFolder& f, const OpenedSource& run, std::size_t levels)
{
    ASSERT_EQ(run.state.LevelsKept.size(), levels);
    std::vector<std::string> expected;
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= levels; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        names.push_back(std::to_string(k) + ".tsr");
        std::string problem;
        const auto level = readTsr(f.level(static_cast<int>(k)), problem);
        ASSERT_TRUE(level) << problem;
        const engine::LevelKept kept = run.state.LevelsKept[k - 1];
        ASSERT_EQ(kept.cellCount, static_cast<std::int64_t>(level->ends.size()));
        for (std::size_t i = 0; i < level->ends.size(); ++i) {
            const auto cell = level->cell(i);
            if (static_cast<std::int64_t>(i) < kept.cells) {
                ASSERT_GE(cell.size(), 2u) << "cell " << i;
                EXPECT_EQ(cell[0], 0xFF);
                EXPECT_EQ(cell[1], 0xD8);
            } else {
                ASSERT_TRUE(cell.empty()) << "cell " << i << " past the finished ones";
            }
        }
        if (kept.cells < kept.cellCount) {
            expected.push_back(names.back() + ": " + std::to_string(kept.cellCount - kept.cells) + " of " +
                               std::to_string(kept.cellCount) + " cells empty (a stopped run)");
        }
    }
    EXPECT_EQ(filesIn(f.out), names);
    EXPECT_EQ(problemsOf(f.out), expected);
}

struct StopRow {
    std::string name;
    int threads;
    int level;  // the level shown when the stop comes
    int cells;  // its cells done by then
    friend void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }
};
class StopAtACell : public testing::TestWithParam<StopRow> {};

// Fault guarded: a stop kept level 1 alone although the higher levels were mostly encoded, and a
// rerun stopped beside an earlier pyramid left that run's higher levels under this run's numbers.
TEST_P(StopAtACell, KeepsEveryLevelWithItsFinishedCellsAndNoEarlierFile)
{
    const StopRow& row = GetParam();
    RunFolder f;
    {
        // An earlier pyramid of another cell size, and a file of a number this run does not write.
        OpenedSource earlier(f.source, f.out.string(), "64");
        earlier.panel.levels = "3";
        earlier.start();
        ASSERT_TRUE(writeFile(f.level(5), Bytes(40, 1)));
    }
    OpenedSource run(f.source, f.out.string(), "110", row.threads);
    run.panel.levels = "3";
    run.panel.onPump = [&] {
        if (run.panel.shownLevel == row.level && run.state.CellsDone >= row.cells) engine::Button1Click(run.state);
    };
    run.start();
    EXPECT_FALSE(run.panel.completedShown);
    ASSERT_FALSE(run.state.LevelsKept.empty());
    EXPECT_GE(run.state.LevelsKept[static_cast<std::size_t>(row.level - 1)].cells, row.cells);
    std::filesystem::remove(f.level(5));
    expectStoppedLevels(f, run, 3);
    std::string problem;
    for (int k = 1; k <= 2; ++k) EXPECT_EQ(readTsr(f.level(k), problem)->cellSize, 110) << "an earlier file stayed as level " << k;

    // The next start clears the stop and writes every level again.
    run.panel.onPump = nullptr;
    run.start();
    EXPECT_TRUE(run.panel.completedShown);
    EXPECT_EQ(problemsOf(f.out), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(StopCommand, StopAtACell,
                         testing::Values(StopRow{"FirstCellOnThisThread", 1, 1, 1}, StopRow{"MidLevelOneOnThisThread", 1, 1, 40},
                                         StopRow{"LastButOneCellOnThisThread", 1, 1, 79},
                                         StopRow{"FirstCellOnFourWorkers", 4, 1, 1}, StopRow{"MidLevelOneOnFourWorkers", 4, 1, 40},
                                         StopRow{"LastButOneCellOnFourWorkers", 4, 1, 79},
                                         // Level 2's first three bands of cells (15 cells) come with level 1's
                                         // pass; the stop comes two cells into the rest.
                                         StopRow{"InLevelTwoOnThisThread", 1, 2, 17}),
                         [](const auto& row) { return row.param.name; });

// Fault guarded: the earlier file of a level was removed when the level began, so a level that
// never got finished lost it.
TEST(LevelFileSafety, AnEarlierFileStaysWholeUntilTheNewOneReplacesIt)
{
    RunFolder f;
    const Bytes earlier(5000, 0xAB);
    ASSERT_TRUE(writeFile(f.level(1), earlier));
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "2";
    int pumpsWithTheEarlierFile = 0;
    run.panel.onPump = [&] {
        const auto names = filesIn(f.out);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], "1.tsr");
        for (std::size_t i = 1; i < names.size(); ++i)
            EXPECT_TRUE(engine::isTemporaryLevelFileName(names[i]) || names[i] == "2.tsr")
                << "levels are written under names of their own: " << names[i];
        // At every moment 1.tsr is either the earlier file or the new, whole one.
        if (readAllBytes(f.level(1)) == earlier) {
            ++pumpsWithTheEarlierFile;
            return;
        }
        std::string problem;
        EXPECT_TRUE(readTsr(f.level(1), problem)) << problem;
    };
    run.start();
    EXPECT_GT(pumpsWithTheEarlierFile, 0);
    EXPECT_EQ(filesIn(f.out), (std::vector<std::string>{"1.tsr", "2.tsr"}));
    std::string problem;
    EXPECT_TRUE(readTsr(f.level(1), problem)) << problem;
}

struct UnwritableRow {
    std::string name;
    std::function<std::string(const RunFolder&)> makeFolder;  // the output folder to give
    std::string message;  // FOLDER for the folder given
    bool levelBegun;      // refused at level 1 (a level file), or before (the folder)
    bool needsNonRoot;
    friend void PrintTo(const UnwritableRow& row, std::ostream* os) { *os << row.name; }
};
class UnwritableOutput : public testing::TestWithParam<UnwritableRow> {};

TEST_P(UnwritableOutput, EndsTheRunWithAClearErrorAndNoDone)
{
    const UnwritableRow& row = GetParam();
    if (row.needsNonRoot && ::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    RunFolder f;
    const std::string folder = row.makeFolder(f);
    OpenedSource run(f.source, folder);
    run.panel.levels = "3";
    std::string expected = row.message;
    expected.replace(expected.find("FOLDER"), 6, folder);
    try {
        run.start();
        ADD_FAILURE() << "the run reported success";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), expected);
        if (row.levelBegun)
            EXPECT_TRUE(dynamic_cast<const engine::ELevelFileError*>(&e)) << e.what();
        else
            EXPECT_TRUE(dynamic_cast<const engine::EOutputFolderError*>(&e)) << e.what();
    }
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_EQ(run.panel.levelsShown, row.levelBegun ? std::vector<int>{1} : std::vector<int>{});
    ::chmod(folder.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnwritableOutput,
    testing::Values(
        UnwritableRow{"MissingFolder", [](const RunFolder& f) { return (f.out / "missing").string(); },
                      R"(The output folder "FOLDER" cannot be opened: No such file or directory)", false, false},
        UnwritableRow{"PathThroughAFile",
                      [](const RunFolder& f) {
                          writeFile((f.out / "plain").string(), Bytes(3, 0));
                          return (f.out / "plain").string();
                      },
                      R"(The output folder "FOLDER" cannot be opened: Not a directory)", false, false},
        UnwritableRow{"SymlinkLoop",
                      [](const RunFolder& f) {
                          std::filesystem::create_symlink(f.out / "loop", f.out / "loop");
                          return (f.out / "loop").string();
                      },
                      R"(The output folder "FOLDER" cannot be opened: Too many levels of symbolic links)", false, false},
        UnwritableRow{"NameOf256Bytes", [](const RunFolder& f) { return (f.out / std::string(256, 'n')).string(); },
                      R"(The output folder "FOLDER" cannot be opened: File name too long)", false, false},
        // The level file is named by its own name in its folder, never by the name it is written under.
        UnwritableRow{"ReadOnlyFolder",
                      [](const RunFolder& f) {
                          ::chmod(f.out.c_str(), 0555);
                          return f.out.string();
                      },
                      R"(The level file "FOLDER/1.tsr" cannot be created: Permission denied)", true, true}),
    [](const auto& row) { return row.param.name; });

TEST(LevelFileSafety, AFailedWriteRaisesAndRemovesTheHalfWrittenLevel)
{
    RunFolder f;
    const Bytes earlier(10, 0xAB);
    ASSERT_TRUE(writeFile(f.level(1), earlier));
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "3";
    {
        FileSizeLimit limit(20000);  // the header, the table and a few cells of level 1
        try {
            run.start();
            ADD_FAILURE() << "the run reported success";
        } catch (const engine::ELevelFileError& e) {
            EXPECT_EQ(std::string(e.what()), R"(The level file ")" + f.level(1) + R"(" cannot be written: File too large)");
        }
    }
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_GT(run.panel.pumps, 0) << "the limit should strike in the middle of the level";
    EXPECT_EQ(filesIn(f.out), std::vector<std::string>{"1.tsr"}) << "the half-written level is gone";
    EXPECT_EQ(readAllBytes(f.level(1)), earlier) << "the earlier file of the level stays as it was";
}

// An error puts nothing of the run in place, not even the levels finished before it: the folder keeps
// the earlier pyramid whole.
TEST(LevelFileSafety, AnErrorInTheMiddleOfTheRunLeavesTheEarlierPyramid)
{
    RunFolder f;
    {
        OpenedSource earlier(f.source, f.out.string(), "64");
        earlier.panel.levels = "3";
        earlier.start();
    }
    std::vector<Bytes> before;
    for (int k = 1; k <= 3; ++k) before.push_back(readAllBytes(f.level(k)));
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "3";
    // Once level 1 is finished and level 2 shown (its last cells still to come).
    run.panel.onPump = [&] {
        if (run.panel.shownLevel == 2) RaiseError<EStreamError>(message::StreamOutOfMemory);
    };
    EXPECT_THROW(run.start(), EStreamError);
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_EQ(filesIn(f.out), (std::vector<std::string>{"1.tsr", "2.tsr", "3.tsr"}));
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(readAllBytes(f.level(k)), before[static_cast<std::size_t>(k - 1)]) << "level " << k;
}

TEST(LevelFileSafety, ACellTooLargeForItsCodecIsRefusedBeforeItsFileIsMade)
{
    TempDir dir;
    // One level (1 row high), one cell wider than a JPEG can be.
    const std::string source = writeScene(dir, 70000, 1, 24);
    std::filesystem::create_directory(dir.path() / "out");
    OpenedSource run(source, dir.file("out"));
    EXPECT_THROW(run.start(), Exception);
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_TRUE(filesIn(dir.path() / "out").empty());
}

}  // namespace
}  // namespace tessaro::testsupport
