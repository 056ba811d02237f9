// Timings of tessaro-serve's IIIF image service on this machine's loopback (127.0.0.1 only).
//   iiif_load single PORT
// One client: 40 thumbnails full/!N,N (N from 256 down, so each is made, never taken from the cache)
// and 40 regions of 512 x 512 output pixels at random places and scales; prints the median, the 90th
// percentile and the largest time of each, in ms.
//   iiif_load mixed PORT MADE_CLIENTS SECONDS
// CELL_CLIENTS (8) clients ask for random IIIF tiles that are cells of levels 1 to 3 while
// MADE_CLIENTS clients ask for random made tiles (256 x 256 of a random region, jpg); prints the cell
// requests' median and 99th percentile, and how the made tiles were answered (200, 503 and their
// median time). Exits 1 when a cell request failed.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank lookup on a copy, so the caller's samples keep their order. The index is p times
// the count, rounded down: 40 samples at 0.9 give index 36, the 37th smallest, and at 0.5 index
// 20, the upper of the two middle ones. The clamp keeps p = 1 on the last element; no samples give
// 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Not a JSON parser: it takes the first place where the quoted key is followed by a colon and
// exactly one space. The 4 added to the key's length skips the two quotes, the colon and that
// space, so for "width": 512 the number is read 9 characters on. A missing key gives -1.
long numberAfter(const std::string& json, const std::string& key)
{
    const auto at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::atol(json.c_str() + at + key.size() + 4);
}

struct Image {
    long width = 0, height = 0, cell = 0;
};

// Ends the whole process when the server does not answer 200, so callers need no error path; both
// modes call it before they time anything or start a thread.
Image imageAt(int port)
{
    httplib::Client c("127.0.0.1", port);
    const auto r = c.Get("/iiif/info.json");
    if (!r || r->status != 200) {
        std::fprintf(stderr, "no info.json\n");
        std::exit(1);
    }
    // The image's size and the tile size share the key "width", so the tile's is searched for only
    // from "tiles" onwards.
    const auto tiles = r->body.find("\"tiles\"");
    return {numberAfter(r->body, "width"), numberAfter(r->body, "height"), numberAfter(r->body.substr(tiles), "width")};
}

void report(const char* what, const std::vector<double>& t)
{
    std::printf("%-34s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu requests)\n", what, percentile(t, 0.5), percentile(t, 0.9),
                t.empty() ? 0.0 : *std::max_element(t.begin(), t.end()), t.size());
}

// Requests go one after another over a kept-alive connection, so no time includes waiting behind
// another request of this program. The fixed seed repeats the same regions for an image of the
// same size. The first failed request ends the run without a report.
int single(int port)
{
    const Image image = imageAt(port);
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    std::mt19937 random(7);
    std::vector<double> thumbs, regions;
    for (int n = 256; n > 216; --n) {
        const std::string path = "/iiif/full/!" + std::to_string(n) + "," + std::to_string(n) + "/0/default.jpg";
        const auto start = Clock::now();
        const auto r = c.Get(path.c_str());
        thumbs.push_back(ms(Clock::now() - start));
        // The comma expression prints, then returns 1; status 0 stands for no response at all.
        if (!r || r->status != 200) return std::fprintf(stderr, "%s: %d\n", path.c_str(), r ? r->status : 0), 1;
    }
    for (int i = 0; i < 40; ++i) {
        // Both image sides must be at least 512, or the range is empty. A side of 2048 answered at
        // 512 x 512 is a reduction by 4.
        const long side = std::uniform_int_distribution<long>(512, std::min(image.width, image.height))(random);
        const long x = std::uniform_int_distribution<long>(0, image.width - side)(random);
        const long y = std::uniform_int_distribution<long>(0, image.height - side)(random);
        const std::string path = "/iiif/" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(side) + "," +
                                 std::to_string(side) + "/512,512/0/default.jpg";
        const auto start = Clock::now();
        const auto r = c.Get(path.c_str());
        regions.push_back(ms(Clock::now() - start));
        if (!r || r->status != 200) return std::fprintf(stderr, "%s: %d\n", path.c_str(), r ? r->status : 0), 1;
    }
    report("thumbnail full/!N,N", thumbs);
    report("512 x 512 at a random place/scale", regions);
    return 0;
}

int mixed(int port, int madeClients, int seconds)
{
    const Image image = imageAt(port);
    const int cellClients = 8;
    std::atomic<bool> running{true};
    std::atomic<int> cellFailures{0};
    // Each thread writes only the elements at its own index, and the outer vectors are never
    // resized while threads run, so these need no lock; only the stop flag and the failure count
    // are shared, hence atomic.
    std::vector<std::vector<double>> cellTimes(cellClients), madeTimes(static_cast<std::size_t>(madeClients));
    std::vector<int> made200(static_cast<std::size_t>(madeClients)), made503(static_cast<std::size_t>(madeClients));
    std::vector<std::thread> threads;
    for (int i = 0; i < cellClients; ++i)
        threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            std::mt19937 random(static_cast<unsigned>(100 + i));
            while (running) {
                const int k = std::uniform_int_distribution<int>(0, 2)(random);
                // The region must cover whole cells of one level: with 256-pixel cells and k = 2
                // it is 1024 pixels wide, asked for at width 256.
                const long span = image.cell << k;
                const long columns = (image.width + span - 1) / span, rows = (image.height + span - 1) / span;
                // The last column and row are left out because they may be cut by the image's
                // edge: a width of 10000 with span 1024 has 10 columns, and cx stays within 0 to
                // 8. The image needs at least two of each at the largest span.
                const long cx = std::uniform_int_distribution<long>(0, columns - 2)(random);
                const long cy = std::uniform_int_distribution<long>(0, rows - 2)(random);
                const std::string path = "/iiif/" + std::to_string(cx * span) + "," + std::to_string(cy * span) + "," + std::to_string(span) + "," +
                                         std::to_string(span) + "/" + std::to_string(image.cell) + ",/0/default.jpg";
                const auto start = Clock::now();
                const auto r = c.Get(path.c_str());
                cellTimes[static_cast<std::size_t>(i)].push_back(ms(Clock::now() - start));
                if (!r || r->status != 200) ++cellFailures;
            }
        });
    for (int i = 0; i < madeClients; ++i)
        threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            std::mt19937 random(static_cast<unsigned>(1000 + i));
            while (running) {
                // The image must measure at least 4000 pixels both ways, or the ranges below can
                // be empty.
                const long side = std::uniform_int_distribution<long>(300, 4000)(random);
                const long x = std::uniform_int_distribution<long>(0, image.width - side)(random);
                const long y = std::uniform_int_distribution<long>(0, image.height - side)(random);
                const std::string path = "/iiif/" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(side) + "," +
                                         std::to_string(side) + "/256,256/0/default.jpg";
                const auto start = Clock::now();
                const auto r = c.Get(path.c_str());
                const double t = ms(Clock::now() - start);
                // Only 200 answers add a time, so refusals do not enter the median.
                if (r && r->status == 200) {
                    ++made200[static_cast<std::size_t>(i)];
                    madeTimes[static_cast<std::size_t>(i)].push_back(t);
                } else if (r && r->status == 503) {
                    ++made503[static_cast<std::size_t>(i)];
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a client that waits a little before asking again
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Clients look at the flag between requests, so each finishes the one in flight. The joins
    // must come before the merging below, which reads the threads' plain vectors.
    running = false;
    for (std::thread& t : threads) t.join();
    std::vector<double> cells, madeAll;
    for (const auto& v : cellTimes) cells.insert(cells.end(), v.begin(), v.end());
    for (const auto& v : madeTimes) madeAll.insert(madeAll.end(), v.begin(), v.end());
    long ok = 0, busy = 0;
    for (int i = 0; i < madeClients; ++i) ok += made200[static_cast<std::size_t>(i)], busy += made503[static_cast<std::size_t>(i)];
    std::printf("cells (%d clients) beside %3d made-tile clients: median %.3f ms  p99 %.3f ms  (%zu requests, %d failed)\n", cellClients,
                madeClients, percentile(cells, 0.5), percentile(cells, 0.99), cells.size(), cellFailures.load());
    if (madeClients > 0)
        std::printf("made tiles: %ld answered 200 (median %.2f ms, %.0f/s), %ld answered 503\n", ok, percentile(madeAll, 0.5),
                    static_cast<double>(ok) / seconds, busy);
    // Refused made tiles leave the exit code at 0; only cell requests decide it.
    return cellFailures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "single" && argc == 3) return single(std::atoi(argv[2]));
    if (mode == "mixed" && argc == 5) return mixed(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: iiif_load single PORT | iiif_load mixed PORT MADE_CLIENTS SECONDS\n");
    return 2;
}
