// Where a TIFF keeps its strips and tiles, read by our own code, and the pieces of it handed to the
// image library as files of their own: against TIFFs written here byte by byte (both byte orders,
// SHORT and LONG fields), and against libvips's own decoding of the whole file.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loader/tiff_layout.hpp"
#include "tests/loader/image_files.hpp"

using namespace tessaro::loader;
using tessaro::testsupport::patternPixels;
using tessaro::testsupport::saveImage;

namespace {

// A classic TIFF of uncompressed RGB samples, written field by field.
struct TiffSpec {
    // The order mark and every multi-byte field follow this flag; the samples are single bytes and
    // don't depend on it.
    bool little = true;
    int width = 5, height = 10;
    int unitWidth = 0;   // 0: strips
    int unitHeight = 4;  // rows per strip, or the tile length
    // Covers the plain number fields only. Unit offsets and byte counts stay LONG, or LONG8 in a
    // BigTIFF, and bits per sample stay SHORT, whatever this says.
    bool shortFields = true;
    // Goes into tag 284 and nowhere else: the samples are written interleaved even when it is 2,
    // which is enough for a test that only reads the layout.
    int planar = 1;
    bool big = false;  // BigTIFF: 8-byte counts and offsets
};

// Grows a byte buffer and writes numbers at its end, or over bytes already there, in the byte
// order fixed at construction. The buffer is public because writeTiff sets the order mark and
// appends samples directly, where byte order plays no part.
class TiffWriter {
public:
    explicit TiffWriter(bool little) : little_(little) {}
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    std::size_t size() const { return bytes.size(); }
    // Overwrites n bytes that must already exist. Little-endian takes the lowest byte first,
    // big-endian the highest: 0x0102 with n = 2 becomes 02 01 or 01 02. With n = 2 the upper half
    // of v is dropped.
    void putAt(std::size_t at, std::uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (little_ ? i : n - 1 - i)));
    }
    std::vector<std::uint8_t> bytes;

private:
    void put(std::uint32_t v, int n)
    {
        bytes.resize(bytes.size() + static_cast<std::size_t>(n));
        putAt(bytes.size() - static_cast<std::size_t>(n), v, n);
    }
    bool little_;
};

// Builds the file front to back: header, units, offset array, count array, bits per sample,
// directory. Everything the directory points at is thus already placed when its entries are
// written, and only the header's own pointer has to be patched afterwards.
std::vector<std::uint8_t> writeTiff(const TiffSpec& s)
{
    TiffWriter w(s.little);
    w.bytes = {static_cast<std::uint8_t>(s.little ? 'I' : 'M'), static_cast<std::uint8_t>(s.little ? 'I' : 'M')};
    // Writes 4 bytes in a classic file and 8 in a BigTIFF, as two 32-bit halves. The low half goes
    // first when little-endian and the high half first when big-endian, since u32 orders only the
    // bytes within a half.
    const auto offset = [&](std::uint64_t v) {
        w.u32(static_cast<std::uint32_t>(s.little || !s.big ? v : v >> 32));
        if (s.big) w.u32(static_cast<std::uint32_t>(s.little ? v >> 32 : v));
    };
    w.u16(s.big ? 43 : 42);
    // A BigTIFF header states its offset size, 8, and then a zero before the directory's offset.
    // That makes it 2 + 2 + 2 + 2 + 8 = 16 bytes, against 2 + 2 + 4 = 8 for a classic one.
    if (s.big) w.u16(8), w.u16(0);
    const std::size_t directoryField = w.size();
    offset(0);  // the directory's offset, filled in below
    const bool tiled = s.unitWidth > 0;
    const int uw = tiled ? s.unitWidth : s.width;
    // Both divisions round up so that partial units count: an image of 40 x 20 in tiles of 16 x 16
    // gives 3 across and 2 down, and 10 rows in strips of 4 give 3 strips, the last with 10 - 8 =
    // 2 rows.
    const int across = (s.width + uw - 1) / uw, down = (s.height + s.unitHeight - 1) / s.unitHeight;
    std::vector<std::uint32_t> offsets, counts;
    for (int r = 0; r < down; ++r)
        for (int c = 0; c < across; ++c) {
            offsets.push_back(static_cast<std::uint32_t>(w.size()));
            // A tile holds its whole area; a strip its rows.
            const int rows = tiled ? s.unitHeight : std::min(s.unitHeight, s.height - r * s.unitHeight);
            // The value depends on the unit's row and column as well as on the place inside it, so
            // reading a neighbouring unit by mistake shows up as different pixels. Sums above 255
            // wrap in the cast.
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < uw * 3; ++x) w.bytes.push_back(static_cast<std::uint8_t>(r * 31 + c * 17 + y * 5 + x));
            counts.push_back(static_cast<std::uint32_t>(w.size()) - offsets.back());
        }
    // Both arrays are written even for a single unit; the directory then holds the one offset and
    // the one count itself and nothing points here.
    const std::uint32_t offsetsAt = static_cast<std::uint32_t>(w.size());
    for (std::uint32_t o : offsets) offset(o);
    const std::uint32_t countsAt = static_cast<std::uint32_t>(w.size());
    for (std::uint32_t c : counts) offset(c);
    // Three SHORTs take 6 bytes, more than the 4 a classic entry has for its value, so they need a
    // place outside the directory.
    const std::uint32_t bitsAt = static_cast<std::uint32_t>(w.size());
    w.u16(8), w.u16(8), w.u16(8);
    // TIFF wants a directory to begin at an even offset, and units with an odd number of bytes
    // could leave the end of the file odd.
    if (w.size() % 2) w.bytes.push_back(0);
    // The directory lies in the first 4 GiB: the low 4 bytes of its offset.
    w.putAt(directoryField + (s.big && !s.little ? 4 : 0), static_cast<std::uint32_t>(w.size()), 4);

    // One directory entry before encoding. `array` marks a value that must be written as 4 or 8
    // bytes even if the field's type is SHORT, because it is normally an offset; without it the
    // offset of the bits per sample would be cut to 16 bits.
    struct Field {
        std::uint16_t tag;
        std::uint32_t value;
        std::uint32_t count = 1;
        bool array = false;
    };
    const auto units = static_cast<std::uint32_t>(offsets.size());
    // Entries must be added in ascending tag order, as TIFF requires and as the reader under test
    // insists on; the strip and tile branches below are placed to keep that order.
    std::vector<Field> fields = {{256, static_cast<std::uint32_t>(s.width)}, {257, static_cast<std::uint32_t>(s.height)}, {258, bitsAt, 3, true},
                                 {259, 1}, {262, 2}};
    // A value that fits in the entry is stored there, so with one unit this is the unit's own
    // offset, and with several it is the offset of the array.
    if (!tiled) fields.push_back({273, units > 1 ? offsetsAt : offsets[0], units, true});
    fields.push_back({274, 1});  // rows from the top left
    fields.push_back({277, 3});
    if (!tiled) fields.push_back({278, static_cast<std::uint32_t>(s.unitHeight)});
    if (!tiled) fields.push_back({279, units > 1 ? countsAt : counts[0], units, true});
    fields.push_back({284, static_cast<std::uint32_t>(s.planar)});
    if (tiled) {
        fields.push_back({322, static_cast<std::uint32_t>(s.unitWidth)});
        fields.push_back({323, static_cast<std::uint32_t>(s.unitHeight)});
        fields.push_back({324, units > 1 ? offsetsAt : offsets[0], units, true});
        fields.push_back({325, units > 1 ? countsAt : counts[0], units, true});
    }
    // The number of entries takes 8 bytes in a BigTIFF and 2 in a classic file. The entries that
    // follow take 2 + 2 + 8 + 8 = 20 bytes or 2 + 2 + 4 + 4 = 12.
    if (s.big) offset(fields.size());
    else w.u16(static_cast<std::uint16_t>(fields.size()));
    for (const Field& f : fields) {
        const bool offsetsOrCounts = f.tag == 273 || f.tag == 279 || f.tag == 324 || f.tag == 325;
        const bool asShort = f.tag == 258 || (s.shortFields && !offsetsOrCounts);  // bits per sample are SHORT
        w.u16(f.tag);
        w.u16(asShort ? 3 : offsetsOrCounts && s.big ? 16 : 4);  // SHORT, LONG8 or LONG
        if (s.big) offset(f.count);
        else w.u32(f.count);
        if (f.tag == 258 && s.big) {
            w.u16(8), w.u16(8), w.u16(8), w.u16(0);  // three SHORTs fit in a BigTIFF's entry
        } else if (asShort && !f.array) {
            // A value shorter than its slot sits in the slot's first bytes in either byte order.
            // Writing a big-endian 5 as one 32-bit number would put it in the last two bytes, and
            // a reader of the SHORT would find 0.
            w.u16(static_cast<std::uint16_t>(f.value));
            w.u16(0);
            if (s.big) w.u32(0);
        } else if (offsetsOrCounts && s.big) {  // one LONG8, or the offset of several
            offset(f.value);
        } else {
            w.u32(f.value);  // an offset of the file's first 4 GiB, or one LONG, left-justified
            if (s.big) w.u32(0);
        }
    }
    // A next-directory offset of 0 ends the chain, so the file holds one image.
    offset(0);
    return w.bytes;
}

// The returned reader keeps a reference, so the vector must outlive it. A read that doesn't fit
// entirely in the file copies nothing and returns false; the negative check comes first because
// the cast would turn a negative position into a huge one.
ReadAt readerOf(const std::vector<std::uint8_t>& bytes)
{
    return [&bytes](std::int64_t at, void* out, std::size_t n) {
        if (at < 0 || static_cast<std::uint64_t>(at) + n > bytes.size()) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
    };
}

bool layoutOf(const std::vector<std::uint8_t>& bytes, TiffLayout& layout)
{
    return readTiffLayout(static_cast<std::int64_t>(bytes.size()), readerOf(bytes), layout);
}

// Reads the whole piece file in one call from position 0. The length is checked with EXPECT
// because gtest's ASSERT macros return without a value and can't be used in a function that
// returns one.
std::vector<std::uint8_t> pieceBytes(const TiffLayout& layout, const std::vector<std::uint8_t>& file, const TiffPiece& piece)
{
    const PieceFile p = pieceFileOf(layout, piece, file.data());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(p.size()));
    EXPECT_EQ(readPieceFile(p, layout.fileSize, readerOf(file), 0, out.data(), p.size()), p.size());
    return out;
}

// The piece's file, decoded by the library, against its area cropped from the whole file decoded.
void expectPieceIsCrop(const TiffLayout& layout, const std::vector<std::uint8_t>& file, const TiffPiece& piece)
{
    const PieceArea area = areaOf(layout, piece);
    SCOPED_TRACE("piece at " + std::to_string(area.x) + "," + std::to_string(area.y));
    // These bytes must live as long as the image made from them: libvips decodes from the caller's
    // buffer and does not copy it. The images are released below, before this vector goes.
    const std::vector<std::uint8_t> bytes = pieceBytes(layout, file, piece);
    VipsImage* whole = vips_image_new_from_buffer(file.data(), file.size(), "", nullptr);
    VipsImage* part = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    ASSERT_TRUE(whole && part) << vips_error_buffer();
    VipsImage* crop = nullptr;
    // libvips refuses a crop that leaves the image, so this also checks that areaOf clips partial
    // units at the right and bottom edges.
    ASSERT_EQ(vips_crop(whole, &crop, static_cast<int>(area.x), static_cast<int>(area.y), static_cast<int>(area.width), static_cast<int>(area.height),
                        nullptr),
              0);
    std::size_t partSize = 0, cropSize = 0;
    void* a = vips_image_write_to_memory(part, &partSize);
    void* b = vips_image_write_to_memory(crop, &cropSize);
    ASSERT_TRUE(a && b);
    // Equal byte counts alone would accept another shape with the same area, such as 8 x 2 for 4 x
    // 4, so both sides are compared too.
    EXPECT_EQ(vips_image_get_width(part), static_cast<int>(area.width));
    EXPECT_EQ(vips_image_get_height(part), static_cast<int>(area.height));
    EXPECT_TRUE(partSize == cropSize && std::memcmp(a, b, partSize) == 0);
    g_free(a);
    g_free(b);
    g_object_unref(crop);
    g_object_unref(part);
    g_object_unref(whole);
}

}  // namespace

TEST(TiffLayout, ReadsStripsAndTilesInEitherByteOrder)
{
    tessaro::testsupport::startVipsForTests();
    struct Case {
        const char* name;
        TiffSpec spec;
        std::uint32_t across, down, unitWidth, unitHeight;
    };
    // The four numbers after each spec are the expected units across, units down, unit width and
    // unit height. A strip declared 64 rows tall on an image of 10 rows is expected back as 10.
    const Case cases[] = {
        {"strips, little-endian, SHORT fields", {true, 5, 10, 0, 4, true}, 1, 3, 5, 4},
        {"strips, big-endian, LONG fields", {false, 5, 10, 0, 4, false}, 1, 3, 5, 4},
        {"one strip taller than the image", {true, 5, 10, 0, 64, true}, 1, 1, 5, 10},
        {"tiles, big-endian, partial at the right and the bottom", {false, 40, 20, 16, 16, true}, 3, 2, 16, 16},
        {"tiles, little-endian, LONG fields", {true, 32, 32, 16, 16, false}, 2, 2, 16, 16},
        {"BigTIFF strips, little-endian", {true, 5, 10, 0, 4, true, 1, true}, 1, 3, 5, 4},
        {"BigTIFF tiles, big-endian", {false, 40, 20, 16, 16, false, 1, true}, 3, 2, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = writeTiff(c.spec);
        TiffLayout layout;
        ASSERT_TRUE(layoutOf(bytes, layout));
        EXPECT_EQ(layout.littleEndian, c.spec.little);
        EXPECT_EQ(layout.width, static_cast<std::uint32_t>(c.spec.width));
        EXPECT_EQ(layout.height, static_cast<std::uint32_t>(c.spec.height));
        EXPECT_EQ(layout.tiled, c.spec.unitWidth > 0);
        EXPECT_EQ(layout.across, c.across);
        EXPECT_EQ(layout.down, c.down);
        EXPECT_EQ(layout.unitWidth, c.unitWidth);
        EXPECT_EQ(layout.unitHeight, c.unitHeight);
        // Has to stop the case on failure, because the first offset is read further down.
        ASSERT_EQ(layout.offsets.size(), std::size_t{c.across} * c.down);
        EXPECT_EQ(layout.big, c.spec.big);
        EXPECT_EQ(layout.rawSamples, 3) << "uncompressed 8-bit RGB: read as it is";
        EXPECT_EQ(layout.offsets[0], c.spec.big ? 16u : 8u);  // the samples follow the header
        // The file written here is a TIFF to the library too.
        VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
        ASSERT_NE(image, nullptr) << vips_error_buffer();
        EXPECT_EQ(vips_image_get_width(image), c.spec.width);
        EXPECT_EQ(vips_image_get_height(image), c.spec.height);
        g_object_unref(image);
        // Its pieces too: the first unit, and the last row of units whole.
        expectPieceIsCrop(layout, bytes, {0, 1, 0, 1});
        // A piece is its first row of units, the number of rows, its first column and the number
        // of columns. For 10 rows in strips of 4 this one is strip 2, image rows 8 and 9.
        expectPieceIsCrop(layout, bytes, {layout.down - 1, 1, 0, layout.across});
    }
}

TEST(TiffLayout, FilesWhoseUnitsCannotBeReadApartAreLeftWhole)
{
    // The default spec gives a little-endian classic file of 326 bytes: samples at 8, offsets at
    // 158, counts at 170, bits per sample at 182 and the directory at 188 with 11 entries. The
    // edits below rely on this layout.
    const std::vector<std::uint8_t> good = writeTiff({});
    TiffLayout layout;
    ASSERT_TRUE(layoutOf(good, layout));
    // Finds the 12-byte entry of a tag in a little-endian classic file and returns its position,
    // or 0 if absent. From there the tag is at +0, the type at +2, the count at +4 and the value
    // at +8, low byte first.
    const auto tagAt = [&](const std::vector<std::uint8_t>& b, std::uint16_t tag) {
        const std::uint32_t dir = b[4] | b[5] << 8 | b[6] << 16 | std::uint32_t{b[7]} << 24;
        const int n = b[dir] | b[dir + 1] << 8;
        for (int i = 0; i < n; ++i) {
            const std::size_t e = dir + 2 + 12 * static_cast<std::size_t>(i);
            if ((b[e] | b[e + 1] << 8) == tag) return e;
        }
        return std::size_t{0};
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto bigTiff = good;
    // Only the version changes. Where a BigTIFF would state its offset size of 8, this file still
    // has the low half of its directory's offset, 188.
    bigTiff[2] = 43;
    cases.push_back({"a BigTIFF's version without its offset size", bigTiff});
    cases.push_back({"planes apart", writeTiff({.planar = 2})});
    auto unsorted = good;
    std::swap_ranges(unsorted.begin() + static_cast<std::ptrdiff_t>(tagAt(good, 256)), unsorted.begin() + static_cast<std::ptrdiff_t>(tagAt(good, 256)) + 12,
                     unsorted.begin() + static_cast<std::ptrdiff_t>(tagAt(good, 257)));
    cases.push_back({"entries out of order", unsorted});
    auto pastTheEnd = good;
    {
        // The last strip's count made one byte longer than the file holds.
        const std::size_t counts = tagAt(good, 279);
        const std::uint32_t at = good[counts + 8] | good[counts + 9] << 8 | good[counts + 10] << 16 | std::uint32_t{good[counts + 11]} << 24;
        // The counts lie at 170 as 4-byte numbers, so +8 is the third. Its two low bytes go from
        // 30 to 65535, far beyond the 326 bytes of the file.
        pastTheEnd[at + 8] = 0xFF, pastTheEnd[at + 9] = 0xFF;
    }
    cases.push_back({"a strip past the file's end", pastTheEnd});
    auto noCounts = good;
    // Tag 279 is 0x0117, so changing its low byte to 0x18 gives 280, which still lies between 278
    // and 284. The refusal must then come from the missing field and not from the order.
    noCounts[tagAt(good, 279)] = 0x18;  // the byte counts' entry becomes another (280), in order
    cases.push_back({"no byte counts", noCounts});
    auto fewOffsets = good;
    fewOffsets[tagAt(good, 273) + 4] = 2;  // two offsets for three strips
    cases.push_back({"fewer offsets than strips", fewOffsets});
    auto zeroWidth = good;
    zeroWidth[tagAt(good, 256) + 8] = 0;
    cases.push_back({"no width", zeroWidth});
    cases.push_back({"a header alone", std::vector<std::uint8_t>(good.begin(), good.begin() + 8)});
    auto directoryPastTheEnd = good;
    directoryPastTheEnd[7] = 0x7F;
    cases.push_back({"a directory past the file's end", directoryPastTheEnd});
    auto oldJpeg = good;
    oldJpeg[tagAt(good, 259) + 8] = 6;  // old-style JPEG: its strips may be parts of one stream
    cases.push_back({"old-style JPEG", oldJpeg});
    auto bitsPastTheEnd = good;
    // Changes the second byte of the offset 182, giving 0x7FB6, or 32694, in a file of 326 bytes.
    bitsPastTheEnd[tagAt(good, 258) + 9] = 0x7F;  // the bits per sample's three values
    cases.push_back({"a field's values past the file's end", bitsPastTheEnd});
    // Read apart, but through the library: samples it must decode or turn into something else.
    struct Decoded {
        const char* name;
        std::uint16_t tag;
        std::uint8_t value;
    };
    for (const Decoded d : {Decoded{"LZW", 259, 5}, Decoded{"MinIsWhite", 262, 0}, Decoded{"palette", 262, 3}, Decoded{"rotated", 274, 3}}) {
        SCOPED_TRACE(d.name);
        auto bytes = good;
        // Only the tag's value changes and the samples stay as they were, which is enough because
        // the layout is read without decoding them. Each value fits in one byte, so setting the
        // low byte sets the whole.
        bytes[tagAt(good, d.tag) + 8] = d.value;
        TiffLayout decoded;
        ASSERT_TRUE(layoutOf(bytes, decoded));
        EXPECT_EQ(decoded.rawSamples, 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffLayout refused;
        EXPECT_FALSE(layoutOf(c.bytes, refused));
    }
}

TEST(TiffLayout, EachPieceIsAFileOfItsOwnThatTheLibraryDecodesAsTheWholeFilesCrop)
{
    tessaro::testsupport::startVipsForTests();
    const std::string dir = testing::TempDir() + "tiff-layout-pieces";
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        int height;
        std::string options;
        // With an image 70 wide and 45 tall, tiles of 16 x 16 make 5 columns and 3 rows, the last
        // ones 6 pixels wide and 13 tall. {1, 2, 4, 1} is therefore the lower two tiles of the
        // partial right column.
        std::vector<TiffPiece> pieces;
    };
    // Strips of 128 rows (the writer's), tiles of 5 x 3 and 3 x 3 with partial ones at the right and bottom.
    const Case cases[] = {
        {"strips, LZW", 300, "[compression=lzw]", {{0, 1, 0, 1}, {1, 1, 0, 1}, {2, 1, 0, 1}, {1, 2, 0, 1}}},
        {"tiles, deflate", 45, "[tile,tile-width=16,tile-height=16,compression=deflate]",
         {{0, 1, 0, 1}, {0, 1, 1, 3}, {1, 2, 4, 1}, {2, 1, 0, 5}, {0, 3, 0, 5}}},
        {"tiles, JPEG", 45, "[tile,tile-width=32,tile-height=16,compression=jpeg,Q=90]", {{1, 1, 1, 2}, {2, 1, 0, 3}}},
        {"BigTIFF strips, deflate", 300, "[bigtiff,compression=deflate]", {{0, 1, 0, 1}, {2, 1, 0, 1}, {0, 3, 0, 1}}},
        {"BigTIFF tiles, LZW", 45, "[bigtiff,tile,tile-width=16,tile-height=16,compression=lzw]", {{0, 1, 0, 1}, {1, 2, 1, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + std::to_string(&c - cases) + ".tif";
        // libvips takes save options in brackets after the file name, so the file on disk is
        // `path` without them.
        saveImage(patternPixels(70, c.height), path + c.options);
        std::vector<std::uint8_t> file(std::filesystem::file_size(path));
        std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
        TiffLayout layout;
        ASSERT_TRUE(layoutOf(file, layout));
        // Exact equality holds for JPEG as well, because the piece carries the same compressed
        // tiles as the whole file and the same library decodes both.
        for (const TiffPiece& piece : c.pieces) expectPieceIsCrop(layout, file, piece);
    }
    std::filesystem::remove_all(dir);
}
