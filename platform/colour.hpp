#pragma once
#include <cstdint>

namespace tessaro::platform {

// A colour value laid out 0x00BBGGRR: red in the low byte, then green, then blue, top byte 0.
using Colour = std::uint32_t;

constexpr Colour makeColour(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    return Colour{red} | (Colour{green} << 8) | (Colour{blue} << 16);
}
constexpr std::uint8_t redOf(Colour c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t greenOf(Colour c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t blueOf(Colour c) { return static_cast<std::uint8_t>(c >> 16); }

inline constexpr Colour White = 0x00FFFFFF;
inline constexpr Colour Black = 0x00000000;

}  // namespace tessaro::platform
