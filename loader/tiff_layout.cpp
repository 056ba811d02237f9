/*
 * Reads the first directory of a classic or BigTIFF file through a ReadAt, checks its fields and
 * turns them into a TiffLayout: the place and size of each strip or tile, and whether its samples
 * can be taken without the library. From that layout and a TiffPiece, pieceFileOf builds a new
 * header and directory naming just the piece's units, and readPieceFile then serves the mixture of
 * new and old bytes as one continuous file. The layout keeps the raw directory entries because
 * each piece's directory starts as a copy of them. Nothing here holds state between calls, so a
 * finished layout is merely read by the later steps.
 */
#include "loader/tiff_layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tessaro::loader {

namespace {

constexpr std::uint16_t tagWidth = 256, tagHeight = 257, tagCompression = 259, tagStripOffsets = 273, tagRowsPerStrip = 278, tagStripByteCounts = 279,
                        tagPlanarConfiguration = 284, tagTileWidth = 322, tagTileLength = 323, tagTileOffsets = 324,
                        tagTileByteCounts = 325;
// Odd values in these fields do not refuse the file, apart from the two arrays that must be
// readable: they decide whether rawSamples or codedSamples is set.
constexpr std::uint16_t tagBitsPerSample = 258, tagPhotometric = 262, tagOrientation = 274, tagSamplesPerPixel = 277,
                        tagExtraSamples = 338, tagSampleFormat = 339, tagFillOrder = 266, tagPredictor = 317;
constexpr std::uint16_t typeShort = 3, typeLong = 4, typeLong8 = 16;
// More entries or units than this is no image we split (the file is then read whole).
constexpr std::uint64_t mostEntries = 4096, mostUnits = 1u << 24;
// A classic file's pieces have their directories past its end, at 32-bit offsets.
constexpr std::int64_t largestClassicFile = (std::int64_t{1} << 32) - (std::int64_t{1} << 27);

// Builds the value from its least significant byte up, so the machine's own byte order plays no
// part. The bytes 01 02 give 513 when little-endian and 258 when big-endian. At most 8 bytes fit
// the result.
std::uint64_t get(const std::uint8_t* p, int size, bool little)
{
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= std::uint64_t{p[little ? i : size - 1 - i]} << (8 * i);
    return v;
}

// The reverse of get: stores the low `size` bytes of the value and drops the higher ones, so the
// caller must pick a field wide enough.
void put(std::uint8_t* p, int size, std::uint64_t v, bool little)
{
    for (int i = 0; i < size; ++i) p[little ? i : size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bytes of one value of a field type; 0 for a type the format does not define.
int typeBytes(std::uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;              // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                              // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;            // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
    default: return 0;
    }
}

// Compressions whose strips and tiles are each decoded on their own, whatever comes before them:
// none, the fax codings, LZW, JPEG (its tables in their own field), deflate (both numbers), PackBits,
// LZMA, Zstandard, WebP. Old-style JPEG, whose strips may be parts of one stream, and the rest, are
// read whole.
bool decodedApart(std::int64_t compression)
{
    switch (compression) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 32773: case 32946: case 34925: case 50000: case 50001: return true;
    default: return false;
    }
}

// Rounds up, in 64 bits so that the sum cannot wrap: 1000 columns in tiles of 256 give 1255 / 256
// = 4 units. The divisor must not be zero.
std::uint32_t ceilDiv(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b); }

// How a directory is laid out: classic TIFF, or BigTIFF with wider counts and values.
struct Shape {
    bool big = false;
    int headerBytes() const { return big ? 16 : 8; }
    int countBytes() const { return big ? 8 : 2; }   // of the number of entries
    // Tag and type take 2 bytes each, then come the count and the value: 2 + 2 + 4 + 4 = 12, or 2
    // + 2 + 8 + 8 = 20 for BigTIFF.
    int entryBytes() const { return big ? 20 : 12; }
    int fieldCountBytes() const { return big ? 8 : 4; }  // of an entry's count
    int valueBytes() const { return big ? 8 : 4; }   // an entry's value or offset, and the next directory's offset
};

// One entry of the directory, read.
struct Entry {
    // A view of one entry whose value pointer leads into the directory's bytes, so it must not
    // outlive them or a resize of their vector.
    std::uint16_t tag = 0, type = 0;
    std::uint64_t count = 0;
    const std::uint8_t* value = nullptr;  // its value, or the offset of its values
    // 0 marks a type that is not read as an unsigned integer here; scalar and array refuse such an
    // entry.
    int size() const { return type == typeShort ? 2 : type == typeLong ? 4 : type == typeLong8 ? 8 : 0; }
};

// Turns entries into numbers, reading from the file when the values do not fit in the entry. It
// keeps a reference to the ReadAt it was given, which must outlive it.
class DirectoryReader {
public:
    DirectoryReader(std::int64_t fileSize, const ReadAt& readAt, bool little, Shape shape)
        : fileSize_(fileSize), readAt_(readAt), little_(little), shape_(shape)
    {
    }

    // A single SHORT, LONG or LONG8 value; -1 when the entry is not one (or it is past 2^32).
    std::int64_t scalar(const Entry& e) const
    {
        // A LONG8 in a classic file is refused here, as its 8 bytes would run past the 4-byte
        // value field.
        if (!e.size() || e.size() > shape_.valueBytes() || e.count != 1) return -1;
        const std::uint64_t v = get(e.value, e.size(), little_);
        return v > 0xFFFFFFFFu ? -1 : static_cast<std::int64_t>(v);
    }

    // An array of SHORT, LONG or LONG8 values, wherever it lies in the file.
    bool array(const Entry& e, std::vector<std::uint64_t>& out) const
    {
        const int size = e.size();
        // The count is bounded before it is multiplied, and the bytes are compared with the file's
        // size before room is made, so a false count in a small file cannot ask for a huge buffer.
        if (!size || e.count < 1 || e.count > mostUnits) return false;
        const std::int64_t bytes = static_cast<std::int64_t>(e.count) * size;
        if (bytes > fileSize_) return false;
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
        // Values that fit the field lie in the entry itself, and otherwise the field holds their
        // offset. Three SHORTs take 6 bytes: they are elsewhere in a classic file, but inside the
        // entry of a BigTIFF.
        if (bytes <= shape_.valueBytes()) std::memcpy(raw.data(), e.value, raw.size());
        else if (!readAt_(static_cast<std::int64_t>(get(e.value, shape_.valueBytes(), little_)), raw.data(), raw.size())) return false;
        out.resize(static_cast<std::size_t>(e.count));
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = get(raw.data() + k * static_cast<std::size_t>(size), size, little_);
        return true;
    }

private:
    std::int64_t fileSize_;
    const ReadAt& readAt_;
    bool little_;
    Shape shape_;
};

}  // namespace

ReadAt readerOfDescriptor(int fd)
{
    // The descriptor is captured by value and not owned, so it must stay open as long as the
    // reader is used. pread leaves the descriptor's own position alone, which lets several threads
    // share it.
    return [fd](std::int64_t at, void* out, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(out);
        while (n > 0) {
            const ssize_t got = pread(fd, p, n, at);
            // Zero means the end of the file and a negative result an error; both count as bytes
            // that are not there.
            if (got <= 0) return false;
            p += got;
            at += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    };
}

// Works on a local layout and moves it out at the very end, so the caller's layout is unchanged
// whenever the result is false.
bool readTiffLayout(std::int64_t fileSize, const ReadAt& readAt, TiffLayout& layout)
{
    std::uint8_t h[16];
    // The first 8 bytes exist in both formats; the second half of the buffer is filled for a
    // BigTIFF alone, whose header is 16 bytes.
    if (fileSize < 8 || !readAt(0, h, 8)) return false;
    TiffLayout l;
    l.fileSize = fileSize;
    if (h[0] == 'I' && h[1] == 'I') l.littleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M') l.littleEndian = false;
    else return false;
    const bool le = l.littleEndian;
    const std::uint64_t version = get(h + 2, 2, le);
    if (version == 43) {
        // A BigTIFF header states its offset size, which must be 8, followed by a zero field; the
        // directory's offset comes after them, at byte 8.
        if (fileSize < 16 || !readAt(8, h + 8, 8) || get(h + 4, 2, le) != 8 || get(h + 6, 2, le) != 0) return false;
        l.big = true;
    } else if (version != 42 || fileSize > largestClassicFile) {
        return false;
    }
    const Shape shape{l.big};
    const std::uint64_t at = l.big ? get(h + 8, 8, le) : get(h + 4, 4, le);
    std::uint8_t c[8];
    // The offset is compared while still unsigned: a 64-bit offset past the signed range would
    // turn negative in the cast below.
    if (at < static_cast<std::uint64_t>(shape.headerBytes()) || at >= static_cast<std::uint64_t>(fileSize) ||
        !readAt(static_cast<std::int64_t>(at), c, static_cast<std::size_t>(shape.countBytes())))
        return false;
    const std::uint64_t entryCount = get(c, shape.countBytes(), le);
    if (entryCount < 1 || entryCount > mostEntries) return false;
    l.entryCount = static_cast<int>(entryCount);
    l.entries.resize(static_cast<std::size_t>(entryCount) * static_cast<std::size_t>(shape.entryBytes()));
    // The entries are kept exactly as stored, since pieceFileOf copies them and changes a few in
    // place.
    if (!readAt(static_cast<std::int64_t>(at) + shape.countBytes(), l.entries.data(), l.entries.size())) return false;

    const DirectoryReader reader(fileSize, readAt, le, shape);
    // -1 stands both for a field that is absent and for one that scalar could not read.
    std::int64_t rowsPerStrip = -1, tileWidth = -1, tileLength = -1, width = -1, height = -1;
    std::vector<std::uint64_t> stripOffsets, stripCounts, tileOffsets, tileCounts;
    bool haveStripOffsets = false, haveStripCounts = false, haveTileOffsets = false, haveTileCounts = false;
    // What says whether the units hold their samples as they are.
    std::int64_t compression = 1, photometric = -1, orientation = 1, samplesPerPixel = 1, fillOrder = 1, predictor = 1;
    // Fields that a file leaves out keep the format's defaults, here one sample of 1 bit, so a
    // file without BitsPerSample is not taken for 8-bit samples. Photometric starts at -1, which
    // matches neither grey nor RGB.
    std::vector<std::uint64_t> bitsPerSample{1}, sampleFormat{1};
    bool extraSamples = false;
    std::uint16_t previous = 0;
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* p = l.entries.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(shape.entryBytes());
        const Entry e{static_cast<std::uint16_t>(get(p, 2, le)), static_cast<std::uint16_t>(get(p + 2, 2, le)),
                      get(p + 4, shape.fieldCountBytes(), le), p + 4 + shape.fieldCountBytes()};
        // Entries out of order are the library's to sort out, on the whole file.
        if (i > 0 && e.tag <= previous) return false;
        previous = e.tag;
        // Every value that lies outside its entry lies inside the file: a piece's file holds the same
        // bytes there, and its own directory past them, so every entry means there what it means here.
        // (LONG8, SLONG8 and IFD8 are BigTIFF's alone.)
        const int each = e.type >= 16 && !l.big ? 0 : typeBytes(e.type);
        // The count is held to the file's size before it is multiplied by at most 8. Types of
        // unknown size are refused, because the extent of their values could not be checked.
        if (each == 0 || e.count > static_cast<std::uint64_t>(fileSize)) return false;
        const std::uint64_t valueBytes = e.count * static_cast<std::uint64_t>(each);
        if (valueBytes > static_cast<std::uint64_t>(shape.valueBytes())) {
            const std::uint64_t from = get(e.value, shape.valueBytes(), le);
            // Compares with the room left after the offset instead of adding the two, as a sum of
            // large 64-bit numbers could wrap to a small one.
            if (from > static_cast<std::uint64_t>(fileSize) || valueBytes > static_cast<std::uint64_t>(fileSize) - from) return false;
        }
        bool ok = true;
        switch (e.tag) {
        case tagWidth: width = reader.scalar(e); break;
        case tagHeight: height = reader.scalar(e); break;
        case tagRowsPerStrip:
            rowsPerStrip = reader.scalar(e);
            ok = rowsPerStrip >= 1;
            break;
        case tagCompression:
            compression = reader.scalar(e);
            ok = decodedApart(compression);
            break;
        case tagBitsPerSample: ok = reader.array(e, bitsPerSample); break;
        case tagPhotometric: photometric = reader.scalar(e); break;
        case tagOrientation: orientation = reader.scalar(e); break;
        case tagFillOrder: fillOrder = reader.scalar(e); break;
        case tagPredictor: predictor = reader.scalar(e); break;
        case tagSamplesPerPixel: samplesPerPixel = reader.scalar(e); break;
        case tagExtraSamples: extraSamples = true; break;
        case tagSampleFormat: ok = reader.array(e, sampleFormat); break;
        // With separate planes each sample would have units of its own, and a unit's index would
        // no longer be row x across + column.
        case tagPlanarConfiguration: ok = reader.scalar(e) == 1; break;
        case tagTileWidth: tileWidth = reader.scalar(e); break;
        case tagTileLength: tileLength = reader.scalar(e); break;
        case tagStripOffsets: ok = haveStripOffsets = reader.array(e, stripOffsets); break;
        case tagStripByteCounts: ok = haveStripCounts = reader.array(e, stripCounts); break;
        case tagTileOffsets: ok = haveTileOffsets = reader.array(e, tileOffsets); break;
        case tagTileByteCounts: ok = haveTileCounts = reader.array(e, tileCounts); break;
        // Other tags are not interpreted, but they stay in the entries and so reach each piece's
        // directory unchanged.
        default: break;
        }
        if (!ok) return false;
    }
    if (width < 1 || height < 1) return false;
    l.width = static_cast<std::uint32_t>(width);
    l.height = static_cast<std::uint32_t>(height);
    // One tile field is enough to call the image tiled. The checks below then demand the whole set
    // and refuse a mixture with strips, so pieceFileOf has a single pair of offset and count
    // fields to rewrite.
    const bool tiled = tileWidth != -1 || tileLength != -1 || haveTileOffsets || haveTileCounts;
    if (tiled) {
        if (tileWidth < 1 || tileLength < 1 || !haveTileOffsets || !haveTileCounts || haveStripOffsets || haveStripCounts) return false;
        l.tiled = true;
        l.unitWidth = static_cast<std::uint32_t>(tileWidth);
        l.unitHeight = static_cast<std::uint32_t>(tileLength);
        l.offsets = std::move(tileOffsets);
        l.counts = std::move(tileCounts);
    } else {
        if (!haveStripOffsets || !haveStripCounts) return false;
        l.unitWidth = l.width;
        // Without RowsPerStrip the image is one strip. A value above the height is cut to it:
        // 4294967295 with 600 rows becomes 600, so later products use real row numbers.
        l.unitHeight = rowsPerStrip < 1 ? l.height : static_cast<std::uint32_t>(std::min<std::int64_t>(rowsPerStrip, l.height));
        l.offsets = std::move(stripOffsets);
        l.counts = std::move(stripCounts);
    }
    l.across = ceilDiv(l.width, l.unitWidth);
    l.down = ceilDiv(l.height, l.unitHeight);
    const std::uint64_t units = std::uint64_t{l.across} * l.down;
    // The arrays must match the grid exactly, since units are later indexed without further
    // checks. An image of 1000 x 700 in tiles of 256 x 256 has 4 across and 3 down, so 12 offsets
    // and 12 counts.
    if (units < 1 || units > mostUnits || l.offsets.size() != units || l.counts.size() != units) return false;
    // A unit of zero bytes, as sparse files have, also refuses the layout.
    for (std::size_t u = 0; u < units; ++u)
        if (l.counts[u] == 0 || l.offsets[u] > static_cast<std::uint64_t>(fileSize) ||
            l.counts[u] > static_cast<std::uint64_t>(fileSize) - l.offsets[u])
            return false;
    // Uncompressed grey or RGB, 8 bits a sample, nothing else in a pixel, rows from the top left: each
    // unit holds its rows of samples as they are (a tile its whole area), when it holds their bytes.
    const bool everySample8 = std::all_of(bitsPerSample.begin(), bitsPerSample.end(), [](std::uint64_t b) { return b == 8; });
    const bool unsignedSamples = std::all_of(sampleFormat.begin(), sampleFormat.end(), [](std::uint64_t f) { return f == 1; });
    // Photometric 1 is grey with 0 as black and 2 is RGB; inverted grey and palettes do not
    // qualify, as their samples would need converting. BitsPerSample must list one value for each
    // sample.
    const bool samples8 = everySample8 && unsignedSamples && !extraSamples && orientation == 1 &&
                          ((photometric == 1 && samplesPerPixel == 1) || (photometric == 2 && samplesPerPixel == 3)) &&
                          bitsPerSample.size() == static_cast<std::size_t>(samplesPerPixel);
    const bool plain = compression == 1 && samples8;
    l.compression = static_cast<int>(compression);
    l.predictor = static_cast<int>(predictor);
    if (samples8 && (compression == 5 || compression == 8 || compression == 32946) && (predictor == 1 || predictor == 2) && fillOrder == 1)
        l.codedSamples = static_cast<int>(samplesPerPixel);
    if (plain) {
        l.rawSamples = static_cast<int>(samplesPerPixel);
        // A tile is stored in full even where it overhangs the image, but the last strip holds
        // just the rows left: 1000 rows in strips of 300 leave 100. One unit with too few bytes
        // clears rawSamples, while the layout itself remains valid for the library.
        for (std::uint32_t row = 0; row < l.down && l.rawSamples; ++row) {
            const std::uint64_t rows = l.tiled ? l.unitHeight : std::min<std::uint64_t>(l.unitHeight, l.height - std::uint64_t{row} * l.unitHeight);
            const std::uint64_t bytes = rows * l.unitWidth * static_cast<std::uint64_t>(samplesPerPixel);
            for (std::uint32_t column = 0; column < l.across; ++column)
                if (l.counts[std::size_t{row} * l.across + column] < bytes) l.rawSamples = 0;
        }
    }
    layout = std::move(l);
    return true;
}

// Leaves the entries empty, so there is no directory for pieceFileOf to copy: such a layout serves
// for reading rows directly at its offsets.
TiffLayout plainRowsLayout(std::int64_t fileSize, std::uint32_t width, std::uint32_t height, int samples, std::int64_t offset)
{
    TiffLayout l;
    l.fileSize = fileSize;
    l.width = width;
    l.height = height;
    l.unitWidth = width;
    const std::uint64_t rowBytes = std::uint64_t{width} * static_cast<std::uint64_t>(samples);
    // As many whole rows as fit in 2 MiB, but at least one and at most the height, which must
    // itself be at least 1. RGB rows 4000 pixels wide take 12000 bytes, so 2097152 / 12000 gives
    // 174 rows.
    l.unitHeight = static_cast<std::uint32_t>(std::clamp<std::uint64_t>((std::uint64_t{2} << 20) / std::max<std::uint64_t>(rowBytes, 1), 1, height));
    l.across = 1;
    l.down = ceilDiv(height, l.unitHeight);
    for (std::uint32_t strip = 0; strip < l.down; ++strip) {
        const std::uint64_t first = std::uint64_t{strip} * l.unitHeight;
        l.offsets.push_back(static_cast<std::uint64_t>(offset) + first * rowBytes);
        l.counts.push_back(std::min<std::uint64_t>(l.unitHeight, height - first) * rowBytes);
    }
    l.rawSamples = samples;
    return l;
}

PieceArea areaOf(const TiffLayout& layout, const TiffPiece& piece)
{
    PieceArea a;
    a.x = piece.firstColumn * layout.unitWidth;
    a.y = piece.firstRow * layout.unitHeight;
    // The last column or row of units is cut at the image's edge: in a width of 1000, tile column
    // 3 of 256 starts at 768 and covers 232 pixels. A piece starting outside the image would make
    // the unsigned subtraction wrap.
    a.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{piece.columns} * layout.unitWidth, layout.width - a.x));
    a.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{piece.rows} * layout.unitHeight, layout.height - a.y));
    return a;
}

PieceFile pieceFileOf(const TiffLayout& layout, const TiffPiece& piece, const std::uint8_t firstBytes[8])
{
    const bool le = layout.littleEndian;
    const Shape shape{layout.big};
    const int valueBytes = shape.valueBytes();
    const PieceArea area = areaOf(layout, piece);
    const std::uint32_t units = piece.rows * piece.columns;
    PieceFile file;
    file.headerBytes = shape.headerBytes();
    file.directoryAt = (layout.fileSize + 1) & ~std::int64_t{1};  // a directory begins on a word boundary
    // The byte order and version (and BigTIFF's offset size), then where the directory is.
    std::memcpy(file.header, firstBytes, layout.big ? 8 : 4);
    // The new offset sits at byte 4 of a classic header and at byte 8 of a BigTIFF's.
    put(file.header + (layout.big ? 8 : 4), valueBytes, static_cast<std::uint64_t>(file.directoryAt), le);

    const std::size_t entriesBytes = layout.entries.size();
    // The count, the entries and the next directory's offset: a classic directory of 12 entries
    // ends at 2 + 144 + 4 = 150.
    const std::size_t entriesEnd = static_cast<std::size_t>(shape.countBytes()) + entriesBytes + static_cast<std::size_t>(valueBytes);
    // Offsets and counts, when more than one: LONG in a classic file, LONG8 in a BigTIFF.
    const int arrayValueBytes = layout.big ? 8 : 4;
    // The format keeps a value that fits its field in the entry, so a single unit needs no arrays
    // after the directory.
    const bool inline1 = units == 1;
    file.directory.assign(entriesEnd + (inline1 ? 0 : 2 * static_cast<std::size_t>(arrayValueBytes) * units), 0);
    std::uint8_t* d = file.directory.data();
    put(d, shape.countBytes(), static_cast<std::uint64_t>(layout.entryCount), le);
    // Entries not rewritten below may still hold offsets into the file; they stay right because
    // the piece's file keeps the original bytes at their original places.
    std::memcpy(d + shape.countBytes(), layout.entries.data(), entriesBytes);
    const std::uint64_t offsetsAt = static_cast<std::uint64_t>(file.directoryAt) + entriesEnd;
    const std::uint64_t countsAt = offsetsAt + static_cast<std::uint64_t>(arrayValueBytes) * units;
    const std::uint32_t firstUnit = piece.firstRow * layout.across + piece.firstColumn;
    const std::uint16_t offsetsTag = layout.tiled ? tagTileOffsets : tagStripOffsets;
    const std::uint16_t countsTag = layout.tiled ? tagTileByteCounts : tagStripByteCounts;
    for (int i = 0; i < layout.entryCount; ++i) {
        std::uint8_t* e = d + shape.countBytes() + static_cast<std::size_t>(shape.entryBytes()) * static_cast<std::size_t>(i);
        const auto tag = static_cast<std::uint16_t>(get(e, 2, le));
        std::uint8_t* count = e + 4;
        std::uint8_t* value = count + shape.fieldCountBytes();
        // A value held in the entry is left-justified in its field.
        const auto set = [&](std::uint16_t type, int bytes, std::uint64_t n, std::uint64_t v) {
            put(e + 2, 2, type, le);
            put(count, shape.fieldCountBytes(), n, le);
            // Clears what the old value left: in a BigTIFF a 4-byte LONG fills just the first half
            // of the 8-byte field.
            std::memset(value, 0, static_cast<std::size_t>(valueBytes));
            put(value, bytes, v, le);
        };
        // The types are widened too, as the original fields may be SHORT and could not hold an
        // offset past the file's end. RowsPerStrip and the tile sizes need no change: with the new
        // width and height they give the piece's own number of units.
        const std::uint16_t arrayType = layout.big ? typeLong8 : typeLong;
        if (tag == tagWidth) set(typeLong, 4, 1, area.width);
        else if (tag == tagHeight) set(typeLong, 4, 1, area.height);
        else if (tag == offsetsTag) set(arrayType, valueBytes, units, inline1 ? layout.offsets[firstUnit] : offsetsAt);
        else if (tag == countsTag) set(arrayType, valueBytes, units, inline1 ? layout.counts[firstUnit] : countsAt);
    }
    put(d + shape.countBytes() + entriesBytes, valueBytes, 0, le);  // no next directory
    if (!inline1) {
        std::uint32_t k = 0;
        // Gathers the units in the piece's row order, stepping a full row of the image each time.
        // With 4 across, columns 1 and 2 of row 2 are units 9 and 10. The counts follow after the
        // last offset.
        for (std::uint32_t r = 0; r < piece.rows; ++r)
            for (std::uint32_t c = 0; c < piece.columns; ++c, ++k) {
                const std::size_t unit = std::size_t{firstUnit} + std::size_t{r} * layout.across + c;
                put(d + entriesEnd + static_cast<std::size_t>(arrayValueBytes) * k, arrayValueBytes, layout.offsets[unit], le);
                put(d + entriesEnd + static_cast<std::size_t>(arrayValueBytes) * (std::size_t{units} + k), arrayValueBytes, layout.counts[unit], le);
            }
    }
    return file;
}

// Each pass copies up to the end of one region: new header, original bytes, padding, directory.
// For a classic file of 1001 bytes, 20 bytes from 990 are 11 of the file, one zero and 8 of the
// directory at 1002.
std::int64_t readPieceFile(const PieceFile& piece, std::int64_t fileSize, const ReadAt& readFile, std::int64_t at, std::uint8_t* out,
                           std::int64_t length)
{
    if (at < 0) return -1;
    // Past the end this becomes negative, the loop does not run and the result is 0, which is end
    // of file and not an error.
    length = std::min(length, piece.size() - at);
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t from = at + done;
        std::int64_t n = length - done;
        if (from < piece.headerBytes) {
            n = std::min<std::int64_t>(n, piece.headerBytes - from);
            std::memcpy(out + done, piece.header + from, static_cast<std::size_t>(n));
        } else if (from < fileSize) {
            n = std::min(n, fileSize - from);
            // Bytes already copied are reported as a short read; a failure at the first byte gives
            // -1.
            if (!readFile(from, out + done, static_cast<std::size_t>(n))) return done > 0 ? done : -1;
        } else if (from < piece.directoryAt) {
            n = std::min(n, piece.directoryAt - from);
            std::memset(out + done, 0, static_cast<std::size_t>(n));
        } else {
            std::memcpy(out + done, piece.directory.data() + (from - piece.directoryAt), static_cast<std::size_t>(n));
        }
        done += n;
    }
    return std::max<std::int64_t>(done, 0);
}

}  // namespace tessaro::loader
