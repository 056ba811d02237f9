#include "codecs/png/png_crc.hpp"

#include <array>

namespace tessaro::png {

namespace {
// Built at compile time, so no thread ever sees it half made.
constexpr std::array<std::array<std::uint32_t, 256>, 4> makeCrcTables()
{
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    // Tables 1 to 3 let four bytes be folded in per step; the result equals the byte-wise rule.
    for (std::uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 4; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    return t;
}
constexpr auto crcTables = makeCrcTables();
}  // namespace

std::uint32_t update_crc(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count)
{
    std::uint32_t c = crc;
    while (count >= 4) {
        c ^= std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
             (std::uint32_t{bytes[3]} << 24);
        c = crcTables[3][c & 0xFF] ^ crcTables[2][(c >> 8) & 0xFF] ^ crcTables[1][(c >> 16) & 0xFF] ^
            crcTables[0][c >> 24];
        bytes += 4;
        count -= 4;
    }
    while (count--) c = crcTables[0][(c ^ *bytes++) & 0xFF] ^ (c >> 8);
    return c;
}

std::uint32_t chunkCrc(const char* type, const std::uint8_t* data, std::size_t count)
{
    const std::uint32_t c = update_crc(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>(type), 4);
    return ~update_crc(c, data, count);
}

}  // namespace tessaro::png
