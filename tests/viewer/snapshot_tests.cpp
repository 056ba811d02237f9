// tessaro-view --snapshot, run as a script runs it, with no display: the PNG holds the region's
// pixels exactly as the cells decode (checked by libpng against the point-sampled source and against
// libjpeg's decode of the cells), and every bad line or unreadable pyramid has its exit status,
// a message naming the problem, and no picture.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>

#include "tests/engine/reference_codecs.hpp"
#include "tests/viewer/view_waits.hpp"
#include "tests/viewer/viewer_fixture.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;
namespace fs = std::filesystem;

// 600 x 700 at cell size 50: level 1 12 x 14 cells, level 2 300 x 350, level 3 150 x 175 in one cell.
class Folders {
public:
    // The static local is built on the first call and shared by the tests of the process that ask
    // for it, so the conversions run once. Tests must only read these folders, since a change made
    // by one would reach the others.
    static const Folders& get()
    {
        static Folders f;
        return f;
    }
    std::string png, jpeg, damaged, stopped, mixed, empty;

private:
    // If a conversion throws here, the static in get() stays unbuilt and the next call tries again
    // from the start.
    Folders()
    {
        const PyramidSpec spec{.width = 600, .height = 700};
        png = makePyramid(dir_, spec, "png");
        jpeg = makePyramid(dir_, {.width = 600, .height = 700, .method = "jpeg"}, "jpeg");
        damaged = makePyramid(dir_, spec, "damaged");
        // Column 3, row 4 at cell size 50 is y 200 to 249 of level 1. The refused region
        // 100,150,100,100 ends at x 199, y 249, so it takes in the whole cell. Levels 2 and 3 are
        // left as written.
        damageCell(levelPath(damaged, 1), 3, 4);
        // Level 1 has 12 x 14 = 168 cells, so a stop after 40 leaves some of them unwritten and a
        // snapshot of the whole level must meet one.
        stopped = makePyramid(dir_, {.width = 600, .height = 700, .stopAfterCells = 40}, "stopped");
        mixed = makePyramid(dir_, spec, "mixed");
        // The same source at another cell size: its level 2 has the right pixel dimensions for the
        // mixed pyramid and disagrees only in its cells.
        const std::string odd = makePyramid(dir_, {.width = 600, .height = 700, .cellSize = "60"}, "odd");
        // Level 2 is already there, and without overwrite_existing copy_file would report an
        // error. Level 3 stays in place, so mixed has a good level after the break.
        fs::copy_file(levelPath(odd, 2), levelPath(mixed, 2), fs::copy_options::overwrite_existing);
        empty = (dir_.path() / "empty").string();
        fs::create_directories(empty);
    }
    // Holds the folders named above, and is a member so that it lasts as long as the paths into
    // it.
    TempDir dir_;
};

// A status of -1 means no normal exit. No row expects it, so a crash or a timeout can't pass for a
// refusal.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with no display of any kind in its environment.
Ran runView(const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the copy given to the child changes. An inherited QT_QPA_PLATFORM would pick the
    // child's platform plugin for it, so it goes along with the display names.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TESSARO_VIEW_PROGRAM), args);
    // Two minutes, in milliseconds. The wait also returns false when the program could not be
    // started; either way the result is status -1 with no text.
    if (!p.waitForFinished(120000)) return {};
    Ran r;
    // exitCode() means something only after a normal exit, so a crash is mapped to -1 here.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

struct Picture {
    std::string name;
    // A function, not a path: the rows are built when the tests are registered, and this puts off
    // Folders::get() and its conversions until a test runs.
    std::function<std::string(const Folders&)> folder;
    QStringList options;
    int width, height;
    // The colour of picture pixel (x, y).
    std::function<platform::Colour(const Folders&, int x, int y)> expected;
    // googletest finds this by argument-dependent lookup and prints the row's name in place of the
    // bytes of the struct.
    friend void PrintTo(const Picture& row, std::ostream* os) { *os << row.name; }
};

class SnapshotPicture : public testing::TestWithParam<Picture> {};

TEST_P(SnapshotPicture, HoldsTheRegionsPixelsExactlyAsTheCellsDecode)
{
    const Picture& row = GetParam();
    const Folders& f = Folders::get();
    TempDir out;
    const std::string png = out.file("snapshot.png");
    const Ran r = runView(QStringList{QStringLiteral("--snapshot"), q(png)} + row.options + QStringList{q(row.folder(f))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    std::string problem;
    const auto decoded = decodePng(readAllBytes(png), problem);
    ASSERT_TRUE(decoded) << problem;
    // The sizes are asserted, not just expected, because the loop below indexes the decoded pixels
    // by the row's width and height.
    ASSERT_EQ(decoded->width, row.width);
    ASSERT_EQ(decoded->height, row.height);
    EXPECT_FALSE(decoded->paletted);
    // Counts each differing pixel but reports only the first three: wrong++ is reached only on a
    // mismatch. A wholly wrong 600 x 700 picture would otherwise give 420000 messages.
    int wrong = 0;
    for (int y = 0; y < row.height; ++y)
        for (int x = 0; x < row.width; ++x)
            if (decoded->pixels[static_cast<std::size_t>(y * row.width + x)] != row.expected(f, x, y) && wrong++ < 3)
                ADD_FAILURE() << "pixel " << x << ", " << y;
    EXPECT_EQ(wrong, 0);
}

// Level 1 of the JPEG pyramid as libjpeg decodes its cells.
platform::Colour jpegPixel(const Folders& f, int x, int y)
{
    // Decodes the whole level on the first call and keeps it, as this runs once per pixel. Later
    // calls ignore f, which works because there is only one Folders.
    static const JpegLevelPixels pixels(levelPath(f.jpeg, 1));
    return pixels.at(x, y);
}

// Expected colours go from picture to level to source pixel: in RegionOfLevelTwo, picture (0, 0)
// is level pixel (37, 11), source (74, 22). JpegRegionAcrossCells spans x 45 to 154 and y 45 to
// 104, so columns 0 to 3 and rows 0 to 2. The last row names 2.tsr yet expects unscaled level 1
// colours: the file gives the folder, not the level.
INSTANTIATE_TEST_SUITE_P(
    Viewer, SnapshotPicture,
    testing::Values(
        Picture{"WholeLevelOne", [](const Folders& f) { return f.png; }, {}, 600, 700,
                [](const Folders&, int x, int y) { return sourceColour(24, x, y); }},
        Picture{"RegionOfLevelTwo", [](const Folders& f) { return f.png; },
                {QStringLiteral("--level"), QStringLiteral("2"), QStringLiteral("--region=37,11,120,90")}, 120, 90,
                [](const Folders&, int x, int y) { return sourceColour(24, (37 + x) * 2, (11 + y) * 2); }},
        Picture{"LastLevelWhole", [](const Folders& f) { return f.png; }, {QStringLiteral("--level=3")}, 150, 175,
                [](const Folders&, int x, int y) { return sourceColour(24, x * 4, y * 4); }},
        Picture{"JpegRegionAcrossCells", [](const Folders& f) { return f.jpeg; },
                {QStringLiteral("--region"), QStringLiteral("45,45,110,60")}, 110, 60,
                [](const Folders& f, int x, int y) { return jpegPixel(f, 45 + x, 45 + y); }},
        // Cell (3, 4) covers x 150 to 199: the pixel just right of it is in cell (4, 4). A level
        // file names its folder.
        Picture{"OnePixelBesideADamagedCell", [](const Folders& f) { return f.damaged + "/2.tsr"; },
                {QStringLiteral("--region"), QStringLiteral("200,200,1,1")}, 1, 1,
                [](const Folders&, int, int) { return sourceColour(24, 200, 200); }}),
    [](const auto& row) { return row.param.name; });

struct Refusal {
    std::string name;
    // Takes the output path because each test makes its own directory, unknown when the rows are
    // built.
    std::function<QStringList(const Folders&, const std::string& out)> args;
    int status;
    std::string said;  // part of the message on stderr
    friend void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }
};

class SnapshotRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(SnapshotRefusal, ExitsWithItsStatusAMessageAndNoPicture)
{
    const Refusal& row = GetParam();
    TempDir dir;
    const std::string png = dir.file("snapshot.png");
    const Ran r = runView(row.args(Folders::get(), png));
    EXPECT_EQ(r.status, row.status) << r.err;
    // rfind from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(r.err.rfind("tessaro-view: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(png));
}

// The rest follows the output path, so a folder belongs at its end; an empty rest gives a line
// with no folder.
QStringList snap(const std::string& out, QStringList rest) { return QStringList{QStringLiteral("--snapshot"), q(out)} + rest; }

// Status 2 is for the command line, including a level or region the pyramid lacks, 3 for the
// pyramid's files and 4 for the write. RegionOutsideTheLevel starts inside but ends at 590 + 20 =
// 610, past the width of 600. LevelPastABreak asks for an unaltered level 3 and is still refused
// because of level 2.
INSTANTIATE_TEST_SUITE_P(
    Viewer, SnapshotRefusal,
    testing::Values(
        Refusal{"NoFolder", [](const Folders&, const std::string& o) { return snap(o, {}); }, 2, "--snapshot needs a FOLDER"},
        Refusal{"UnknownOption", [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--zoom"), QStringLiteral("2"), q(f.png)}); },
                2, "unknown option '--zoom'"},
        Refusal{"TwoFolders", [](const Folders& f, const std::string& o) { return snap(o, {q(f.png), q(f.jpeg)}); }, 2, "too many arguments"},
        Refusal{"LevelZero", [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--level=0"), q(f.png)}); }, 2,
                "--level must be a whole number of at least 1, not '0'"},
        Refusal{"RegionOfThreeNumbers",
                [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--region=1,2,3"), q(f.png)}); }, 2,
                "--region must be X,Y,W,H"},
        Refusal{"RegionWithoutPixels",
                [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--region=0,0,0,5"), q(f.png)}); }, 2,
                "W, H at least 1"},
        Refusal{"RegionOutsideTheLevel",
                [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--region=590,0,20,10"), q(f.png)}); }, 2,
                "--region 590,0,20,10 lies outside level 1 (600 x 700 pixels)"},
        Refusal{"LevelThePyramidLacks", [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--level=4"), q(f.png)}); },
                2, "has 3 levels"},
        Refusal{"NoLevelFile", [](const Folders& f, const std::string& o) { return snap(o, {q(f.empty)}); }, 3, "holds no level file"},
        Refusal{"DamagedCellInTheRegion",
                [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--region=100,150,100,100"), q(f.damaged)}); },
                3, "(column 3, row 4) does not decode"},
        Refusal{"CellAStoppedRunNeverWrote", [](const Folders& f, const std::string& o) { return snap(o, {q(f.stopped)}); }, 3,
                "is empty (a stopped run never wrote it)"},
        Refusal{"LevelThatDoesNotBelong",
                [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--level=2"), q(f.mixed)}); }, 3,
                "2.tsr: cell size 60, level 1 has 50"},
        Refusal{"LevelPastABreak",
                [](const Folders& f, const std::string& o) { return snap(o, {QStringLiteral("--level=3"), q(f.mixed)}); }, 3,
                "3.tsr is not part of the pyramid, which ends before it: 2.tsr: cell size 60, level 1 has 50"},
        Refusal{"PictureThatCannotBeWritten",
                [](const Folders& f, const std::string& o) { return snap(o + ".d/missing/out.png", {q(f.png)}); }, 4, "cannot write"}),
    [](const auto& row) { return row.param.name; });

// OUT.png naming a folder: the write fails and the folder stays.
TEST(Snapshot, FailedWriteLeavesWhatHadThatName)
{
    TempDir dir;
    const std::string png = dir.file("taken.png");
    fs::create_directories(png);
    const Ran r = runView(snap(png, {q(Folders::get().png)}));
    EXPECT_EQ(r.status, 4) << r.err;
    // The text up to the path is pinned; the reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("tessaro-view: cannot write " + png + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_directory(png));
}

TEST(Snapshot, HelpTellsTheContractAndWinsOverEverythingElse)
{
    // In the second line --help stands where OUT.png belongs and there is no folder, yet the
    // status must be 0, not 2.
    for (const QStringList& args : {QStringList{QStringLiteral("--help")}, QStringList{QStringLiteral("--snapshot"), QStringLiteral("--help")}}) {
        const Ran r = runView(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Usage: tessaro-view", 0), 0u) << r.out;
        for (const char* part : {"--snapshot OUT.png", "--level K", "--region X,Y,W,H", "2    bad options", "3    the pyramid"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace tessaro::viewer
