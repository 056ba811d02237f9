// The pyramid as an IIIF image service of level 2, over HTTP: info.json's fields, the tiles that are
// cells (their own bytes), and every region, size, rotation, quality and format form against a model
// made here: level 1 decoded by libjpeg or libpng, then cropped, scaled, mirrored, turned and made
// grey in this file's own code. The pyramid is a real one: 501 x 623 at cell size 110, so level 2 is
// 250 x 311 while the API's tiles at scale 2 reach 251 x 312.
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using tessaro::testsupport::RgbPicture;
using tessaro::testsupport::TempDir;

constexpr int imageWidth = 501;
constexpr int imageHeight = 623;

// A picture's bytes decoded by libpng or libjpeg, by its signature.
std::optional<RgbPicture> decodePicture(const std::string& body)
{
    const std::vector<std::uint8_t> bytes(body.begin(), body.end());
    if (bytes.size() > 4 && bytes[0] == 0x89 && bytes[1] == 'P') {
        std::string problem;
        const auto png = tessaro::testsupport::decodePng(bytes, problem);
        if (!png) return std::nullopt;
        RgbPicture p{png->width, png->height, {}};
        for (const auto c : png->pixels) p.rgb.insert(p.rgb.end(), {tessaro::platform::redOf(c), tessaro::platform::greenOf(c), tessaro::platform::blueOf(c)});
        return p;
    }
    return tessaro::testsupport::libjpegDecode(bytes);
}

// Level 1 whole, each cell decoded by the independent decoders.
RgbPicture snapshotOf(const LevelFile& level)
{
    RgbPicture whole{level.width(), level.height(), std::vector<std::uint8_t>(static_cast<std::size_t>(level.width() * level.height() * 3))};
    for (int row = 0; row < level.rows(); ++row)
        for (int column = 0; column < level.columns(); ++column) {
            const auto bytes = level.cellBytes(column, row);
            const auto cell = decodePicture(std::string(bytes.begin(), bytes.end()));
            EXPECT_TRUE(cell);
            if (!cell) continue;
            for (int y = 0; y < cell->height; ++y)
                std::copy_n(cell->rgb.begin() + 3 * y * cell->width, 3 * cell->width,
                            whole.rgb.begin() + 3 * ((row * level.cellSize() + y) * whole.width + column * level.cellSize()));
        }
    return whole;
}

struct Region {
    int x, y, w, h;
};

// The model: the region of the snapshot scaled to w x h, each pixel the mean of the snapshot's pixels
// under it (the one under its middle when enlarging), then mirrored, turned clockwise and made grey
// or black and white.
RgbPicture modelOf(const RgbPicture& s, Region r, int w, int h, bool mirror, int rotation, const std::string& quality)
{
    RgbPicture scaled{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 3))};
    const double sx = static_cast<double>(r.w) / w, sy = static_cast<double>(r.h) / h;
    const auto along = [](double a, double b, int size) {
        std::vector<std::pair<int, double>> weights;
        if (b - a <= 1) {
            weights.emplace_back(std::min(size - 1, static_cast<int>((a + b) / 2)), 1.0);
            return weights;
        }
        for (int p = static_cast<int>(a); p < b; ++p) {
            const double cover = std::min(b, p + 1.0) - std::max(a, static_cast<double>(p));
            if (cover > 0) weights.emplace_back(std::min(size - 1, p), cover / (b - a));
        }
        return weights;
    };
    for (int y = 0; y < h; ++y) {
        const auto wy = along(r.y + y * sy, r.y + (y + 1) * sy, s.height);
        for (int x = 0; x < w; ++x) {
            const auto wx = along(r.x + x * sx, r.x + (x + 1) * sx, s.width);
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (const auto& [py, fy] : wy)
                    for (const auto& [px, fx] : wx) v += fy * fx * s.rgb[static_cast<std::size_t>(3 * (py * s.width + px) + c)];
                scaled.rgb[static_cast<std::size_t>(3 * (y * w + x) + c)] = static_cast<std::uint8_t>(std::lround(v));
            }
        }
    }
    const bool turned = rotation == 90 || rotation == 270;
    RgbPicture out{turned ? h : w, turned ? w : h, std::vector<std::uint8_t>(scaled.rgb.size())};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int mx = mirror ? w - 1 - x : x;  // where pixel (x, y) goes once mirrored
            int ox = mx, oy = y;
            if (rotation == 90) ox = h - 1 - y, oy = mx;
            if (rotation == 180) ox = w - 1 - mx, oy = h - 1 - y;
            if (rotation == 270) ox = y, oy = w - 1 - mx;
            const std::uint8_t* p = &scaled.rgb[static_cast<std::size_t>(3 * (y * w + x))];
            std::uint8_t* o = &out.rgb[static_cast<std::size_t>(3 * (oy * out.width + ox))];
            if (quality == "gray" || quality == "bitonal") {
                int g = static_cast<int>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
                if (quality == "bitonal") g = g >= 128 ? 255 : 0;
                o[0] = o[1] = o[2] = static_cast<std::uint8_t>(g);
            } else {
                std::copy_n(p, 3, o);
            }
        }
    return out;
}

double meanDifference(const RgbPicture& a, const RgbPicture& b)
{
    double total = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) total += std::abs(int{a.rgb[i]} - int{b.rgb[i]});
    return total / static_cast<double>(a.rgb.size());
}

class Iiif : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        tessaro::testsupport::makePyramid(dir_, folder_, tessaro::testsupport::PyramidSettings().by(GetParam()).size(imageWidth, imageHeight));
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
    httplib::Result get(const std::string& path, const httplib::Headers& headers = {})
    {
        httplib::Client client("127.0.0.1", port_);
        return client.Get(path.c_str(), headers);
    }
    LevelFile level(int k) const { return LevelFile::open((folder_ / (std::to_string(k) + ".tsr")).string()); }
    std::string format() const { return GetParam() == "png" ? "png" : "jpg"; }

    TempDir dir_;
    fs::path folder_ = dir_.path() / "pyramid";
    std::unique_ptr<tessaro::web::PyramidServer> server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_P(Iiif, InfoDeclaresLevelTwoWithItsLimitsAndEveryLevelsSize)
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
             std::string(R"("profile": "level2")"),
             std::string(R"("width": 501)"),
             std::string(R"("height": 623)"),
             std::string(R"("maxWidth": 4096)"),
             std::string(R"("maxHeight": 4096)"),
             std::string(R"("maxArea": 4194304)"),
             // Levels 1 and 2 are cut into cells; level 3 is one cell of 125 x 155.
             std::string(R"("tiles": [{"width": 110, "scaleFactors": [1, 2]}])"),
             std::string(R"("sizes": [{"width": 125, "height": 155}, {"width": 250, "height": 311}, {"width": 501, "height": 623}])"),
             R"("preferredFormats": [")" + format() + "\"]",
             std::string(R"("extraQualities": ["color", "gray", "bitonal"])"),
             std::string(R"("extraFeatures": ["baseUriRedirect", "cors", "mirroring", "sizeUpscaling"])"),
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
                         Row{"110,220,110,110/max", 1, 1, 2}, Row{"0,0,220,220/110,110", 2, 0, 0}, Row{"220,0,220,220/110,", 2, 1, 0},
                         Row{"full/125,155", 3, 0, 0}, Row{"full/125,", 3, 0, 0}, Row{"full/,155", 3, 0, 0}, Row{"full/!125,155", 3, 0, 0}}) {
        SCOPED_TRACE(t.request);
        for (const std::string quality : {"/0/default.", "/0/color."}) {
            const auto r = get("/iiif/" + t.request + quality + format());
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << r->body;
            EXPECT_EQ(r->get_header_value("Content-Type"), GetParam() == "png" ? "image/png" : "image/jpeg");
            const auto cell = level(t.level).cellBytes(t.column, t.row);
            EXPECT_EQ(r->body, std::string(cell.begin(), cell.end()));
        }
    }
}

// Every form of region, size, rotation, quality and format, in both formats from both pyramids,
// against the model. `exact` rows keep the pixels as level 1 has them: a PNG picture is then the
// model itself, a JPEG one the model encoded once more.
TEST_P(Iiif, EachFormOfRequestMatchesTheModel)
{
    struct Row {
        std::string region, size, rotation, quality;
        Region expected;  // the region in level 1's pixels
        int width, height;  // before the rotation
        bool exact;
    };
    const RgbPicture snapshot = snapshotOf(level(1));
    for (const Row& t : {
             Row{"full", "max", "0", "default", {0, 0, 501, 623}, 501, 623, true},
             Row{"square", "max", "0", "default", {0, 61, 501, 501}, 501, 501, true},
             Row{"100,50,200,120", "max", "0", "color", {100, 50, 200, 120}, 200, 120, true},
             Row{"100,50,200,120", "200,", "90", "default", {100, 50, 200, 120}, 200, 120, true},
             Row{"100,50,200,120", ",120", "180", "default", {100, 50, 200, 120}, 200, 120, true},
             Row{"100,50,200,120", "200,120", "270", "default", {100, 50, 200, 120}, 200, 120, true},
             Row{"100,50,200,120", "max", "!0", "default", {100, 50, 200, 120}, 200, 120, true},
             Row{"100,50,200,120", "max", "!90", "default", {100, 50, 200, 120}, 200, 120, true},
             Row{"100,50,200,120", "max", "!270", "gray", {100, 50, 200, 120}, 200, 120, true},
             Row{"100,50,200,120", "max", "360", "gray", {100, 50, 200, 120}, 200, 120, true},
             Row{"450,600,100,100", "max", "0", "default", {450, 600, 51, 23}, 51, 23, true},  // cut at the edge
             // 10% of 501 is 50.1 and of 623 is 62.3; 60% is 300.6 and 373.8.
             Row{"pct:10,10,50,50", "max", "0", "default", {50, 62, 251, 312}, 251, 312, true},
             Row{"full", "250,", "0", "default", {0, 0, 501, 623}, 250, 311, false},
             Row{"full", "pct:50", "90", "default", {0, 0, 501, 623}, 251, 312, false},
             Row{"full", "!100,100", "0", "default", {0, 0, 501, 623}, 80, 100, false},
             Row{"full", "!256,256", "0", "gray", {0, 0, 501, 623}, 206, 256, false},
             Row{"37,41,300,200", "173,", "0", "default", {37, 41, 300, 200}, 173, 115, false},
             Row{"37,41,300,200", "90,90", "!180", "default", {37, 41, 300, 200}, 90, 90, false},
             Row{"100,100,40,30", "^120,", "0", "default", {100, 100, 40, 30}, 120, 90, false},
             Row{"100,100,40,30", "^pct:250", "0", "default", {100, 100, 40, 30}, 100, 75, false},
             Row{"0,0,220,220", "111,111", "0", "bitonal", {0, 0, 220, 220}, 111, 111, false},
         }) {
        for (const std::string outFormat : {"png", "jpg"}) {
            const std::string request = t.region + "/" + t.size + "/" + t.rotation + "/" + t.quality + "." + outFormat;
            SCOPED_TRACE(request);
            const auto r = get("/iiif/" + request);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body;
            EXPECT_EQ(r->get_header_value("Content-Type"), outFormat == "png" ? "image/png" : "image/jpeg");
            const auto picture = decodePicture(r->body);
            ASSERT_TRUE(picture);
            const bool mirror = t.rotation[0] == '!';
            const int rotation = std::atoi(t.rotation.c_str() + (mirror ? 1 : 0)) % 360;
            const RgbPicture model = modelOf(snapshot, t.expected, t.width, t.height, mirror, rotation, t.quality);
            ASSERT_EQ(picture->width, model.width);
            ASSERT_EQ(picture->height, model.height);
            // A PNG picture is the model itself (a grey rounded the other way at most); a JPEG one is
            // the model encoded at quality 90, which smooths the noise of the scene that PNG cells
            // keep; a made one is read from a coarser level whose pixels were sampled from the
            // source, not averaged like the model's; black and white pixels flip where the grey is
            // near the middle.
            double tolerance = outFormat == "png" ? 0.01 : GetParam() == "png" ? 20.0 : 8.0;
            if (!t.exact) tolerance = 14.0;
            if (t.quality == "bitonal") tolerance = 40.0;
            EXPECT_LE(meanDifference(*picture, model), tolerance);
        }
    }
}

// A picture that is no cell is made once: asked again it has the same tag and bytes, and its tag
// given back is a 304 with no body.
TEST_P(Iiif, AMadePictureKeepsItsTagAndIsNotModifiedForIt)
{
    const std::string path = "/iiif/37,41,300,200/173,/90/gray." + format();
    const auto first = get(path);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const std::string tag = first->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    const auto again = get(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_header_value("ETag"), tag);
    EXPECT_EQ(again->body, first->body);
    // The same request in another spelling is the same picture.
    const auto spelled = get("/iiif/37%2C41%2C300%2C200/173,115/90/gray." + format());
    ASSERT_TRUE(spelled);
    EXPECT_EQ(spelled->get_header_value("ETag"), tag);
    const auto revalidated = get("/iiif/37,41,300,200/173,/90/gray." + format(), {{"If-None-Match", tag}});
    ASSERT_TRUE(revalidated);
    EXPECT_EQ(revalidated->status, 304);
    EXPECT_TRUE(revalidated->body.empty());
    const auto other = get("/iiif/37,41,300,200/173,/0/gray." + format(), {{"If-None-Match", tag}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
}

// A cell that does not decode in a made picture: 500, and the text names the level file and the cell.
TEST_P(Iiif, ADamagedCellInAMadePictureIsA500NamingTheFileAndTheCell)
{
    const LevelFile two = level(2);
    const std::int64_t index = two.cellIndex(1, 1);
    {
        std::fstream f(folder_ / "2.tsr", std::ios::in | std::ios::out | std::ios::binary);
        const std::int64_t begin = two.cellBegin(index);
        f.seekp(begin + 2);  // past the signature: the stream's first marker and what follows
        const std::string junk(static_cast<std::size_t>(two.cellEnd(index) - begin - 4), '\x55');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // Level 2 at its own size, the region of its cells (1, 1) and (2, 1).
    const auto r = get("/iiif/220,220,281,220/140,110/0/default." + format());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("2.tsr"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("cell " + std::to_string(index) + " (column 1, row 1)"), std::string::npos) << r->body;
    // The cells beside it are still made into pictures.
    const auto beside = get("/iiif/0,0,220,220/100,/0/default." + format());
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->status, 200) << beside->body;
}

TEST_P(Iiif, RequestsTheServiceDoesNotAnswerAreRefusedAsTheApiSays)
{
    struct Row {
        std::string request;
        int status;
    };
    const std::string f = format();
    for (const Row& t : {
             Row{"0,0,110,110/110,110/45/default." + f, 501},          // rotation by another angle
             Row{"0,0,110,110/110,110/0/default.tif", 501},            // formats of the API not served
             Row{"0,0,110,110/110,110/0/default.webp", 501},
             Row{"0,0,110,110/110,110/400/default." + f, 400},         // more than 360 degrees
             Row{"0,0,110,110/220,220/0/default." + f, 400},           // larger than the region, without ^
             Row{"full/pct:101/0/default." + f, 400},
             Row{"full/^5000,/0/default." + f, 400},                   // past maxWidth
             Row{"full/^3000,3000/0/default." + f, 400},               // past maxArea
             Row{"600,0,110,110/110,110/0/default." + f, 400},         // outside the image
             Row{"0,0,0,110/110,110/0/default." + f, 400},
             Row{"pct:0,0,0,10/max/0/default." + f, 400},
             Row{"a,b,c,d/110,110/0/default." + f, 400},
             Row{"-1,0,110,110/110,110/0/default." + f, 400},
             Row{"0,0,110,110/x,y/0/default." + f, 400},
             Row{"0,0,110,110/,/0/default." + f, 400},
             Row{"0,0,110,110/0,/0/default." + f, 400},
             Row{"0,0,110,110/!110,/0/default." + f, 400},
             Row{"0,0,110,110/110,110/x/default." + f, 400},
             Row{"0,0,110,110/110,110/-90/default." + f, 400},
             Row{"0,0,110,110/110,110/0/best." + f, 400},
             Row{"0,0,110,110/110,110/0/default.exe", 400},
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
    // ^max is the largest within the limits: 4194304 pixels of a 40 x 30 shape.
    const auto largest = get("/iiif/0,0,40,30/^max/0/default.jpg");
    ASSERT_TRUE(largest);
    ASSERT_EQ(largest->status, 200);
    const auto picture = decodePicture(largest->body);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2364);
    EXPECT_EQ(picture->height, 1773);
}

INSTANTIATE_TEST_SUITE_P(Methods, Iiif, testing::Values("jpeg", "png"), [](const auto& row) { return row.param; });

// A pyramid of two levels, the second one cell: a thumbnail reads that cell reduced as it is decoded
// (JPEG by 4 there, level 1 by 2 for a fifth of a region), and still matches the model.
TEST(IiifOfFewerLevels, PicturesFarBelowALevelsScaleMatchTheModel)
{
    TempDir dir;
    const fs::path folder = dir.path() / "pyramid";
    tessaro::testsupport::makePyramid(dir, folder, tessaro::testsupport::PyramidSettings().levelCount("2").size(imageWidth, imageHeight));
    tessaro::web::ServeOptions o;
    o.folder = folder.string();
    o.port = 0;
    tessaro::web::PyramidServer server(o);
    const int port = server.listen();
    std::thread running([&] { server.run(); });
    const RgbPicture snapshot = snapshotOf(LevelFile::open((folder / "1.tsr").string()));
    struct Row {
        std::string request;
        Region expected;
        int width, height;
    };
    for (const Row& t : {Row{"full/!60,60/0/default.png", {0, 0, 501, 623}, 48, 60}, Row{"0,0,500,500/100,/0/default.png", {0, 0, 500, 500}, 100, 100},
                         Row{"full/!30,30/0/gray.png", {0, 0, 501, 623}, 24, 30}}) {
        SCOPED_TRACE(t.request);
        httplib::Client client("127.0.0.1", port);
        const auto r = client.Get(("/iiif/" + t.request).c_str());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const auto picture = decodePicture(r->body);
        ASSERT_TRUE(picture);
        const RgbPicture model = modelOf(snapshot, t.expected, t.width, t.height, false, 0, t.request.find("gray") != std::string::npos ? "gray" : "default");
        ASSERT_EQ(picture->width, model.width);
        ASSERT_EQ(picture->height, model.height);
        EXPECT_LE(meanDifference(*picture, model), 14.0);
    }
    server.stop();
    running.join();
}

}  // namespace
