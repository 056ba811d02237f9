// Writes a deterministic benchmark source: an aerial-photo-like picture (fields of smooth multi-scale
// texture, roads, roofs with hard edges, sensor noise) as an uncompressed bottom-up bitmap.
//   make_source WIDTH HEIGHT 24|8 PATH
// The 8-bit form stores the same picture as indices into a 6 x 7 x 6 colour cube plus four greys.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed)
{
    std::uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Smooth value noise in 0..1 on a lattice of `scale` pixels, bilinear between lattice points.
float valueNoise(int x, int y, int scale, std::uint32_t seed)
{
    const int gx = x / scale, gy = y / scale;
    const float fx = static_cast<float>(x % scale) / static_cast<float>(scale);
    const float fy = static_cast<float>(y % scale) / static_cast<float>(scale);
    auto at = [&](int i, int j) {
        return static_cast<float>(hash(static_cast<std::uint32_t>(gx + i), static_cast<std::uint32_t>(gy + j), seed) & 0xFFFF) / 65535.0f;
    };
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const float top = at(0, 0) + (at(1, 0) - at(0, 0)) * sx;
    const float bottom = at(0, 1) + (at(1, 1) - at(0, 1)) * sx;
    return top + (bottom - top) * sy;
}

struct Rgb {
    float r, g, b;
};

struct Road {
    float cos, sin, distance;
};
const std::vector<Road> roads = [] {
    std::vector<Road> r;
    for (int i = 0; i < 6; ++i) {
        const float angle = 0.3f + 0.9f * static_cast<float>(i);
        r.push_back({std::cos(angle), std::sin(angle), static_cast<float>(1500 + 2300 * i)});
    }
    return r;
}();

Rgb pixel(int x, int y)
{
    // Land use from a coarse field: woods, fields, bare soil.
    const float land = valueNoise(x, y, 700, 1) * 0.6f + valueNoise(x, y, 180, 2) * 0.4f;
    const float texture = valueNoise(x, y, 24, 3) * 0.6f + valueNoise(x, y, 6, 4) * 0.4f;
    Rgb c;
    if (land < 0.42f) {  // woods: dark green, coarse crowns
        const float crowns = valueNoise(x, y, 5, 5);
        c = {40 + 30 * crowns, 70 + 50 * crowns * texture, 35 + 20 * crowns};
    } else if (land < 0.7f) {  // fields in strips along a direction of their own
        const int parcel = static_cast<int>(valueNoise(x, y, 900, 6) * 7);
        const int stripe = ((parcel % 2 ? x : y) / (3 + parcel)) & 1;
        const float tone = 0.8f + 0.2f * texture;
        c = parcel % 3 == 0 ? Rgb{150 * tone, 160 * tone, 80 * tone} : Rgb{(120 + 30 * stripe) * tone, (140 + 20 * stripe) * tone, 70 * tone};
    } else {  // soil and villages
        c = {150 + 40 * texture, 125 + 30 * texture, 95 + 20 * texture};
        // Roofs: rectangles in a block grid, some red, some grey.
        const int bx = x / 60, by = y / 45;
        const std::uint32_t h = hash(static_cast<std::uint32_t>(bx), static_cast<std::uint32_t>(by), 7);
        const int left = 8 + static_cast<int>(h % 12), top = 6 + static_cast<int>((h >> 8) % 10);
        const int w = 22 + static_cast<int>((h >> 16) % 20), hgt = 16 + static_cast<int>((h >> 24) % 16);
        const int lx = x % 60, ly = y % 45;
        if ((h & 3) != 0 && lx >= left && lx < left + w && ly >= top && ly < top + hgt) {
            const bool shade = lx < left + w / 2;  // the two faces of a roof
            c = (h & 4) ? Rgb{shade ? 170.0f : 140.0f, shade ? 70.0f : 55.0f, shade ? 50.0f : 40.0f}
                        : Rgb{shade ? 120.0f : 95.0f, shade ? 120.0f : 95.0f, shade ? 125.0f : 100.0f};
        }
    }
    // Roads: a few straight lines across the whole image.
    for (const Road& road : roads) {
        const float d = std::fabs(road.cos * static_cast<float>(x) + road.sin * static_cast<float>(y) - road.distance);
        if (d < 5) c = d < 1 ? Rgb{230, 230, 220} : Rgb{90, 90, 92};
    }
    // Sensor noise.
    const float n = static_cast<float>(static_cast<int>(hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 9) & 7) - 4);
    return {c.r + n, c.g + n, c.b + n};
}

std::uint8_t clampByte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

void putLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_source WIDTH HEIGHT 24|8 PATH\n");
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), bits = std::atoi(argv[3]);
    if (width < 1 || height < 1 || (bits != 24 && bits != 8)) {
        std::fprintf(stderr, "make_source: bad size or bit depth\n");
        return 2;
    }
    const std::size_t stride = (static_cast<std::size_t>(width) * (bits / 8) + 3) / 4 * 4;
    const std::size_t paletteBytes = bits == 8 ? 1024 : 0;
    const std::uint32_t dataOffset = static_cast<std::uint32_t>(54 + paletteBytes);
    const std::uint64_t imageSize = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height);
    // The file-size field of the header is 32-bit.
    if (dataOffset + imageSize > 0xFFFFFFFFu) {
        std::fprintf(stderr, "make_source: the source would pass 4 GiB\n");
        return 2;
    }

    std::vector<std::uint8_t> header(dataOffset, 0);
    header[0] = 'B';
    header[1] = 'M';
    putLe(header, 2, static_cast<std::uint32_t>(dataOffset + imageSize), 4);
    putLe(header, 10, dataOffset, 4);
    putLe(header, 14, 40, 4);
    putLe(header, 18, static_cast<std::uint32_t>(width), 4);
    putLe(header, 22, static_cast<std::uint32_t>(height), 4);
    putLe(header, 26, 1, 2);
    putLe(header, 28, static_cast<std::uint32_t>(bits), 2);
    putLe(header, 34, static_cast<std::uint32_t>(imageSize), 4);
    putLe(header, 38, 2835, 4);
    putLe(header, 42, 2835, 4);
    // The palette of the 8-bit form: a 6 x 7 x 6 cube (red, green, blue levels), then four greys.
    auto level = [](int i, int n) { return static_cast<std::uint8_t>(i * 255 / (n - 1)); };
    if (bits == 8) {
        putLe(header, 46, 256, 4);
        for (int i = 0; i < 256; ++i) {
            std::uint8_t r, g, b;
            if (i < 252) {
                r = level(i / 42, 6);
                g = level((i / 6) % 7, 7);
                b = level(i % 6, 6);
            } else {
                r = g = b = static_cast<std::uint8_t>(64 + 32 * (i - 252));
            }
            const std::size_t at = 54 + 4 * static_cast<std::size_t>(i);
            header[at] = b;
            header[at + 1] = g;
            header[at + 2] = r;
        }
    }

    std::FILE* f = std::fopen(argv[4], "wb");
    if (!f) {
        std::perror(argv[4]);
        return 1;
    }
    std::fwrite(header.data(), 1, header.size(), f);
    std::vector<std::uint8_t> row(stride, 0);
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = pixel(x, y);
            if (bits == 24) {
                row[3 * static_cast<std::size_t>(x)] = clampByte(c.b);
                row[3 * static_cast<std::size_t>(x) + 1] = clampByte(c.g);
                row[3 * static_cast<std::size_t>(x) + 2] = clampByte(c.r);
            } else {
                const int r = (clampByte(c.r) * 5 + 127) / 255, g = (clampByte(c.g) * 6 + 127) / 255, b = (clampByte(c.b) * 5 + 127) / 255;
                row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(r * 42 + g * 6 + b);
            }
        }
        if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) {
            std::perror(argv[4]);
            std::fclose(f);
            return 1;
        }
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
