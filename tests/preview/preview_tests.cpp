// The preview: the overview scale, the frame, the picking, the detail range and the estimate of a
// 4000 x 3000 source, and whole builds on sources made in code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "engine/cell_encoder.hpp"
#include "engine/conversion_state.hpp"
#include "engine/geometry.hpp"
#include "engine/source_reader.hpp"
#include "platform/halftone_palette.hpp"
#include "preview/preview_build.hpp"
#include "tests/support/bmp_fixture.hpp"
#include "tests/support/fake_control_panel.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tessaro::engine::ConversionState;
using tessaro::platform::Colour;
using tessaro::platform::makeColour;
using tessaro::testsupport::FakeControlPanel;
using tessaro::testsupport::TempDir;
namespace preview = tessaro::preview;
namespace fs = std::filesystem;

// The colour expected of the detail frame. The gradient sources have a blue of 96, so no pixel of
// theirs equals it.
constexpr Colour red = makeColour(255, 0, 0);

// A 4000 x 3000 source: five levels, overview level 4 at factor 8.
void setFourThousandByThreeThousandSource(ConversionState& state)
{
    // The estimate is 28 rows times 37 columns of 110-pixel cells, 1036 cells, the number the size
    // tests below build on.
    state.Source.Width = 4000;
    state.Source.Height = 3000;
    state.Source.MaxLevels = 5;
    state.CellSize = 110;
    state.Source.CellCountEstimate = (3000 / 110 + 1) * (4000 / 110 + 1);
}

// Ties go to the even neighbour, 2.5 to 2 but 3.5 to 4. Negative values just lose their fraction,
// so -3.5 gives -3 where half-even would give -4. A value too large for an int stops at the
// largest one.
TEST(RoundHalfEven, RoundsTiesToEvenAndTruncatesNegatives)
{
    struct Row {
        double x;
        int expected;
    };
    for (const Row& row : {Row{0.0, 0}, Row{0.5, 0}, Row{1.5, 2}, Row{2.5, 2}, Row{3.5, 4}, Row{2.6, 3}, Row{2.4, 2},
                           Row{108.68, 109}, Row{-2.7, -2}, Row{-3.5, -3}, Row{1e12, 2147483647}}) {
        SCOPED_TRACE(row.x);
        EXPECT_EQ(preview::RoundHalfEven(row.x), row.expected);
    }
}

// Level 4 is 500 x 375 pixels. Its width sets the scale, 220 / 500 = 0.44, and the height follows
// as 375 * 0.44 = 165, well within 320.
TEST(OverviewScale, FitsTheWidthOfAWideLevel)
{
    ConversionState state;
    setFourThousandByThreeThousandSource(state);
    ASSERT_TRUE(preview::ComputeOverviewScale(state));
    EXPECT_EQ(state.LevelsToWrite, 4);
    EXPECT_DOUBLE_EQ(state.OverviewScale, 0.44);
    EXPECT_EQ(state.OverviewRect.Left, 0);
    EXPECT_EQ(state.OverviewRect.Top, 0);
    EXPECT_EQ(state.OverviewRect.Right, 220);
    EXPECT_EQ(state.OverviewRect.Bottom, 165);
}

// Fault guarded: the width was fitted whenever the level was wider than 220, so a level taller than
// 320/220 of its width ran off the bottom (2500 x 6000 came out 220 x 528) and its lower part could
// be neither seen nor clicked.
TEST(OverviewScale, FitsTheHeightOfATallLevel)
{
    ConversionState state;
    state.Source.Width = 2500;
    state.Source.Height = 6000;
    state.Source.MaxLevels = 5;  // overview level 4: 312 x 750
    ASSERT_TRUE(preview::ComputeOverviewScale(state));
    // The height limits here: 320 / 750 is about 0.427, and 312 * 0.427 rounds to a width of 133.
    EXPECT_DOUBLE_EQ(state.OverviewScale, 320.0 / 750);
    EXPECT_EQ(state.OverviewRect.Right, 133);
    EXPECT_EQ(state.OverviewRect.Bottom, 320);
}

// A state without a source gives false, the result the other tests assert on before they use the
// scale or the rectangle.
TEST(OverviewScale, ShowsNothingWithoutAnImage)
{
    ConversionState state;
    EXPECT_FALSE(preview::ComputeOverviewScale(state));
}

// The counts are 220 / cell size and 320 / cell size, both rounded up. Size 64 needs 4 columns for
// 3.4 and exactly 5 rows, so an exact fit adds no spare cell. With no point picked, the range
// starts at the cell that holds the image centre, (2000, 1500).
TEST(DetailRange, CoversTheAreaWithWholeCellsForEveryCellSize)
{
    struct Row {
        int cellSize, columns, rows;
    };
    for (const Row& row : {Row{50, 5, 7}, Row{64, 4, 5}, Row{80, 3, 4}, Row{110, 2, 3}, Row{150, 2, 3}, Row{200, 2, 2},
                           Row{220, 1, 2}, Row{250, 1, 2}}) {
        SCOPED_TRACE(row.cellSize);
        ConversionState state;
        setFourThousandByThreeThousandSource(state);
        state.Level = tessaro::engine::planLevelGeometry(state.Source, row.cellSize, 1, 0);
        FakeControlPanel panel;
        // The size comes from the panel's text. The state still says 110 at this point, so the
        // checks below show that the text wins and is stored in both places.
        panel.cellSize = std::to_string(row.cellSize);
        preview::PlanDetailRange(state, panel);
        EXPECT_EQ(state.CellSize, row.cellSize);
        EXPECT_EQ(state.Level.CellSize, row.cellSize);
        EXPECT_EQ(state.DetailFirstColumn, 2000 / row.cellSize);
        EXPECT_EQ(state.DetailEndColumn - state.DetailFirstColumn, row.columns);
        EXPECT_EQ(state.DetailFirstRow, 1500 / row.cellSize);
        EXPECT_EQ(state.DetailEndRow - state.DetailFirstRow, row.rows);
    }
}

// The range is not clamped to the image. -250 / 110 truncates toward zero to column -2, and row
// 2999 / 110 = 27 is the last one in the image, yet the range runs on to 30.
TEST(DetailRange, KeepsAPickedPointAndReachesPastTheImage)
{
    ConversionState state;
    setFourThousandByThreeThousandSource(state);
    state.Level = tessaro::engine::planLevelGeometry(state.Source, 110, 1, 0);
    FakeControlPanel panel;
    state.CentrePicked = true;
    state.CentreX = -250;
    state.CentreY = 2999;
    preview::PlanDetailRange(state, panel);
    EXPECT_EQ(state.DetailFirstColumn, -2);
    EXPECT_EQ(state.DetailEndColumn, 0);
    EXPECT_EQ(state.DetailFirstRow, 27);
    EXPECT_EQ(state.DetailEndRow, 30);

    // Digits followed by a letter are refused as a whole, not read as 11.
    panel.cellSize = "11x";
    EXPECT_THROW(preview::PlanDetailRange(state, panel), tessaro::EConvertError);
}

// The corner is worked out in whole pixels of the overview level: column 18 starts at 1980, 1980 /
// 8 = 247, and 247 * 0.44 = 108.68 rounds to 109. Row 13 starts at 1430, which gives 178 and then
// 78. Keeping the fraction of 178.75 would give 79 instead.
TEST(DetailFrame, IsDrawnAlongTheInsideOfTheDetailCellsScaledToTheOverview)
{
    ConversionState state;
    setFourThousandByThreeThousandSource(state);
    ASSERT_TRUE(preview::ComputeOverviewScale(state));
    state.Level.CellSize = 110;
    state.DetailFirstColumn = 18;
    state.DetailEndColumn = 20;
    state.DetailFirstRow = 13;
    state.DetailEndRow = 16;
    preview::DrawDetailFrame(state);
    const auto& r = state.OverviewRaster;
    // (109, 78)-(121, 97): left and top lines on the coordinates, right and bottom one pixel inside.
    for (int y = 78; y < 97; ++y) {
        EXPECT_EQ(r.pixel(109, y), red) << y;
        EXPECT_EQ(r.pixel(120, y), red) << y;
        // The pixels just outside must not be red, which catches a frame drawn one pixel too
        // large.
        EXPECT_NE(r.pixel(108, y), red) << y;
        EXPECT_NE(r.pixel(121, y), red) << y;
    }
    for (int x = 109; x < 121; ++x) {
        EXPECT_EQ(r.pixel(x, 78), red) << x;
        EXPECT_EQ(r.pixel(x, 96), red) << x;
        EXPECT_NE(r.pixel(x, 77), red) << x;
        EXPECT_NE(r.pixel(x, 97), red) << x;
    }
    // A point in the middle: the frame is an outline, so the picture inside stays visible.
    EXPECT_NE(r.pixel(115, 87), red);
}

// A click goes back through the scale and the level factor: 100 / 0.44 * 8 = 1818, which lies in
// column 1818 / 110 = 16. The third row clicks left of the overview, and the point at -200 is
// kept, giving column -1.
TEST(DetailPoint, FollowsAClickOnTheOverview)
{
    struct Row {
        int x, y, centreX, centreY, firstColumn, firstRow;
    };
    for (const Row& row : {Row{100, 50, 1818, 909, 16, 8}, Row{219, 164, 3981, 2981, 36, 27}, Row{-11, 0, -200, 0, -1, 0}}) {
        SCOPED_TRACE(row.x);
        ConversionState state;
        setFourThousandByThreeThousandSource(state);
        ASSERT_TRUE(preview::ComputeOverviewScale(state));
        preview::pickDetailPoint(state, row.x, row.y);
        EXPECT_TRUE(state.CentrePicked);
        // The pick alone draws nothing here; it marks the preview as out of date and leaves the
        // planning to the next step.
        EXPECT_TRUE(state.PreviewStale);
        EXPECT_EQ(state.CentreX, row.centreX);
        EXPECT_EQ(state.CentreY, row.centreY);
        state.Level = tessaro::engine::planLevelGeometry(state.Source, 110, 1, 0);
        FakeControlPanel panel;
        preview::PlanDetailRange(state, panel);
        EXPECT_EQ(state.DetailFirstColumn, row.firstColumn);
        EXPECT_EQ(state.DetailFirstRow, row.firstRow);
    }
}

// The mean cell is taken first, in whole bytes: 31000 / 6 = 5166, times 1036 cells is 5351976.
// Five levels add a quarter, a sixteenth and a sixty-fourth of that, 7108092 in total. Two levels
// leave just the first term, and one or fewer leave nothing.
TEST(SizeEstimate, SumsLevelsOneToNMinusOneEachAQuarterOfTheOneBefore)
{
    struct Row {
        std::string levels;
        std::int64_t expected;
    };
    for (const Row& row : {Row{"5", 7108092}, Row{"2", 5351976}, Row{"1", 0}, Row{"0", 0}, Row{" -3", 0}}) {
        SCOPED_TRACE(row.levels);
        ConversionState state;
        setFourThousandByThreeThousandSource(state);
        state.DetailFirstColumn = 18;
        state.DetailEndColumn = 20;
        state.DetailFirstRow = 13;
        state.DetailEndRow = 16;
        state.DetailBytes = 31000;
        FakeControlPanel panel;
        panel.levels = row.levels;
        EXPECT_EQ(preview::EstimateOutputSize(state, panel), row.expected);
        // The estimate is returned and also shown on the panel, and both must agree.
        EXPECT_EQ(panel.shownEstimate, row.expected);
    }
}

TEST(SizeEstimate, StaysMeaningfulPastTwoGigabytes)
{
    // A source of 60000 x 30000 at cell size 50: 601 x 1201 cells of about 7 KB each, over 5 GB.
    ConversionState state;
    state.Source.CellCountEstimate = std::int64_t{30000 / 50 + 1} * (60000 / 50 + 1);
    state.DetailFirstColumn = 0;
    state.DetailEndColumn = 5;
    state.DetailFirstRow = 0;
    state.DetailEndRow = 7;
    // 35 cells, 5 columns by 7 rows, so the mean is exactly 7000 bytes with no remainder.
    state.DetailBytes = 35 * 7000;
    FakeControlPanel panel;
    // Far more levels than add anything. The quarters reach zero after 17 terms, while a divisor
    // of 4 to the power 38 would no longer fit in 64 bits.
    panel.levels = "40";
    const std::int64_t p = std::int64_t{7000} * state.Source.CellCountEstimate;
    std::int64_t expected = 0;
    // Stops once the divisor exceeds p, where further terms would be zero.
    for (std::int64_t d = 1; d <= p; d *= 4) expected += p / d;
    EXPECT_EQ(preview::EstimateOutputSize(state, panel), expected);
    EXPECT_GT(expected, std::int64_t{5} * 1000 * 1000 * 1000);

    // Text that is not a number raises an error instead of counting as zero levels.
    panel.levels = "many";
    EXPECT_THROW(preview::EstimateOutputSize(state, panel), tessaro::EConvertError);
}

// Points TMPDIR at a folder of the test for the life of the object.
class TemporaryFolderOfTheSystem {
public:
    explicit TemporaryFolderOfTheSystem(const fs::path& path)
    {
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    // An empty old_ means there was no value to put back, so the variable is removed. The
    // environment belongs to the whole process, and later tests would otherwise inherit a folder
    // that is gone.
    ~TemporaryFolderOfTheSystem()
    {
        if (old_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_.c_str(), 1);
    }

private:
    std::string old_;
};

// A smooth picture, so the compressed cells stay close to the source: red grows to the right, green
// downward.
Colour gradient(int x, int y, int width, int height)
{
    // Width and height must be at least 2, or the division is by zero. The first pixel gives 0 and
    // the last 255; x = 1980 of 4000 gives 1980 * 255 / 3999 = 126.
    return makeColour(static_cast<std::uint8_t>(x * 255 / (width - 1)), static_cast<std::uint8_t>(y * 255 / (height - 1)), 96);
}

// Channels are compared one by one, so a large error in one cannot hide behind exact matches in
// the others.
bool near(Colour a, Colour b, int tolerance)
{
    using tessaro::platform::blueOf;
    using tessaro::platform::greenOf;
    using tessaro::platform::redOf;
    return std::abs(redOf(a) - redOf(b)) <= tolerance && std::abs(greenOf(a) - greenOf(b)) <= tolerance &&
           std::abs(blueOf(a) - blueOf(b)) <= tolerance;
}

// Runs whole builds through BuildPreview with a fake panel. The large source, 36 million bytes of
// pixels, is written once for a suite and only read by the tests. State, panel, session and
// scratch folder are new for each test.
class PreviewBuild : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sources_ = new TempDir;
        ASSERT_TRUE(tessaro::testsupport::writeBmp(sources_->file("large.bmp"), 4000, 3000, 24,
                                                   [](int x, int y) { return gradient(x, y, 4000, 3000); }));
    }
    static void TearDownTestSuite()
    {
        delete sources_;
        // The suites derived from this fixture use the same static pointer one after another, each
        // making and deleting its own folder.
        sources_ = nullptr;
    }

    void SetUp() override
    {
        // The folder is made before TMPDIR points at it, so temporary files of the build can land
        // there and be counted.
        fs::create_directories(scratch_.path() / "tmp");
        tmp_.emplace(scratch_.path() / "tmp");
    }

    // Opens the source as the open command does.
    void open(const std::string& path)
    {
        state_.SourcePath = path;
        tessaro::engine::ReadSourceHeader(state_, panel_);
        tessaro::engine::CountMaxLevels(state_, panel_);
        // The level count the panel was told to show becomes the field that the build reads. This
        // fills panel_ only, so tests with a panel of their own set levels themselves.
        panel_.levels = panel_.levelsShown;
    }

    bool systemTemporaryFolderIsEmpty() const { return fs::is_empty(scratch_.path() / "tmp"); }

    static TempDir* sources_;
    TempDir scratch_;
    // Declared after scratch_ and so destroyed before it: TMPDIR is restored while the folder
    // still exists. It is optional because the path is known only in SetUp.
    std::optional<TemporaryFolderOfTheSystem> tmp_;
    ConversionState state_;
    FakeControlPanel panel_;
    preview::PreviewSession session_;
};

TempDir* PreviewBuild::sources_ = nullptr;

// The height sets the scale, 320 / 2000 = 0.16, which makes the width 300 * 0.16 = 48. Pixel (100,
// 100) therefore lies beside the picture.
TEST_F(PreviewBuild, OfATallSourceShowsItsWholeHeightAndALowPointCanBePicked)
{
    // 600 x 4000: overview level 2 of 300 x 2000, drawn 48 x 320.
    ASSERT_TRUE(tessaro::testsupport::writeBmp(scratch_.file("tall.bmp"), 600, 4000, 24,
                                               [](int x, int y) { return gradient(x, y, 600, 4000); }));
    open(scratch_.file("tall.bmp"));
    ASSERT_EQ(preview::BuildPreview(state_, panel_, session_), preview::BuildOutcome::Completed);
    EXPECT_EQ(state_.OverviewRect.Right, 48);
    EXPECT_EQ(state_.OverviewRect.Bottom, 320);
    const auto& overview = state_.OverviewRaster;
    // The bottom row of the overview is near the image's bottom row; right of the picture is white.
    EXPECT_TRUE(near(overview.pixel(20, 319), gradient(20 * 600 / 48, 319 * 4000 / 320, 600, 4000), 16));
    EXPECT_EQ(overview.pixel(100, 100), tessaro::platform::White);
    // The last overview row leads back to 319 / 0.16 * 2 = 3987, close to the bottom edge but
    // still inside the image.
    preview::pickDetailPoint(state_, 20, 319);
    EXPECT_LT(state_.CentreY, 4000);
    EXPECT_GT(state_.CentreY, 3950);
}

TEST_F(PreviewBuild, OfALargeSourceGetsItsOverviewDetailAndEstimate)
{
    open(sources_->file("large.bmp"));
    ASSERT_EQ(state_.Source.MaxLevels, 5);
    int paints = 0;
    // Counts how often the build asks for the pictures to be painted; one build must ask exactly
    // once.
    session_.paintPictures = [&] { ++paints; };
    ASSERT_EQ(preview::BuildPreview(state_, panel_, session_), preview::BuildOutcome::Completed);

    EXPECT_EQ(state_.LevelsToWrite, 4);
    EXPECT_DOUBLE_EQ(state_.OverviewScale, 0.44);
    EXPECT_EQ(state_.DetailFirstColumn, 18);
    EXPECT_EQ(state_.DetailEndColumn, 20);
    EXPECT_EQ(state_.DetailFirstRow, 13);
    EXPECT_EQ(state_.DetailEndRow, 16);
    // Two columns by three rows. The panel must have been told the same number.
    EXPECT_EQ(state_.CellsDone, 6);
    EXPECT_EQ(panel_.shownCellsDone, 6);
    EXPECT_EQ(paints, 1);
    // The source is open only during the build, so the user's file is not held afterwards.
    EXPECT_FALSE(state_.Source.SourceHandle.has_value());

    // The overview: the whole image in the top 165 rows, white below.
    const auto& overview = state_.OverviewRaster;
    // Overview coordinates are scaled back to the source, (10, 10) to (181, 181). The tolerance of
    // 16 allows for scaling and lossy compression.
    EXPECT_TRUE(near(overview.pixel(10, 10), gradient(10 * 4000 / 220, 10 * 3000 / 165, 4000, 3000), 16));
    EXPECT_TRUE(near(overview.pixel(200, 150), gradient(200 * 4000 / 220, 150 * 3000 / 165, 4000, 3000), 16));
    EXPECT_EQ(overview.pixel(50, 165), tessaro::platform::White);
    EXPECT_EQ(overview.pixel(219, 319), tessaro::platform::White);
    // Two opposite corners of the frame, the same ones the DetailFrame test derives from these
    // cells.
    EXPECT_EQ(overview.pixel(109, 78), red);
    EXPECT_EQ(overview.pixel(120, 96), red);

    // The detail starts at the top-left corner of cell (18, 13), not at the centre.
    EXPECT_TRUE(near(state_.DetailRaster.pixel(0, 0), gradient(1980, 1430, 4000, 3000), 16));
    EXPECT_TRUE(near(state_.DetailRaster.pixel(219, 319), gradient(1980 + 219, 1430 + 319, 4000, 3000), 16));

    // The estimate: the mean detail cell times the cell count, levels 1 to 4.
    EXPECT_GT(state_.DetailBytes, 0);
    // The division comes first, as in the estimate itself; multiplying first would keep the
    // remainder and give another number.
    const std::int64_t p = state_.DetailBytes / 6 * 1036;
    EXPECT_EQ(panel_.shownEstimate, p + p / 4 + p / 16 + p / 64);
    EXPECT_TRUE(systemTemporaryFolderIsEmpty());
}

// The build runs inside a folder that already holds files with plain names such as temp.png.
// Unchanged text shows that none was overwritten, and a count of three that none was added or
// removed.
TEST_F(PreviewBuild, LeavesFilesOfTheCurrentFolderAloneAndNoTemporaryFileAnywhere)
{
    open(sources_->file("large.bmp"));
    const fs::path work = scratch_.path() / "work";
    fs::create_directories(work);
    for (const char* name : {"0.jpg", "temp.png", "1498.jpg"}) std::ofstream(work / name) << "the user's own file";
    const fs::path before = fs::current_path();
    fs::current_path(work);
    for (const char* method : {"jpeg", "png"}) {
        SCOPED_TRACE(method);
        panel_.methodItem = method;
        // EXPECT and not ASSERT, so a failure still reaches the line that restores the current
        // folder. That folder belongs to the whole process.
        EXPECT_EQ(preview::BuildPreview(state_, panel_, session_), preview::BuildOutcome::Completed);
        EXPECT_TRUE(systemTemporaryFolderIsEmpty());
    }
    fs::current_path(before);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(work)) {
        ++files;
        std::ifstream in(entry.path());
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "the user's own file") << entry.path();
    }
    EXPECT_EQ(files, 3);
}

// The flag must be reset when a build starts, or this one would skip its detail cells and show no
// useful estimate.
TEST_F(PreviewBuild, StartsWithTheStopRequestCleared)
{
    open(sources_->file("large.bmp"));
    state_.StopRequested = true;  // left by a stopped run
    ASSERT_EQ(preview::BuildPreview(state_, panel_, session_), preview::BuildOutcome::Completed);
    EXPECT_EQ(state_.CellsDone, 6);
    EXPECT_GT(panel_.shownEstimate, 0);
}

// A stop is a request to finish early, not a cancel: the outcome is still Completed. The cell
// during which it arrives is finished, which makes two, and the other four are skipped.
TEST_F(PreviewBuild, StopDuringTheBuildSkipsTheRemainingCells)
{
    open(sources_->file("large.bmp"));
    struct StoppingPanel : FakeControlPanel {
        ConversionState* state = nullptr;
        void pumpMessages() override
        {
            ++pumps;
            if (pumps == 3) state->StopRequested = true;  // during the second detail cell
        }
    } panel;
    panel.levels = "5";
    panel.state = &state_;
    ASSERT_EQ(preview::BuildPreview(state_, panel, session_), preview::BuildOutcome::Completed);
    EXPECT_EQ(state_.CellsDone, 2);
    // An estimate is still shown after a stop; the cancelled build below leaves -1 there.
    EXPECT_GE(panel.shownEstimate, 0);
    // The overview and its frame are complete even though the detail is not.
    EXPECT_EQ(state_.OverviewRaster.pixel(109, 78), red);
}

// The session is cancelled from inside the first message pump, as a click handled there would do.
// The single pump shows that the build notices at once and does not go on to another step.
TEST_F(PreviewBuild, CancelledBuildShowsNoEstimateAndClosesTheSource)
{
    open(sources_->file("large.bmp"));
    struct CancellingPanel : FakeControlPanel {
        preview::PreviewSession* session = nullptr;
        void pumpMessages() override
        {
            ++pumps;
            session->cancel();
        }
    } panel;
    panel.session = &session_;
    EXPECT_EQ(preview::BuildPreview(state_, panel, session_), preview::BuildOutcome::Cancelled);
    EXPECT_EQ(panel.pumps, 1);
    // -1 means that no estimate was shown.
    EXPECT_EQ(panel.shownEstimate, -1);
    EXPECT_FALSE(session_.building());
    EXPECT_FALSE(state_.Source.SourceHandle.has_value());
    EXPECT_TRUE(systemTemporaryFolderIsEmpty());
}

// The cell size is valid when the build starts and turns bad at the first pump. The error
// therefore arises halfway, with the source open, and the checks after the throw show that it was
// closed on the way out.
TEST_F(PreviewBuild, ErrorEndsTheBuildWithTheSourceClosedAndNothingLeftBehind)
{
    open(sources_->file("large.bmp"));
    struct BreakingPanel : FakeControlPanel {
        void pumpMessages() override
        {
            ++pumps;
            cellSize = "110q";  // the detail pass reads the field again and refuses it
        }
    } panel;
    panel.levels = "5";
    EXPECT_THROW(preview::BuildPreview(state_, panel, session_), tessaro::EConvertError);
    EXPECT_FALSE(session_.building());
    EXPECT_FALSE(state_.Source.SourceHandle.has_value());
    EXPECT_TRUE(systemTemporaryFolderIsEmpty());
}

TEST_F(PreviewBuild, ShowsDetailPixelsOutsideTheImageWhite)
{
    open(sources_->file("large.bmp"));
    // pickDetailPoint divides by the overview scale, so the scale must be known before the click.
    ASSERT_TRUE(preview::ComputeOverviewScale(state_));
    preview::pickDetailPoint(state_, 219, 164);  // (3981, 2981): the detail's top-left 40 x 30 pixels are in the image
    ASSERT_EQ(preview::BuildPreview(state_, panel_, session_), preview::BuildOutcome::Completed);
    EXPECT_EQ(state_.DetailFirstColumn, 36);
    EXPECT_EQ(state_.DetailFirstRow, 27);
    // Cells wholly outside the image count as done too: of columns 36 to 37 and rows 27 to 29,
    // only cell (36, 27) touches the image.
    EXPECT_EQ(state_.CellsDone, 6);
    const auto& detail = state_.DetailRaster;
    // Cell (36, 27) starts at (3960, 2970), so detail pixel (5, 5) is source pixel (3965, 2975).
    EXPECT_TRUE(near(detail.pixel(5, 5), gradient(3965, 2975, 4000, 3000), 16));
    // One point right of the image part, one below it and two beyond both. White may be off by 6,
    // since the cells are JPEG here.
    for (auto [x, y] : {std::pair{60, 10}, std::pair{10, 60}, std::pair{150, 200}, std::pair{219, 319}})
        EXPECT_TRUE(near(detail.pixel(x, y), tessaro::platform::White, 6)) << x << "," << y;
}

// An 8-bit source in blocks of 50 x 50 pixels, each block one colour of its palette: the overview
// and the detail show the palette's colours at the right places, exactly for PNG, closely for JPEG.
class EightBitSourcePreview : public PreviewBuild, public testing::WithParamInterface<const char*> {};

TEST_P(EightBitSourcePreview, ShowsThePaletteColoursOfTheSource)
{
    const auto& palette = tessaro::platform::halftonePalette();
    // The division comes first, so the index is constant within a block. Neighbouring blocks
    // differ by 37 across and 101 down, so a shifted picture shows another palette entry: (470,
    // 370) is block (9, 7), 333 + 707 = 1040, index 16.
    const auto index = [](int x, int y) { return static_cast<std::uint32_t>((x / 50 * 37 + y / 50 * 101) % 256); };
    const std::string path = scratch_.file("eight.bmp");
    ASSERT_TRUE(tessaro::testsupport::writeBmp(path, 1000, 800, 8, index, palette));
    open(path);
    ASSERT_EQ(state_.Source.MaxLevels, 3);
    panel_.methodItem = GetParam();
    ASSERT_EQ(preview::BuildPreview(state_, panel_, session_), preview::BuildOutcome::Completed);
    const bool exact = std::string(GetParam()) == "png";
    const auto expectShows = [&](Colour shown, int x, int y) {
        const Colour expected = palette[index(x, y)];
        // PNG must give the palette colour itself, so any blending or wrong palette entry shows;
        // JPEG only has to come near.
        if (exact)
            EXPECT_EQ(shown, expected) << x << "," << y;
        else
            EXPECT_TRUE(near(shown, expected, 16)) << x << "," << y;
    };
    // The detail starts at cell (4, 3), pixel (440, 330); points well inside their blocks.
    EXPECT_EQ(state_.DetailFirstColumn, 4);
    EXPECT_EQ(state_.DetailFirstRow, 3);
    // Detail pixel plus the corner (440, 330): (30, 40) is source pixel (470, 370), in the middle
    // of its block.
    expectShows(state_.DetailRaster.pixel(30, 40), 470, 370);
    expectShows(state_.DetailRaster.pixel(135, 245), 575, 575);
    // The overview: level 2 (every second pixel) at 0.44 overview pixels per level pixel.
    expectShows(state_.OverviewRaster.pixel(100, 80), 454, 363);
    // One overview pixel spans 2 / 0.44, about 4.5 source pixels, so 30 leads to 136 and 150 to
    // 681.
    expectShows(state_.OverviewRaster.pixel(30, 150), 136, 681);
    // The picture is 400 * 0.44 = 176 rows high, so row 200 lies below it.
    EXPECT_EQ(state_.OverviewRaster.pixel(100, 200), tessaro::platform::White);
}

// The method name becomes the test's suffix, which must consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Methods, EightBitSourcePreview, testing::Values("jpeg", "png"),
                         [](const auto& row) { return std::string(row.param); });

// Sources that allow one or two levels: the overview still shows the whole image, and only the detail
// cells count into the estimate.
class SmallSourcePreview : public PreviewBuild, public testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(SmallSourcePreview, GetsAProperOverviewAndCountsTheDetailOnce)
{
    const auto [width, height] = GetParam();
    const std::string path = scratch_.file("small.bmp");
    ASSERT_TRUE(tessaro::testsupport::writeBmp(path, width, height, 24, [&](int x, int y) { return gradient(x, y, width, height); }));
    open(path);
    // Two levels leave a single term in the estimate, so the total below is the full-size level
    // alone.
    panel_.levels = "2";
    ASSERT_EQ(preview::BuildPreview(state_, panel_, session_), preview::BuildOutcome::Completed);
    EXPECT_EQ(state_.CellsDone, 6);
    const auto& r = state_.OverviewRect;
    ASSERT_GT(r.Right, 0);
    ASSERT_GT(r.Bottom, 0);
    // Overview corners show the image's corners, not white.
    const int right = std::min(r.Right, 220) - 1, bottom = std::min(r.Bottom, 320) - 1;
    // Divided by the scale alone, with no level factor, because the overview of these sources is
    // drawn from the full-size level. The result is clamped below, as rounding may step past the
    // last pixel.
    const int sx = static_cast<int>(right / state_.OverviewScale), sy = static_cast<int>(bottom / state_.OverviewScale);
    EXPECT_TRUE(near(state_.OverviewRaster.pixel(1, 1), gradient(0, 0, width, height), 24));
    EXPECT_TRUE(near(state_.OverviewRaster.pixel(right, bottom), gradient(std::min(sx, width - 1), std::min(sy, height - 1), width, height), 24));

    // Only the detail cells count: their sizes encoded one by one, full cells at their places.
    auto file = tessaro::platform::PositionedFile::open(path, tessaro::platform::PositionedFile::Mode::Read);
    ASSERT_TRUE(file);
    tessaro::engine::CellEncoder encoder(state_.Source, *file);
    // The same cell size the build used; another would place and fill the cells differently, and
    // the byte counts could not match.
    const auto level = tessaro::engine::planLevelGeometry(state_.Source, 110, 1, 0);
    std::int64_t detailBytes = 0;
    for (int row = state_.DetailFirstRow; row < state_.DetailEndRow; ++row) {
        for (int column = state_.DetailFirstColumn; column < state_.DetailEndColumn; ++column) {
            tessaro::engine::CellRect cell;
            cell.Column = column;
            cell.Row = row;
            tessaro::engine::placeCellIn(state_.Source, level, true, cell);
            // Raster and stream are new for each cell, so out.size() is the size of that cell
            // alone.
            tessaro::platform::Raster raster;
            tessaro::platform::MemoryStream out;
            encoder.encode(tessaro::engine::Method::Jpeg, level, cell, tessaro::engine::readJpegSettings(panel_), raster, out);
            detailBytes += static_cast<std::int64_t>(out.size());
        }
    }
    // Equality to the byte: the overview's own data must not be counted in, and no detail cell may
    // be counted twice.
    EXPECT_EQ(state_.DetailBytes, detailBytes);
    // The mean of the six cells times the cells of the full-size level, with no quarter terms
    // added.
    const std::int64_t p = state_.DetailBytes / 6 * state_.Source.CellCountEstimate;
    EXPECT_EQ(panel_.shownEstimate, p);
}

// One source wider than the 220-pixel overview, one smaller than it both ways, and one much wider
// than high.
INSTANTIATE_TEST_SUITE_P(OneOrTwoLevels, SmallSourcePreview,
                         testing::Values(std::pair{300, 320}, std::pair{200, 150}, std::pair{900, 250}),
                         [](const auto& row) { return std::to_string(row.param.first) + "x" + std::to_string(row.param.second); });

}  // namespace
