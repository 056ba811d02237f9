// Folders read as pyramids: what a conversion writes belongs together, and each harm done to a real
// small pyramid is named by the level it is in and the rule it breaks.
#include <gtest/gtest.h>

#include "reader/pyramid.hpp"
#include "tests/reader/reader_fixture.hpp"

namespace tessaro::testsupport {
namespace {

namespace fs = std::filesystem;
using reader::ECellInvalid;
using reader::EPyramidUnreadable;
using reader::Pyramid;

// Every problem of the folder as a checker lists it: the pyramid's own, then every cell of its levels
// that does not decode, each as "k.tsr: reason".
std::vector<std::string> problemsOf(const fs::path& folder)
{
    const Pyramid p = Pyramid::inspect(folder.string());
    std::vector<std::string> found;
    for (const auto& problem : p.problems()) found.push_back(problem.message);
    for (std::size_t k = 0; k < p.levels().size(); ++k) {
        const auto& level = p.levels()[k];
        for (int r = 0; r < level.rows(); ++r)
            for (int c = 0; c < level.columns(); ++c) {
                if (level.cellEmpty(level.cellIndex(c, r))) continue;
                try {
                    level.decodeCell(c, r);
                } catch (const ECellInvalid& e) {
                    found.push_back(std::to_string(k + 1) + ".tsr: " + e.reason());
                }
            }
    }
    return found;
}

struct GoodRow {
    std::string name;
    friend void PrintTo(const GoodRow& row, std::ostream* os) { *os << row.name; }
    PyramidSettings settings;
    std::vector<std::pair<int, int>> grids;  // columns and rows of each level, as the design fixes them
};

class GoodPyramid : public testing::TestWithParam<GoodRow> {};

TEST_P(GoodPyramid, VerifiesWithoutProblems)
{
    TempDir dir;
    makePyramid(dir, dir.path() / "out", GetParam().settings);
    EXPECT_EQ(problemsOf(dir.path() / "out"), std::vector<std::string>{});
    const Pyramid p = Pyramid::open((dir.path() / "out" / "1.tsr").string());
    EXPECT_TRUE(p.complete());
    ASSERT_EQ(p.levels().size(), GetParam().grids.size());
    for (std::size_t k = 0; k < p.levels().size(); ++k) {
        SCOPED_TRACE(k + 1);
        EXPECT_EQ(p.levels()[k].columns(), GetParam().grids[k].first);
        EXPECT_EQ(p.levels()[k].rows(), GetParam().grids[k].second);
    }
}

// 500 x 620 at 110: 5 x 6, then 250 x 310 in 3 x 3, then 125 x 155 in one cell. 1001 x 801 at 50
// halves to 500 x 400, 250 x 200 (one cell); one level is the whole image in one cell.
INSTANTIATE_TEST_SUITE_P(
    Reader, GoodPyramid,
    testing::Values(GoodRow{"Jpeg24", PyramidSettings(), {{5, 6}, {3, 3}, {1, 1}}},
                    GoodRow{"Png24", PyramidSettings().png(), {{5, 6}, {3, 3}, {1, 1}}},
                    GoodRow{"Jpeg8Grey", PyramidSettings().eightBit().greyscale(), {{5, 6}, {3, 3}, {1, 1}}},
                    GoodRow{"Png8", PyramidSettings().eightBit().png(), {{5, 6}, {3, 3}, {1, 1}}},
                    GoodRow{"OddSizeSmallCells", PyramidSettings().cell("50").size(1001, 801), {{21, 17}, {10, 8}, {1, 1}}},
                    GoodRow{"OneLevel", PyramidSettings().levelCount("1"), {{1, 1}}}),
    [](const auto& row) { return row.param.name; });

// Harms a copy of the 3-level JPEG and PNG pyramids of the 500 x 620 source; returns the problem the
// reader must name. `other` holds the same source's pyramid at cell size 100 with 3 levels.
struct FolderDamage {
    std::string name;
    friend void PrintTo(const FolderDamage& row, std::ostream* os) { *os << row.name; }
    std::string method;
    std::function<std::string(const fs::path& folder, const fs::path& other)> harm;
};

class DamagedPyramid : public testing::TestWithParam<FolderDamage> {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new TempDir;
        for (const std::string method : {"jpeg", "png"}) {
            makePyramid(*scratch_, scratch_->path() / method, PyramidSettings().by(method));
            makePyramid(*scratch_, scratch_->path() / (method + "100"), PyramidSettings().by(method).cell("100"));
        }
    }
    static void TearDownTestSuite()
    {
        delete scratch_;
        scratch_ = nullptr;
    }
    static TempDir* scratch_;
};
TempDir* DamagedPyramid::scratch_ = nullptr;

TEST_P(DamagedPyramid, NamesTheLevelAndTheProblem)
{
    const FolderDamage& d = GetParam();
    TempDir dir;
    const fs::path folder = dir.path() / "copy";
    fs::copy(scratch_->path() / d.method, folder);
    const std::string expected = d.harm(folder, scratch_->path() / (d.method + "100"));
    EXPECT_EQ(problemsOf(folder), std::vector<std::string>{expected});
}

// Replaces cell `index` of a level file by other bytes, the table made anew.
void replaceCell(const fs::path& file, std::size_t index, std::vector<std::uint8_t> bytes)
{
    const auto original = fileBytes(file);
    auto cells = cellsOf(original);
    cells[index] = std::move(bytes);
    writeBytes(file, withCells(original, cells));
}

std::vector<std::uint8_t> cellOf(const fs::path& file, std::size_t index) { return cellsOf(fileBytes(file))[index]; }

INSTANTIATE_TEST_SUITE_P(
    Reader, DamagedPyramid,
    testing::Values(
        FolderDamage{"WrongSignature", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         auto b = fileBytes(f / "2.tsr");
                         b[0] = 't';
                         writeBytes(f / "2.tsr", b);
                         return R"(2.tsr: the signature is not "TSR31")";
                     }},
        FolderDamage{"TableCutShort", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         auto b = fileBytes(f / "1.tsr");
                         b.resize(100);
                         writeBytes(f / "1.tsr", b);
                         return "1.tsr: 100 bytes, shorter than its table of 30 entries (data start 142)";
                     }},
        FolderDamage{"CellDoesNotDecodeJpeg", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         replaceCell(f / "1.tsr", 7, std::vector<std::uint8_t>(300, 0x55));
                         return "1.tsr: cell 7 (column 2, row 1) does not decode: Not a JPEG file: starts with 0x55 0x55";
                     }},
        FolderDamage{"CellCutShortJpeg", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         auto cell = cellOf(f / "1.tsr", 12);
                         cell.resize(cell.size() / 2);  // the library would fill the rest in grey
                         replaceCell(f / "1.tsr", 12, cell);
                         return "1.tsr: cell 12 (column 2, row 2) does not decode: Premature end of JPEG file";
                     }},
        FolderDamage{"CellDoesNotDecodePng", "png",
                     [](const fs::path& f, const fs::path&) {
                         auto cell = cellOf(f / "2.tsr", 4);
                         cell[cell.size() - 13] ^= 0xFF;  // the last image data chunk's CRC, before the end chunk
                         replaceCell(f / "2.tsr", 4, cell);
                         return "2.tsr: cell 4 (column 1, row 1) does not decode: This \"Portable Network Graphics\" image "
                                "is not valid because it contains invalid pieces of data (crc error)";
                     }},
        FolderDamage{"CellOfAnotherSizeJpeg", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         replaceCell(f / "1.tsr", 0, cellOf(f / "1.tsr", 4));  // the last column's, 60 wide
                         return "1.tsr: cell 0 (column 0, row 0) is 60 x 110, the grid gives it 110 x 110";
                     }},
        FolderDamage{"CellOfAnotherSizePng", "png",
                     [](const fs::path& f, const fs::path&) {
                         replaceCell(f / "2.tsr", 8, cellOf(f / "2.tsr", 0));  // a whole cell in the corner
                         return "2.tsr: cell 8 (column 2, row 2) is 110 x 110, the grid gives it 30 x 90";
                     }},
        FolderDamage{"LevelOfAnotherRun", "jpeg",
                     [](const fs::path& f, const fs::path& other) {
                         fs::copy_file(other / "2.tsr", f / "2.tsr", fs::copy_options::overwrite_existing);
                         return "2.tsr: cell size 100, level 1 has 110";
                     }},
        FolderDamage{"LevelOfAnotherMethod", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         auto b = fileBytes(f / "3.tsr");
                         b[16] = 1;
                         writeBytes(f / "3.tsr", b);
                         return "3.tsr: method png, level 1 has jpeg";
                     }},
        FolderDamage{"LevelOfAnotherSize", "png",
                     [](const fs::path& f, const fs::path&) {
                         auto b = fileBytes(f / "3.tsr");
                         putLe32(b, 5, 124);
                         writeBytes(f / "3.tsr", b);
                         return "3.tsr: 124 x 155, level 1 (500 x 620) gives 125 x 155 at level 3";
                     }},
        FolderDamage{"Gap", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         fs::remove(f / "2.tsr");
                         return "2.tsr: missing, though 3.tsr exists";
                     }},
        FolderDamage{"LastLevelMissing", "png",
                     [](const fs::path& f, const fs::path&) {
                         fs::remove(f / "3.tsr");
                         return "3.tsr: missing: 2.tsr has 9 cells, and the last level is one cell holding the whole level";
                     }},
        FolderDamage{"StoppedLevel", "jpeg",
                     [](const fs::path& f, const fs::path&) {
                         // As the writer leaves a stopped level: the cells not encoded end where the data ends.
                         const auto original = fileBytes(f / "2.tsr");
                         auto cells = cellsOf(original);
                         for (std::size_t i = 3; i < cells.size(); ++i) cells[i].clear();
                         writeBytes(f / "2.tsr", withCells(original, cells));
                         return "2.tsr: 6 of 9 cells empty (a stopped run)";
                     }}),
    [](const auto& row) { return row.param.name; });

// A run stopped in the middle of level 2: every level is kept with the cells done by then, and the
// reader calls each level that is not whole stopped.
TEST(StoppedRun, LeavesEveryLevelWithItsFinishedCells)
{
    TempDir dir;
    const std::string source = writeScene(dir, 500, 620, 24);
    OpenedSource run(source, dir.file("out"));
    fs::create_directories(dir.path() / "out");
    run.panel.methodItem = "jpeg";
    // Level 2's first six cells come with level 1's pass over the source; the stop comes one cell
    // into the rest, once level 2 is shown.
    run.panel.onPump = [&] {
        if (run.panel.shownLevel == 2 && run.state.CellsDone == 7) tessaro::engine::Button1Click(run.state);
    };
    run.start();
    const Pyramid p = Pyramid::inspect(dir.file("out"));
    ASSERT_EQ(p.levels().size(), 3u);
    const int done = run.state.CellsDone;
    ASSERT_GT(done, 0);
    ASSERT_LT(done, 9);
    EXPECT_EQ(p.levels()[0].emptyCells(), 0);
    EXPECT_EQ(p.levels()[1].emptyCells(), 9 - done);
    std::vector<std::string> expected{"2.tsr: " + std::to_string(9 - done) + " of 9 cells empty (a stopped run)"};
    if (p.levels()[2].emptyCells() == 1) expected.push_back("3.tsr: 1 of 1 cells empty (a stopped run)");
    EXPECT_EQ(problemsOf(dir.path() / "out"), expected);
}

// A second run with fewer levels rewrites levels 1 and 2 (now the last, one cell) and leaves the first
// run's 3.tsr beside them: the folder looks like one pyramid and is two.
TEST(SecondRun, WithFewerLevelsLeavesAnOldLevelThatDoesNotBelong)
{
    TempDir dir;
    makePyramid(dir, dir.path() / "out", PyramidSettings().levelCount("3"));
    makePyramid(dir, dir.path() / "out", PyramidSettings().levelCount("2"));
    EXPECT_EQ(problemsOf(dir.path() / "out"),
              std::vector<std::string>{"3.tsr: follows 2.tsr, the last level (one cell holding the whole level)"});
    const Pyramid p = Pyramid::open(dir.file("out"));
    ASSERT_EQ(p.levels().size(), 2u);
    EXPECT_EQ(p.levels()[1].cellCount(), 1);
}

TEST(PyramidFolder, UnreadableOrWithoutLevelOneIsRefused)
{
    TempDir dir;
    fs::create_directories(dir.path() / "empty");
    std::ofstream(dir.path() / "empty" / "01.tsr") << "not a level number";
    std::ofstream(dir.path() / "empty" / "1.tsr.partial") << "a killed run's file";
    for (const auto& [folder, message] :
         {std::pair{dir.file("empty"), dir.file("empty") + ": holds no level file (1.tsr, 2.tsr, ...)"},
          std::pair{dir.file("nowhere"), dir.file("nowhere") + ": cannot be read (No such file or directory)"},
          // A file other than a level file is named as given, not by its folder.
          std::pair{dir.file("empty/01.tsr"), dir.file("empty/01.tsr") + ": is neither a folder nor a level file (1.tsr, 2.tsr, ...)"}}) {
        SCOPED_TRACE(folder);
        try {
            Pyramid::inspect(folder);
            FAIL() << "opened";
        } catch (const EPyramidUnreadable& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }

    // A damaged level 1: a checker gets the problem, a viewer is refused.
    fs::create_directories(dir.path() / "damaged");
    std::ofstream(dir.path() / "damaged" / "1.tsr") << "TSR30 and nothing else";
    const Pyramid p = Pyramid::inspect(dir.file("damaged"));
    EXPECT_TRUE(p.levels().empty());
    ASSERT_EQ(p.problems().size(), 1u);
    EXPECT_EQ(p.problems()[0].message, R"(1.tsr: the signature is not "TSR31")");
    EXPECT_EQ(p.problems()[0].level, 1);
    try {
        Pyramid::open(dir.file("damaged"));
        FAIL() << "opened";
    } catch (const EPyramidUnreadable& e) {
        EXPECT_EQ(std::string(e.what()), dir.file("damaged") + R"(: has no usable level 1 (1.tsr: the signature is not "TSR31"))");
    }
}

}  // namespace
}  // namespace tessaro::testsupport
