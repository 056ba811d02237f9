#pragma once
// The CRC-32 of PNG chunks and the big-endian conversion of their fields.
#include <cstddef>
#include <cstdint>

namespace tessaro::png {

// Feeds count bytes into a running CRC (reflected polynomial 0xEDB88320). Start from 0xFFFFFFFF and
// complement the final value.
std::uint32_t update_crc(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count);

// The complemented CRC of a chunk: over its four type letters, then its data.
std::uint32_t chunkCrc(const char* type, const std::uint8_t* data, std::size_t count);

inline std::uint32_t readBigEndian(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void writeBigEndian(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace tessaro::png
