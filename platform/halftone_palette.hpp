#pragma once
// The fixed 256-colour halftone palette that 8-bit PNG cells are drawn through, and the nearest-colour
// rule of every colour table.
#include <array>
#include <cstdint>
#include <span>

#include "platform/colour.hpp"

namespace tessaro::platform {

// Entries 0-9 and 246-255 are the twenty static system colours, 10-225 the 6x6x6 colour cube
// (levels 0, 51, 102, 153, 204, 255; blue varies fastest), 226-245 greys between the cube's levels.
const std::array<Colour, 256>& HalftonePalette();

// Index of the entry nearest to the colour by squared RGB distance; the lowest index on ties.
std::uint8_t NearestIndex(std::span<const Colour> table, Colour colour);

// NearestIndex over the halftone palette, answered without scanning all 256 entries.
std::uint8_t NearestHalftoneIndex(Colour colour);

}  // namespace tessaro::platform
