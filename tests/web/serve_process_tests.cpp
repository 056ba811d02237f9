// tessaro-serve run as a program, as a user runs it: the exit status and message of a busy port and of
// --write beside files not its own, its peak memory on a level whose header claims a table of 2 GiB,
// and SIGTERM beside clients that never finish their request. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/level_layout.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/huge_table_level.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/sanitizer.hpp"

namespace {

namespace fs = std::filesystem;
namespace layout = tessaro::platform::layout;
using tessaro::testsupport::connectLoopback;
using tessaro::testsupport::TempDir;

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// One level file of one cell holding `cell`: a pyramid of one level.
std::string oneCellLevel(const std::string& cell)
{
    layout::Header h;
    h.width = 40;
    h.height = 30;
    h.cellSize = 40;
    h.decimation = 1;
    h.dataStart = 26;
    const auto header = layout::encodeHeader(h);
    std::string out(header.begin(), header.end());
    out.resize(26);
    out += cell;
    layout::putLe(reinterpret_cast<std::uint8_t*>(&out[22]), static_cast<std::uint32_t>(out.size()), 4);
    return out;
}

// tessaro-serve as a child process, its output in files.
struct Serve {
    pid_t pid = -1;
    TempDir capture;
    explicit Serve(const std::vector<std::string>& args, const char* siteDir = nullptr)
    {
        std::vector<std::string> all{TESSARO_SERVE};
        all.insert(all.end(), args.begin(), args.end());
        pid = ::fork();
        if (pid == 0) {
            if (siteDir) ::setenv("TESSARO_SITE_DIR", siteDir, 1);
            const int out = ::open(capture.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(capture.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(TESSARO_SERVE, argv.data());
            ::_exit(127);
        }
    }
    std::string out() const { return readAll(capture.file("stdout")); }
    std::string err() const { return readAll(capture.file("stderr")); }
    // The port of the address printed; 0 when none came within 10 s.
    int port() const
    {
        const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
        for (int i = 0; i < 1000; ++i) {
            std::smatch m;
            const std::string text = out();
            if (std::regex_search(text, m, address)) return std::stoi(m[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // Waits for the end; the exit status (128 + signal), and the peak memory in KiB.
    std::pair<int, long> wait()
    {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        pid = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
    }
    ~Serve()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

using tessaro::testsupport::underAddressSanitizer;

class ServeProgram : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder_);
        writeAll(folder_ / "1.tsr", oneCellLevel(std::string(500, 'x')));
    }
    TempDir dir_;
    fs::path folder_ = dir_.path() / "pyramid";
};

TEST_F(ServeProgram, ASecondServerOnTheSamePortExitsWithOne)
{
    Serve first({"--port", "0", folder_.string()});
    const int port = first.port();
    ASSERT_GT(port, 0) << first.err();
    Serve second({"--port", std::to_string(port), folder_.string()});
    const auto [status, memory] = second.wait();
    EXPECT_EQ(status, 1);
    EXPECT_NE(second.err().find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": the port is in use"), std::string::npos) << second.err();
    EXPECT_EQ(second.out().find("Serving"), std::string::npos) << "it said it serves";
    ::kill(first.pid, SIGINT);
    EXPECT_EQ(first.wait().first, 0);
}

// The crafted level: 23170 x 23170 at cell size 1 over a sparse file of 2 GiB. Six requests for
// pyramid.json at once cost the server a piece of the table each, never the table.
TEST_F(ServeProgram, ACraftedHugeTableCostsTheServerLittleMemory)
{
    tessaro::testsupport::writeHugeTableLevel(folder_ / "2.tsr", 2, 10);
    Serve serve({"--port", "0", folder_.string()});
    const int port = serve.port();
    ASSERT_GT(port, 0) << serve.err();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            const auto r = c.Get("/pyramid.json");
            if (r && r->status == 200 && r->body.find("2.tsr: entry 0 is 0") != std::string::npos) ++answered;
        });
    for (auto& t : clients) t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answered.load(), 6);
    EXPECT_LT(took, std::chrono::seconds(1));
    ::kill(serve.pid, SIGTERM);
    const auto [status, memory] = serve.wait();
    EXPECT_EQ(status, 0);
    if (!underAddressSanitizer) {
        EXPECT_LT(memory, 64L * 1024) << "peak memory in KiB";
    }
}

// SIGTERM with 300 clients that sent part of a request head and one that reads nothing of a long
// answer: the server is gone within a second.
TEST_F(ServeProgram, SigtermEndsItWithinASecondWhateverTheClientsDo)
{
    writeAll(folder_ / "1.tsr", oneCellLevel(std::string(8 << 20, 'y')));
    Serve serve({"--port", "0", folder_.string()});
    const int port = serve.port();
    ASSERT_GT(port, 0) << serve.err();
    std::vector<int> clients;
    for (int i = 0; i < 301; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string head = i == 300 ? "GET /1.tsr HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /1.t";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    ::kill(serve.pid, SIGTERM);
    EXPECT_EQ(serve.wait().first, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    for (const int fd : clients) ::close(fd);
}

TEST_F(ServeProgram, WriteBesideTheUsersOwnPageExitsWithFourAndNamesIt)
{
    writeAll(folder_ / "index.html", "<html>mine</html>");
    Serve write({"--write", folder_.string()});
    const auto [status, memory] = write.wait();
    EXPECT_EQ(status, 4);
    EXPECT_NE(write.err().find((folder_ / "index.html").string() + " is not a file of the viewer page"), std::string::npos) << write.err();
    EXPECT_EQ(readAll(folder_ / "index.html"), "<html>mine</html>");
    EXPECT_FALSE(fs::exists(folder_ / "pyramid.json"));

    // A site without the viewer library: refused with the command that installs it.
    TempDir site;
    writeAll(site.path() / "index.html", "<title>Tessaro pyramid</title>");
    fs::remove(folder_ / "index.html");
    Serve bare({"--write", folder_.string()}, site.path().c_str());
    EXPECT_EQ(bare.wait().first, 4);
    EXPECT_NE(bare.err().find("scripts/web_deps.sh"), std::string::npos) << bare.err();
}

}  // namespace
