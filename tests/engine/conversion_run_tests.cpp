// The conversion run: the levels field, the stop command, and level files that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/conversion_errors.hpp"
#include "engine/level_writer.hpp"
#include "tests/engine/conversion_fixture.hpp"
#include "tests/engine/tsr_file.hpp"
#include "tests/support/file_size_limit.hpp"

namespace tessaro::testsupport {
namespace {

// A folder with a 1000 x 800 source (three levels at cell size 110) and an empty output folder.
struct RunFolder {
    TempDir dir;
    std::string source = WriteScene(dir, 1000, 800, 24);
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
    EXPECT_EQ(FilesIn(f.out), (std::vector<std::string>{"1.tsr", "2.tsr", "3.tsr"}));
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
        EXPECT_TRUE(FilesIn(f.out).empty());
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
    const auto level = ReadTsr(f.level(1), problem);
    ASSERT_TRUE(level) << problem;
    EXPECT_EQ(level->cellSize, 1000);
    EXPECT_EQ(level->ends.size(), 1u);
}

TEST(ConversionRun, StartWithoutASourceDoesNothingButHideDone)
{
    engine::ConversionState state;
    RunPanel panel;
    panel.completedShown = true;
    engine::SpeedButton3Click(state, panel);
    EXPECT_FALSE(panel.completedShown);
    EXPECT_EQ(panel.previewSwitchedOff, 0);
    EXPECT_TRUE(panel.levelsShown.empty());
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

TEST(StopCommand, InLevelTwoFinishesItsFileWithTheCellsDoneAndBeginsNoOther)
{
    RunFolder f;
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "3";
    run.panel.stopAfterPumps = 80 + 5;  // all of level 1, then five cells of level 2
    run.start();

    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_EQ(FilesIn(f.out), (std::vector<std::string>{"1.tsr", "2.tsr"}));
    std::string problem;
    const auto first = ReadTsr(f.level(1), problem);
    ASSERT_TRUE(first) << problem;
    EXPECT_EQ(first->ends.size(), 80u);

    const auto second = ReadTsr(f.level(2), problem);
    ASSERT_TRUE(second) << problem;
    EXPECT_EQ(second->width, 500);
    ASSERT_EQ(second->ends.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        SCOPED_TRACE("cell " + std::to_string(i));
        const auto cell = second->cell(i);
        if (i < 5) {
            ASSERT_GE(cell.size(), 2u);
            EXPECT_EQ(cell[0], 0xFF);
            EXPECT_EQ(cell[1], 0xD8);
        } else {
            EXPECT_TRUE(cell.empty());  // never encoded: ends where the data ends
        }
    }

    // The next start clears the stop and writes every level again.
    run.panel.stopAfterPumps = -1;
    run.start();
    EXPECT_TRUE(run.panel.completedShown);
    EXPECT_EQ(FilesIn(f.out), (std::vector<std::string>{"1.tsr", "2.tsr", "3.tsr"}));
    ASSERT_TRUE(ReadTsr(f.level(2), problem)) << problem;
}

TEST(StopCommand, AfterTheLastCellOfALevelBeginsNoFurtherLevel)
{
    RunFolder f;
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "3";
    run.panel.stopAfterPumps = 80;
    run.start();
    EXPECT_EQ(FilesIn(f.out), std::vector<std::string>{"1.tsr"});
    EXPECT_EQ(run.panel.levelsShown, std::vector<int>{1});
    EXPECT_FALSE(run.panel.completedShown);
}

TEST(LevelFileSafety, AFileOfAnEarlierRunIsGoneWhileItsLevelIsWritten)
{
    RunFolder f;
    ASSERT_TRUE(writeFile(f.level(1), Bytes(5000, 0xAB)));
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "2";
    bool oldFileSeen = false;
    bool temporarySeen = false;
    run.panel.onPump = [&] {
        if (run.panel.shownLevel != 1) return;
        const auto names = FilesIn(f.out);
        oldFileSeen |= std::find(names.begin(), names.end(), "1.tsr") != names.end();
        temporarySeen |= names.size() == 1 && names[0] != "1.tsr";
    };
    run.start();
    EXPECT_FALSE(oldFileSeen) << "a reader could take the old file for level 1";
    EXPECT_TRUE(temporarySeen) << "level 1 is written under a name of its own";
    std::string problem;
    EXPECT_TRUE(ReadTsr(f.level(1), problem)) << problem;
}

struct UnwritableRow {
    std::string name;
    std::function<std::string(const RunFolder&)> makeFolder;  // the output folder to give
    bool needsNonRoot;
    friend void PrintTo(const UnwritableRow& row, std::ostream* os) { *os << row.name; }
};
class UnwritableOutput : public testing::TestWithParam<UnwritableRow> {};

TEST_P(UnwritableOutput, EndsTheRunWithAClearErrorAndNoDone)
{
    if (GetParam().needsNonRoot && ::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    RunFolder f;
    const std::string folder = GetParam().makeFolder(f);
    OpenedSource run(f.source, folder);
    run.panel.levels = "3";
    try {
        run.start();
        FAIL() << "the run reported success";
    } catch (const engine::ELevelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("1.tsr"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
    }
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_EQ(run.panel.levelsShown, std::vector<int>{1});
    ::chmod(folder.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnwritableOutput,
    testing::Values(UnwritableRow{"MissingFolder", [](const RunFolder& f) { return (f.out / "missing").string(); }, false},
                    UnwritableRow{"PathThroughAFile",
                                  [](const RunFolder& f) {
                                      writeFile((f.out / "plain").string(), Bytes(3, 0));
                                      return (f.out / "plain").string();
                                  },
                                  false},
                    UnwritableRow{"ReadOnlyFolder",
                                  [](const RunFolder& f) {
                                      ::chmod(f.out.c_str(), 0555);
                                      return f.out.string();
                                  },
                                  true}),
    [](const auto& row) { return row.param.name; });


TEST(LevelFileSafety, AFailedWriteRaisesAndRemovesTheHalfWrittenLevel)
{
    RunFolder f;
    ASSERT_TRUE(writeFile(f.level(1), Bytes(10, 0xAB)));
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "3";
    {
        FileSizeLimit limit(20000);  // the header, the table and a few cells of level 1
        try {
            run.start();
            ADD_FAILURE() << "the run reported success";
        } catch (const engine::ELevelFileError& e) {
            EXPECT_NE(std::string(e.what()).find("1.tsr"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("cannot be written"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_GT(run.panel.pumps, 0) << "the limit should strike in the middle of the level";
    EXPECT_TRUE(FilesIn(f.out).empty());
}

TEST(LevelFileSafety, AnErrorInTheMiddleOfALevelRemovesItsFile)
{
    RunFolder f;
    OpenedSource run(f.source, f.out.string());
    run.panel.levels = "3";
    run.panel.onPump = [&] {
        if (run.panel.pumps == 80 + 7) RaiseError<EStreamError>(message::StreamOutOfMemory);
    };
    EXPECT_THROW(run.start(), EStreamError);
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_EQ(FilesIn(f.out), std::vector<std::string>{"1.tsr"});
    std::string problem;
    EXPECT_TRUE(ReadTsr(f.level(1), problem)) << "the level finished before the error stays complete: " << problem;
}

TEST(LevelFileSafety, ACellTooLargeForItsCodecIsRefusedBeforeItsFileIsMade)
{
    TempDir dir;
    // One level (1 row high), one cell wider than a JPEG can be.
    const std::string source = WriteScene(dir, 70000, 1, 24);
    std::filesystem::create_directory(dir.path() / "out");
    OpenedSource run(source, dir.file("out"));
    EXPECT_THROW(run.start(), Exception);
    EXPECT_FALSE(run.panel.completedShown);
    EXPECT_TRUE(FilesIn(dir.path() / "out").empty());
}

}  // namespace
}  // namespace tessaro::testsupport
