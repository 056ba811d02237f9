// The image service's bounds without a server in front: a full pool is a 503 at once, validators are
// judged before anything is made, a picture asked for twice is made once and then kept, and made
// bytes past their budget are refused.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "server/iiif.hpp"
#include "tests/reader/reader_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tessaro::web::IiifReply;
using tessaro::web::IiifRequest;
using tessaro::web::IiifSettings;

std::string header(const IiifReply& a, const std::string& name)
{
    for (const auto& [n, v] : a.headers)
        if (n == name) return v;
    return "";
}

// The answer `make` gives, waited for.
IiifReply madeBy(tessaro::web::IiifService& service, IiifReply pending)
{
    std::mutex mutex;
    std::condition_variable done;
    std::optional<IiifReply> answer;
    service.make(std::move(pending.work), [&](IiifReply a) {
        std::lock_guard lock(mutex);
        answer = std::move(a);
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answer.has_value(); });
    return *answer;
}

class ImageService : public testing::Test {
protected:
    void SetUp() override
    {
        tessaro::testsupport::makePyramid(dir_, folder_, tessaro::testsupport::PyramidSettings().size(501, 623));
        pyramid_ = std::make_shared<const tessaro::reader::Pyramid>(tessaro::reader::Pyramid::open(folder_.string()));
    }
    IiifRequest request(const std::string& path) const
    {
        IiifRequest q;
        q.path = path_ = path;
        q.publicUrl = "http://example.org";
        q.pyramid = pyramid_;
        q.identity = "version 1";
        return q;
    }

    tessaro::testsupport::TempDir dir_;
    fs::path folder_ = dir_.path() / "pyramid";
    std::shared_ptr<const tessaro::reader::Pyramid> pyramid_;
    mutable std::string path_;
};

TEST_F(ImageService, AFullPoolIsA503AtOnceWhileCellsAreStillAnswered)
{
    IiifSettings s;
    s.threads = 1;
    s.queueLength = 1;
    tessaro::web::IiifService service(s);
    IiifReply first = service.answer(request("/iiif/0,0,300,300/150,/0/default.jpg"));
    IiifReply second = service.answer(request("/iiif/0,0,300,300/151,/0/default.jpg"));
    ASSERT_TRUE(first.work);
    ASSERT_TRUE(second.work);
    const IiifReply refused = service.answer(request("/iiif/0,0,300,300/152,/0/default.jpg"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.work);
    EXPECT_EQ(header(refused, "Retry-After"), "1");
    // A cell's own bytes need no place on the pool.
    const IiifReply cell = service.answer(request("/iiif/0,0,110,110/110,/0/default.jpg"));
    EXPECT_EQ(cell.status, 200);
    EXPECT_FALSE(cell.work);
    // A place given back (a client gone before its picture was made) serves the next.
    first = {};
    EXPECT_TRUE(service.answer(request("/iiif/0,0,300,300/152,/0/default.jpg")).work);
}

TEST_F(ImageService, ValidatorsAreJudgedBeforeAnythingIsMade)
{
    std::string tag;
    {
        tessaro::web::IiifService service;
        const IiifReply a = madeBy(service, service.answer(request("/iiif/10,10,300,300/150,/90/gray.png")));
        ASSERT_EQ(a.status, 200);
        tag = header(a, "ETag");
        ASSERT_FALSE(tag.empty());
    }
    // A service that never made the picture answers 304 for it, with no work to do.
    tessaro::web::IiifService fresh;
    IiifRequest q = request("/iiif/10,10,300,300/150,/90/gray.png");
    q.ifNoneMatch = tag;
    const IiifReply a = fresh.answer(q);
    EXPECT_EQ(a.status, 304);
    EXPECT_FALSE(a.work);
    EXPECT_FALSE(a.body);
    // Other level files, another tag: the picture is made again.
    q.identity = "version 2";
    EXPECT_TRUE(fresh.answer(q).work);
}

TEST_F(ImageService, APictureAskedForTwiceIsMadeOnceAndKept)
{
    tessaro::web::IiifService service;
    const std::string path = "/iiif/pct:5,5,60,60/!200,200/!0/default.jpg";
    IiifReply one = service.answer(request(path));
    IiifReply two = service.answer(request(path));
    ASSERT_TRUE(one.work);
    ASSERT_TRUE(two.work);
    const IiifReply a = madeBy(service, std::move(one));
    const IiifReply b = madeBy(service, std::move(two));
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(a.body);
    EXPECT_EQ(b.body, a.body);
    // The same picture in another spelling comes from the cache: no work, the same bytes.
    const IiifReply again = service.answer(request("/iiif/pct:5,5,60,60/!200,200/!0/default.jpg"));
    EXPECT_FALSE(again.work);
    ASSERT_TRUE(again.body);
    EXPECT_EQ(again.body, a.body);
}

TEST_F(ImageService, MadeBytesPastTheirBudgetAreRefused)
{
    IiifSettings s;
    s.madeBytes = 1000;
    tessaro::web::IiifService service(s);
    const IiifReply a = madeBy(service, service.answer(request("/iiif/0,0,400,400/200,/0/default.png")));
    ASSERT_EQ(a.status, 200);
    ASSERT_GT(a.body->size(), 1000u);
    EXPECT_EQ(service.answer(request("/iiif/0,0,400,400/201,/0/default.png")).status, 503);
}

// The one large cell of a pyramid of one level, asked for whole: its own bytes, counted with the made
// pictures while an answer holds them, so a second client is refused until the first lets go.
TEST(ImageServiceOfOneCell, ALargeCellsOwnBytesCountAgainstTheBudget)
{
    tessaro::testsupport::TempDir dir;
    const fs::path folder = dir.path() / "pyramid";
    tessaro::testsupport::makePyramid(dir, folder, tessaro::testsupport::PyramidSettings().png().levelCount("1").size(700, 700));
    const auto pyramid = std::make_shared<const tessaro::reader::Pyramid>(tessaro::reader::Pyramid::open(folder.string()));
    const auto& level = pyramid->levels().front();
    ASSERT_GT(level.cellEnd(0) - level.cellBegin(0), 256 * 1024) << "the cell should be large";
    IiifSettings s;
    s.madeBytes = 1;
    tessaro::web::IiifService service(s);
    IiifRequest q;
    q.path = "/iiif/full/max/0/default.png";
    q.publicUrl = "http://example.org";
    q.pyramid = pyramid;
    q.identity = "version 1";
    IiifReply first = service.answer(q);
    ASSERT_EQ(first.status, 200);
    EXPECT_FALSE(first.work);
    const auto bytes = level.cellBytes(0, 0);
    EXPECT_EQ(*first.body, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(service.answer(q).status, 503);
    first = {};
    EXPECT_EQ(service.answer(q).status, 200);
}

}  // namespace
