#pragma once
// Where a TIFF's first image keeps its strips or tiles, and the directory of a piece of it: the
// same file's bytes seen as an image of only some of its strips or tiles. The library decodes the
// strips of an image only from its top, one after another, and holds two whole rows of tiles of a
// tiled one; a piece given to it as an image of its own can be decoded on any thread, in any order,
// holding only its own pixels. Plain data and bytes: no library, so that any file can be tried.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tessaro::loader {

// Reads `n` bytes at `at` of the file; false when they are not all there.
using ReadAt = std::function<bool(std::int64_t at, void* out, std::size_t n)>;

// Reads of an open file's descriptor, each in full (pread until every byte is in).
ReadAt readerOfDescriptor(int fd);

// A strip is a tile as wide as the image; strips and tiles alike are the image's units, row by row.
struct TiffLayout {
    bool littleEndian = true;
    bool big = false;  // BigTIFF: 8-byte offsets
    std::int64_t fileSize = 0;
    std::uint32_t width = 0, height = 0;
    bool tiled = false;
    std::uint32_t unitWidth = 0, unitHeight = 0;  // a tile's, or the image's width and a strip's rows
    std::uint32_t across = 0, down = 0;           // units in a row of units, rows of units
    std::vector<std::uint64_t> offsets, counts;   // of unit row r, column c at r x across + c
    std::vector<std::uint8_t> entries;            // the directory's entries as the file holds them
    int entryCount = 0;
    // When the units hold their samples as they are (uncompressed grey or RGB, 8-bit, nothing more in
    // a pixel, rows from the top left, each unit all its bytes): the samples a pixel, 1 or 3; else 0.
    int rawSamples = 0;
    // When the units are LZW or deflate of such samples (with or without horizontal differencing,
    // bits from the highest first), which our own decoding reads: the samples a pixel, 1 or 3; else 0.
    int codedSamples = 0;
    int compression = 1, predictor = 1;
};

// The layout of the file's first image, when its units can be decoded apart: a TIFF or BigTIFF whose
// first directory holds its width, height and strips or tiles, its entries in order and every value
// inside the file, samples interleaved, a compression whose units are decoded each on its own, and
// every unit inside the file. False otherwise (the file is
// then read whole).
bool readTiffLayout(std::int64_t fileSize, const ReadAt& readAt, TiffLayout& layout);

// A file of plain rows of 8-bit samples from `offset` on (a binary PGM or PPM), laid out as an
// uncompressed TIFF of strips of about 2 MiB would be, so that its rows are read as such a TIFF's are.
TiffLayout plainRowsLayout(std::int64_t fileSize, std::uint32_t width, std::uint32_t height, int samples, std::int64_t offset);

// A piece of the image: rows of units firstRow .. firstRow + rows - 1, and of each its units
// firstColumn .. firstColumn + columns - 1 (all of a strip's).
struct TiffPiece {
    std::uint32_t firstRow = 0, rows = 1, firstColumn = 0, columns = 1;
};
// The pixels the piece covers: its left column, top row, width and height in the image.
struct PieceArea {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
PieceArea areaOf(const TiffLayout& layout, const TiffPiece& piece);

// The piece as a file of its own: the file's bytes, its header (8 bytes, 16 of a BigTIFF) replaced by
// `header` (pointing at the directory) and `directory` put at `directoryAt`, past the file's end (the
// bytes between are zeros).
struct PieceFile {
    std::uint8_t header[16] = {};
    int headerBytes = 8;
    std::int64_t directoryAt = 0;
    std::vector<std::uint8_t> directory;
    std::int64_t size() const { return directoryAt + static_cast<std::int64_t>(directory.size()); }
};
// `firstBytes` the file's first 8 (its byte order, version and a BigTIFF's offset size). The piece
// must lie in the image.
PieceFile pieceFileOf(const TiffLayout& layout, const TiffPiece& piece, const std::uint8_t firstBytes[8]);

// Bytes of the piece's file from `at`: what a reader of it sees. `readFile` reads the file's own.
// Returns the bytes given (fewer at its end), or -1 when the file cannot be read.
std::int64_t readPieceFile(const PieceFile& piece, std::int64_t fileSize, const ReadAt& readFile, std::int64_t at, std::uint8_t* out,
                           std::int64_t length);

}  // namespace tessaro::loader
