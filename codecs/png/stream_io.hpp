#pragma once
// Exact reads from a stream for the reader (private to the codec).
#include <cstdint>

#include "codecs/png/png_errors.hpp"
#include "platform/stream.hpp"

namespace tessaro::png {

// Reads until count bytes have arrived or the stream ends; returns the number read.
inline std::size_t readFully(platform::Stream& stream, void* buffer, std::size_t count)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = stream.read(p + done, count - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Reads exactly count bytes; a stream that ends first raises EPngUnexpectedEnd.
inline void readExact(platform::Stream& stream, void* buffer, std::size_t count)
{
    if (readFully(stream, buffer, count) != count) RaiseError<EPngUnexpectedEnd>(message::UnexpectedEnd);
}

}  // namespace tessaro::png
