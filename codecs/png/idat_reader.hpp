#pragma once
// Delivers the inflated bytes of a run of IDAT chunks, checking the CRC of each chunk (private to
// the codec).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/png/zlib_streams.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

class IdatReader {
public:
    // The stream stands after the type of the first IDAT chunk, whose data is chunkLength bytes.
    IdatReader(platform::Stream& stream, std::uint32_t chunkLength);

    // Fills count bytes; raises when the data cannot give them.
    void read(std::uint8_t* out, std::size_t count);
    // Reads what is left of the current chunk and checks its CRC.
    void finish();

private:
    void startChunk();
    void checkCrc();
    void nextChunk();
    [[noreturn]] void fail(int status);

    platform::Stream& stream_;
    std::uint32_t remaining_;  // data bytes of the current chunk not read yet
    std::uint32_t crc_ = 0;
    std::vector<std::uint8_t> input_;
    InflateStream inflater_;
    bool ended_ = false;
};

}  // namespace tessaro::png
