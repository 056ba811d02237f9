/*
 * Inflates image bytes on demand from consecutive IDAT chunks, which together carry one zlib
 * stream. Each read continues where the last stopped, and when a chunk runs out nextChunk checks
 * its CRC and opens the following one. The stream position, remaining_ and crc_ must advance
 * together.
 */
#include "codecs/png/idat_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "codecs/png/png_crc.hpp"
#include "codecs/png/png_errors.hpp"
#include "codecs/png/stream_io.hpp"

namespace tessaro::png {

IdatReader::IdatReader(platform::Stream& stream, std::uint32_t chunkLength)
    : stream_(stream), remaining_(chunkLength), input_(65535)
{
    startChunk();
}

void IdatReader::read(std::uint8_t* out, std::size_t count)
{
    z_stream& z = inflater_.get();
    z.next_out = out;
    z.avail_out = static_cast<uInt>(count);
    while (z.avail_out > 0) {
        // The compressed stream ended while rows are still missing.
        if (ended_) RaiseError<EPNGMissingMultipleIDAT>(message::MissingImageParts);
        if (z.avail_in == 0) {
            // The continue tests remaining_ again, so a chunk of length 0 is passed over without
            // calling inflate on no input.
            if (remaining_ == 0) {
                nextChunk();
                continue;
            }
            // Capping at remaining_ keeps the stored CRC out of the inflater: a 70000-byte chunk
            // comes as 65535 bytes, then 4465.
            const std::size_t got = readFully(stream_, input_.data(), std::min<std::size_t>(remaining_, input_.size()));
            if (got == 0) RaiseError<EPngUnexpectedEnd>(message::UnexpectedEnd);
            crc_ = update_crc(crc_, input_.data(), got);
            remaining_ -= static_cast<std::uint32_t>(got);
            z.next_in = input_.data();
            z.avail_in = static_cast<uInt>(got);
        }
        const uInt inBefore = z.avail_in, outBefore = z.avail_out;
        const int status = inflate(&z, Z_NO_FLUSH);
        // Not an error if this call also filled out; only a request for further bytes raises.
        if (status == Z_STREAM_END) {
            ended_ = true;
        } else if (status != Z_OK) {
            // Negative statuses, and a preset dictionary, which a PNG stream never has.
            fail(status);
        } else if (z.avail_in == inBefore && z.avail_out == outBefore) {
            fail(Z_BUF_ERROR);
        }
    }
}

// Leftover bytes count for the CRC but are not inflated. They overwrite input_, where next_in may
// still point, so read must not follow.
void IdatReader::finish()
{
    while (remaining_ > 0) {
        const std::size_t n = std::min<std::size_t>(remaining_, input_.size());
        readExact(stream_, input_.data(), n);
        crc_ = update_crc(crc_, input_.data(), n);
        remaining_ -= static_cast<std::uint32_t>(n);
    }
    checkCrc();
}

// The CRC covers the chunk type but not the length; crc_ stays uninverted until checkCrc compares
// ~crc_.
void IdatReader::startChunk() { crc_ = update_crc(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>("IDAT"), 4); }

void IdatReader::checkCrc()
{
    std::uint8_t stored[4];
    readExact(stream_, stored, 4);
    if (readBigEndian(stored) != ~crc_) RaiseError<EPngInvalidCRC>(message::InvalidCrc);
}

void IdatReader::nextChunk()
{
    checkCrc();
    std::uint8_t head[8];
    readExact(stream_, head, 8);
    if (std::memcmp(head + 4, "IDAT", 4) != 0) RaiseError<EPNGMissingMultipleIDAT>(message::MissingImageParts);
    remaining_ = readBigEndian(head);
    startChunk();
}

void IdatReader::fail(int status)
{
    RaiseError<EPNGZLIBError>(std::string(message::InvalidCompressedData) + std::string(zlibStatusText(status)));
}

}  // namespace tessaro::png
