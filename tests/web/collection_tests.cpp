// tessaro-serve on a folder of pyramid folders: each pyramid at its name, the IIIF collection of
// them, names escaped as the IIIF API asks, no link followed, a bounded set of them open; and two
// servers behind Debian's nginx as a load balancer over the same folder. The pyramids are made in
// code: one-cell levels whose cell is known bytes (the server never decodes a cell it sends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/level_layout.hpp"
#include "server/pyramid_server.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace layout = tessaro::platform::layout;
using nlohmann::json;
using tessaro::testsupport::TempDir;

// A pyramid of one level of one cell (100 x 80 in a cell of 110) whose cell is `cell`.
void writePyramid(const fs::path& folder, const std::string& cell)
{
    fs::create_directories(folder);
    layout::Header h;
    h.width = 100;
    h.height = 80;
    h.pixelKind = layout::pixelKind24;
    h.cellSize = 110;
    h.method = layout::methodJpeg;
    h.decimation = 1;
    h.dataStart = static_cast<std::int32_t>(layout::dataStartFor(1));
    const layout::HeaderBytes header = layout::encodeHeader(h);
    std::string bytes(header.begin(), header.end());
    bytes.resize(static_cast<std::size_t>(h.dataStart));
    bytes += cell;
    layout::putLe(reinterpret_cast<std::uint8_t*>(&bytes[22]), static_cast<std::uint32_t>(bytes.size()), 4);
    std::ofstream(folder / "1.tsr", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int openDescriptors()
{
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
    return n;
}

class Running {
public:
    explicit Running(tessaro::web::ServeOptions options) : server_(std::move(options))
    {
        port_ = server_.listen();
        thread_ = std::thread([this] { server_.run(); });
    }
    ~Running()
    {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    tessaro::web::PyramidServer& server() { return server_; }

private:
    tessaro::web::PyramidServer server_;
    std::thread thread_;
    int port_ = 0;
};

tessaro::web::ServeOptions optionsFor(const fs::path& root)
{
    tessaro::web::ServeOptions o;
    o.folder = root.string();
    o.port = 0;
    return o;
}

class Collection : public testing::Test {
protected:
    void SetUp() override
    {
        writePyramid(root_ / "a", "cell of a");
        writePyramid(root_ / "deep" / "er" / "b c", "cell of b c");
        writePyramid(root_ / ".hidden" / "p", "hidden cell");
        writePyramid(dir_.path() / "outside", "cell outside");
        fs::create_directories(root_ / "empty");
        fs::create_symlink(dir_.path() / "outside", root_ / "link");
        fs::create_symlink(root_ / "a", root_ / "deep" / "alias");
    }

    TempDir dir_;
    fs::path root_ = dir_.path() / "root";
};

TEST_F(Collection, ServesEachPyramidAtItsNameAndListsThem)
{
    Running running(optionsFor(root_));
    ASSERT_EQ(running.server().pyramidCount(), 2u);
    httplib::Client client("127.0.0.1", running.port());
    const std::string base = "http://127.0.0.1:" + std::to_string(running.port());

    const auto collection = client.Get("/iiif/collection.json");
    ASSERT_TRUE(collection);
    ASSERT_EQ(collection->status, 200);
    EXPECT_EQ(collection->get_header_value("Vary"), "Host");
    const json c = json::parse(collection->body);
    EXPECT_EQ(c["@context"], "http://iiif.io/api/presentation/3/context.json");
    EXPECT_EQ(c["id"], base + "/iiif/collection.json");
    EXPECT_EQ(c["type"], "Collection");
    EXPECT_EQ(c["label"]["none"][0], "root");
    ASSERT_EQ(c["items"].size(), 2u) << collection->body;
    EXPECT_EQ(c["items"][0]["id"], base + "/iiif/a/manifest.json");
    EXPECT_EQ(c["items"][1]["id"], base + "/iiif/deep%2Fer%2Fb%20c/manifest.json");
    for (const json& item : c["items"]) {
        EXPECT_EQ(item["type"], "Manifest");
        EXPECT_TRUE(item["label"]["none"][0].is_string());
    }

    struct Row {
        std::string name;     // as the collection lists it
        std::string page;     // its page's folder
        std::string service;  // its image service
        std::string cell;
    };
    for (const Row& row : {Row{"a", "/a/", "/iiif/a", "cell of a"}, Row{"deep/er/b c", "/deep/er/b%20c/", "/iiif/deep%2Fer%2Fb%20c", "cell of b c"}}) {
        SCOPED_TRACE(row.name);
        const auto info = client.Get(row.service + "/info.json");
        ASSERT_TRUE(info);
        ASSERT_EQ(info->status, 200);
        EXPECT_EQ(json::parse(info->body)["id"], base + row.service);
        const auto manifest = client.Get(row.service + "/manifest.json");
        ASSERT_TRUE(manifest);
        ASSERT_EQ(manifest->status, 200);
        const json m = json::parse(manifest->body);
        EXPECT_EQ(m["id"], base + row.service + "/manifest.json");
        EXPECT_EQ(m["label"]["none"][0], row.name);
        EXPECT_EQ(m["seeAlso"][0]["id"], base + row.page + "pyramid.json");
        // The cell is its own bytes, as a range of its level file and as a tile.
        const auto level = client.Get(row.page + "1.tsr", {{"Range", "bytes=26-" + std::to_string(25 + row.cell.size())}});
        ASSERT_TRUE(level);
        EXPECT_EQ(level->status, 206);
        EXPECT_EQ(level->body, row.cell);
        const auto tile = client.Get(row.service + "/full/max/0/default.jpg");
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->body, row.cell);
        const auto page = client.Get(row.page);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(client.Get(row.page + "pyramid.json")->status, 200);
    }
    // "/" lists each pyramid's page.
    const auto index = client.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("<a href=\"deep/er/b%20c/\">deep/er/b c</a>"), std::string::npos) << index->body;
    // A pyramid's name without its last "/" is sent there.
    // (Read raw: the HTTP client decodes the escapes of a Location it is given.)
    const int fd = tessaro::testsupport::connectLoopback(running.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /deep/er/b%20c HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.port()) + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 301", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nLocation: " + base + "/deep/er/b%20c/\r\n"), std::string::npos) << answer;

    // Nothing through a link, in a hidden folder, outside the root or in a folder of no pyramid.
    for (const std::string path : {"/link/1.tsr", "/iiif/link/info.json", "/deep/alias/1.tsr", "/iiif/deep%2Falias/info.json", "/.hidden/p/1.tsr",
                                   "/iiif/.hidden%2Fp/info.json", "/empty/1.tsr", "/iiif/empty/info.json", "/a/../a/1.tsr",
                                   "/iiif/a%2F..%2Fa/info.json", "/iiif/%2Fa/info.json", "/a%2F/1.tsr", "/a/2.tsr", "/1.tsr", "/iiif/info.json"}) {
        SCOPED_TRACE(path);
        const auto r = client.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->body.find("cell"), std::string::npos);
    }
}

// Whatever the root holds, the server keeps a bounded set of pyramids open: 200 pyramids asked for
// one after the other leave at most 64 of them (two descriptors each here) open, and each answers.
TEST_F(Collection, KeepsABoundedSetOfPyramidsOpen)
{
    for (int i = 0; i < 200; ++i) writePyramid(root_ / "many" / std::to_string(i), "cell " + std::to_string(i));
    Running running(optionsFor(root_));
    httplib::Client client("127.0.0.1", running.port());
    client.set_keep_alive(true);
    const int before = openDescriptors();
    for (int i = 0; i < 200; ++i) {
        const auto r = client.Get("/iiif/many%2F" + std::to_string(i) + "/full/max/0/default.jpg");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        ASSERT_EQ(r->body, "cell " + std::to_string(i));
    }
    EXPECT_LE(openDescriptors(), before + 2 * 64 + 8);
}

// Two servers over the same root behind nginx's upstream, on loopback: either may answer any request,
// and the ids name the address the clients reach, as the proxy tells it.
TEST_F(Collection, TwoServersBehindNginxAnswerAlike)
{
    constexpr const char* nginx = "/usr/sbin/nginx";
    if (!fs::exists(nginx)) GTEST_SKIP() << "nginx is not installed (scripts/deps.sh --test installs it)";
    std::FILE* logs[2] = {std::tmpfile(), std::tmpfile()};
    std::vector<std::unique_ptr<Running>> servers;
    for (std::FILE* log : logs) {
        auto o = optionsFor(root_);
        o.trustProxy = true;
        o.log = log;
        servers.push_back(std::make_unique<Running>(o));
    }
    // A free port for nginx: one the system gives, then let go.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
    }
    ASSERT_NE(port, 0);
    const fs::path conf = dir_.path() / "nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_.path() / "nginx.pid").string()
                        << ";\nerror_log " << (dir_.path() / "error.log").string() << ";\nevents { worker_connections 64; }\n"
                        << "http {\n  access_log off;\n"
                        << "  client_body_temp_path " << (dir_.path() / "body").string() << ";\n"
                        << "  proxy_temp_path " << (dir_.path() / "proxy").string() << ";\n"
                        << "  fastcgi_temp_path " << (dir_.path() / "fastcgi").string() << ";\n"
                        << "  uwsgi_temp_path " << (dir_.path() / "uwsgi").string() << ";\n"
                        << "  scgi_temp_path " << (dir_.path() / "scgi").string() << ";\n"
                        << "  upstream pyramids { server 127.0.0.1:" << servers[0]->port() << "; server 127.0.0.1:" << servers[1]->port()
                        << "; keepalive 8; }\n"
                        << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / {\n      proxy_pass http://pyramids;\n"
                        << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                        << "      proxy_set_header Host $host;\n      proxy_set_header X-Forwarded-Proto https;\n"
                        << "      proxy_set_header X-Forwarded-Host images.example:8443;\n    }\n  }\n}\n";
    const std::string confText = conf.string();
    const std::string prefix = dir_.path().string();
    std::vector<char*> argv{const_cast<char*>(nginx), const_cast<char*>("-p"), const_cast<char*>(prefix.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>(confText.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, nginx, nullptr, nullptr, argv.data(), environ), 0);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = static_cast<bool>(client.Get("/iiif/collection.json"));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
        const auto collection = client.Get("/iiif/collection.json");
        ASSERT_TRUE(collection);
        EXPECT_EQ(json::parse(collection->body)["id"], "https://images.example:8443/iiif/collection.json");
        for (int i = 0; i < 20; ++i) {
            const auto r = client.Get("/deep/er/b%20c/1.tsr", {{"Range", "bytes=26-36"}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 206);
            EXPECT_EQ(r->body, "cell of b c");
            const auto info = client.Get("/iiif/a/info.json");
            ASSERT_TRUE(info);
            EXPECT_EQ(json::parse(info->body)["id"], "https://images.example:8443/iiif/a");
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(up) << "nginx did not answer";
    // Both servers answered some of them: the proxy keeps no pyramid with one of them.
    servers.clear();
    for (std::FILE* log : logs) {
        std::fflush(log);
        EXPECT_GT(std::ftell(log), 0);
        std::fclose(log);
    }
}

}  // namespace
