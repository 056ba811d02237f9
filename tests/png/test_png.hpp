#pragma once
// Test-only PNG tools that do not use the codec: a tiny writer on zlib's own crc32 and compress, an
// IDAT extractor, and a libpng decoder used as the independent reference.
#include <cstdint>
#include <string>
#include <vector>

namespace testpng {

using Bytes = std::vector<std::uint8_t>;

void appendBigEndian(Bytes& out, std::uint32_t v);
// One chunk: length, type, data, CRC computed by zlib.
Bytes chunk(const std::string& type, const Bytes& data);
Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t bitDepth, std::uint8_t colourType,
           std::uint8_t interlace = 0);
Bytes zlibCompress(const Bytes& raw);

struct Spec {
    std::uint32_t width = 2;
    std::uint32_t height = 2;
    std::uint8_t bitDepth = 8;
    std::uint8_t colourType = 2;
    std::uint8_t interlace = 0;
    Bytes palette;        // PLTE data, written when not empty
    Bytes raw;            // the filtered rows, filter bytes included; made from the size when empty
    int idatChunks = 1;   // the compressed data split into this many IDAT chunks
    std::vector<Bytes> beforeData;  // whole chunks written before the first IDAT
};

// A datastream: signature, IHDR, chunks of beforeData, PLTE, IDAT chunks, IEND.
Bytes makePng(const Spec& spec);
// A 24-bit image of the given size whose pixel (x, y) is (40x + 7y, 100 + 3x, 200 - 5y), rows
// unfiltered.
Bytes makePng(std::uint32_t width, std::uint32_t height);
std::uint8_t rgbSample(std::uint32_t x, std::uint32_t y, int channel);

// Offsets of each chunk in a datastream (its length field), walking from the signature.
struct ChunkAt {
    std::size_t offset;
    std::uint32_t length;
    std::string type;
};
std::vector<ChunkAt> listChunks(const Bytes& png);
// All IDAT data concatenated and inflated with zlib.
Bytes inflateImageData(const Bytes& png);

// An image as libpng decodes it: 16-bit samples cut to their high byte, grey and palette widened to
// red, green, blue (transparency not turned into alpha); alpha from the file's alpha channel.
struct Decoded {
    bool ok = false;
    std::string error;
    std::uint32_t width = 0, height = 0;
    int colourType = 0;
    int bitDepth = 0;
    bool hasGamma = false;
    std::uint32_t gamma = 0;     // gAMA value, times 100000
    std::vector<std::uint8_t> rgb;    // 3 bytes per pixel, top row first
    std::vector<std::uint8_t> alpha;  // 1 byte per pixel, for colour types 4 and 6
};
Decoded decodeWithLibpng(const Bytes& png);

Bytes readFile(const std::string& path);

}  // namespace testpng
