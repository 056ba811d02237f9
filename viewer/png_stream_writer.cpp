/*
 * Writes a PNG to an open C file one row at a time. The constructor writes the signature and
 * header, writeRow passes each row to deflateSome, which puts out a chunk whenever the buffer is
 * full, and finish drains the rest and ends the file. The caller must give exactly as many rows as
 * the height in the header, then call finish once. A failed write sets failed_ for good, so the
 * result of finish covers the whole file.
 */
#include "viewer/png_stream_writer.hpp"

#include <cstring>
#include <new>

namespace tessaro::viewer {
namespace {

constexpr std::size_t outputSize = std::size_t{1} << 18;  // one IDAT chunk

// PNG numbers go most significant byte first: 1024 becomes 0, 0, 4, 0.
void putBe(std::uint8_t* at, std::uint32_t v)
{
    at[0] = std::uint8_t(v >> 24);
    at[1] = std::uint8_t(v >> 16);
    at[2] = std::uint8_t(v >> 8);
    at[3] = std::uint8_t(v);
}

}  // namespace

PngStreamWriter::PngStreamWriter(std::FILE* file, int width, int height) : file_(file), width_(width)
{
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::fwrite(signature, 1, 8, file_) != 8) failed_ = true;
    // The last three bytes stay zero: deflate, the standard filters, no interlacing.
    std::uint8_t header[13] = {};
    putBe(header, std::uint32_t(width));
    putBe(header + 4, std::uint32_t(height));
    header[8] = 8;  // bits per sample
    header[9] = 2;  // red, green, blue
    chunk("IHDR", header, sizeof header);
    if (deflateInit(&z_, 6) != Z_OK) throw std::bad_alloc();
    zReady_ = true;
    row_.resize(1 + std::size_t(width) * 3);
    out_.resize(outputSize);
    z_.next_out = out_.data();
    z_.avail_out = uInt(outputSize);
}

PngStreamWriter::~PngStreamWriter()
{
    if (zReady_) deflateEnd(&z_);
}

// The length counts the data alone, while the checksum covers the type and the data but not the
// length.
void PngStreamWriter::chunk(const char* type, const std::uint8_t* data, std::size_t size)
{
    std::uint8_t head[8];
    putBe(head, std::uint32_t(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, uInt(size));
    std::uint8_t tail[4];
    putBe(tail, std::uint32_t(crc));
    if (std::fwrite(head, 1, 8, file_) != 8 || (size > 0 && std::fwrite(data, 1, size, file_) != size) || std::fwrite(tail, 1, 4, file_) != 4)
        failed_ = true;
}

// Deflates what is in the input, putting out each full buffer as a chunk; with Z_FINISH, to the end.
bool PngStreamWriter::deflateSome(int flush)
{
    for (;;) {
        const int r = deflate(&z_, flush);
        if (r == Z_STREAM_ERROR) {
            failed_ = true;
            return false;
        }
        if (z_.avail_out == 0 || (flush == Z_FINISH && r == Z_STREAM_END)) {
            const std::size_t held = outputSize - z_.avail_out;
            if (held > 0) chunk("IDAT", out_.data(), held);
            z_.next_out = out_.data();
            z_.avail_out = uInt(outputSize);
        }
        // While finishing, anything but Z_STREAM_END means more output is waiting, so deflate is
        // called again with the emptied buffer.
        if (flush == Z_FINISH) {
            if (r == Z_STREAM_END) return !failed_;
            continue;
        }
        // The input is used up; what zlib still holds back comes out with a later row or in
        // finish.
        if (z_.avail_in == 0 && z_.avail_out != 0) return !failed_;
    }
}

bool PngStreamWriter::writeRow(const std::uint8_t* rgb)
{
    row_[0] = 0;
    std::memcpy(row_.data() + 1, rgb, std::size_t(width_) * 3);
    z_.next_in = row_.data();
    z_.avail_in = uInt(row_.size());
    // On success zlib has taken the whole row by the return, so row_ can be filled again by the
    // next call.
    return deflateSome(Z_NO_FLUSH);
}

bool PngStreamWriter::finish()
{
    z_.next_in = nullptr;
    z_.avail_in = 0;
    deflateSome(Z_FINISH);
    chunk("IEND", nullptr, 0);
    if (std::fflush(file_) != 0) failed_ = true;
    return !failed_;
}

}  // namespace tessaro::viewer
