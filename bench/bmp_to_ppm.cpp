// Writes the pixels of an uncompressed 24-bit bottom-up bitmap as a binary PPM (top row first, red,
// green, blue), so that libvips's own writers can make the other formats of the same pixels.
//   bmp_to_ppm SOURCE.bmp OUT.ppm
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!in || !out) return 1;
    unsigned char h[54];
    if (std::fread(h, 1, 54, in) != 54) return 1;
    const auto u32 = [&](int at) { return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 | std::uint32_t(h[at + 3]) << 24; };
    const long offset = static_cast<long>(u32(10));
    const long width = static_cast<long>(u32(18)), height = static_cast<long>(u32(22));
    const long stride = (width * 3 + 3) / 4 * 4;
    std::fprintf(out, "P6\n%ld %ld\n255\n", width, height);
    std::vector<unsigned char> row(static_cast<std::size_t>(stride));
    for (long y = 0; y < height; ++y) {
        if (std::fseek(in, offset + (height - 1 - y) * stride, SEEK_SET) != 0 || std::fread(row.data(), 1, row.size(), in) != row.size()) return 1;
        for (long x = 0; x < width; ++x) std::swap(row[static_cast<std::size_t>(3 * x)], row[static_cast<std::size_t>(3 * x + 2)]);
        std::fwrite(row.data(), 1, static_cast<std::size_t>(width * 3), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
