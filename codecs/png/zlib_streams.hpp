#pragma once
// Owners of zlib stream states (private to the codec: zlib types stay out of the public headers).
#include <new>

#include <zlib.h>

namespace tessaro::png {

class DeflateStream {
public:
    explicit DeflateStream(int level) : level_(level)
    {
        // Fixed, valid parameters: only memory can run out here.
        if (deflateInit2(&z_, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    }
    ~DeflateStream() { deflateEnd(&z_); }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    z_stream& get() { return z_; }
    int level() const { return level_; }

private:
    z_stream z_{};
    int level_;
};

class InflateStream {
public:
    InflateStream()
    {
        if (inflateInit2(&z_, 15) != Z_OK) throw std::bad_alloc();
    }
    ~InflateStream() { inflateEnd(&z_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    z_stream& get() { return z_; }

private:
    z_stream z_{};
};

}  // namespace tessaro::png
