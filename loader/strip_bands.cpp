/*
 * Decodes a TIFF of strips on several threads and hands out its rows. readStripLayout takes the
 * first directory apart and accepts layouts that can be split; StripBands groups the strips into
 * bands, and decode shows libvips each band as a virtual file made of the real bytes and a
 * directory from directoryOf. Workers take bands in rising order and put the results in held_,
 * where rowAt waits for them. The reader has to call releaseBelow as it moves down, because that
 * moves the window that lets workers go on. mutex_ guards the band bookkeeping, while decoding
 * runs outside it.
 */
#include "loader/strip_bands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tessaro::loader {

namespace {

constexpr std::uint16_t tagWidth = 256, tagHeight = 257, tagStripOffsets = 273, tagRowsPerStrip = 278, tagStripByteCounts = 279,
                        tagPlanar = 284, tagTileWidth = 322;
constexpr std::uint16_t typeShort = 3, typeLong = 4;
// Bands of about this many bytes of samples, each decoded in pieces of about pieceBytes.
constexpr std::int64_t bandBytes = std::int64_t{2} << 20, pieceBytes = std::int64_t{256} << 10;
// At most this many bands decoded at once, and two more waiting to be read.
constexpr int mostDecoders = 8, bandsWaiting = 2;

// Builds the number from its lowest byte up, so the host's own byte order does not matter. The
// bytes 01 02 give 513 when little and 258 when big. `size` is at most 4, the width of the result.
std::uint32_t get(const std::uint8_t* p, int size, bool little)
{
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= std::uint32_t{p[little ? i : size - 1 - i]} << (8 * i);
    return v;
}

// The reverse of get: bits of `v` above `size` bytes are dropped.
void put(std::uint8_t* p, int size, std::uint32_t v, bool little)
{
    for (int i = 0; i < size; ++i) p[little ? i : size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// pread may return fewer bytes than asked, hence the loop; the file ending before `n` bytes counts
// as failure. pread leaves the descriptor's own position alone, which lets the workers share one
// descriptor.
bool readAt(int fd, std::int64_t at, void* out, std::size_t n)
{
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, at);
        if (got <= 0) return false;
        p += got;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A band seen by the library as a file: the file's bytes, its header pointing at the band's directory
// put after the file's end.
struct BandFile {
    int fd;
    std::int64_t fileSize;
    // Stands in for the file's first 8 bytes: the same byte order and magic number, but with the
    // offset of the band's directory.
    std::uint8_t header[8];
    std::uint32_t directoryAt;
    std::vector<std::uint8_t> directory;
    std::int64_t position = 0;

    std::int64_t size() const { return std::int64_t{directoryAt} + static_cast<std::int64_t>(directory.size()); }
    // Serves one request from up to four sources, chosen by where `at` lies: the replaced header,
    // the real file, the padding, the directory in memory. Each turn stops at the end of its
    // source, and the loop goes on with the next. At or past the end it returns 0, which means end
    // of file.
    gint64 read(std::uint8_t* out, gint64 length)
    {
        length = std::min<gint64>(length, size() - position);
        if (length <= 0) return 0;
        gint64 done = 0;
        while (done < length) {
            const std::int64_t at = position + done;
            gint64 n;
            if (at < 8) {
                n = std::min<gint64>(length - done, 8 - at);
                std::memcpy(out + done, header + at, static_cast<std::size_t>(n));
            } else if (at < fileSize) {
                n = std::min<gint64>(length - done, fileSize - at);
                const ssize_t got = pread(fd, out + done, static_cast<std::size_t>(n), at);
                if (got <= 0) return done > 0 ? done : -1;
                n = got;
            } else if (at < directoryAt) {
                // The gap is one byte at most, there when the file's length is odd and the
                // directory starts at the next even offset.
                n = std::min<gint64>(length - done, directoryAt - at);
                std::memset(out + done, 0, static_cast<std::size_t>(n));
            } else {
                n = length - done;
                std::memcpy(out + done, directory.data() + (at - directoryAt), static_cast<std::size_t>(n));
            }
            done += n;
        }
        position += done;
        return done;
    }
    // A position past the end is accepted, as for a real file; read then returns 0.
    gint64 seek(gint64 offset, int whence)
    {
        const gint64 to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? position + offset : size() + offset;
        if (to < 0) return -1;
        position = to;
        return to;
    }
};

gint64 readBand(VipsSourceCustom*, void* buffer, gint64 length, gpointer file)
{
    return static_cast<BandFile*>(file)->read(static_cast<std::uint8_t*>(buffer), length);
}
gint64 seekBand(VipsSourceCustom*, gint64 offset, int whence, gpointer file) { return static_cast<BandFile*>(file)->seek(offset, whence); }

}  // namespace

// `layout` is written at the very end, so on false the caller's value is unchanged. False means
// that the strips cannot be read apart, which includes a file that cannot be opened.
bool readStripLayout(const std::string& path, StripLayout& layout)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Closes the descriptor on each of the many returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const off_t end = lseek(fd, 0, SEEK_END);
    std::uint8_t h[8];
    // Offsets in a classic TIFF have 32 bits. Staying below 2 GiB leaves room to address a
    // directory placed after the file's end.
    if (end < 8 || end >= (off_t{1} << 31) || !readAt(fd, 0, h, 8)) return false;
    StripLayout l;
    l.fileSize = end;
    if (h[0] == 'I' && h[1] == 'I') l.littleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M') l.littleEndian = false;
    else return false;
    const bool le = l.littleEndian;
    // 42 marks a classic TIFF; BigTIFF has 43 and wider offsets, which the 12-byte entries read
    // below would not fit.
    if (get(h + 2, 2, le) != 42) return false;
    const std::uint32_t at = get(h + 4, 4, le);
    std::uint8_t c[2];
    if (at < 8 || !readAt(fd, at, c, 2)) return false;
    l.entryCount = static_cast<int>(get(c, 2, le));
    if (l.entryCount < 1) return false;
    l.entries.resize(static_cast<std::size_t>(l.entryCount) * 12);
    if (!readAt(fd, at + 2, l.entries.data(), l.entries.size())) return false;
    std::uint32_t width = 0, strips = 0;
    // A missing RowsPerStrip means the whole image in one strip. This value is cut to the height
    // further down, and the single strip is then refused.
    l.rowsPerStrip = 0xFFFFFFFFu;
    bool haveOffsets = false, haveCounts = false;
    std::uint16_t previous = 0;
    for (int i = 0; i < l.entryCount; ++i) {
        const std::uint8_t* e = l.entries.data() + 12 * i;
        const std::uint16_t tag = static_cast<std::uint16_t>(get(e, 2, le));
        const std::uint16_t type = static_cast<std::uint16_t>(get(e + 2, 2, le));
        const std::uint32_t count = get(e + 4, 4, le);
        // Tags must rise strictly, so a duplicate is refused too, and no field below can be set
        // twice.
        if (i > 0 && tag <= previous) return false;
        previous = tag;
        if (tag == tagTileWidth) return false;
        const int size = type == typeShort ? 2 : type == typeLong ? 4 : 0;
        // Gives -1 for another type or a count other than 1. A short fills the first two bytes of
        // the value field in either byte order, so reading `size` bytes from e + 8 suits both
        // types.
        const auto scalar = [&]() -> std::int64_t { return size && count == 1 ? get(e + 8, size, le) : -1; };
        // Values of up to 4 bytes together lie in the entry itself, longer ones at the offset it
        // holds: two shorts are inline, three (6 bytes) are not. The limit on `count` keeps a
        // damaged entry from asking for more than 64 MiB.
        const auto array = [&](std::vector<std::uint32_t>& out) {
            if (!size || count < 1 || count > (1u << 24)) return false;
            std::vector<std::uint8_t> raw(std::size_t{count} * size);
            if (raw.size() <= 4) std::memcpy(raw.data(), e + 8, raw.size());
            else if (!readAt(fd, get(e + 8, 4, le), raw.data(), raw.size())) return false;
            out.resize(count);
            for (std::uint32_t k = 0; k < count; ++k) out[k] = get(raw.data() + std::size_t{k} * size, size, le);
            return true;
        };
        switch (tag) {
        // An unusable width or height becomes 0 here and is refused after the loop.
        case tagWidth: width = static_cast<std::uint32_t>(std::max<std::int64_t>(scalar(), 0)); break;
        case tagHeight: l.height = static_cast<std::uint32_t>(std::max<std::int64_t>(scalar(), 0)); break;
        case tagRowsPerStrip:
            if (scalar() < 1) return false;
            l.rowsPerStrip = static_cast<std::uint32_t>(scalar());
            break;
        case tagPlanar:
            if (scalar() != 1) return false;
            break;
        case tagStripOffsets: haveOffsets = array(l.offsets); if (!haveOffsets) return false; break;
        case tagStripByteCounts: haveCounts = array(l.counts); if (!haveCounts) return false; break;
        default: break;
        }
    }
    if (!width || !l.height || !haveOffsets || !haveCounts) return false;
    // Cutting to the height first also keeps the sum on the next line from wrapping when
    // RowsPerStrip is 0xFFFFFFFF. A height of 1000 with 64 rows per strip gives 1063 / 64 = 16
    // strips, the last of 40 rows.
    l.rowsPerStrip = std::min(l.rowsPerStrip, l.height);
    strips = (l.height + l.rowsPerStrip - 1) / l.rowsPerStrip;
    // One strip leaves nothing to share out, and arrays of another length than the height calls
    // for would be indexed wrongly later.
    if (strips < 2 || l.offsets.size() != strips || l.counts.size() != strips) return false;
    layout = std::move(l);
    return true;
}

StripBands::StripBands(const std::string& path, StripLayout layout, VipsImage* like, std::int64_t rowBytes, int threads)
    : path_(path), layout_(std::move(layout)), width_(vips_image_get_width(like)), bands_(vips_image_get_bands(like)),
      height_(vips_image_get_height(like)), format_(vips_image_get_format(like)), rowBytes_(rowBytes)
{
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int rps = static_cast<int>(layout_.rowsPerStrip);
    // Bands are whole strips, at least one. With 3000 bytes a row and 16 rows a strip, a strip
    // takes 48000 bytes, so 43 strips or 688 rows make a band; an image 2000 rows high then has 3
    // bands.
    const int stripsPerBand = static_cast<int>(std::max<std::int64_t>(1, bandBytes / std::max<std::int64_t>(rowBytes_ * rps, 1)));
    rowsPerBand_ = stripsPerBand * rps;
    bandCount_ = (height_ + rowsPerBand_ - 1) / rowsPerBand_;
    const int n = std::clamp(threads, 1, mostDecoders);
    window_ = n + bandsWaiting;
    if (fd_ < 0) return;  // every band then fails when asked for
    // The threads start last, since work reads the sizes and the descriptor set above without
    // further waiting.
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

// The flag is set under the lock so that a worker about to wait cannot miss it. A worker in the
// middle of a band finishes it first, and the descriptor is closed after the joins because decode
// reads from it.
StripBands::~StripBands()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
}

// Copies the file's entries, so compression, colours and the rest stay as they were, and rewrites
// the height, strip offsets and byte counts for this band. `at` is where the directory will lie in
// the virtual file; the arrays put behind the entries are addressed from it.
std::vector<std::uint8_t> StripBands::directoryOf(int band, std::uint32_t at) const
{
    const bool le = layout_.littleEndian;
    const std::uint32_t rps = layout_.rowsPerStrip;
    const std::uint32_t firstStrip = static_cast<std::uint32_t>(band) * static_cast<std::uint32_t>(rowsPerBand_) / rps;
    const std::uint32_t firstRow = firstStrip * rps;
    // The last band may be shorter than the others, and its last strip shorter than rowsPerStrip.
    const std::uint32_t rows = std::min<std::uint32_t>(static_cast<std::uint32_t>(rowsPerBand_), layout_.height - firstRow);
    const std::uint32_t strips = (rows + rps - 1) / rps;
    const std::size_t entriesEnd = 2 + layout_.entries.size() + 4;
    std::vector<std::uint8_t> d(entriesEnd + (strips > 1 ? 8 * std::size_t{strips} : 0), 0);
    put(d.data(), 2, static_cast<std::uint32_t>(layout_.entryCount), le);
    std::memcpy(d.data() + 2, layout_.entries.data(), layout_.entries.size());
    // With 12 entries entriesEnd is 2 + 144 + 4 = 150, so three strips have their offsets at `at`
    // + 150 and their counts at `at` + 162.
    const std::uint32_t offsetsAt = at + static_cast<std::uint32_t>(entriesEnd), countsAt = offsetsAt + 4 * strips;
    for (int i = 0; i < layout_.entryCount; ++i) {
        std::uint8_t* e = d.data() + 2 + 12 * i;
        const std::uint16_t tag = static_cast<std::uint16_t>(get(e, 2, le));
        // The type becomes long whatever it was, because the values and arrays written here take 4
        // bytes each.
        const auto set = [&](std::uint32_t count, std::uint32_t value) {
            put(e + 2, 2, typeLong, le);
            put(e + 4, 4, count, le);
            put(e + 8, 4, value, le);
        };
        if (tag == tagHeight) set(1, rows);
        else if (tag == tagStripOffsets) set(strips, strips > 1 ? offsetsAt : layout_.offsets[firstStrip]);
        else if (tag == tagStripByteCounts) set(strips, strips > 1 ? countsAt : layout_.counts[firstStrip]);
    }
    // The next directory: none.
    put(d.data() + 2 + layout_.entries.size(), 4, 0, le);
    if (strips > 1)
        for (std::uint32_t k = 0; k < strips; ++k) {
            put(d.data() + entriesEnd + 4 * k, 4, layout_.offsets[firstStrip + k], le);
            put(d.data() + entriesEnd + 4 * (strips + k), 4, layout_.counts[firstStrip + k], le);
        }
    return d;
}

// Loads the band's virtual file and copies its pixels into `bytes`, which is resized here and may
// be a used buffer. Runs without the lock, on members that stay unchanged while the workers run.
bool StripBands::decode(int band, std::vector<std::uint8_t>& bytes)
{
    // The directory has to start at an even offset: a file of 101 bytes gets it at 102, one of 100
    // at 100.
    BandFile file{fd_, layout_.fileSize, {}, static_cast<std::uint32_t>((layout_.fileSize + 1) & ~std::int64_t{1}), {}};
    if (!readAt(fd_, 0, file.header, 4)) return false;
    put(file.header + 4, 4, file.directoryAt, layout_.littleEndian);
    file.directory = directoryOf(band, file.directoryAt);
    const int firstRow = band * rowsPerBand_;
    const int rows = std::min(rowsPerBand_, height_ - firstRow);

    VipsSourceCustom* source = vips_source_custom_new();
    if (!source) return false;
    // `file` is a local passed by address, so the region, image and source that may read through
    // it are released before this method returns.
    g_signal_connect(source, "read", G_CALLBACK(readBand), &file);
    g_signal_connect(source, "seek", G_CALLBACK(seekBand), &file);
    VipsImage* image = nullptr;
    bool ok = vips_tiffload_source(VIPS_SOURCE(source), &image, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) == 0;
    // The rows are copied as rowBytes_ bytes each and indexed by the sizes of the whole image, so
    // a band of another shape or format must be refused.
    ok = ok && vips_image_get_width(image) == width_ && vips_image_get_height(image) == rows && vips_image_get_bands(image) == bands_ &&
         vips_image_get_format(image) == format_;
    VipsRegion* region = ok ? vips_region_new(image) : nullptr;
    ok = region != nullptr;
    if (ok) bytes.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(rowBytes_));
    // In small pieces: each step of the library's pipeline holds a buffer of the piece asked for.
    const int piece = static_cast<int>(std::clamp<std::int64_t>(pieceBytes / std::max<std::int64_t>(rowBytes_, 1), 1, rows));
    // From the top down, as sequential access requires.
    for (int y = 0; ok && y < rows; y += piece) {
        VipsRect rect{0, y, width_, std::min(piece, rows - y)};
        ok = vips_region_prepare(region, &rect) == 0;
        for (int i = 0; ok && i < rect.height; ++i)
            std::memcpy(bytes.data() + static_cast<std::size_t>(y + i) * static_cast<std::size_t>(rowBytes_), VIPS_REGION_ADDR(region, 0, y + i),
                        static_cast<std::size_t>(rowBytes_));
    }
    if (region) g_object_unref(region);
    if (image) g_object_unref(image);
    g_object_unref(source);
    // The band is read again the plain way, which says why it fails.
    if (!ok) vips_error_clear();
    return ok;
}

void StripBands::work()
{
    for (;;) {
        int band = 0;
        {
            std::unique_lock lock(mutex_);
            // A worker may take a band less than window_ above the lowest one needed: with a
            // window of 6 and band 2 lowest, bands 2 to 7. This bounds the memory held when the
            // reader is slow.
            changed_.wait(lock, [&] { return stopping_ || (nextBand_ < bandCount_ && nextBand_ < lowestNeeded_ + window_); });
            if (stopping_) break;
            band = nextBand_++;
        }
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        const bool ok = decode(band, bytes);
        {
            std::lock_guard lock(mutex_);
            // The reader may have moved past this band during the decoding. Its result is then
            // dropped, for an entry added now would serve no one.
            if (band >= lowestNeeded_) {
                Band& b = held_[band];
                b.done = true;
                b.failed = !ok;
                b.bytes = std::move(bytes);
            }
        }
        changed_.notify_all();
    }
    // Threads not started by libvips have to free its per-thread data themselves before they end.
    vips_thread_shutdown();
}

// `row` must lie within window_ bands of the last release and not above it; a band outside is not
// decoded, or already gone, and the wait would not end.
const std::uint8_t* StripBands::rowAt(int row)
{
    const int band = row / rowsPerBand_;
    std::unique_lock lock(mutex_);
    // No workers means that the file could not be opened, so no band would ever arrive.
    if (workers_.empty()) return nullptr;
    changed_.wait(lock, [&] {
        const auto it = held_.find(band);
        return it != held_.end() && it->second.done;
    });
    const Band& b = held_[band];
    if (b.failed) return nullptr;
    return b.bytes.data() + static_cast<std::size_t>(row - band * rowsPerBand_) * static_cast<std::size_t>(rowBytes_);
}

// The band that holds `row` stays, as the division rounds down: with 688 rows a band, row 1000
// lets go of band 0 alone. Pointers from rowAt into released bands must not be used afterwards,
// because their buffers go to the next decoder.
void StripBands::releaseBelow(int row)
{
    const int band = row / rowsPerBand_;
    {
        std::lock_guard lock(mutex_);
        if (band <= lowestNeeded_) return;
        lowestNeeded_ = band;
        for (auto it = held_.begin(); it != held_.end() && it->first < band;) {
            if (it->second.done) spare_.push_back(std::move(it->second.bytes));
            it = held_.erase(it);
        }
    }
    // Wakes workers that were held back by the window.
    changed_.notify_all();
}

}  // namespace tessaro::loader
