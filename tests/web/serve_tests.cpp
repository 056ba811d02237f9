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
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/level_layout.hpp"
#include "server/byte_ranges.hpp"
#include "server/pyramid_server.hpp"
#include "server/web_errors.hpp"
#include "page/web_site.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/huge_table_level.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace layout = tessaro::platform::layout;
using tessaro::testsupport::connectLoopback;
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
    Bytes answer;
    const int fd = connectLoopback(port);
    if (fd < 0) return answer;
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (ssize_t n; !answerComplete(answer) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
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

    // Read through the descriptor at offsets of its own: a rewind of the server's stream, as this once
    // did, could let the server's next line overwrite the first. Only whole lines count.
    std::vector<std::string> readLog()
    {
        std::string text;
        char bytes[4096];
        off_t at = 0;
        for (ssize_t n; (n = ::pread(fileno(log_), bytes, sizeof bytes, at)) > 0; at += n) text.append(bytes, static_cast<std::size_t>(n));
        std::vector<std::string> lines;
        for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(text.substr(from, end + 1 - from));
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
    } else if (c.status == 200) {
        EXPECT_EQ(r->body, level1_);
    } else {
        EXPECT_LT(r->body.size(), 100u) << "a refusal carries no file bytes";
        // Malformed or unsatisfiable, the refusal names the size a client may ask within.
        EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + std::to_string(size));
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
    // A unit the server does not know is ignored, as HTTP says; unit names are in any case.
    RangeCase{"OtherUnitIsIgnored", "items=0-5", 200},
    RangeCase{"UnitInAnyCase", "Bytes=0-21", 206, 0, 21},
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
    EXPECT_NE(json.find("3.tsr: a link; not served (the server follows no link)"), std::string::npos) << json;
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

// What a client puts in its target or Range cannot add a line or a field to the log: a control
// character, a quote or a byte past ASCII is written \xHH.
TEST_F(Served, LogsControlCharactersEscaped)
{
    raw("GET /2.tsr HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\"\x1b[31m\xff\r\nConnection: close\r\n\r\n");
    raw(std::string("GET /2.tsr") + '\0' + "\x7f\x1b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto lines = logLines(2);
    ASSERT_GE(lines.size(), 1u);
    // The two connections are answered on their own, so their lines may come in either order.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1 GET /2.tsr \"bytes=0-1\\x22\\x1B[31m\\xFF\" 416 22\n"), lines.end());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }), 0) << line;
    }
}

// A NUL in the request line once cut the target there ("/2.tsr\0junk" served /2.tsr): 400.
TEST_F(Served, ANulInTheRequestLineIsRefused)
{
    for (const std::string& target : {std::string("/2.tsr\0x", 8), std::string("/2.tsr\0HTTP/1.1\0", 17), std::string("/2.t\0sr?a=b", 11)}) {
        SCOPED_TRACE(target.size());
        EXPECT_EQ(statusOf(raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 400);
    }
    // A query is no NUL: the same file.
    EXPECT_EQ(statusOf(raw("GET /2.tsr?a=b&c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
    expectStillServing();
}

// A head of up to 32 KiB and 500 lines is answered, of many short lines too (440 of them got 431),
// and a larger one gets 431 (32.1 KB was closed with nothing sent).
TEST_F(Served, HeadsUpTo32KiBAnd500LinesAreAnsweredLargerOnesGet431)
{
    const std::string start = "GET /2.tsr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const auto ofSize = [&](std::size_t size) {
        const std::string line = "X-Pad: ";
        return start + line + std::string(size - start.size() - line.size() - 4, 'a') + "\r\n\r\n";
    };
    const auto ofLines = [&](int n) {
        std::string head = start;
        for (int i = 0; i < n; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
        return head + "\r\n";
    };
    struct Row {
        std::string name;
        std::string head;
        int status;
    };
    const Row rows[] = {
        {"Exactly32KiB", ofSize(32 * 1024), 200},
        {"OneByteMore", ofSize(32 * 1024 + 1), 431},
        {"Of40000Bytes", ofSize(40000), 431},
        {"Of200000Bytes", ofSize(200000), 431},
        {"Of440Lines", ofLines(440), 200},
        {"Of498LinesAndTwo", ofLines(498), 200},  // and Host and Connection: 500
        {"Of499LinesAndTwo", ofLines(499), 431},
        {"Of300LongLines", [&] {
             std::string head = start;
             for (int i = 0; head.size() < 32 * 1024 - 200; ++i) head += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
             return head + "\r\n";
         }(), 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(statusOf(raw(row.head)), row.status);
    }
    expectStillServing();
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
        // A request head holds at most 32 KiB, whatever its lines.
        {"LongHeader", "GET /1.tsr HTTP/1.1\r\nX-Long: " + std::string(40000, 'b') + "\r\n" + end},
        {"ThousandsOfHeaders", "GET /2.tsr HTTP/1.1\r\n" + [] { std::string h; for (int i = 0; i < 5000; ++i) h += "X-" + std::to_string(i) + ": 1\r\n"; return h; }() + end},
        // A body the server would have to wait for and drop.
        {"HugeContentLengthOnGet", "GET /2.tsr HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n" + end},
        {"BadPercent", "GET /%zz%4 HTTP/1.1\r\n" + end},
        {"ControlCharacters", "GET /\x01\x7f.tsr HTTP/1.1\r\n" + end},
        {"NulInTarget", std::string("GET /1.tsr\0/x HTTP/1.1\r\n", 25) + end},
        // Headers within the limit cost only their bytes; the first Range header counts.
        {"LongHeaderWithinTheLimit", "GET /2.tsr HTTP/1.1\r\nX-Long: " + std::string(20000, 'b') + "\r\n" + end, false},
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
            const int fd = connectLoopback(port_);
            if (fd < 0) return;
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

// --- hostile folders ----------------------------------------------------------------------------

// A level swapped for a link, or a hard link to another file, after the page read pyramid.json: the
// next range request gets none of that file's bytes; a new level file in its place is checked and served.
TEST_F(Served, ALevelReplacedAfterTheDescriptionIsCheckedBeforeAByteOfIt)
{
    ASSERT_TRUE(get("/pyramid.json"));
    expectStillServing();
    struct Swap {
        std::string name;
        std::function<void(const fs::path&)> place;  // puts something at the path
        int status;
    };
    const fs::path outside = dir_.path() / "secret.txt";
    const Bytes other = levelFile(150, 100, 110, 2, {patternBytes(400, 11), patternBytes(200, 12)});
    const std::vector<Swap> swaps{
        {"LinkToTheSecret", [&](const fs::path& p) { fs::create_symlink(outside, p); }, 404},
        {"LinkToALevelOutside", [&](const fs::path& p) { fs::create_symlink(dir_.path() / "outside" / "3.tsr", p); }, 404},
        {"HardLinkToTheSecret", [&](const fs::path& p) { fs::create_hard_link(outside, p); }, 404},
        {"Folder", [&](const fs::path& p) { fs::create_directory(p); }, 404},
        {"AnotherGoodLevel", [&](const fs::path& p) { writeFile(p, other); }, 206},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        const fs::path staged = dir_.path() / "staged";
        fs::remove_all(staged);
        swap.place(staged);
        fs::remove_all(folder_ / "2.tsr");
        fs::rename(staged, folder_ / "2.tsr");
        const auto r = get("/2.tsr", {{"Range", "bytes=0-"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, swap.status);
        if (swap.status == 206) {
            EXPECT_EQ(r->body, other);
        }
        const auto description = get("/pyramid.json");
        ASSERT_TRUE(description);
        EXPECT_EQ(description->body.find("\"file\": \"2.tsr\"") != std::string::npos, swap.status == 206) << description->body;
    }
}

// A file rewritten in place (the same inode, new bytes) is looked at again as well.
TEST_F(Served, ALevelRewrittenInPlaceIsLookedAtAgain)
{
    ASSERT_TRUE(get("/2.tsr", {{"Range", "bytes=0-21"}}));
    std::fstream(folder_ / "2.tsr", std::ios::in | std::ios::out | std::ios::binary).write("NOTTSR", 6);
    const auto r = get("/2.tsr", {{"Range", "bytes=0-21"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

// A level file whose header claims a 2 GiB table (23170 x 23170 pixels at cell size 1) on a sparse
// file of that size: refused after reading a piece of its table, never the whole.
TEST_F(Served, ACraftedHugeTableIsRefusedWithoutReadingIt)
{
    tessaro::testsupport::writeHugeTableLevel(folder_ / "2.tsr", 2, 100);
    const auto start = std::chrono::steady_clock::now();
    const auto r = get("/pyramid.json");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("2.tsr: entry 0 is 0"), std::string::npos) << r->body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the table was read whole";
}

// --- hostile clients ----------------------------------------------------------------------------

// Whether the connection was closed by the server (a read gives 0 or an error at once).
bool closedByServer(int fd)
{
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(Served, ABusyPortIsRefused)
{
    tessaro::web::ServeOptions o;
    o.folder = folder_.string();
    o.port = port_;
    tessaro::web::PyramidServer second(o);
    try {
        second.listen();
        FAIL() << "two servers listen on one port";
    } catch (const tessaro::web::EServeError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(port_) + ": the port is in use"), std::string::npos)
            << e.what();
    }
    expectStillServing();
}

TEST(ServedAddress, LoopbackIsTellsThisMachineFromTheNetwork)
{
    for (const char* local : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(tessaro::web::isLoopbackAddress(local)) << local;
    for (const char* open : {"0.0.0.0", "::", "192.168.1.4", "10.0.0.1", "::ffff:10.0.0.1", "fe80::1", "128.0.0.1"})
        EXPECT_FALSE(tessaro::web::isLoopbackAddress(open)) << open;
}

// A server of its own with short deadlines, for the clients that wait them out.
class ServedSlowly : public Served {
protected:
    void SetUp() override
    {
        Served::SetUp();
        tessaro::web::ServeOptions o;
        o.folder = folder_.string();
        o.port = 0;
        o.headSeconds = 2;
        o.idleSeconds = 2;
        o.maxConnections = 300;
        slow_ = std::make_unique<tessaro::web::PyramidServer>(o);
        slowPort_ = slow_->listen();
        slowThread_ = std::thread([this] { slow_->run(); });
    }
    void TearDown() override
    {
        if (slow_) {
            slow_->stop();
            slowThread_.join();
            slow_.reset();
        }
        Served::TearDown();
    }

    // One range request on a fresh connection; the time until its whole answer came, or none.
    std::optional<std::chrono::milliseconds> probe()
    {
        const auto start = std::chrono::steady_clock::now();
        const Bytes answer = rawExchange(slowPort_, "GET /2.tsr HTTP/1.1\r\nHost: x\r\nRange: bytes=0-21\r\n\r\n");
        if (statusOf(answer) != 206 || answer.substr(answer.size() - 22) != level2_.substr(0, 22)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    std::unique_ptr<tessaro::web::PyramidServer> slow_;
    std::thread slowThread_;
    int slowPort_ = 0;
};

// 500 clients each send a byte of their request head now and then: another client is answered at
// once, and each of them is closed when its head is not in by the deadline.
TEST_F(ServedSlowly, ClientsThatDribbleTheirHeadLockNobodyOut)
{
    std::vector<int> dribblers;
    for (int i = 0; i < 250; ++i) {
        const int fd = connectLoopback(slowPort_);
        ASSERT_GE(fd, 0);
        dribblers.push_back(fd);
    }
    const std::string head = "GET /1.tsr HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t step = 0; step < 6; ++step) {
        for (const int fd : dribblers) ::send(fd, head.data() + step, 1, MSG_NOSIGNAL);
        const auto took = probe();
        ASSERT_TRUE(took) << "no answer while " << dribblers.size() << " clients dribble";
        EXPECT_LT(took->count(), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Three seconds in: every dribbler has been closed for its head deadline of two.
    std::size_t closed = 0;
    for (const int fd : dribblers) closed += closedByServer(fd) ? 1 : 0;
    EXPECT_EQ(closed, dribblers.size());
    for (const int fd : dribblers) ::close(fd);
}

// More idle connections than the cap: the one idle longest is closed for each new one, so a new
// client is answered, and an idle connection is closed after its timeout anyway.
TEST_F(ServedSlowly, IdleConnectionsPastTheCapMakeRoomForNewOnes)
{
    std::vector<int> idle;
    for (int i = 0; i < 600; ++i) {
        const int fd = connectLoopback(slowPort_);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const auto took = probe();
    ASSERT_TRUE(took) << "no answer beside 600 idle connections";
    EXPECT_LT(took->count(), 1000);
    EXPECT_LE(slow_->connectionCount(), 300 + 1);
    // The first ones connected were the ones closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(closedByServer(idle.front()));
    EXPECT_FALSE(closedByServer(idle.back()));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_TRUE(closedByServer(idle.back())) << "an idle connection outlived its timeout";
    for (const int fd : idle) ::close(fd);
}

// A flood of connections that send nothing, past the cap, closes its own: a kept-alive connection
// answered a moment ago stays (the one idle longest was closed first, which was a viewer's).
TEST_F(ServedSlowly, AClientAnsweredAMomentAgoOutlivesAFlood)
{
    const int viewer = connectLoopback(slowPort_);
    ASSERT_GE(viewer, 0);
    const std::string request = "GET /2.tsr HTTP/1.1\r\nHost: x\r\nRange: bytes=0-21\r\n\r\n";
    const auto ask = [&] {
        ::send(viewer, request.data(), request.size(), MSG_NOSIGNAL);
        Bytes answer;
        char buffer[4096];
        timeval timeout{2, 0};
        ::setsockopt(viewer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        for (ssize_t n; !answerComplete(answer) && (n = ::recv(viewer, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
        return statusOf(answer);
    };
    ASSERT_EQ(ask(), 206);
    std::vector<int> flood;
    for (int i = 0; i < 600; ++i)
        if (const int fd = connectLoopback(slowPort_); fd >= 0) flood.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(slow_->connectionCount(), 300 + 1);
    EXPECT_FALSE(closedByServer(viewer));
    EXPECT_EQ(ask(), 206);
    for (const int fd : flood) ::close(fd);
    ::close(viewer);
}

// A request with a body that never comes is answered at once and its connection closed: no body
// is waited for.
TEST_F(Served, ABodyThatNeverComesIsNotWaitedFor)
{
    for (const auto& [head, status] : {std::pair{std::string("POST /1.tsr HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nab"), 405},
                                        std::pair{std::string("GET /2.tsr HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"), 200}}) {
        SCOPED_TRACE(head.substr(0, 4));
        const int fd = connectLoopback(port_);
        ASSERT_GE(fd, 0);
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        timeval timeout{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Bytes answer;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        const bool closed = n == 0;  // not a timeout
        ::close(fd);
        EXPECT_EQ(statusOf(answer), status) << answer.substr(0, 100);
        EXPECT_TRUE(closed) << "the connection was kept open for the body";
    }
    expectStillServing();
}

// Requests sent back to back on one connection are each answered, in order.
TEST_F(Served, PipelinedRequestsAreAnsweredInOrder)
{
    for (const int count : {2, 3, 10}) {
        SCOPED_TRACE(count);
        const int fd = connectLoopback(port_);
        ASSERT_GE(fd, 0);
        std::string requests;
        std::vector<Bytes> expected;
        for (int i = 0; i < count; ++i) {
            const std::size_t first = static_cast<std::size_t>(i) * 7;
            requests += "GET /2.tsr HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(first + 9) + "\r\n" +
                        (i + 1 == count ? "Connection: close\r\n" : "") + "\r\n";
            expected.push_back(level2_.substr(first, 10));
        }
        ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Bytes all;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        std::size_t at = 0;
        for (int i = 0; i < count; ++i) {
            const std::size_t headersEnd = all.find("\r\n\r\n", at);
            ASSERT_NE(headersEnd, std::string::npos) << "answer " << i + 1 << " of " << count << " missing";
            ASSERT_EQ(statusOf(all.substr(at)), 206);
            EXPECT_EQ(all.substr(headersEnd + 4, 10), expected[static_cast<std::size_t>(i)]) << "answer " << i + 1;
            at = headersEnd + 4 + 10;
        }
    }
}

// The server stops within a second with clients dribbling, idle, and one not reading its answer.
TEST_F(ServedSlowly, StopsWithinASecondWhateverTheClientsDo)
{
    std::vector<int> clients;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectLoopback(slowPort_);
        ASSERT_GE(fd, 0);
        if (i % 2 == 0) ::send(fd, "GET /1", 6, MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    const int reader = connectLoopback(slowPort_);
    const std::string whole = "GET /1.tsr HTTP/1.1\r\nHost: x\r\n\r\n";  // 3 MiB, never read
    ::send(reader, whole.data(), whole.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    slow_->stop();
    slowThread_.join();
    slow_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    for (const int fd : clients) ::close(fd);
    ::close(reader);
}

// --- conditional requests -----------------------------------------------------------------------

// "Sun, 06 Nov 1994 08:49:37 GMT" as "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::string rfc850(const std::string& date)
{
    static const std::map<std::string, std::string> days{{"Mon", "Monday"}, {"Tue", "Tuesday"}, {"Wed", "Wednesday"}, {"Thu", "Thursday"},
                                                         {"Fri", "Friday"}, {"Sat", "Saturday"}, {"Sun", "Sunday"}};
    return days.at(date.substr(0, 3)) + ", " + date.substr(5, 2) + "-" + date.substr(8, 3) + "-" + date.substr(14, 2) + date.substr(16);
}
std::string asctime(const std::string& date)
{
    const std::string day = date[5] == '0' ? " " + date.substr(6, 1) : date.substr(5, 2);
    return date.substr(0, 3) + " " + date.substr(8, 3) + " " + day + " " + date.substr(17, 8) + " " + date.substr(12, 4);
}

TEST(HttpDates, TheThreeFormsAndNoImpossibleDay)
{
    using tessaro::web::parseHttpDate;
    constexpr std::int64_t nov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Row {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second, as the next second
        {"Fri, 31 Dec 2100 99:99:99 GMT", std::nullopt},
        {"Sun, 31 Feb 2100 00:00:00 GMT", std::nullopt},
        {"Thu, 29 Feb 2100 00:00:00 GMT", std::nullopt},  // 2100 is no leap year
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 UTC", std::nullopt},
        {"Sun Nov 06 08:49:37 1994 GMT", std::nullopt},
        {"Sun Nov  6 8:49:37 1994", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseHttpDate(row.text), row.seconds);
    }
}

TEST_F(Served, ValidatorsLetTheBrowserRevalidate)
{
    const auto first = get("/2.tsr", {{"Range", "bytes=0-21"}});
    ASSERT_TRUE(first);
    const std::string tag = first->get_header_value("ETag");
    const std::string modified = first->get_header_value("Last-Modified");
    ASSERT_EQ(tag.size(), 18u) << tag;
    ASSERT_FALSE(modified.empty());
    // A cell may be kept for an hour by any cache, then asked again with its validators.
    EXPECT_EQ(first->get_header_value("Cache-Control"), "public, max-age=3600, must-revalidate");
    struct Case {
        std::string name;
        httplib::Headers headers;
        int status;
        std::size_t bodySize;
    };
    const std::size_t size = level2_.size();
    const std::vector<Case> cases{
        {"SameTag", {{"If-None-Match", tag}}, 304, 0},
        {"SameTagWeak", {{"If-None-Match", "\"other\", W/" + tag}}, 304, 0},
        {"Star", {{"If-None-Match", "*"}}, 304, 0},
        {"OtherTag", {{"If-None-Match", "\"other\""}, {"Range", "bytes=0-21"}}, 206, 22},
        {"NotModifiedSince", {{"If-Modified-Since", modified}}, 304, 0},
        {"ModifiedSince", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, size},
        {"TagWinsOverDate", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200, size},
        {"BadDate", {{"If-Modified-Since", "yesterday"}}, 200, size},
        // The two older forms HTTP still accepts, of the same second.
        {"NotModifiedSinceRfc850", {{"If-Modified-Since", rfc850(modified)}}, 304, 0},
        {"NotModifiedSinceAsctime", {{"If-Modified-Since", asctime(modified)}}, 304, 0},
        // A time or a day that does not exist is no date: it once gave 304.
        {"ImpossibleTime", {{"If-Modified-Since", "Fri, 31 Dec 2100 99:99:99 GMT"}}, 200, size},
        {"ImpossibleDay", {{"If-Modified-Since", "Sun, 31 Feb 2100 00:00:00 GMT"}}, 200, size},
        {"IfRangeSameTag", {{"If-Range", tag}, {"Range", "bytes=0-21"}}, 206, 22},
        {"IfRangeOtherTag", {{"If-Range", "\"other\""}, {"Range", "bytes=0-21"}}, 200, size},
        {"IfRangeWeakTag", {{"If-Range", "W/" + tag}, {"Range", "bytes=0-21"}}, 200, size},
        {"IfRangeSameDate", {{"If-Range", modified}, {"Range", "bytes=0-21"}}, 206, 22},
        {"IfRangeOtherDate", {{"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Range", "bytes=0-21"}}, 200, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = get("/2.tsr", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body.size(), c.bodySize);
        EXPECT_EQ(r->get_header_value("ETag"), tag);
    }
    // An image tile that is a cell is kept as long; pyramid.json, the page and info.json are
    // asked again each time. All revalidate; a new level file gets a new tag.
    // (The second cell: the first is longer than any 110 x 110 cell can be, which the reader refuses.)
    const auto tile = get("/iiif/110,0,110,110/110,110/0/default.jpg");
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->status, 200);
    EXPECT_EQ(tile->get_header_value("Cache-Control"), "public, max-age=3600, must-revalidate");
    const auto tileAgain = get("/iiif/110,0,110,110/110,110/0/default.jpg", {{"If-None-Match", tile->get_header_value("ETag")}});
    ASSERT_TRUE(tileAgain);
    EXPECT_EQ(tileAgain->status, 304);
    EXPECT_EQ(tileAgain->get_header_value("Cache-Control"), "public, max-age=3600, must-revalidate");
    for (const char* path : {"/pyramid.json", "/", "/iiif/info.json"}) {
        const auto page = get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache") << path;
        const auto again = get(path, {{"If-None-Match", page->get_header_value("ETag")}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304) << path;
    }
    writeFile(dir_.path() / "staged", levelFile(150, 100, 110, 2, {patternBytes(501, 7), patternBytes(300, 8)}));
    fs::rename(dir_.path() / "staged", folder_ / "2.tsr");
    const auto changed = get("/2.tsr", {{"If-None-Match", tag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), tag);
}

// --- the address asked for ---------------------------------------------------------------------

// The header's value in a raw answer, empty when absent.
std::string headerOf(const Bytes& answer, const std::string& name)
{
    const std::size_t end = answer.find("\r\n\r\n");
    const std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > end) return {};
    const std::size_t from = at + name.size() + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// The IIIF id once came from the Host unchecked ("a b", "@userinfo", a raw 0xFF went into the
// JSON), and two Hosts got two bodies under one tag with no Vary.
TEST_F(Served, IdsAreMadeOfAValidHostOnly)
{
    const auto info = [&](const std::string& lines) { return raw("GET /iiif/info.json HTTP/1.1\r\n" + lines + "Connection: close\r\n\r\n"); };
    const Bytes one = info("Host: example.org:81\r\n");
    EXPECT_EQ(statusOf(one), 200);
    EXPECT_NE(one.find("\"id\": \"http://example.org:81/iiif\""), std::string::npos) << one;
    EXPECT_EQ(headerOf(one, "Vary"), "Host");
    const Bytes other = info("Host: [::1]:8080\r\n");
    EXPECT_NE(other.find("\"id\": \"http://[::1]:8080/iiif\""), std::string::npos) << other;
    EXPECT_NE(headerOf(one, "ETag"), headerOf(other, "ETag"));
    // A proxy's headers are not taken from a server that was not told to trust them.
    EXPECT_NE(info("Host: h\r\nX-Forwarded-Host: evil.example\r\nForwarded: host=evil.example\r\n").find("http://h/iiif"), std::string::npos);
    for (const std::string host : {"a b", "user@example.org", "x\xff", "x:99999", "x/y", "\"x\""}) {
        SCOPED_TRACE(host);
        const Bytes refused = info("Host: " + host + "\r\n");
        EXPECT_EQ(statusOf(refused), 400);
        EXPECT_EQ(refused.find(host, refused.find("\r\n\r\n")), std::string::npos);
    }
    EXPECT_EQ(statusOf(info("Host: a\r\nHost: b\r\n")), 400);
    // Level files too are refused with an invalid Host, as HTTP says.
    EXPECT_EQ(statusOf(raw("GET /2.tsr HTTP/1.1\r\nHost: a b\r\nConnection: close\r\n\r\n")), 400);
}

// An absolute-form target is the resource its path names, at the address it names (the Host is
// then left aside): it used to be 404.
TEST_F(Served, AbsoluteFormTargetsAreAnswered)
{
    const Bytes level = raw("GET http://example.org/2.tsr HTTP/1.1\r\nHost: other\r\nRange: bytes=0-21\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(level), 206);
    EXPECT_EQ(level.substr(level.size() - 22), level2_.substr(0, 22));
    const Bytes redirect = raw("GET https://example.org:8443/iiif HTTP/1.1\r\nHost: other\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(redirect), 303);
    EXPECT_EQ(headerOf(redirect, "Location"), "https://example.org:8443/iiif/info.json");
    EXPECT_EQ(statusOf(raw("GET http://user@example.org/2.tsr HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 400);
}

// --public-url names every id and Location, whatever the request says; --trust-proxy takes the
// address from the proxy's headers.
TEST_F(Served, PublicUrlAndTrustedProxyNameTheAddress)
{
    for (const bool publicUrl : {true, false}) {
        SCOPED_TRACE(publicUrl ? "public URL" : "trusted proxy");
        tessaro::web::ServeOptions o;
        o.folder = folder_.string();
        o.port = 0;
        o.publicUrl = publicUrl ? "https://images.example/pyramids" : "";
        o.trustProxy = true;
        tessaro::web::PyramidServer server(o);
        const int port = server.listen();
        std::thread running([&] { server.run(); });
        const Bytes answer = rawExchange(port, "GET /iiif HTTP/1.1\r\nHost: inside:8080\r\nX-Forwarded-Proto: https\r\n"
                                               "X-Forwarded-Host: proxy.example\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(answer), 303);
        EXPECT_EQ(headerOf(answer, "Location"),
                  publicUrl ? "https://images.example/pyramids/iiif/info.json" : "https://proxy.example/iiif/info.json");
        EXPECT_EQ(headerOf(answer, "Vary"), publicUrl ? "" : "Host, Forwarded, X-Forwarded-Proto, X-Forwarded-Host");
        server.stop();
        running.join();
    }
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

// --write beside what a user keeps in the folder: a file not ours, or any link, stops it before a
// byte is written; --force replaces them, a link itself and never what it leads to.
TEST_F(Served, WriteLeavesTheUsersFilesAndLinksAloneUnlessForced)
{
    using tessaro::web::writeSite;
    const fs::path outside = dir_.path() / "outside";
    const Bytes theirs = "<html><title>My own page</title></html>";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> arrange;  // in a folder holding a copy of the pyramid
        std::string named;                             // the entry the refusal names
    };
    const std::vector<Case> cases{
        {"UsersOwnPage", [&](const fs::path& f) { writeFile(f / "index.html", theirs); }, "index.html"},
        {"UsersOwnJson", [&](const fs::path& f) { writeFile(f / "pyramid.json", "{\"mine\": 1}"); }, "pyramid.json"},
        {"PageIsALinkOut", [&](const fs::path& f) { fs::create_symlink(outside / "target.html", f / "index.html"); }, "index.html"},
        {"JsonIsALinkOut", [&](const fs::path& f) { fs::create_symlink(outside / "target.json", f / "pyramid.json"); }, "pyramid.json"},
        {"ViewerIsALinkOut", [&](const fs::path& f) { fs::create_symlink(outside / "scripts", f / "viewer"); }, "viewer"},
        {"UsersOwnViewerFolder", [&](const fs::path& f) { fs::create_directory(f / "viewer"); writeFile(f / "viewer" / "main.js", "mine"); }, "viewer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir copy;
        fs::copy_file(folder_ / "1.tsr", copy.path() / "1.tsr");
        fs::copy_file(folder_ / "2.tsr", copy.path() / "2.tsr");
        writeFile(copy.path() / "3.tsr", levelFile(75, 50, 75, 4, {patternBytes(100, 9)}));
        fs::remove_all(outside);
        fs::create_directories(outside / "scripts");
        writeFile(outside / "target.html", theirs);
        writeFile(outside / "target.json", "{\"mine\": 2}");
        c.arrange(copy.path());
        const auto before = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::recursive_directory_iterator(copy.path())) names.push_back(e.path().string());
            std::sort(names.begin(), names.end());
            return names;
        }();
        try {
            writeSite(copy.path().string());
            FAIL() << "written beside " << c.name;
        } catch (const tessaro::web::ESiteNotOurs& e) {
            EXPECT_NE(std::string(e.what()).find((copy.path() / c.named).string() + " is "), std::string::npos) << e.what();
        }
        std::vector<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(copy.path())) after.push_back(e.path().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "something was written";

        EXPECT_EQ(writeSite(copy.path().string(), true), (copy.path() / "index.html").string());
        for (const char* name : {"index.html", "pyramid.json", "viewer"}) EXPECT_FALSE(fs::is_symlink(copy.path() / name)) << name;
        EXPECT_NE(readFile(copy.path() / "index.html").find(tessaro::web::pageMarker), std::string::npos);
        EXPECT_NE(readFile(copy.path() / "viewer" / "main.js").find(tessaro::web::scriptMarker), std::string::npos);
        // Nothing went through the links.
        EXPECT_EQ(readFile(outside / "target.html"), theirs);
        EXPECT_EQ(readFile(outside / "target.json"), "{\"mine\": 2}");
        EXPECT_TRUE(fs::is_empty(outside / "scripts"));
        // Written once, the files are ours: written again without --force, and no temporary file is left.
        EXPECT_NO_THROW(writeSite(copy.path().string()));
        for (const auto& e : fs::recursive_directory_iterator(copy.path()))
            EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
    }
}

// A page of ours that is a hard link to a file elsewhere is replaced by a new file: the other name
// keeps its bytes.
TEST_F(Served, WriteReplacesAHardLinkedPageWithoutWritingThroughIt)
{
    TempDir copy;
    fs::copy_file(folder_ / "1.tsr", copy.path() / "1.tsr");
    fs::copy_file(folder_ / "2.tsr", copy.path() / "2.tsr");
    writeFile(copy.path() / "3.tsr", levelFile(75, 50, 75, 4, {patternBytes(100, 9)}));
    const Bytes old = "<html>" + std::string(tessaro::web::pageMarker) + " an old page</html>";
    writeFile(dir_.path() / "elsewhere.html", old);
    fs::create_hard_link(dir_.path() / "elsewhere.html", copy.path() / "index.html");
    tessaro::web::writeSite(copy.path().string());
    EXPECT_EQ(readFile(dir_.path() / "elsewhere.html"), old);
    EXPECT_NE(readFile(copy.path() / "index.html"), old);
}

// The page's own files carry the marks --write knows them by, so a change of the page cannot make
// --write take its own files for the user's.
TEST(SiteFiles, OurFilesCarryTheirMarkers)
{
    const auto files = tessaro::web::loadSite(tessaro::web::findSiteRoot());
    const auto bytesOf = [&](const std::string& path) {
        for (const auto& f : files)
            if (f.path == path) return f.bytes;
        return std::string();
    };
    EXPECT_NE(bytesOf("index.html").find(tessaro::web::pageMarker), std::string::npos);
    EXPECT_NE(bytesOf("viewer/main.js").find(tessaro::web::scriptMarker), std::string::npos);
}

// Without the viewer library the page shows nothing: --write refuses and names the command that
// installs it.
TEST_F(Served, WriteRefusesWithoutTheLibrary)
{
    TempDir site;
    for (const auto& f : tessaro::web::loadSite(tessaro::web::findSiteRoot())) {
        if (f.path.rfind("viewer/openseadragon/", 0) == 0) continue;
        fs::create_directories((site.path() / f.path).parent_path());
        writeFile(site.path() / f.path, f.bytes);
    }
    ::setenv("TESSARO_SITE_DIR", site.path().c_str(), 1);
    try {
        tessaro::web::writeSite(folder_.string());
        ADD_FAILURE() << "written without the library";
    } catch (const tessaro::web::ESiteError& e) {
        EXPECT_NE(std::string(e.what()).find("scripts/web_deps.sh"), std::string::npos) << e.what();
    }
    ::unsetenv("TESSARO_SITE_DIR");
    EXPECT_FALSE(fs::exists(folder_ / "index.html"));
}

}  // namespace
