#pragma once
// A PNG written row by row as it is made (24-bit RGB, filter 0, deflate through zlib): only one
// output buffer is held, whatever the picture's height.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

namespace tessaro::viewer {

class PngStreamWriter {
public:
    // Writes the signature and the header to `file`, which stays the caller's.
    PngStreamWriter(std::FILE* file, int width, int height);
    ~PngStreamWriter();
    PngStreamWriter(const PngStreamWriter&) = delete;
    PngStreamWriter& operator=(const PngStreamWriter&) = delete;

    // One row of width x 3 bytes (red, green, blue), top row first.
    bool writeRow(const std::uint8_t* rgb);
    // The rest of the data and the end chunk; false when any write failed.
    bool finish();
    bool failed() const { return failed_; }

private:
    void chunk(const char* type, const std::uint8_t* data, std::size_t size);
    bool deflateSome(int flush);

    std::FILE* file_;
    int width_;
    z_stream z_{};
    bool zReady_ = false;
    bool failed_ = false;
    std::vector<std::uint8_t> row_;
    std::vector<std::uint8_t> out_;
};

}  // namespace tessaro::viewer
