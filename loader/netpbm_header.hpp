#pragma once
// The header of a PBM, PGM, PPM or PFM file, checked by our own code before the image library reads
// the file: the library takes "15x0" for a width of 15 and a missing height for 1, so a damaged header
// would give a wrong picture instead of a refusal.
#include <cstdint>
#include <span>
#include <string>

namespace tessaro::loader {

// What is wrong with the header at the start of `head` (the file's first bytes, at least all of its
// header when it has one) of a file `fileSize` bytes long, in words that follow "cannot be read as an
// image: "; empty when the header is whole and the file holds every row it calls for. A file that
// begins with no Netpbm magic number is no business of this check: empty.
std::string netpbmHeaderProblem(std::span<const std::uint8_t> head, std::int64_t fileSize);

// What a whole header says: its kind ('1' to '6', 'F', 'f'), size, maximum value and where its
// samples begin.
struct NetpbmSamples {
    char kind = 0;
    std::uint64_t width = 0, height = 0, maximum = 0;
    std::int64_t offset = 0;
};
// Whether the file is a binary PGM or PPM of 8-bit samples (maximum value 255) with a whole header
// and every row: its samples then lie in rows of width x 1 or 3 bytes from `offset` on, as they are.
bool netpbmPlainSamples(std::span<const std::uint8_t> head, std::int64_t fileSize, NetpbmSamples& samples);

// How many first bytes netpbmHeaderProblem needs at most: a longer header (comments past this) is
// refused as too long.
inline constexpr std::size_t netpbmHeaderBytes = 4096;

}  // namespace tessaro::loader
