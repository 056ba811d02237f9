// tessaro-serve's server under ordinary, bad and hostile requests. The pyramid is made in code: level
// files whose cells are known bytes (the server never decodes them), a secret file beside the folder,
// a level that is a link out of it, and files in it that are no part of the pyramid. Every answer of
// every test is checked not to hold the secret.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/level_layout.hpp"
#include "server/pyramid_server.hpp"
#include "server/web_site.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace layout = tessaro::platform::layout;
using tessaro::testsupport::TempDir;
using Bytes = std::string;

const std::string secret = "TESSARO-SECRET-9f2c71";

Bytes patternBytes(std::size_t n, unsigned seed)
{
    Bytes b(n, '\0');
    std::mt19937 random(seed);
    for (char& c : b) c = static_cast<char>('a' + random() % 26);  // letters only: never the secret's capitals
    return b;
}

// A level file of the layout with these cells.
Bytes levelFile(int width, int height, int cellSize, int decimation, const std::vector<Bytes>& cells)
{
    layout::Header h;
    h.width = width;
    h.height = height;
    h.pixelKind = layout::pixelKind24;
    h.cellSize = static_cast<std::uint16_t>(cellSize);
    h.method = layout::methodJpeg;
    h.decimation = static_cast<std::uint8_t>(decimation);
    h.dataStart = static_cast<std::int32_t>(layout::dataStartFor(static_cast<std::int64_t>(cells.size())));
    const layout::HeaderBytes header = layout::encodeHeader(h);
    Bytes out(header.begin(), header.end());
    out.resize(static_cast<std::size_t>(h.dataStart));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out += cells[i];
        layout::putLe(reinterpret_cast<std::uint8_t*>(&out[22 + 4 * i]), static_cast<std::uint32_t>(out.size()), 4);
    }
    return out;
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Headers and as many body bytes as their Content-Length says: a connection kept open after an
// answer need not be waited out. (A HEAD answer has no body: its request closes the connection.)
bool answerComplete(const Bytes& answer)
{
    const std::size_t headersEnd = answer.find("\r\n\r\n");
    if (headersEnd == std::string::npos) return false;
    const std::size_t at = answer.find("Content-Length: ");
    if (at == std::string::npos || at > headersEnd) return false;
    return answer.size() >= headersEnd + 4 + std::stoull(answer.substr(at + 16, 20));
}

// A raw exchange on a fresh connection: the request exactly as given, the answer read to its end.
Bytes rawExchange(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Bytes answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (ssize_t n; !answerComplete(answer) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

int statusOf(const Bytes& answer)
{
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

// Level 1 is 300 x 200 in cells of 110 (3 x 2, its first cell 3 MiB, for answers long enough to be
// cut), level 2 150 x 100 (2 x 1), level 3 75 x 50, one cell. Level 3 lies outside the folder, behind a link.
class Served : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder_);
        fs::create_directories(dir_.path() / "outside");
        writeFile(dir_.path() / "secret.txt", secret);
        std::vector<Bytes> cells1{patternBytes(3 << 20, 1)};
        for (unsigned i = 2; i <= 6; ++i) cells1.push_back(patternBytes(1000 + 37 * i, i));
        level1_ = levelFile(300, 200, 110, 1, cells1);
        level2_ = levelFile(150, 100, 110, 2, {patternBytes(500, 7), patternBytes(300, 8)});
        writeFile(folder_ / "1.tsr", level1_);
        writeFile(folder_ / "2.tsr", level2_);
        writeFile(dir_.path() / "outside" / "3.tsr", levelFile(75, 50, 75, 4, {secret + patternBytes(100, 9)}));
        fs::create_symlink("../outside/3.tsr", folder_ / "3.tsr");
        fs::create_symlink("../secret.txt", folder_ / "secret.txt");
        fs::create_symlink("../secret.txt", folder_ / "0.tsr");
        writeFile(folder_ / "notes.txt", "not part of the pyramid " + secret);

        log_ = std::tmpfile();
        server_ = std::make_unique<tessaro::web::PyramidServer>(tessaro::web::ServeOptions{folder_.string(), "127.0.0.1", 0, 64, log_});
        port_ = server_->listen();
        thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override
    {
        server_->stop();
        thread_.join();
        server_.reset();
        std::fclose(log_);
    }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = {})
    {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Get(path.c_str(), headers);
        if (result) {
            EXPECT_EQ(result->body.find(secret), std::string::npos) << path;
        }
        return result;
    }

    Bytes raw(const std::string& request)
    {
        const Bytes answer = rawExchange(port_, request);
        EXPECT_EQ(answer.find(secret), std::string::npos) << request;
        return answer;
    }

    // The log's lines once it has at least `expected` of them: a line is written after its answer is
    // sent, so the client may see the answer first. Waits at most 5 seconds.
    std::vector<std::string> logLines(std::size_t expected)
    {
        std::vector<std::string> lines;
        for (int tries = 0; tries < 500 && (lines = readLog()).size() < expected; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return lines;
    }

    std::vector<std::string> readLog()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::vector<std::string> lines;
        char line[4096];
        while (std::fgets(line, sizeof line, log_)) lines.emplace_back(line);
        return lines;
    }

    // The server still answers a plain request with the right bytes.
    void expectStillServing()
    {
        const auto r = get("/2.tsr", {{"Range", "bytes=0-21"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->body, level2_.substr(0, 22));
    }

    TempDir dir_;
    fs::path folder_ = dir_.path() / "pyramid";
    Bytes level1_;
    Bytes level2_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<tessaro::web::PyramidServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// --- ranges -------------------------------------------------------------------------------------

struct RangeCase {
    std::string name;
    std::string range;  // the Range header; %S is replaced by the file's size
    int status;
    std::int64_t first = 0;  // for 206: the bytes expected, relative to the size when negative
    std::int64_t last = 0;
    friend void PrintTo(const RangeCase& row, std::ostream* os) { *os << row.name; }
};

class ServedRange : public Served, public testing::WithParamInterface<RangeCase> {};

std::string withSize(std::string text, std::int64_t size)
{
    for (std::size_t at; (at = text.find("%S")) != std::string::npos;) text.replace(at, 2, std::to_string(size));
    for (std::size_t at; (at = text.find("%T")) != std::string::npos;) text.replace(at, 2, std::to_string(size + 100));
    return text;
}

TEST_P(ServedRange, AnswersWithExactlyTheBytesOrRefuses)
{
    const RangeCase& c = GetParam();
    const auto size = static_cast<std::int64_t>(level1_.size());
    const auto r = get("/1.tsr", {{"Range", withSize(c.range, size)}});
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, c.status);
    if (c.status == 206) {
        const std::int64_t first = c.first < 0 ? size + c.first : c.first;
        const std::int64_t last = c.last < 0 ? size + c.last : c.last;
        EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
        EXPECT_EQ(r->body, level1_.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1)));
    } else {
        EXPECT_LT(r->body.size(), 100u) << "a refusal carries no file bytes";
    }
    expectStillServing();
}

// Cell 1 of level 1 begins after the 3 MiB of cell 0: 22 + 4 x 6 + 3145728.
constexpr std::int64_t cell1Begin = 46 + (3 << 20);

INSTANTIATE_TEST_SUITE_P(Ranges, ServedRange, testing::Values(
    RangeCase{"Header", "bytes=0-21", 206, 0, 21},
    RangeCase{"Table", "bytes=22-45", 206, 22, 45},
    RangeCase{"OneCell", "bytes=" + std::to_string(cell1Begin) + "-" + std::to_string(cell1Begin + 1073), 206, cell1Begin, cell1Begin + 1073},
    RangeCase{"OpenEnded", "bytes=100-", 206, 100, -1},
    RangeCase{"Suffix", "bytes=-10", 206, -10, -1},
    RangeCase{"SuffixLongerThanTheFile", "bytes=-99999999", 206, 0, -1},
    RangeCase{"EndPastTheFileIsCut", "bytes=5-%T", 206, 5, -1},
    RangeCase{"LastByte", "bytes=-1", 206, -1, -1},
    RangeCase{"StartAtTheEnd", "bytes=%S-", 416},
    RangeCase{"StartPastTheEnd", "bytes=%T-%T", 416},
    RangeCase{"EmptySuffix", "bytes=-0", 416},
    RangeCase{"Reversed", "bytes=10-5", 416},
    RangeCase{"NotANumber", "bytes=abc", 416},
    RangeCase{"OtherUnit", "items=0-5", 416},
    RangeCase{"NoRange", "bytes=", 416},
    RangeCase{"NumberTooLarge", "bytes=0-99999999999999999999999999", 416},
    RangeCase{"TwoDashes", "bytes=1-2-3", 416},
    RangeCase{"TooManyRanges", "bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-30,"
                               "32-32,34-34,36-36,38-38,40-40,42-42,44-44,46-46,48-48,50-50,52-52,54-54,56-56,58-58,60-60,62-62,64-64", 416}),
    [](const auto& row) { return row.param.name; });

TEST_F(Served, UnsatisfiableRangeNamesTheFileSize)
{
    const auto r = get("/2.tsr", {{"Range", "bytes=5000-6000"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416);
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + std::to_string(level2_.size()));
}

// Splits a multipart/byteranges body by its boundary into (Content-Range, bytes) parts.
std::vector<std::pair<std::string, Bytes>> byterangeParts(const Bytes& body, const std::string& contentType)
{
    const std::string boundary = "--" + contentType.substr(contentType.find("boundary=") + 9);
    std::vector<std::pair<std::string, Bytes>> parts;
    std::size_t at = body.find(boundary);
    while (at != std::string::npos && body.compare(at + boundary.size(), 2, "--") != 0) {
        const std::size_t headersEnd = body.find("\r\n\r\n", at);
        const std::string headers = body.substr(at, headersEnd - at);
        const std::size_t rangeAt = headers.find("Content-Range: ");
        const std::string range = headers.substr(rangeAt + 15, headers.find("\r\n", rangeAt) - rangeAt - 15);
        const std::size_t next = body.find("\r\n" + boundary, headersEnd + 4);
        parts.emplace_back(range, body.substr(headersEnd + 4, next - headersEnd - 4));
        at = next + 2;
    }
    return parts;
}

TEST_F(Served, SeveralRangesComeAsPartsJoinedWhereTheyOverlap)
{
    const std::string size = std::to_string(level2_.size());
    // 30-39 and 35-49 overlap and are sent once as 30-49; the parts come in file order.
    const auto r = get("/2.tsr", {{"Range", "bytes=30-39,0-4,35-49"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    ASSERT_EQ(r->get_header_value("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
    const auto parts = byterangeParts(r->body, r->get_header_value("Content-Type"));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "bytes 0-4/" + size);
    EXPECT_EQ(parts[0].second, level2_.substr(0, 5));
    EXPECT_EQ(parts[1].first, "bytes 30-49/" + size);
    EXPECT_EQ(parts[1].second, level2_.substr(30, 20));

    // Ranges that touch make one plain answer; one past the end is left out.
    const auto joined = get("/2.tsr", {{"Range", "bytes=0-9,10-21,99999-"}});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->status, 206);
    EXPECT_EQ(joined->get_header_value("Content-Range"), "bytes 0-21/" + size);
    EXPECT_EQ(joined->body, level2_.substr(0, 22));
}

// --- what is served -----------------------------------------------------------------------------

TEST_F(Served, AnswersThePageItsScriptsTheDescriptionAndTheLevels)
{
    const auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("viewer/main.js"), std::string::npos);

    for (const char* script : {"/viewer/main.js", "/viewer/level_file.js", "/viewer/tile_source.js"}) {
        const auto r = get(script);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << script;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8") << script;
    }

    // Levels 1 and 2 only: level 3 is a link out of the folder, 0.tsr no level name.
    const auto description = get("/pyramid.json");
    ASSERT_TRUE(description);
    EXPECT_EQ(description->get_header_value("Content-Type"), "application/json");
    const std::string& json = description->body;
    EXPECT_NE(json.find("\"levelCount\": 2,"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"level\": 1, \"file\": \"1.tsr\", \"width\": 300, \"height\": 200, \"cellSize\": 110, \"columns\": 3, "
                        "\"rows\": 2, \"factor\": 1, \"fileSize\": " + std::to_string(level1_.size()) + ", \"emptyCells\": 0}"),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"file\": \"2.tsr\", \"width\": 150, \"height\": 100, \"cellSize\": 110, \"columns\": 2, \"rows\": 1"),
              std::string::npos) << json;
    EXPECT_EQ(json.find("3.tsr\", \"width"), std::string::npos) << json;
    EXPECT_NE(json.find("3.tsr: a link to a file outside the folder; not served"), std::string::npos) << json;
    EXPECT_EQ(json.find(folder_.string()), std::string::npos) << "the server's own paths stay its own";

    const auto whole = get("/2.tsr");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole->body, level2_);

    const Bytes head = raw("HEAD /1.tsr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(head), 200);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(level1_.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "a HEAD answer has no body";
}

TEST_F(Served, LogsOneLinePerRequest)
{
    get("/1.tsr", {{"Range", "bytes=0-21"}});
    get("/nothing");
    const auto lines = logLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "127.0.0.1 GET /1.tsr \"bytes=0-21\" 206 22\n");
    EXPECT_EQ(lines[1].rfind("127.0.0.1 GET /nothing \"-\" 404 ", 0), 0u) << lines[1];
}

// Every way of naming a file outside the folder, or in it but no part of the pyramid.
TEST_F(Served, ServesNothingOutsideThePyramidWhateverThePath)
{
    const std::vector<std::string> targets{
        "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/..%2fsecret.txt", "/..%2Fsecret.txt",
        "/%2e%2e%2fsecret.txt", "/%252e%252e%252fsecret.txt", "/.%2e/secret.txt", "/..\\secret.txt", "/..%5csecret.txt",
        "/%5c..%5csecret.txt", "/viewer/../../secret.txt", "/viewer/%2e%2e/%2e%2e/secret.txt", "/1.tsr/../../secret.txt",
        "//secret.txt", "/secret.txt", "/notes.txt", "/0.tsr", "/3.tsr", "/%33.tsr", "/03.tsr", "/4.tsr", "/1.tsr%00",
        "/1.tsr%00.txt", "/1.tsr/", "/./1.tsr/..", "/viewer/", "/viewer", "/viewer/openseadragon/", "/..", "/%2e%2e",
        "/../pyramid/../secret.txt", "/%c0%ae%c0%ae/secret.txt", "/%u002e%u002e/secret.txt",
        "http://127.0.0.1/../secret.txt", "../secret.txt", "*", "/" + fs::relative(dir_.path() / "secret.txt", "/").string(),
    };
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        const Bytes answer = raw("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const int status = statusOf(answer);
        EXPECT_GE(status, 400);
        EXPECT_LT(status, 500);
    }
    // A level that belongs to the pyramid by its bytes, behind a link out of the folder, is refused by
    // name too, with ranges or not.
    const auto linked = get("/3.tsr", {{"Range", "bytes=0-21"}});
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->status, 404);
    expectStillServing();
}

TEST_F(Served, BadRequestsGetClientErrorsAndTheServerGoesOn)
{
    struct Case {
        std::string name;
        std::string request;
        bool refused = true;  // else answered as if the oddity were not there
    };
    const std::string end = "Host: x\r\nConnection: close\r\n\r\n";
    const std::vector<Case> requests{
        {"GarbageLine", "GARBAGE\r\n\r\n"},
        {"NoTarget", "GET\r\n\r\n"},
        {"NoVersion", "GET /1.tsr\r\n\r\n"},
        {"Delete", "DELETE /1.tsr HTTP/1.1\r\n" + end},
        {"PostWithBody", "POST /1.tsr HTTP/1.1\r\nContent-Length: 5\r\n" + end + "hello"},
        {"PutOfALevel", "PUT /5.tsr HTTP/1.1\r\nContent-Length: 3\r\n" + end + "abc"},
        {"UnknownMethod", "BREW /1.tsr HTTP/1.1\r\n" + end},
        {"LongTarget", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + end},
        {"LongHeader", "GET /1.tsr HTTP/1.1\r\nX-Long: " + std::string(20000, 'b') + "\r\n" + end},
        {"BadPercent", "GET /%zz%4 HTTP/1.1\r\n" + end},
        {"ControlCharacters", "GET /\x01\x7f.tsr HTTP/1.1\r\n" + end},
        {"NulInTarget", std::string("GET /1.tsr\0/x HTTP/1.1\r\n", 25) + end},
        // A GET's body is never read, so its length does not matter; headers cost only their bytes; the
        // first Range header counts.
        {"HugeContentLengthOnGet", "GET /2.tsr HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n" + end, false},
        {"ThousandsOfHeaders", "GET /2.tsr HTTP/1.1\r\n" + [] { std::string h; for (int i = 0; i < 5000; ++i) h += "X-" + std::to_string(i) + ": 1\r\n"; return h; }() + end, false},
        {"TwoRangeHeaders", "GET /2.tsr HTTP/1.1\r\nRange: bytes=0-1\r\nRange: bytes=5-\r\n" + end, false},
    };
    for (const Case& c : requests) {
        SCOPED_TRACE(c.name);
        const Bytes answer = raw(c.request);
        const int status = statusOf(answer);
        if (c.refused) {
            // Closing without an answer is a refusal too; anything else must be a client error.
            if (!answer.empty()) {
                EXPECT_GE(status, 400) << answer.substr(0, 200);
                EXPECT_LT(status, 500) << answer.substr(0, 200);
            }
        } else {
            EXPECT_TRUE(status == 200 || status == 206) << answer.substr(0, 200);
        }
        expectStillServing();
    }
}

// --- many clients -------------------------------------------------------------------------------

// With the library's own listen backlog of 5, a hundred clients connecting at once had connections
// dropped and retried until their reads timed out.
TEST_F(Served, ManyConnectionsAtOnceEachGetTheirOwnBytes)
{
    constexpr int clients = 100;
    constexpr int requestsEach = 20;
    std::atomic<int> wrong{0};
    std::string firstWrong;  // written by the first thread that counts a wrong answer only
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port_);
            client.set_keep_alive(c % 2 == 0);  // half keep their connection, half open one per request
            std::mt19937 random(static_cast<unsigned>(c));
            for (int i = 0; i < requestsEach; ++i) {
                const std::size_t first = random() % level2_.size();
                const std::size_t last = std::min(level2_.size() - 1, first + random() % 200);
                const auto r = client.Get("/2.tsr", {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
                if (!r || r->status != 206 || r->body != level2_.substr(first, last - first + 1)) {
                    if (wrong++ == 0) firstWrong = r ? "status " + std::to_string(r->status) : httplib::to_string(r.error());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "the first: " << firstWrong;
    EXPECT_EQ(logLines(clients * requestsEach).size(), std::size_t{clients * requestsEach});
}

TEST_F(Served, ClientsThatLeaveMidAnswerDoNotHarmTheServer)
{
    std::vector<std::thread> threads;
    for (int c = 0; c < 16; ++c) {
        threads.emplace_back([this, c] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
            const std::string request = "GET /1.tsr HTTP/1.1\r\nHost: x\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            ::recv(fd, buffer, sizeof buffer, 0);
            if (c % 2 == 0) {  // half reset the connection, half close it politely
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    expectStillServing();
    const auto whole = get("/1.tsr");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, level1_);
}

// --- the static form ----------------------------------------------------------------------------

TEST_F(Served, WrittenSiteHoldsThePageAndTheSameDescription)
{
    TempDir copy;
    fs::copy_file(folder_ / "1.tsr", copy.path() / "1.tsr");
    fs::copy_file(folder_ / "2.tsr", copy.path() / "2.tsr");
    writeFile(copy.path() / "3.tsr", levelFile(75, 50, 75, 4, {patternBytes(100, 9)}));
    EXPECT_EQ(tessaro::web::writeSite(copy.path().string()), (copy.path() / "index.html").string());

    const auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(readFile(copy.path() / "index.html"), page->body);
    for (const char* script : {"viewer/main.js", "viewer/level_file.js", "viewer/tile_source.js", "viewer/viewer.css"}) {
        const auto served = get(std::string("/") + script);
        ASSERT_TRUE(served);
        EXPECT_EQ(readFile(copy.path() / script), served->body) << script;
    }
    const Bytes json = readFile(copy.path() / "pyramid.json");
    EXPECT_NE(json.find("\"levelCount\": 3,"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"level\": 3, \"file\": \"3.tsr\", \"width\": 75, \"height\": 50, \"cellSize\": 75, \"columns\": 1, \"rows\": 1, "
                        "\"factor\": 4"), std::string::npos) << json;

    EXPECT_THROW(tessaro::web::writeSite(dir_.path() / "outside" / "none"), tessaro::Exception);
}

}  // namespace
