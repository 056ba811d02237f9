// The floor of PNG cell coding: zlib alone deflating the source's rows, each Sub-filtered as a PNG
// row of the same pixels (RGB for a 24-bit source, one byte for an 8-bit one), at level 7 with a
// 32 KiB window, in one stream. Prints the rate in source megapixels per second.
//   zlib_floor SOURCE.bmp
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <zlib.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zlib_floor SOURCE.bmp\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::uint8_t h[54];
    if (std::fread(h, 1, 54, f) != 54) return 1;
    auto le = [&](int at) { return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 | std::uint32_t(h[at + 3]) << 24; };
    const std::uint32_t dataOffset = le(10);
    const int width = static_cast<int>(le(18)), height = static_cast<int>(le(22));
    const int bpp = dataOffset == 54 ? 3 : 1;
    const std::size_t stride = (static_cast<std::size_t>(width) * bpp + 3) / 4 * 4;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bpp;

    const auto start = std::chrono::steady_clock::now();
    z_stream z{};
    if (deflateInit2(&z, 7, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
    std::vector<std::uint8_t> stored(stride), rgb(rowBytes), filtered(rowBytes + 1), out(1 << 16);
    std::uint64_t compressed = 0;
    auto feed = [&](int flush) {
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            compressed += out.size() - z.avail_out;
        } while (z.avail_out == 0);
    };
    // Top row first, as PNG rows go; stored rows are bottom-up.
    for (int y = 0; y < height; ++y) {
        std::fseek(f, static_cast<long>(dataOffset + stride * static_cast<std::size_t>(height - 1 - y)), SEEK_SET);
        if (std::fread(stored.data(), 1, stride, f) != stride) return 1;
        if (bpp == 3) {
            for (int x = 0; x < width; ++x) {
                rgb[3 * x] = stored[3 * x + 2];
                rgb[3 * x + 1] = stored[3 * x + 1];
                rgb[3 * x + 2] = stored[3 * x];
            }
        } else {
            rgb.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(rowBytes));
        }
        filtered[0] = 1;  // Sub
        for (std::size_t i = 0; i < rowBytes; ++i)
            filtered[i + 1] = static_cast<std::uint8_t>(rgb[i] - (i >= static_cast<std::size_t>(bpp) ? rgb[i - bpp] : 0));
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        feed(Z_NO_FLUSH);
    }
    feed(Z_FINISH);
    deflateEnd(&z);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(f);
    const double mp = static_cast<double>(width) * height / 1e6;
    std::printf("%.3f %.2f %llu\n", mp / seconds, seconds, static_cast<unsigned long long>(compressed));
    return 0;
}
