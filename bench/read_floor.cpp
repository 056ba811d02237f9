// What reading alone costs: THREADS threads read the source file (already in the page cache) in
// pieces of PIECE bytes with positioned reads into buffers of their own, each thread a band of the file,
// as the workers of a level read the rows of their runs of cells. Prints the seconds of the best of
// three passes. Where the machine's memory cannot feed every core, this rate stops scaling with the
// threads, and so does any work that has to read the whole source.
//   read_floor SOURCE THREADS [PIECE]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: read_floor SOURCE THREADS [PIECE]\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const int threads = std::max(1, std::atoi(argv[2]));
    const std::int64_t piece = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10560;  // a row of 32 cells of 110 pixels
    const std::int64_t size = st.st_size;
    double best = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int w = 0; w < threads; ++w) {
            workers.emplace_back([=] {
                std::vector<char> buffer(static_cast<std::size_t>(piece));
                const std::int64_t begin = size * w / threads, end = size * (w + 1) / threads;
                for (std::int64_t at = begin; at < end; at += piece)
                    if (pread(fd, buffer.data(), static_cast<std::size_t>(std::min(piece, end - at)), at) < 0) std::abort();
            });
        }
        for (std::thread& t : workers) t.join();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%.4f\n", best);
    close(fd);
    return 0;
}
