// The pyramid as an IIIF image service: info.json's fields, and tiles checked against the cells of the
// level files by bytes (a cell the API's tile matches) or by libjpeg and libpng (an edge tile the API
// rounds up, encoded again with its last column and row repeated). The pyramid is a real one: 501 x
// 623 at cell size 110, so level 2 is 250 x 311 while the API's tiles at scale 2 reach 251 x 312.
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "reader/level_file.hpp"
#include "server/pyramid_server.hpp"
#include "tests/engine/reference_codecs.hpp"
#include "tests/reader/reader_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tessaro::reader::LevelFile;
using tessaro::testsupport::TempDir;

class Iiif : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        tessaro::testsupport::makePyramid(dir_, folder_, tessaro::testsupport::PyramidSettings().by(GetParam()).size(501, 623));
        tessaro::web::ServeOptions o;
        o.folder = folder_.string();
        o.port = 0;
        server_ = std::make_unique<tessaro::web::PyramidServer>(o);
        port_ = server_->listen();
        thread_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override
    {
        server_->stop();
        thread_.join();
    }
    httplib::Result get(const std::string& path)
    {
        httplib::Client client("127.0.0.1", port_);
        return client.Get(path.c_str());
    }
    LevelFile level(int k) const { return LevelFile::open((folder_ / (std::to_string(k) + ".tsr")).string()); }
    std::string format() const { return GetParam() == "png" ? "png" : "jpg"; }

    TempDir dir_;
    fs::path folder_ = dir_.path() / "pyramid";
    std::unique_ptr<tessaro::web::PyramidServer> server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_P(Iiif, InfoDescribesTheLevelsAsTilesAndTheLastAsASize)
{
    const auto r = get("/iiif/info.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    const std::string& json = r->body;
    const std::string id = "http://127.0.0.1:" + std::to_string(port_) + "/iiif";
    for (const std::string& field : {
             std::string(R"("@context": "http://iiif.io/api/image/3/context.json")"),
             R"("id": ")" + id + "\"",
             std::string(R"("type": "ImageService3")"),
             std::string(R"("protocol": "http://iiif.io/api/image")"),
             std::string(R"("profile": "level0")"),
             std::string(R"("width": 501)"),
             std::string(R"("height": 623)"),
             // Levels 1 and 2 are cut into cells; level 3 is one cell of 125 x 155.
             std::string(R"("tiles": [{"width": 110, "scaleFactors": [1, 2]}])"),
             std::string(R"("sizes": [{"width": 125, "height": 155}])"),
             R"("preferredFormats": [")" + format() + "\"]",
         }) {
        EXPECT_NE(json.find(field), std::string::npos) << field << "\n" << json;
    }
    const auto base = get("/iiif");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->status, 303);
    EXPECT_EQ(base->get_header_value("Location"), id + "/info.json");
}

// The tiles that are cells: the cell's own bytes, unchanged.
TEST_P(Iiif, ATileThatIsACellIsTheCellsOwnBytes)
{
    struct Row {
        std::string request;
        int level, column, row;
    };
    const std::string tail = "/0/default." + format();
    for (const Row& t : {Row{"0,0,110,110/110,110", 1, 0, 0}, Row{"440,550,61,73/61,73", 1, 4, 5}, Row{"110,220,110,110/110,", 1, 1, 2},
                         Row{"0,0,220,220/110,110", 2, 0, 0}, Row{"220,0,220,220/110,", 2, 1, 0}, Row{"full/125,155", 3, 0, 0},
                         Row{"full/125,", 3, 0, 0}}) {
        SCOPED_TRACE(t.request);
        const auto r = get("/iiif/" + t.request + tail);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), GetParam() == "png" ? "image/png" : "image/jpeg");
        const auto cell = level(t.level).cellBytes(t.column, t.row);
        EXPECT_EQ(r->body, std::string(cell.begin(), cell.end()));
    }
}

// Level 2 is 250 x 311, so its last cells are 30 wide and 91 high; the API's tiles there are 31 and
// 92: the cell decoded, its last column and row repeated, and encoded again.
TEST_P(Iiif, AnEdgeTileTheApiRoundsUpRepeatsTheCellsLastColumnAndRow)
{
    const auto r = get("/iiif/440,440,61,183/31,92/0/default." + format());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::vector<std::uint8_t> bytes(r->body.begin(), r->body.end());
    const tessaro::reader::CellImage cell = level(2).decodeCell(2, 2);
    ASSERT_EQ(cell.width, 30);
    ASSERT_EQ(cell.height, 91);
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    if (GetParam() == "png") {
        std::string problem;
        const auto png = tessaro::testsupport::decodePng(bytes, problem);
        ASSERT_TRUE(png) << problem;
        w = png->width;
        h = png->height;
        for (const auto p : png->pixels) rgb.insert(rgb.end(), {tessaro::platform::redOf(p), tessaro::platform::greenOf(p), tessaro::platform::blueOf(p)});
    } else {
        const auto jpeg = tessaro::testsupport::libjpegDecode(bytes);
        ASSERT_TRUE(jpeg);
        w = jpeg->width;
        h = jpeg->height;
        rgb = jpeg->rgb;
    }
    ASSERT_EQ(w, 31);
    ASSERT_EQ(h, 92);
    // PNG keeps every pixel; JPEG at quality 90 stays close to them.
    const int tolerance = GetParam() == "png" ? 0 : 40;
    double total = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const int got = rgb[static_cast<std::size_t>(3 * (y * w + x) + c)];
                const int want = cell.rgb[static_cast<std::size_t>(3 * (std::min(y, 90) * 30 + std::min(x, 29)) + c)];
                ASSERT_LE(std::abs(got - want), tolerance) << x << ", " << y;
                total += std::abs(got - want);
            }
    EXPECT_LE(total / (w * h * 3), GetParam() == "png" ? 0.0 : 4.0);
}

TEST_P(Iiif, RequestsOutsideTheProfileAreAnsweredAsTheApiSays)
{
    const std::string other = GetParam() == "png" ? "jpg" : "png";
    struct Row {
        std::string request;
        int status;
    };
    for (const Row& t : {
             Row{"0,0,110,110/110,110/90/default." + format(), 501},   // rotation
             Row{"0,0,110,110/110,110/!0/default." + format(), 501},   // mirroring
             Row{"0,0,110,110/110,110/0/gray." + format(), 501},       // quality
             Row{"0,0,110,110/110,110/0/default." + other, 501},       // the other format
             Row{"0,0,100,100/100,100/0/default." + format(), 501},    // a region that is no tile
             Row{"0,0,110,110/55,55/0/default." + format(), 501},      // a size of no level
             Row{"full/max/0/default." + format(), 501},               // the whole image at full size
             Row{"square/110,/0/default." + format(), 501},
             Row{"pct:0,0,10,10/110,/0/default." + format(), 501},
             Row{"0,0,110,110/pct:50/0/default." + format(), 501},
             Row{"0,0,110,110/220,220/0/default." + format(), 400},    // larger than the region, without ^
             Row{"600,0,110,110/110,110/0/default." + format(), 400},  // outside the image
             Row{"0,0,0,110/110,110/0/default." + format(), 400},
             Row{"a,b,c,d/110,110/0/default." + format(), 400},
             Row{"0,0,110,110/x,y/0/default." + format(), 400},
             Row{"0,0,110,110/,/0/default." + format(), 400},
             Row{"0,0,110,110/110,110/x/default." + format(), 400},
             Row{"0,0,110,110/110,110/0/best." + format(), 400},
             Row{"0,0,110,110/110,110/0/default", 400},
             Row{"0,0,110,110/110,110/0", 404},
             Row{"other/info.json", 404},
             Row{"../1.tsr", 404},
         }) {
        SCOPED_TRACE(t.request);
        const auto r = get("/iiif/" + t.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, t.status) << r->body;
        EXPECT_LT(r->body.size(), 200u) << "a refusal carries no image";
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, Iiif, testing::Values("jpeg", "png"), [](const auto& row) { return row.param; });

}  // namespace
