// The IIIF Presentation manifest, parsed by an independent JSON reader: the fields a manifest must
// have, its canvas of level 1's size, the image and the thumbnail it names answered at the sizes it
// says, the service it names being the server's; and the manifest --write puts beside pyramid.json.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "page/site_errors.hpp"
#include "page/web_site.hpp"
#include "server/pyramid_server.hpp"
#include "tests/engine/reference_codecs.hpp"
#include "tests/reader/reader_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fields Presentation 3 requires of a manifest, its canvas, annotation page, painting annotation
// and image body; returns the body.
json checkedBody(const json& m, const std::string& canvasWidth, const std::string& canvasHeight)
{
    // at() throws when a key is absent, so a missing field ends the test with an exception, while
    // a wrong value only records a failure and lets the checks go on.
    EXPECT_EQ(m.at("@context"), "http://iiif.io/api/presentation/3/context.json");
    EXPECT_EQ(m.at("type"), "Manifest");
    EXPECT_TRUE(m.at("id").is_string());
    EXPECT_TRUE(m.at("label").is_object());
    // A label maps each language to an array of strings, with "none" for text in no stated
    // language, so a bare string or an empty array fails here.
    for (const auto& [language, values] : m.at("label").items()) {
        EXPECT_TRUE(values.is_array()) << language;
        EXPECT_FALSE(values.empty());
    }
    EXPECT_TRUE(m.at("thumbnail").is_array());
    const json& items = m.at("items");
    EXPECT_EQ(items.size(), 1u);
    const json& canvas = items.at(0);
    EXPECT_EQ(canvas.at("type"), "Canvas");
    // The sizes are compared as text, but get<int>() comes first: a width written as a JSON string
    // throws instead of passing.
    EXPECT_EQ(std::to_string(canvas.at("width").get<int>()), canvasWidth);
    EXPECT_EQ(std::to_string(canvas.at("height").get<int>()), canvasHeight);
    const json& page = canvas.at("items").at(0);
    EXPECT_EQ(page.at("type"), "AnnotationPage");
    EXPECT_TRUE(page.at("id").is_string());
    const json& annotation = page.at("items").at(0);
    EXPECT_EQ(annotation.at("type"), "Annotation");
    EXPECT_EQ(annotation.at("motivation"), "painting");
    // A painting annotation must target the canvas that holds it; with another id a viewer would
    // have nowhere to draw the image.
    EXPECT_EQ(annotation.at("target"), canvas.at("id"));
    const json& body = annotation.at("body");
    EXPECT_EQ(body.at("type"), "Image");
    EXPECT_EQ(body.at("format"), "image/jpeg");
    const json& service = body.at("service").at(0);
    EXPECT_EQ(service.at("type"), "ImageService3");
    EXPECT_EQ(service.at("profile"), "level2");
    // body is a reference into m; returning by value copies it, so the result stays usable without
    // m.
    return body;
}

// Gives each test its own 501 x 623 pyramid, made by the method the parameter names, and its own
// server running on a second thread.
class IiifManifest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        tessaro::testsupport::makePyramid(dir_, folder_, tessaro::testsupport::PyramidSettings().by(GetParam()).size(501, 623));
        tessaro::web::ServeOptions o;
        o.folder = folder_.string();
        o.port = 0;
        server_ = std::make_unique<tessaro::web::PyramidServer>(o);
        // Port 0 lets the system choose, so the real port is known only from listen(). It is
        // called before the thread starts, so port_ and origin_ don't depend on how far run() has
        // got.
        port_ = server_->listen();
        thread_ = std::thread([this] { server_->run(); });
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    // stop() comes first because join() waits for run() to return. The join is needed too:
    // destroying a std::thread that is still joinable terminates the program.
    void TearDown() override
    {
        server_->stop();
        thread_.join();
    }
    httplib::Result get(const std::string& url)
    {
        EXPECT_EQ(url.substr(0, origin_.size()), origin_) << url;
        httplib::Client client("127.0.0.1", port_);
        return client.Get(url.substr(origin_.size()).c_str());
    }

    tessaro::testsupport::TempDir dir_;
    // Built from dir_, so it must be declared after it. Members are destroyed in reverse order, so
    // the server also goes before the directory it serves.
    fs::path folder_ = dir_.path() / "pyramid";
    std::unique_ptr<tessaro::web::PyramidServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::string origin_;
};

TEST_P(IiifManifest, NamesOneCanvasWhoseImageAndThumbnailAreAnsweredAsItSays)
{
    const auto r = get(origin_ + "/iiif/manifest.json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    const json m = json::parse(r->body);
    EXPECT_EQ(m.at("id"), origin_ + "/iiif/manifest.json");
    // The label is the last part of folder_, as no other was given.
    EXPECT_EQ(m.at("label"), json::parse(R"({"none": ["pyramid"]})"));
    const json body = checkedBody(m, "501", "623");
    EXPECT_EQ(body.at("id"), origin_ + "/iiif/full/max/0/default.jpg");

    // Follows the service id as a viewer would; info.json must then give that same id for itself.
    const auto info = get(body.at("service").at(0).at("id").get<std::string>() + "/info.json");
    ASSERT_TRUE(info);
    EXPECT_EQ(json::parse(info->body).at("id"), body.at("service").at(0).at("id"));

    for (const json& image : {body, m.at("thumbnail").at(0)}) {
        SCOPED_TRACE(image.at("id").get<std::string>());
        const auto picture = get(image.at("id").get<std::string>());
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->status, 200) << picture->body;
        EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
        // Decoded as JPEG for the "png" parameter as well, since the manifest's image is
        // image/jpeg whatever the cells are.
        const auto decoded = tessaro::testsupport::libjpegDecode(std::vector<std::uint8_t>(picture->body.begin(), picture->body.end()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, image.at("width").get<int>());
        EXPECT_EQ(decoded->height, image.at("height").get<int>());
    }
}

// info.json parses, and each of its sizes is answered at that size.
TEST_P(IiifManifest, InfoParsesAndEverySizeItListsIsAnswered)
{
    const auto r = get(origin_ + "/iiif/info.json");
    ASSERT_TRUE(r);
    const json info = json::parse(r->body);
    // Without this an empty list would pass, the loop below having nothing to ask for.
    ASSERT_FALSE(info.at("sizes").empty());
    for (const json& size : info.at("sizes")) {
        // A size of 250 x 311 becomes "250,311", the form that states both sides.
        const std::string request = std::to_string(size.at("width").get<int>()) + "," + std::to_string(size.at("height").get<int>());
        SCOPED_TRACE(request);
        const auto picture = get(origin_ + "/iiif/full/" + request + "/0/default.jpg");
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->status, 200);
    }
}

// The last argument names each run after its method, as in
// Methods/IiifManifest.InfoParsesAndEverySizeItListsIsAnswered/png.
INSTANTIATE_TEST_SUITE_P(Methods, IiifManifest, testing::Values("jpeg", "png"), [](const auto& row) { return row.param; });

TEST(WrittenManifest, NamesTheServiceAtThePublicAddressWithItsLabelAndIsOurs)
{
    tessaro::testsupport::TempDir dir;
    const fs::path folder = dir.path() / "scan 7";
    tessaro::testsupport::makePyramid(dir, folder, tessaro::testsupport::PyramidSettings().size(501, 623));
    // The quotes in the label must be escaped in the file for the parser to give them back
    // unchanged.
    tessaro::web::writeSite(folder.string(), false, "https://images.example.org/scans", "Scan \"7\"");
    std::ifstream in(folder / "manifest.json");
    const json m = json::parse(in);
    EXPECT_EQ(m.at("id"), "https://images.example.org/scans/iiif/manifest.json");
    EXPECT_EQ(m.at("label").at("none").at(0), "Scan \"7\"");
    EXPECT_EQ(checkedBody(m, "501", "623").at("service").at(0).at("id"), "https://images.example.org/scans/iiif");
    // Written again without an address or label: the server's default address and the folder's name.
    tessaro::web::writeSite(folder.string());
    std::ifstream again(folder / "manifest.json");
    const json d = json::parse(again);
    EXPECT_EQ(d.at("id"), "http://127.0.0.1:8080/iiif/manifest.json");
    EXPECT_EQ(d.at("label").at("none").at(0), "scan 7");
    // A manifest of the user's own is left alone.
    {
        // Opening the stream empties the manifest written before, and the end of the block closes
        // it, so the new text is in the file before writeSite looks.
        std::ofstream own(folder / "manifest.json");
        own << R"({"type": "Manifest", "id": "https://example.org/own"})";
    }
    EXPECT_THROW(tessaro::web::writeSite(folder.string()), tessaro::web::ESiteNotOurs);
    // Read again after the throw, to show that the refusal came before anything was overwritten.
    std::ifstream kept(folder / "manifest.json");
    EXPECT_EQ(json::parse(kept).at("id"), "https://example.org/own");
}

}  // namespace
