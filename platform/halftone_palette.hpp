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
const std::array<Colour, 256>& halftonePalette();

// Index of the entry nearest to the colour by squared RGB distance; the lowest index on ties.
std::uint8_t nearestIndex(std::span<const Colour> table, Colour colour);

// nearestIndex over the halftone palette, answered without scanning all 256 entries.
std::uint8_t nearestHalftoneIndex(Colour colour);

// NearestHalftoneIndex that keeps the answers for recently seen colours: a cell holds few distinct
// colours (an 8-bit source at most 256), so most pixels cost one comparison. One per thread.
class HalftoneIndexCache {
public:
    std::uint8_t indexOf(Colour colour)
    {
        colour &= 0x00FFFFFF;  // the unused top byte is no part of the colour, nor of the key
        Entry& e = entries_[((colour * 2654435761u) >> 22) & 1023];
        if (e.colour != colour) {
            e.colour = colour;
            e.index = nearestHalftoneIndex(colour);
        }
        return e.index;
    }

private:
    struct Entry {
        Colour colour = 0xFFFFFFFF;  // never a key, so an empty entry never matches
        std::uint8_t index = 0;
    };
    std::array<Entry, 1024> entries_{};
};

}  // namespace tessaro::platform
