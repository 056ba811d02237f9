#include "loader/tiff_layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tessaro::loader {

namespace {

constexpr std::uint16_t tagWidth = 256, tagHeight = 257, tagStripOffsets = 273, tagRowsPerStrip = 278, tagStripByteCounts = 279,
                        tagPlanarConfiguration = 284, tagTileWidth = 322, tagTileLength = 323, tagTileOffsets = 324,
                        tagTileByteCounts = 325;
constexpr std::uint16_t typeShort = 3, typeLong = 4;
// More entries or units than this is no image we split (the file is then read whole).
constexpr std::uint32_t mostEntries = 4096, mostUnits = 1u << 24;
// The pieces' directories go past the file's end, at 32-bit offsets.
constexpr std::int64_t largestFile = (std::int64_t{1} << 32) - (std::int64_t{1} << 27);

std::uint32_t get(const std::uint8_t* p, int size, bool little)
{
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= std::uint32_t{p[little ? i : size - 1 - i]} << (8 * i);
    return v;
}

void put(std::uint8_t* p, int size, std::uint32_t v, bool little)
{
    for (int i = 0; i < size; ++i) p[little ? i : size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The bytes of one value of a field type; 0 for a type the format does not define.
int typeBytes(std::uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;     // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                     // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;   // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;           // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}

std::uint32_t ceilDiv(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b); }

// One entry of the directory, read.
struct Entry {
    std::uint16_t tag = 0, type = 0;
    std::uint32_t count = 0;
    const std::uint8_t* value = nullptr;  // the 4 bytes of its value or offset
    int size() const { return type == typeShort ? 2 : type == typeLong ? 4 : 0; }
};

class DirectoryReader {
public:
    DirectoryReader(std::int64_t fileSize, const ReadAt& readAt, bool little) : fileSize_(fileSize), readAt_(readAt), little_(little) {}

    // A single SHORT or LONG value; -1 when the entry is not one.
    std::int64_t scalar(const Entry& e) const { return e.size() && e.count == 1 ? std::int64_t{get(e.value, e.size(), little_)} : -1; }

    // An array of SHORT or LONG values, wherever it lies in the file.
    bool array(const Entry& e, std::vector<std::uint32_t>& out) const
    {
        const int size = e.size();
        if (!size || e.count < 1 || e.count > mostUnits) return false;
        const std::int64_t bytes = std::int64_t{e.count} * size;
        if (bytes > fileSize_) return false;
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
        if (bytes <= 4) std::memcpy(raw.data(), e.value, raw.size());
        else if (!readAt_(get(e.value, 4, little_), raw.data(), raw.size())) return false;
        out.resize(e.count);
        for (std::uint32_t k = 0; k < e.count; ++k) out[k] = get(raw.data() + std::size_t{k} * size, size, little_);
        return true;
    }

private:
    std::int64_t fileSize_;
    const ReadAt& readAt_;
    bool little_;
};

}  // namespace

bool readTiffLayout(std::int64_t fileSize, const ReadAt& readAt, TiffLayout& layout)
{
    std::uint8_t h[8];
    if (fileSize < 8 || fileSize > largestFile || !readAt(0, h, 8)) return false;
    TiffLayout l;
    l.fileSize = fileSize;
    if (h[0] == 'I' && h[1] == 'I') l.littleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M') l.littleEndian = false;
    else return false;
    const bool le = l.littleEndian;
    if (get(h + 2, 2, le) != 42) return false;
    const std::uint32_t at = get(h + 4, 4, le);
    std::uint8_t c[2];
    if (at < 8 || !readAt(at, c, 2)) return false;
    const std::uint32_t entryCount = get(c, 2, le);
    if (entryCount < 1 || entryCount > mostEntries) return false;
    l.entryCount = static_cast<int>(entryCount);
    l.entries.resize(std::size_t{entryCount} * 12);
    if (!readAt(std::int64_t{at} + 2, l.entries.data(), l.entries.size())) return false;

    const DirectoryReader reader(fileSize, readAt, le);
    std::int64_t rowsPerStrip = -1, tileWidth = -1, tileLength = -1;
    std::vector<std::uint32_t> stripOffsets, stripCounts, tileOffsets, tileCounts;
    bool haveStripOffsets = false, haveStripCounts = false, haveTileOffsets = false, haveTileCounts = false;
    std::int64_t width = -1, height = -1;
    std::uint16_t previous = 0;
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* p = l.entries.data() + 12 * std::size_t{i};
        Entry e{static_cast<std::uint16_t>(get(p, 2, le)), static_cast<std::uint16_t>(get(p + 2, 2, le)), get(p + 4, 4, le), p + 8};
        // Entries out of order are the library's to sort out, on the whole file.
        if (i > 0 && e.tag <= previous) return false;
        previous = e.tag;
        // Every value that lies outside its entry lies inside the file: a piece's file holds the same
        // bytes there, and its own directory past them, so every entry means there what it means here.
        const int each = typeBytes(e.type);
        if (each == 0) return false;
        const std::uint64_t valueBytes = std::uint64_t{e.count} * static_cast<std::uint64_t>(each);
        if (valueBytes > 4 && get(e.value, 4, le) + valueBytes > static_cast<std::uint64_t>(fileSize)) return false;
        switch (e.tag) {
        case tagWidth: width = reader.scalar(e); break;
        case tagHeight: height = reader.scalar(e); break;
        case tagRowsPerStrip:
            rowsPerStrip = reader.scalar(e);
            if (rowsPerStrip < 1) return false;
            break;
        case tagPlanarConfiguration:
            if (reader.scalar(e) != 1) return false;
            break;
        case tagTileWidth: tileWidth = reader.scalar(e); break;
        case tagTileLength: tileLength = reader.scalar(e); break;
        case tagStripOffsets: haveStripOffsets = reader.array(e, stripOffsets); if (!haveStripOffsets) return false; break;
        case tagStripByteCounts: haveStripCounts = reader.array(e, stripCounts); if (!haveStripCounts) return false; break;
        case tagTileOffsets: haveTileOffsets = reader.array(e, tileOffsets); if (!haveTileOffsets) return false; break;
        case tagTileByteCounts: haveTileCounts = reader.array(e, tileCounts); if (!haveTileCounts) return false; break;
        default: break;
        }
    }
    if (width < 1 || height < 1) return false;
    l.width = static_cast<std::uint32_t>(width);
    l.height = static_cast<std::uint32_t>(height);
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
        l.unitHeight = rowsPerStrip < 1 ? l.height : static_cast<std::uint32_t>(std::min<std::int64_t>(rowsPerStrip, l.height));
        l.offsets = std::move(stripOffsets);
        l.counts = std::move(stripCounts);
    }
    l.across = ceilDiv(l.width, l.unitWidth);
    l.down = ceilDiv(l.height, l.unitHeight);
    const std::uint64_t units = std::uint64_t{l.across} * l.down;
    if (units < 1 || units > mostUnits || l.offsets.size() != units || l.counts.size() != units) return false;
    for (std::size_t u = 0; u < units; ++u)
        if (l.counts[u] == 0 || std::int64_t{l.offsets[u]} + l.counts[u] > fileSize) return false;
    layout = std::move(l);
    return true;
}

PieceArea areaOf(const TiffLayout& layout, const TiffPiece& piece)
{
    PieceArea a;
    a.x = piece.firstColumn * layout.unitWidth;
    a.y = piece.firstRow * layout.unitHeight;
    a.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{piece.columns} * layout.unitWidth, layout.width - a.x));
    a.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{piece.rows} * layout.unitHeight, layout.height - a.y));
    return a;
}

PieceFile pieceFileOf(const TiffLayout& layout, const TiffPiece& piece, const std::uint8_t firstBytes[4])
{
    const bool le = layout.littleEndian;
    const PieceArea area = areaOf(layout, piece);
    const std::uint32_t units = piece.rows * piece.columns;
    PieceFile file;
    file.directoryAt = (layout.fileSize + 1) & ~std::int64_t{1};  // a directory begins on a word boundary
    std::memcpy(file.header, firstBytes, 4);
    put(file.header + 4, 4, static_cast<std::uint32_t>(file.directoryAt), le);

    const std::size_t entriesEnd = 2 + layout.entries.size() + 4;
    file.directory.assign(entriesEnd + (units > 1 ? 8 * std::size_t{units} : 0), 0);
    std::uint8_t* d = file.directory.data();
    put(d, 2, static_cast<std::uint32_t>(layout.entryCount), le);
    std::memcpy(d + 2, layout.entries.data(), layout.entries.size());
    const auto offsetsAt = static_cast<std::uint32_t>(file.directoryAt + static_cast<std::int64_t>(entriesEnd));
    const std::uint32_t countsAt = offsetsAt + 4 * units;
    const std::uint32_t firstUnit = piece.firstRow * layout.across + piece.firstColumn;
    const std::uint16_t offsetsTag = layout.tiled ? tagTileOffsets : tagStripOffsets;
    const std::uint16_t countsTag = layout.tiled ? tagTileByteCounts : tagStripByteCounts;
    for (int i = 0; i < layout.entryCount; ++i) {
        std::uint8_t* e = d + 2 + 12 * static_cast<std::size_t>(i);
        const auto tag = static_cast<std::uint16_t>(get(e, 2, le));
        const auto set = [&](std::uint32_t count, std::uint32_t value) {
            put(e + 2, 2, typeLong, le);
            put(e + 4, 4, count, le);
            put(e + 8, 4, value, le);
        };
        if (tag == tagWidth) set(1, area.width);
        else if (tag == tagHeight) set(1, area.height);
        else if (tag == offsetsTag) set(units, units > 1 ? offsetsAt : layout.offsets[firstUnit]);
        else if (tag == countsTag) set(units, units > 1 ? countsAt : layout.counts[firstUnit]);
    }
    put(d + 2 + layout.entries.size(), 4, 0, le);  // no next directory
    if (units > 1) {
        std::uint32_t k = 0;
        for (std::uint32_t r = 0; r < piece.rows; ++r)
            for (std::uint32_t c = 0; c < piece.columns; ++c, ++k) {
                const std::size_t unit = std::size_t{firstUnit} + std::size_t{r} * layout.across + c;
                put(d + entriesEnd + 4 * std::size_t{k}, 4, layout.offsets[unit], le);
                put(d + entriesEnd + 4 * (std::size_t{units} + k), 4, layout.counts[unit], le);
            }
    }
    return file;
}

std::int64_t readPieceFile(const PieceFile& piece, std::int64_t fileSize, const ReadAt& readFile, std::int64_t at, std::uint8_t* out,
                           std::int64_t length)
{
    if (at < 0) return -1;
    length = std::min(length, piece.size() - at);
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t from = at + done;
        std::int64_t n = length - done;
        if (from < 8) {
            n = std::min<std::int64_t>(n, 8 - from);
            std::memcpy(out + done, piece.header + from, static_cast<std::size_t>(n));
        } else if (from < fileSize) {
            n = std::min(n, fileSize - from);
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
