// Cells decoded for the screen, whole and reduced, whole and in parts, against decoders that share no
// code with the viewer's: libpng for PNG cells (every 2^shift-th pixel of its decode, exactly) and
// libjpeg's own scaled decode for JPEG cells. Cells come from pyramids the engine writes here: one of
// 8-bit and one of 24-bit PNG cells, a JPEG one, and a level of one cell larger than a part.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/engine/reference_codecs.hpp"
#include "tests/viewer/viewer_fixture.hpp"
#include "viewer/cell_decoder.hpp"
#include "viewer/fetched_cell.hpp"
#include "viewer/view_pyramid.hpp"

namespace tessaro::viewer {
namespace {

using namespace tessaro::testsupport;

struct Cells {
    static const Cells& get()
    {
        static Cells c;
        return c;
    }
private:
    TempDir dir_;  // first: the pyramids below are made in it

public:
    // 700 x 530 at cell 250: a whole cell, an edge cell, in 24-bit PNG, 8-bit PNG and JPEG; and a
    // one-level pyramid of 2300 x 2100 in one JPEG cell and one PNG cell, larger than a part.
    std::string png24, png8, jpeg, bigJpeg, bigPng;

private:
    Cells()
        : png24(makePyramid(dir_, {.width = 700, .height = 530, .cellSize = "250"}, "png24")),
          png8(makePyramid(dir_, {.width = 700, .height = 530, .bits = 8, .cellSize = "250"}, "png8")),
          jpeg(makePyramid(dir_, {.width = 700, .height = 530, .method = "jpeg", .cellSize = "250"}, "jpeg")),
          bigJpeg(makePyramid(dir_, {.width = 2300, .height = 2100, .method = "jpeg", .levels = "1"}, "bigjpeg")),
          bigPng(makePyramid(dir_, {.width = 2300, .height = 2100, .levels = "1"}, "bigpng"))
    {
    }
};

struct Row {
    std::string name;
    std::string Cells::*folder;
    int column;
    int row;
    int shift;
    std::optional<CellWindow> window;
    friend void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }
};

class ReducedCell : public testing::TestWithParam<Row> {};

// Pixel (x, y) of the decode is pixel (wx + x * 2^shift, wy + y * 2^shift) of the reference decode
// of the cell: libpng's at full size, or libjpeg's at its own scale for the first three halvings.
TEST_P(ReducedCell, IsEveryOtherPixelOfAnIndependentDecode)
{
    const Row& row = GetParam();
    const ViewPyramid pyramid = openLocalPyramid(QString::fromStdString(Cells::get().*row.folder));
    const ViewLevel& level = pyramid.levels.front();
    const std::vector<std::uint8_t> bytes = level.cellBytes(row.column, row.row);
    const int w = level.cellWidth(row.column), h = level.cellHeight(row.row);
    const CellWindow win = row.window.value_or(CellWindow{0, 0, w, h});
    const QImage got = decodeCellImage(level.header().method, bytes, w, h, row.shift, QStringLiteral("cell "), row.window);
    ASSERT_EQ(got.width(), reducedEdge(win.width, row.shift));
    ASSERT_EQ(got.height(), reducedEdge(win.height, row.shift));

    int wrong = 0;
    std::string first;
    if (level.header().method == platform::layout::methodPng) {
        std::string problem;
        const auto ref = decodePng(bytes, problem);
        ASSERT_TRUE(ref) << problem;
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x) {
                const platform::Colour c = ref->pixels[std::size_t(win.y + (y << row.shift)) * std::size_t(w) + std::size_t(win.x + (x << row.shift))];
                const QRgb want = qRgb(platform::redOf(c), platform::greenOf(c), platform::blueOf(c));
                if (got.pixel(x, y) != want && wrong++ == 0) first = std::to_string(x) + ", " + std::to_string(y);
            }
        EXPECT_EQ(wrong, 0) << "first at " << first;
        return;
    }
    const int scaled = std::min(row.shift, 3), extra = row.shift - scaled;
    const auto ref = decodeJpegIndependently(bytes, 1u << scaled);
    ASSERT_TRUE(ref);
    ASSERT_EQ(ref->width, reducedEdge(w, scaled));
    // A part is cropped with a pixel to spare on each side, so even its edge columns, where the
    // colour's upsampling looks at their neighbours, are those of the whole decode.
    int worst = 0;
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x) {
            const std::size_t at = (std::size_t((win.y >> scaled) + (y << extra)) * std::size_t(ref->width) + std::size_t((win.x >> scaled) + (x << extra))) * 3;
            const QRgb g = got.pixel(x, y);
            const int d = std::max({std::abs(qRed(g) - ref->rgb[at]), std::abs(qGreen(g) - ref->rgb[at + 1]), std::abs(qBlue(g) - ref->rgb[at + 2])});
            if (d > worst) first = std::to_string(x) + ", " + std::to_string(y);
            worst = std::max(worst, d);
            wrong += d > 0;
        }
    EXPECT_EQ(worst, 0) << wrong << " differ, the most at " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Viewer, ReducedCell,
    testing::Values(Row{"Png24Whole", &Cells::png24, 0, 0, 0, {}}, Row{"Png24Half", &Cells::png24, 1, 0, 1, {}},
                    Row{"Png24EdgeCellEighth", &Cells::png24, 2, 2, 3, {}}, Row{"Png24Sixteenth", &Cells::png24, 1, 1, 4, {}},
                    Row{"Png8Quarter", &Cells::png8, 2, 1, 2, {}}, Row{"JpegWhole", &Cells::jpeg, 1, 1, 0, {}},
                    Row{"JpegHalf", &Cells::jpeg, 0, 0, 1, {}}, Row{"JpegEdgeCellEighth", &Cells::jpeg, 2, 2, 3, {}},
                    Row{"JpegThirtySecond", &Cells::jpeg, 1, 0, 5, {}},
                    // The parts of a cell larger than a part, at 1:1 and halved, inner and at the edge.
                    Row{"BigJpegPartAtOneToOne", &Cells::bigJpeg, 0, 0, 0, CellWindow{2048, 0, 252, 2048}},
                    Row{"BigJpegLastPart", &Cells::bigJpeg, 0, 0, 0, CellWindow{2048, 2048, 252, 52}},
                    Row{"BigJpegWholeEighth", &Cells::bigJpeg, 0, 0, 3, {}},
                    Row{"BigPngPartAtOneToOne", &Cells::bigPng, 0, 0, 0, CellWindow{0, 2048, 2048, 52}},
                    Row{"BigPngPartHalved", &Cells::bigPng, 0, 0, 1, CellWindow{0, 0, 2300, 2100}}),
    [](const auto& row) { return row.param.name; });

// The parts of a cell: a grid of 1024 decoded pixels, so a cell larger than that is read in parts at
// 1:1, in fewer and larger ones reduced, and whole once it is small enough.
TEST(CellParts, CoverTheCellAtTheirReduction)
{
    const PartGrid one = partsOf(2300, 2100, 0);
    EXPECT_EQ(one.count(), 9);
    const CellWindow last = partWindow(one, 2300, 2100, 8);
    EXPECT_EQ(last.x, 2048);
    EXPECT_EQ(last.y, 2048);
    EXPECT_EQ(last.width, 252);
    EXPECT_EQ(last.height, 52);
    EXPECT_EQ(partsOf(2300, 2100, 1).count(), 4);
    EXPECT_EQ(partsOf(2300, 2100, 2).count(), 1);
    EXPECT_EQ(partsOf(16000, 12000, 0).count(), 16 * 12);
    EXPECT_EQ(partsOf(16000, 12000, 4).count(), 1);
    EXPECT_EQ(partsOf(110, 110, 0).count(), 1);
}

// A damaged stream, a stream of another size than the grid gives, and a cut one are refused with a
// reason naming the cell, at every reduction, never with a crash.
TEST(ReducedCellRefusal, NamesTheCellAndTheReason)
{
    for (const auto folder : {&Cells::png24, &Cells::jpeg}) {
        const ViewPyramid pyramid = openLocalPyramid(QString::fromStdString(Cells::get().*folder));
        const ViewLevel& level = pyramid.levels.front();
        const std::uint8_t method = level.header().method;
        std::vector<std::uint8_t> bytes = level.cellBytes(0, 0);
        struct Harm {
            const char* name;
            std::vector<std::uint8_t> bytes;
            int width;
            const char* said;
        };
        std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2));
        std::vector<std::uint8_t> flipped = bytes;
        for (std::size_t i = bytes.size() / 3; i < bytes.size() - 8; ++i) flipped[i] ^= 0x5A;
        const Harm harms[] = {
            {"cut", cut, 250, "не декодируется"},
            {"flipped", flipped, 250, "не декодируется"},
            {"other size", bytes, 240, "а сетка даёт ей 240 x 250"},
        };
        for (const Harm& h : harms)
            for (int shift : {0, 2}) {
                SCOPED_TRACE(std::string(h.name) + " at shift " + std::to_string(shift) + (method ? " png" : " jpeg"));
                try {
                    (void)decodeCellImage(method, h.bytes, h.width, 250, shift, QStringLiteral("1.tsr: ячейка 0 "));
                    ADD_FAILURE() << "decoded";
                } catch (const ECellProblem& e) {
                    EXPECT_TRUE(e.reason().startsWith(QStringLiteral("1.tsr: ячейка 0 "))) << e.reason().toStdString();
                    EXPECT_TRUE(e.reason().contains(QString::fromUtf8(h.said))) << e.reason().toStdString();
                    // In Russian to the end: libjpeg's reason through the viewer's table.
                    EXPECT_FALSE(e.reason().contains(QStringLiteral("libjpeg")) || e.reason().contains(QStringLiteral("zlib"))) << e.reason().toStdString();
                }
            }
    }
}

}  // namespace
}  // namespace tessaro::viewer
