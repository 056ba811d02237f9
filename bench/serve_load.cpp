// Load on tessaro-serve from this machine: CLIENTS threads, each on its own kept-alive connection,
// fetch random cells of the pyramid's levels with one range request each, for SECONDS seconds (and at
// most 1,000,000 requests per client), and check every answer against the level files' own bytes.
//   serve_load PORT FOLDER [CLIENTS] [SECONDS]
// Prints requests per second and the latency percentiles; exits 1 if any request failed.
// Loopback only: the address is 127.0.0.1, whatever the arguments.
//   serve_load --attack PORT FOLDER
// The hostile clients instead, each bounded in count and time: 500 connections that dribble their
// request head one byte every 4 s, 2000 idle kept-alive connections, and 2, 3 and 10 pipelined
// requests; prints how long a probe (one cell) waited beside each, and how many pipelined answers came.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.hpp"

using tessaro::testsupport::connectLoopback;

namespace {

// One level file held whole in memory: target is its request path, and bytes is what the server's
// answers are compared with.
struct Level {
    std::string target;
    std::string bytes;
    std::vector<std::pair<std::int64_t, std::int64_t>> cells;  // [begin, end) of each non-empty cell
};

// Each char goes through uint8_t first, because where char is signed a byte such as 0xFF would
// become -1 and fill the upper bits.
std::uint32_t le32(const std::string& b, std::size_t at)
{
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

std::vector<Level> readLevels(const std::filesystem::path& folder)
{
    std::vector<Level> levels;
    // Stops at the first missing number, so with files 1, 2 and 4 only the first two are loaded.
    for (int k = 1;; ++k) {
        std::ifstream in(folder / (std::to_string(k) + ".tsr"), std::ios::binary);
        if (!in) break;
        Level l;
        l.target = "/" + std::to_string(k) + ".tsr";
        l.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const std::uint32_t dataStart = le32(l.bytes, 18);
        std::int64_t begin = dataStart;
        // A data start of 30 leaves room for (30 - 22) / 4 = 2 entries. Each holds the end offset
        // of its cell, and the cell begins where the previous one ended; equal offsets mean an
        // empty cell, which is left out.
        for (std::size_t i = 0; i < (dataStart - 22) / 4; ++i) {
            const std::int64_t end = le32(l.bytes, 22 + 4 * i);
            if (end > begin) l.cells.emplace_back(begin, end);
            begin = end;
        }
        levels.push_back(std::move(l));
    }
    return levels;
}

// Reads until `complete` says so, the connection ends or `seconds` pass.
std::string readUntil(int fd, double seconds, const std::function<bool(const std::string&)>& complete)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[65536];
    while (!complete(got) && std::chrono::steady_clock::now() < end) {
        // A receive waits at most 100 ms, so the deadline is looked at again even when the server
        // sends nothing. A timeout gives a negative n and simply goes round the loop.
        timeval t{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    // The caller gets whatever arrived, complete or not, and has to test it again if that matters.
    return got;
}

// True once the head and the whole body its Content-Length announces have arrived. With the blank
// line found at 100 and a length of 22, at least 100 + 4 + 22 = 126 bytes are needed. The status
// is not looked at, so a complete error answer counts too.
bool oneAnswer(const std::string& a)
{
    const std::size_t end = a.find("\r\n\r\n");
    const std::size_t at = a.find("Content-Length: ");
    return end != std::string::npos && at != std::string::npos && at < end && a.size() >= end + 4 + std::stoul(a.substr(at + 16));
}

// Seconds until a fresh connection's request for the first cell of `level` is answered; -1 for no
// answer within `limit` seconds.
double probe(int port, const Level& level, double limit)
{
    // Started before connecting, so time spent waiting for the connection is part of the result.
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback(port);
    if (fd < 0) return -1;
    // The level must have at least one non-empty cell. HTTP ranges include their last byte, so the
    // cell [934, 1000) is asked for as bytes=934-999.
    const auto [begin, end] = level.cells.front();
    const std::string request = "GET " + level.target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(begin) + "-" +
                                std::to_string(end - 1) + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = readUntil(fd, limit, oneAnswer);
    ::close(fd);
    // Tells a whole answer from a timeout or a connection closed halfway, since readUntil returns
    // the same way for all of them.
    if (!oneAnswer(answer)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A negative time is probe's mark for no answer; limit only serves that message.
void say(const char* what, double seconds, double limit)
{
    if (seconds < 0) std::printf("%s: no answer in %.0f s\n", what, limit);
    else std::printf("%s: answered in %.3f s\n", what, seconds);
    std::fflush(stdout);
}

// Runs three loads one after another and only reports what it measured: the result is 0 however
// the server did.
int attack(int port, const std::vector<Level>& levels)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The soft descriptor limit is raised to the hard one, because this process itself holds up to
    // 2000 sockets at once.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const Level& level = levels.front();
    constexpr double limit = 20;

    // 500 dribblers, one byte each every 4 s for 12 s; a probe after 1 s and after 9 s.
    {
        std::vector<int> fds;
        for (int i = 0; i < 500; ++i)
            if (const int fd = connectLoopback(port); fd >= 0) fds.push_back(fd);
        const std::string head = "GET " + level.target + " HTTP/1.1\r\nHost: x\r\n";
        double worst = 0;
        for (int round = 0; round < 3; ++round) {
            // Round r sends only character r of the head, so after three rounds a connection has
            // sent "GET" and its request is still incomplete.
            for (const int fd : fds) ::send(fd, head.data() + round, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double took = probe(port, level, limit);
            // A failed probe sticks: times of 0.2, -1 and 0.1 give -1, not 0.2.
            worst = took < 0 || worst < 0 ? -1 : std::max(worst, took);
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        say("probe beside 500 dribbling clients (worst of 3)", worst, limit);
        // The connections stay open until here, so that all three probes run beside them.
        for (const int fd : fds) ::close(fd);
    }
    // A pause between the loads, so that the closed connections are not counted against the next
    // one at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // 2000 kept-alive connections, each after one answered request, then idle.
    {
        std::vector<int> fds;
        // Asks for 22 bytes, the level file's header, which keeps the answers small; they are
        // never read here and wait in the socket buffers.
        const std::string request = "GET " + level.target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-21\r\n\r\n";
        for (int i = 0; i < 2000; ++i) {
            const int fd = connectLoopback(port);
            if (fd < 0) break;
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        // Gives the server time to answer the requests, so that the connections are idle when the
        // probe starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        say("probe beside 2000 idle kept-alive connections", probe(port, level, limit), limit);
        for (const int fd : fds) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const int count : {2, 3, 10}) {
        const int fd = connectLoopback(port);
        std::string requests;
        // All requests go out in a single send, without waiting for an answer in between.
        for (int i = 0; i < count; ++i) requests += "GET " + level.target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-21\r\n\r\n";
        ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
        // Ends early once count status lines have arrived or the server closes the connection;
        // otherwise it waits the full 5 s, and the answers that did come are counted below.
        const std::string all = readUntil(fd, 5, [count](const std::string& a) {
            int n = 0;
            for (std::size_t at = a.find("HTTP/1.1 206"); at != std::string::npos; at = a.find("HTTP/1.1 206", at + 1)) ++n;
            return n >= count && a.size() >= 22;
        });
        ::close(fd);
        int answers = 0;
        for (std::size_t at = all.find("HTTP/1.1 206"); at != std::string::npos; at = all.find("HTTP/1.1 206", at + 1)) ++answers;
        std::printf("%d pipelined requests: %d answered\n", count, answers);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Tested first, because in this form the port and the folder stand one argument later.
    if (argc >= 4 && std::string(argv[1]) == "--attack") return attack(std::atoi(argv[2]), readLevels(argv[3]));
    if (argc < 3) {
        std::fprintf(stderr, "usage: serve_load PORT FOLDER [CLIENTS] [SECONDS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::vector<Level> levels = readLevels(argv[2]);
    const int clients = argc > 3 ? std::atoi(argv[3]) : 200;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
    constexpr long maxRequestsPerClient = 1000000;
    if (levels.empty() || clients < 1 || seconds < 1) {
        std::fprintf(stderr, "serve_load: no level files in %s, or bad numbers\n", argv[2]);
        return 2;
    }
    // Cells are drawn with each level's share of all cells, as a viewer panning over the image asks.
    std::vector<std::size_t> cellsBefore;
    std::size_t cellTotal = 0;
    for (const Level& l : levels) {
        // cellsBefore holds the number of cells in the levels before each one: levels of 100, 25
        // and 6 cells give 0, 100, 125 and a total of 131.
        cellsBefore.push_back(cellTotal);
        cellTotal += l.cells.size();
    }

    std::atomic<long> failed{0};
    std::atomic<long> firstFailureStatus{0};
    // Sized before the threads start and never resized: each client writes only to its own
    // element, so no lock is needed.
    std::vector<std::vector<float>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            // A request sent just before the deadline may still wait this long, so a run can last
            // longer than the seconds asked for.
            client.set_read_timeout(30);
            // A fixed seed for each client: its order of cells is the same in every run, and
            // differs from that of the other clients.
            std::mt19937_64 random(static_cast<std::uint64_t>(c) * 7919 + 1);
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(100000);
            for (long i = 0; i < maxRequestsPerClient && std::chrono::steady_clock::now() < deadline; ++i) {
                const std::size_t pick = random() % cellTotal;
                // Finds the last level that starts at or before pick. With starts 0, 100, 125 a
                // pick of 110 gives level index 1 and its cell 10. A level without cells shares
                // its start with the next one and is passed over, since upper_bound goes beyond
                // all equal values.
                const std::size_t k = static_cast<std::size_t>(std::upper_bound(cellsBefore.begin(), cellsBefore.end(), pick) - cellsBefore.begin()) - 1;
                const Level& l = levels[k];
                const auto [begin, end] = l.cells[pick - cellsBefore[k]];
                const auto sent = std::chrono::steady_clock::now();
                const auto r = client.Get(l.target.c_str(), {{"Range", "bytes=" + std::to_string(begin) + "-" + std::to_string(end - 1)}});
                const auto got = std::chrono::steady_clock::now();
                // Recorded before the answer is checked, so failed requests count in the rate and
                // the percentiles too.
                mine.push_back(std::chrono::duration<float, std::milli>(got - sent).count());
                // Only a partial answer with exactly the cell's bytes passes: a 200 with the whole
                // file fails, and so does a body that is too long or too short.
                const bool right = r && r->status == 206 &&
                                   r->body.compare(0, std::string::npos, l.bytes, static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)) == 0;
                // Just one thread can see the counter at 0, so one failure is recorded: the HTTP
                // status if there was an answer, else the negated client error. A recorded 206
                // means that the bytes were wrong.
                if (!right && failed++ == 0) firstFailureStatus = r ? r->status : -static_cast<long>(r.error());
            }
        });
    }
    for (auto& t : threads) t.join();
    // The measured time, not the requested one, is what the rate is divided by.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<float> all;
    for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Takes the sorted value at index q times the count: for 1000 requests p50 is all[500]. The
    // index is held to the last element, and with no requests the result is 0.
    const auto at = [&](double q) { return all.empty() ? 0.0f : all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]; };
    std::printf("clients %d, %.1f s, %zu requests over %zu levels (%zu cells), %ld failed\n", clients, elapsed, all.size(), levels.size(),
                cellTotal, failed.load());
    std::printf("requests per second: %.0f\n", static_cast<double>(all.size()) / elapsed);
    std::printf("latency ms: p50 %.2f, p90 %.2f, p99 %.2f, max %.2f\n", at(0.50), at(0.90), at(0.99), all.empty() ? 0.0f : all.back());
    if (failed > 0) std::printf("first failure: %ld (negative: a client error code)\n", firstFailureStatus.load());
    return failed > 0 ? 1 : 0;
}
