// The image loader module: everything of libvips, behind the plain interface of loader_module.h.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "loader/loader_module.h"
#include "loader/loader_reasons.hpp"
#include "loader/row_conversion.hpp"
#include "loader/netpbm_header.hpp"
#include "loader/tiff_bands.hpp"
#include "loader/tiff_layout.hpp"

namespace tessaro::loader {

namespace {

// Loaders of what is no raster, or of everything through another program's whole stack: never taken.
constexpr const char* blockedLoaders[] = {
    "VipsForeignLoadCsv", "VipsForeignLoadMatrix", "VipsForeignLoadRaw", "VipsForeignLoadMat",
    "VipsForeignLoadPdf", "VipsForeignLoadSvg",    "VipsForeignLoadMagick",
};

// The library speaks only through our errors: its warnings and those of the libraries under it
// (a TIFF tag it skips, a JPEG's extra bytes) are dropped.
// The last few of them are kept: a loader that fails after warnings alone ("IHDR: CRC error",
// "Corrupt JPEG data") gives those as its reason.
std::mutex warningMutex;
std::vector<std::string> warnings;
constexpr std::size_t warningsKept = 8;

void silentLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    if (!message) return;
    std::lock_guard lock(warningMutex);
    if (warnings.size() == warningsKept) warnings.erase(warnings.begin());
    warnings.emplace_back(message);
}

void forgetWarnings()
{
    std::lock_guard lock(warningMutex);
    warnings.clear();
}
GLogWriterOutput silentWriter(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

// A loader read top to bottom keeps the rows it decoded last in a cache of its own, as many as the
// library's tile height asks for (128 by default, and more of a loader's strips): 500 rows and more,
// 100 MiB of a JPEG 65500 pixels wide. The reads here come in small pieces, in order, so strips of 16
// rows serve them alike. The heights are the library's own options, set as its programs set them
// from their command line; the pixels do not change.
void keepRowCachesSmall()
{
    GOptionContext* context = g_option_context_new(nullptr);
    GOptionGroup* group = g_option_group_new("tessaro", "", "", nullptr, nullptr);
    vips_add_option_entries(group);
    g_option_context_set_main_group(context, group);  // the context owns the group
    g_option_context_set_ignore_unknown_options(context, TRUE);
    char program[] = "tessaro", tile[] = "--vips-tile-height=16", fat[] = "--vips-fatstrip-height=8", thin[] = "--vips-thinstrip-height=1";
    char* arguments[] = {program, tile, fat, thin, nullptr};
    char** argv = arguments;
    int argc = 4;
    GError* error = nullptr;
    // Options a later library lacks are left alone: its caches are then as large as it makes them.
    if (!g_option_context_parse(context, &argc, &argv, &error) && error) g_error_free(error);
    g_option_context_free(context);
}

void startLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_default_handler(silentLog, nullptr);
        for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GLib-GIO", "GModule"})
            g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                              silentLog, nullptr);
        g_log_set_writer_func(silentWriter, nullptr, nullptr);
        // The library's pipeline allocates and frees buffers of megabytes for every piece of rows,
        // on the thread that reads. Left to its defaults, glibc's allocator serves each such buffer
        // with a fresh mmap and unmaps it when freed, and every piece is then faulted in again, page
        // by page. So blocks under 32 MiB come from the heap, whose top is still trimmed as usual:
        // what is freed goes back to the system instead of staying with each thread that decoded.
        // This holds for the whole process, and is set here, when the module starts, so that only a
        // run of a source read through the library has it: a bitmap's run keeps the allocator's
        // defaults.
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        if (VIPS_INIT("tessaro") != 0) return;  // every open then says why
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        // Our threads decode, never the library's own: it always runs with one, and its caches of
        // rows (which grow with its thread count) stay small.
        vips_concurrency_set(1);
        keepRowCachesSmall();
        for (const char* name : blockedLoaders) vips_operation_block_set(name, TRUE);
    });
}

// The library's reasons since the last call, on one line, and the buffer cleared.
std::string libraryReason()
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    std::string reason;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && reason.find(line) == std::string::npos) reason += (reason.empty() ? "" : "; ") + line;
        begin = end + 1;
    }
    // The library's own word that a piece failed says nothing of why: the decoder's warnings do.
    const auto generic = [](std::string_view line) { return line.starts_with("error in tile") || line.find("read gave") != std::string_view::npos; };
    if (reason.empty() || generic(reason) || reason.ends_with("read error")) {
        std::lock_guard lock(warningMutex);
        std::string said;
        for (const std::string& w : warnings)
            if (!generic(w) && said.find(w) == std::string::npos) said += (said.empty() ? "" : "; ") + w;
        if (!said.empty()) reason = reason.empty() || generic(reason) ? said : reason + " (" + said + ")";
    }
    return reason.empty() ? std::string("the image library gives no reason") : reason;
}

SampleFormat sampleFormatOf(VipsBandFormat format)
{
    switch (format) {
    case VIPS_FORMAT_UCHAR: return SampleFormat::UnsignedChar;
    case VIPS_FORMAT_CHAR: return SampleFormat::SignedChar;
    case VIPS_FORMAT_USHORT: return SampleFormat::UnsignedShort;
    case VIPS_FORMAT_SHORT: return SampleFormat::SignedShort;
    case VIPS_FORMAT_UINT: return SampleFormat::UnsignedInt;
    case VIPS_FORMAT_INT: return SampleFormat::SignedInt;
    case VIPS_FORMAT_FLOAT: return SampleFormat::Float;
    case VIPS_FORMAT_DOUBLE: return SampleFormat::Double;
    case VIPS_FORMAT_COMPLEX:
    case VIPS_FORMAT_DPCOMPLEX: return SampleFormat::Complex;
    default: return SampleFormat::Other;
    }
}

Colours coloursOf(VipsInterpretation interpretation)
{
    switch (interpretation) {
    case VIPS_INTERPRETATION_B_W:
    case VIPS_INTERPRETATION_GREY16: return Colours::Grey;
    case VIPS_INTERPRETATION_sRGB:
    case VIPS_INTERPRETATION_RGB:
    case VIPS_INTERPRETATION_RGB16: return Colours::Rgb;
    case VIPS_INTERPRETATION_CMYK: return Colours::Cmyk;
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS: return Colours::Lab;
    case VIPS_INTERPRETATION_scRGB: return Colours::LinearRgb;
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_HSV: return Colours::OtherSpace;
    default: return Colours::Other;
    }
}

std::string nicknameOf(const char* loaderClass)
{
    const GType type = g_type_from_name(loaderClass);
    const char* nickname = type ? vips_nickname_find(type) : nullptr;
    return nickname ? nickname : loaderClass;
}

// A file's first bytes (enough for any header our own code reads) and its size.
struct FileHead {
    std::vector<std::uint8_t> bytes;
    std::int64_t size = 0;
};

FileHead readHead(const std::string& path)
{
    FileHead head;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        head.bytes.resize(netpbmHeaderBytes);
        head.bytes.resize(std::fread(head.bytes.data(), 1, head.bytes.size(), f));
        if (std::fseek(f, 0, SEEK_END) == 0) head.size = std::ftell(f);
        std::fclose(f);
    }
    return head;
}

// The kinds of image read, by the library's loader, and the name users know each by.
struct Kind {
    const char* loader;
    const char* name;
};
constexpr Kind kindsRead[] = {
    {"jpegload", "JPEG"},      {"pngload", "PNG"},   {"tiffload", "TIFF"},       {"ppmload", "PPM"},        {"webpload", "WebP"},
    {"jp2kload", "JPEG 2000"}, {"heifload", "HEIF"}, {"gifload", "GIF"},         {"jxlload", "JPEG XL"},    {"openexrload", "OpenEXR"},
    {"openslideload", "slide"},
};
// Kinds the library knows that are not read: named when a file of theirs is refused.
constexpr Kind kindsNotRead[] = {
    {"fitsload", "FITS"},   {"radload", "Radiance HDR"}, {"analyzeload", "Analyze"}, {"vipsload", "VIPS"},
    {"matload", "MATLAB"},  {"csvload", "CSV"},          {"matrixload", "matrix"},   {"rawload", "raw"},
    {"pdfload", "PDF"},     {"svgload", "SVG"},          {"niftiload", "NIfTI"},     {"dzload", "Deep Zoom"},
};

// A reason's pattern with its "%s" and "%d" filled in order.
std::string filled(std::string_view pattern, std::initializer_list<std::string> values)
{
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') && value != values.end()) {
            out += *value++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

bool isRead(const std::string& nickname)
{
    for (const Kind& k : kindsRead)
        if (nickname.starts_with(k.loader)) return true;
    return false;
}

// The format's name as users know it, from the loader and, where one loader reads several, the file.
std::string formatName(const std::string& nickname, const FileHead& head, VipsImage* image)
{
    if (nickname.starts_with("ppmload")) {
        switch (head.bytes.size() >= 2 ? head.bytes[1] : 0) {
        case '1':
        case '4': return "PBM";
        case '2':
        case '5': return "PGM";
        case 'f':
        case 'F': return "PFM";
        default: return "PPM";
        }
    }
    if (nickname.starts_with("heifload")) {
        const char* compression = nullptr;
        if (image && vips_image_get_typeof(image, "heif-compression") && vips_image_get_string(image, "heif-compression", &compression) == 0 &&
            compression && std::string_view(compression) == "av1")
            return "AVIF";
        vips_error_clear();
    }
    for (const auto& kinds : {std::span<const Kind>(kindsRead), std::span<const Kind>(kindsNotRead)})
        for (const Kind& k : kinds)
            if (nickname.starts_with(k.loader)) return k.name;
    return nickname;
}

// What a file that no loader takes holds, in words, with the kinds that are read.
std::string whatItIs(const FileHead& head)
{
    bool text = !head.bytes.empty();
    for (std::uint8_t c : head.bytes) text = text && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t' || c == '\f');
    return filled(text ? reason::HoldsText : reason::NoKindRead, {std::string(reason::KindsRead)});
}

// Whether a file that no loader takes is likely a bitmap of a layout our own reader refuses (its name,
// or an information header's size where a bitmap has it): our reader then says what is wrong with it.
bool looksLikeBitmap(const std::string& path, const FileHead& head)
{
    std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".bmp" || tail == ".dib" || tail == ".dat") return true;
    const auto& b = head.bytes;
    if (b.size() >= 2 && ((b[0] == 'B' && (b[1] == 'M' || b[1] == 'A')) || (b[0] == 'C' && (b[1] == 'I' || b[1] == 'P')))) return true;
    if (b.size() < 18) return false;
    const std::uint32_t infoSize = b[14] | b[15] << 8 | b[16] << 16 | static_cast<std::uint32_t>(b[17]) << 24;
    for (std::uint32_t size : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
        if (infoSize == size) return true;
    return false;
}

// Whether a JPEG 2000 codestream is one tile (its decoder then holds the whole image), from the size
// marker among the file's first bytes; true when the marker lies beyond them.
bool jpeg2000OneTile(const FileHead& head)
{
    const auto& b = head.bytes;
    const auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 | b[at + 2] << 8 | b[at + 3];
    };
    for (std::size_t i = 0; i + 4 + 36 <= b.size(); ++i) {
        if (!(b[i] == 0xFF && b[i + 1] == 0x4F && b[i + 2] == 0xFF && b[i + 3] == 0x51)) continue;
        // Lsiz, Rsiz, then the image's and the tiles' sizes and offsets.
        const std::size_t at = i + 8;
        const std::uint64_t width = be32(at) - std::uint64_t{be32(at + 8)}, height = be32(at + 4) - std::uint64_t{be32(at + 12)};
        return be32(at + 16) >= width && be32(at + 20) >= height;
    }
    return true;
}

// The loader a file's first bytes call for, when the library does not take the file itself (a TIFF
// whose directory was cut off, a PNG whose header chunk is damaged): it then says what is wrong.
const char* loaderBySignature(const FileHead& head)
{
    const std::uint8_t* b = head.bytes.data();
    const std::size_t n = head.bytes.size();
    const auto is = [&](std::initializer_list<unsigned char> bytes, std::size_t at = 0) {
        if (n < at + bytes.size()) return false;
        std::size_t i = at;
        for (unsigned char c : bytes)
            if (b[i++] != c) return false;
        return true;
    };
    if (is({0x89, 'P', 'N', 'G'})) return "pngload";
    if (is({0xFF, 0xD8, 0xFF})) return "jpegload";
    if (is({'I', 'I', 42, 0}) || is({'M', 'M', 0, 42}) || is({'I', 'I', 43, 0}) || is({'M', 'M', 0, 43})) return "tiffload";
    if (is({'R', 'I', 'F', 'F'}) && is({'W', 'E', 'B', 'P'}, 8)) return "webpload";
    if (is({'G', 'I', 'F', '8'})) return "gifload";
    if (is({0, 0, 0, 12, 'j', 'P', ' ', ' '}) || is({0xFF, 0x4F, 0xFF, 0x51})) return "jp2kload";
    if (is({'f', 't', 'y', 'p'}, 4)) return "heifload";
    if (n >= 2 && b[0] == 'P' && ((b[1] >= '1' && b[1] <= '6') || b[1] == 'f' || b[1] == 'F')) return "ppmload";
    return nullptr;
}

// How an image is opened.
struct OpenOptions {
    int page = 0;
    bool keepOrientation = false;
    long long maxPixels = 0;
    bool acceptDamaged = false;
    bool lenient = false;  // the decoder's damage let pass (the file is read again past it)
};

}  // namespace

}  // namespace tessaro::loader

// A file the library reads through our own reads (pread) instead of mapping it: a mapped file that
// shrinks while it is read ends the process with SIGBUS where a read says the file ended.
struct ReadFile {
    int fd = -1;
    std::int64_t position = 0;
    ReadFile() = default;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile()
    {
        if (fd >= 0) ::close(fd);
    }
};

struct TessaroImage {
    // Declared first, so that it is closed after every image that reads it has gone.
    std::unique_ptr<ReadFile> readFile;
    std::vector<VipsImage*> images;  // the loaded image, then each step; the last is read
    bool alpha = false;
    int bands = 0;
    int width = 0;
    int rowsRead = 0;
    int pages = 1;
    tessaro::loader::Background background = tessaro::loader::white;
    std::string path;
    std::string format, sampleKind, colours, treatment;
    std::string reason;  // the last failure's
    int storedBands = 0, storedBits = 0;
    bool storedAlpha = false;
    // The orientation tag, and the turn still to make before the first row is read (orientations 3
    // to 8: the image is decoded whole first); 2 is a mirror of each row, made as the rows are read.
    int orientation = 1;
    int turnPending = 1;
    std::string decodedWhole;  // why the decoder holds the image whole
    long long maxPixels = 0;
    // Damage the decoder reported while reading with acceptDamaged, and the rows read when it came.
    std::string damage;
    int damageFirstRow = -1, damageLastRow = -1;
    int pieceRows = 0;  // of the last piece asked for
    tessaro::loader::OpenOptions opened;  // how it was opened, for an open again
    // The region the reads prepare, kept from one read to the next (a fresh one would make, and zero,
    // every buffer of the pipeline again); it belongs to the thread that made it.
    VipsRegion* region = nullptr;
    std::thread::id regionThread;
    // Read in bands on several threads: whether the open found the samples taken as the file holds
    // them (a TIFF's first page, or a binary PGM or PPM of 8-bit samples), the bands from the first
    // read on (only a run reads the file's directory). The rows each read asked for, so that a band
    // that fails is read again the plain way, in the same pieces, to fail where and as the plain
    // read does.
    bool tiffApart = false;
    tessaro::loader::NetpbmSamples plainRows;  // kind 0: none
    int height = 0;
    std::unique_ptr<tessaro::loader::TiffBands> tiffBands;
    tessaro::loader::ChannelOrder bandOrder = tessaro::loader::ChannelOrder::Bgr;
    std::vector<int> reads;

    std::string temporaryFile;  // the whole image of a turn, when it is held on disk

    ~TessaroImage()
    {
        tiffBands.reset();
        if (region) g_object_unref(region);  // a region's disposal takes it over from its thread
        for (auto it = images.rbegin(); it != images.rend(); ++it) g_object_unref(*it);
        if (!temporaryFile.empty()) ::unlink(temporaryFile.c_str());
    }
    VipsImage* last() const { return images.back(); }
    // Adds the result of a step, read once the step has run; false when the step failed (its reason
    // is in the error buffer).
    bool add(int status, VipsImage*& out)
    {
        if (status != 0 || !out) return false;
        images.push_back(out);
        return true;
    }
};

namespace tessaro::loader {
namespace {

gint64 readOwnFile(VipsSourceCustom*, void* buffer, gint64 length, gpointer data)
{
    auto& f = *static_cast<ReadFile*>(data);
    for (;;) {
        const ssize_t n = ::pread(f.fd, buffer, static_cast<std::size_t>(length), f.position);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) f.position += n;
        return n;
    }
}

gint64 seekOwnFile(VipsSourceCustom*, gint64 offset, int whence, gpointer data)
{
    auto& f = *static_cast<ReadFile*>(data);
    gint64 to = offset;
    if (whence == SEEK_CUR) to = f.position + offset;
    if (whence == SEEK_END) {
        const off_t end = ::lseek(f.fd, 0, SEEK_END);
        if (end < 0) return -1;
        to = end + offset;
    }
    if (to < 0) return -1;
    f.position = to;
    return to;
}

// An open refused: its reason, or the pages of a file that lacks the page asked for.
struct Refusal {
    int failure = TESSARO_OPEN_REFUSED;
    std::string reason;
    int pages = 0;
};

// The reason of an open that failed, kept for the caller until the next open that fails on its
// thread. Kept in a table by thread rather than in a thread_local: a library opened with dlopen, as
// this module is, has its thread_locals in a block the C library allocates with malloc when a thread
// first uses them, and the leak checker of the sanitizers (GCC 12's) misreads such a block that
// happens to start 16 bytes past a page boundary: it takes the allocator's header before it for the
// C library's own, and scans a range that is not mapped, failing at the program's exit.
std::mutex openReasonMutex;
std::unordered_map<std::thread::id, std::string> openReasons;  // an element stays where it is while others are added

const char* keepOpenReason(std::string reason)
{
    std::lock_guard lock(openReasonMutex);
    std::string& kept = openReasons[std::this_thread::get_id()];
    kept = std::move(reason);
    return kept.c_str();
}

int isLoadable(const char* path)
{
    startLibrary();
    const FileHead head = readHead(path);
    // An empty or unreadable file, or one that looks like a bitmap: our own reader says what it is.
    if (head.bytes.empty()) return 0;
    const char* loader = vips_foreign_find_load(path);
    vips_error_clear();
    if (loader || loaderBySignature(head)) return 1;
    // Any other file is the loader's to refuse, naming what it is and the kinds read.
    return looksLikeBitmap(path, head) ? 0 : 1;
}

// The threads that decode bands of a TIFF (or rows of a PGM or PPM) at once.
std::atomic<int> libraryThreads{1};

void setThreads(int threads)
{
    startLibrary();
    libraryThreads = std::max(threads, 1);
}

// Words for what turning a picture of each orientation upright does (1 does nothing).
const char* turnWords(int orientation)
{
    switch (orientation) {
    case 2: return "mirrored left to right";
    case 3: return "turned 180°";
    case 4: return "mirrored top to bottom";
    case 5: return "turned 90° clockwise and mirrored left to right";
    case 6: return "turned 90° clockwise";
    case 7: return "turned 90° anticlockwise and mirrored left to right";
    case 8: return "turned 90° anticlockwise";
    default: return "";
    }
}

// Whether the embedded profile leaves the pixels as sRGB has them: a set of colours through it to sRGB
// comes back within 2 of itself at 8 bits (the colour handling's rounding alone). Such a profile is
// not applied, so its pixels stay exactly as the file holds them.
bool profileLeavesPixels(VipsImage* image, Colours colours)
{
    const void* data = nullptr;
    std::size_t length = 0;
    if (colours != Colours::Rgb && colours != Colours::Grey) return false;
    if (vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &length) != 0 || !data || length == 0) {
        vips_error_clear();
        return false;
    }
    const int bands = colours == Colours::Grey ? 1 : 3;
    std::vector<std::uint8_t> samples;
    if (bands == 1) {
        for (int v = 0; v < 256; ++v) samples.push_back(static_cast<std::uint8_t>(v));
    } else {
        for (int r = 0; r < 256; r += 17)
            for (int g = 0; g < 256; g += 17)
                for (int b = 0; b < 256; b += 17) samples.insert(samples.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
    }
    const int width = static_cast<int>(samples.size()) / bands;
    TessaroImage steps;  // owns what is made here
    VipsImage* probe = vips_image_new_from_memory_copy(samples.data(), samples.size(), width, 1, bands, VIPS_FORMAT_UCHAR);
    VipsImage* tagged = nullptr;
    VipsImage* out = nullptr;
    bool same = false;
    if (probe) {
        steps.images.push_back(probe);
        if (steps.add(vips_copy(probe, &tagged, "interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr),
                      tagged)) {
            vips_image_set_blob_copy(tagged, VIPS_META_ICC_NAME, data, length);
            if (steps.add(vips_icc_transform(tagged, &out, "srgb", "embedded", TRUE, "depth", 8, nullptr), out) &&
                vips_image_get_bands(out) == 3 && vips_image_get_format(out) == VIPS_FORMAT_UCHAR) {
                std::size_t size = 0;
                auto* bytes = static_cast<std::uint8_t*>(vips_image_write_to_memory(out, &size));
                if (bytes && size == static_cast<std::size_t>(width) * 3) {
                    same = true;
                    for (std::size_t i = 0; i < size && same; ++i) same = std::abs(int{bytes[i]} - int{samples[bands == 1 ? i / 3 : i]}) <= 2;
                }
                g_free(bytes);
            }
        }
    }
    vips_error_clear();
    return same;
}

void openInto(TessaroImage& lib, const std::string& path, const OpenOptions& options)
{
    auto refuse = [&](const std::string& reason) { throw Refusal{TESSARO_OPEN_REFUSED, reason}; };
    int page = options.page;
    lib.path = path;
    lib.opened = options;
    vips_error_clear();
    forgetWarnings();
    const FileHead head = readHead(path);
    const char* loaderClass = vips_foreign_find_load(path.c_str());
    std::string nickname;
    bool blocked = false;
    if (loaderClass)
        for (const char* name : blockedLoaders)
            if (std::string_view(loaderClass).starts_with(name)) blocked = true;
    if (loaderClass) nickname = nicknameOf(loaderClass);
    if (!loaderClass || blocked) {
        const char* bySignature = loaderBySignature(head);
        if (!bySignature && !blocked) refuse(head.bytes.empty() ? std::string(reason::Empty) : whatItIs(head));
        if (bySignature) nickname = bySignature;
    }
    // Only the kinds listed are read: the library knows more, some of which read other files or
    // run other programs.
    if (blocked || !isRead(nickname)) {
        const std::string name = formatName(nickname, head, nullptr);
        refuse(name == nickname ? filled(reason::UnnamedKindNotRead, {std::string(reason::KindsRead)})
                                : filled(reason::KindNotRead, {name, std::string(reason::KindsRead)}));
    }
    // The library's reading of a Netpbm header is lenient ("15x0" is a width of 15): ours refuses.
    NetpbmSamples netpbm;
    if (nickname.starts_with("ppmload")) {
        const std::string problem = netpbmHeaderProblem(head.bytes, head.size);
        if (!problem.empty()) refuse(problem);
        if (!netpbmPlainSamples(head.bytes, head.size, netpbm)) netpbm = {};
    }

    // A JPEG's decoder reports damage ("Corrupt JPEG data") as a warning: such a file is refused, or
    // read on with the damage noted.
    // With acceptDamaged the file is read strictly all the same, until the damage is met: it is then
    // opened again, leniently, and read on from the row reached.
    const VipsFailOn failOn = options.lenient                      ? VIPS_FAIL_ON_NONE
                              : nickname.starts_with("jpegload") ? VIPS_FAIL_ON_WARNING
                                                                 : VIPS_FAIL_ON_ERROR;
    // The loader called by name, so that the file name is taken as it is (no options in brackets).
    // The library maps a binary Netpbm file: it is given our reads of it instead.
    if (nickname.starts_with("ppmload")) {
        lib.readFile = std::make_unique<ReadFile>();
        lib.readFile->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (lib.readFile->fd < 0) refuse(std::strerror(errno));
    }
    auto load = [&](int n) -> VipsImage* {
        VipsImage* out = nullptr;
        if (lib.readFile) {
            VipsSourceCustom* source = vips_source_custom_new();
            if (!source) return nullptr;
            lib.readFile->position = 0;
            g_signal_connect(source, "read", G_CALLBACK(readOwnFile), lib.readFile.get());
            g_signal_connect(source, "seek", G_CALLBACK(seekOwnFile), lib.readFile.get());
            const int status = vips_ppmload_source(VIPS_SOURCE(source), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", failOn, nullptr);
            g_object_unref(source);  // the image keeps its own reference
            return status == 0 ? out : nullptr;
        }
        const int status =
            n > 0 ? vips_call(nickname.c_str(), path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", failOn, "page", n, nullptr)
                  : vips_call(nickname.c_str(), path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", failOn, nullptr);
        return status == 0 ? out : nullptr;
    };
    VipsImage* image = load(0);
    if (!image) refuse(libraryReason());
    lib.images.push_back(image);
    int pages = 1;
    // A JPEG 2000's "pages" are its resolution levels, not images of their own.
    if (vips_image_get_typeof(image, VIPS_META_N_PAGES) && !nickname.starts_with("jp2kload")) {
        int n = 1;
        if (vips_image_get_int(image, VIPS_META_N_PAGES, &n) == 0 && n > 1) pages = n;
    }
    vips_error_clear();
    if (page < 0 || page >= pages) throw Refusal{TESSARO_OPEN_NO_SUCH_PAGE, {}, pages};
    if (page > 0) {
        lib.images.pop_back();
        g_object_unref(image);
        image = load(page);
        if (!image) refuse(libraryReason());
        lib.images.push_back(image);
    }

    HeaderFields header;
    header.width = vips_image_get_width(image);
    header.height = vips_image_get_height(image);
    header.bands = vips_image_get_bands(image);
    header.format = sampleFormatOf(vips_image_get_format(image));
    header.colours = coloursOf(vips_image_guess_interpretation(image));
    header.alpha = vips_image_hasalpha(image) != 0;
    header.iccProfile = vips_image_get_typeof(image, VIPS_META_ICC_NAME) != 0;
    // Lab packed in 4 bytes a pixel (10 bits of L, 11 of a and b): three bands, no alpha.
    const bool packedLab = vips_image_get_coding(image) == VIPS_CODING_LABQ;
    if (packedLab) {
        header.bands = 3;
        header.alpha = false;
        header.colours = Colours::Lab;
    }
    header.pages = pages;
    header.page = page;
    if (header.width < 1 || header.height < 1 || header.bands < 1) refuse("it holds no pixels");
    if (header.format == SampleFormat::Complex || header.format == SampleFormat::Other) refuse("its samples are no colours");

    // The orientation tag: the pixels turned upright unless they are to be kept as stored.
    int orientation = 1;
    if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) && vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) != 0) orientation = 1;
    vips_error_clear();
    // A HEIF's decoder applies the file's own turn and mirror as it decodes: an EXIF orientation
    // beside them is not to be applied again.
    if (orientation < 1 || orientation > 8 || nickname.starts_with("heifload")) orientation = 1;
    lib.orientation = orientation;
    const int turn = options.keepOrientation ? 1 : orientation;
    const bool transposed = turn >= 5;

    // Decoders that hold the whole image, and our own turn of one: refused past the pixel limit.
    int flag = 0;
    const auto intOf = [&](const char* name) {
        flag = 0;
        if (vips_image_get_typeof(image, name)) vips_image_get_int(image, name, &flag);
        vips_error_clear();
        return flag;
    };
    const std::string format = formatName(nickname, head, image);
    if (nickname.starts_with("gifload"))
        lib.decodedWhole = reason::WholeGif;
    else if (nickname.starts_with("webpload"))
        lib.decodedWhole = reason::WholeWebp;
    else if (nickname.starts_with("heifload"))
        lib.decodedWhole = format == "AVIF" ? reason::WholeAvif : reason::WholeHeif;
    else if (nickname.starts_with("jxlload"))
        lib.decodedWhole = reason::WholeJpegXl;
    else if (nickname.starts_with("jp2kload") && jpeg2000OneTile(head))
        lib.decodedWhole = reason::WholeJpeg2000;
    else if (nickname.starts_with("jpegload") && intOf("jpeg-multiscan"))
        lib.decodedWhole = reason::WholeProgressiveJpeg;
    else if (nickname.starts_with("pngload") && intOf("interlaced"))
        lib.decodedWhole = reason::WholeInterlacedPng;
    else if (turn >= 3)
        lib.decodedWhole = reason::WholeTurned;
    // Unless a limit is given, each kind's own keeps what its decoder holds to about 64 MiB: 6 to 8
    // bytes a pixel for the first four, 3 to 4 for the next three; a turn holds 16 MiB at most and
    // the rest on disk.
    const std::string_view whole = lib.decodedWhole;
    if (options.maxPixels > 0)
        lib.maxPixels = options.maxPixels;
    else if (whole == reason::WholeTurned)
        lib.maxPixels = 1LL << 25;
    else if (whole == reason::WholeProgressiveJpeg || whole == reason::WholeInterlacedPng || whole == reason::WholeJpeg2000)
        lib.maxPixels = 1LL << 24;
    else if (!whole.empty())
        lib.maxPixels = 1LL << 23;
    const long long pixels = static_cast<long long>(header.width) * header.height;
    if (!lib.decodedWhole.empty() && pixels > lib.maxPixels)
        refuse(filled(reason::PastPixelLimit,
                      {lib.decodedWhole, std::to_string(header.width), std::to_string(header.height), std::to_string(lib.maxPixels)}));

    lib.storedBands = header.bands;
    lib.storedBits = packedLab ? 8 : bitsOf(header.format);
    lib.storedAlpha = header.alpha;

    // A profile that leaves sRGB as it is does nothing: it is not applied, and the numbers are taken
    // as they are named.
    const bool profileAside = header.iccProfile && profileLeavesPixels(image, header.colours);
    HeaderFields planned = header;
    if (profileAside) planned.iccProfile = false;
    const ConversionPlan plan = planConversion(planned, lib.background);

    lib.format = format;
    lib.sampleKind = nameOf(header.format);
    lib.colours = nameOf(header.colours);
    // A palette image (a GIF, a PNG of indices) holds one band of indices into colours, which the
    // library hands over as the colours themselves.
    if (const int indexBits = intOf("palette-bit-depth"); indexBits > 0 && (nickname.starts_with("gifload") || nickname.starts_with("pngload"))) {
        lib.storedBands = 1;
        lib.storedBits = indexBits;
        lib.colours = std::string("indices into a palette of ") + (header.colours == Colours::Grey ? "greys" : "RGB colours");
    }
    lib.treatment = plan.treatment;
    const auto addStep = [&](const std::string& step) {
        lib.treatment = lib.treatment == "read as it is" ? step : lib.treatment + ", " + step;
    };
    // Samples no colour handling takes are cast as they are (what lies outside 0 to 255 is cut), not
    // scaled: said so.
    if (plan.castToEightBits) {
        const std::string bits = std::to_string(bitsOf(header.format)) + "-bit ";
        const bool isFloat = header.format == SampleFormat::Float || header.format == SampleFormat::Double;
        const std::string said = bits + (isFloat ? "float " : "") + "samples reduced to 8 bits";
        const bool isSigned = header.format == SampleFormat::SignedChar || header.format == SampleFormat::SignedShort || header.format == SampleFormat::SignedInt;
        const std::string truth = header.format == SampleFormat::SignedChar
                                      ? std::string("signed 8-bit samples, those below 0 taken as 0")
                                      : (isSigned ? "signed " : "") + bits + (isFloat ? "float " : "") + "samples taken as they are, those outside 0 to 255 cut";
        const std::size_t at = lib.treatment.find(said);
        if (at != std::string::npos) lib.treatment.replace(at, said.size(), truth);
    }
    if (profileAside) addStep("its colour profile left aside, as it leaves sRGB as it is");
    if (turn != 1) addStep(std::string(turnWords(turn)) + " as its orientation tag says");
    if (turn == 1 && orientation != 1) addStep(std::string("its orientation tag (") + turnWords(orientation) + ") not applied, the pixels as stored");
    lib.width = transposed ? header.height : header.width;
    lib.pages = pages;

    // Packed Lab unpacked first: the library's shortcut from it to sRGB is off by up to 9 in dark colours.
    if (packedLab) {
        VipsImage* out = nullptr;
        if (!lib.add(vips_LabQ2Lab(lib.last(), &out, nullptr), out)) refuse(libraryReason());
    }
    bool converted = false;
    if (plan.iccToSrgb && vips_icc_present()) {
        if (header.alpha) {
            // The colour bands alone go through the profile, and the alpha is scaled to 8 bits as
            // the colour handling scales it: the profile's transform would cut it to 8 bits instead.
            const int colourBands = header.colours == Colours::Grey ? 1 : header.colours == Colours::Cmyk ? 4 : 3;
            VipsImage* source = lib.last();
            VipsImage *colour = nullptr, *alpha = nullptr, *rgb = nullptr, *alpha8 = nullptr, *shifted = nullptr, *joined = nullptr;
            const bool deep = vips_image_get_format(source) == VIPS_FORMAT_USHORT;
            converted = colourBands < header.bands && lib.add(vips_extract_band(source, &colour, 0, "n", colourBands, nullptr), colour) &&
                        lib.add(vips_extract_band(source, &alpha, header.bands - 1, nullptr), alpha) &&
                        lib.add(vips_icc_transform(colour, &rgb, "srgb", "embedded", TRUE, "depth", 8, nullptr), rgb) &&
                        (!deep || lib.add(vips_rshift_const1(alpha, &shifted, 8, nullptr), shifted)) &&
                        lib.add(vips_cast_uchar(deep ? shifted : alpha, &alpha8, nullptr), alpha8) &&
                        lib.add(vips_bandjoin2(rgb, alpha8, &joined, nullptr), joined);
            if (!converted)
                while (lib.images.back() != source) {
                    g_object_unref(lib.images.back());
                    lib.images.pop_back();
                }
        } else {
            VipsImage* out = nullptr;
            converted = lib.add(vips_icc_transform(lib.last(), &out, "srgb", "embedded", TRUE, "depth", 8, nullptr), out);
        }
        // A profile the colour handling cannot use: the numbers are taken as they are named.
        if (!converted) vips_error_clear();
    }
    if (!converted && (plan.colourspaceToSrgb || plan.iccToSrgb)) {
        VipsImage* out = nullptr;
        const VipsInterpretation to = plan.colourBands == 1 && header.colours == Colours::Grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
        if (!lib.add(vips_colourspace(lib.last(), &out, to, nullptr), out)) refuse(libraryReason());
    }
    if (vips_image_get_format(lib.last()) != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (!lib.add(vips_cast_uchar(lib.last(), &out, nullptr), out)) refuse(libraryReason());
    }
    lib.bands = vips_image_get_bands(lib.last());
    lib.alpha = plan.alpha && (lib.bands == 2 || lib.bands >= 4);
    // A mirror of each row keeps the rows in their order: made as they are read.
    if (turn == 2) {
        VipsImage* out = nullptr;
        if (!lib.add(vips_flip(lib.last(), &out, VIPS_DIRECTION_HORIZONTAL, nullptr), out)) refuse(libraryReason());
    }
    lib.turnPending = turn >= 3 ? turn : 1;

    // Samples taken as the file holds them may be read apart: a binary PGM's or PPM's rows straight
    // from the file (the library would map the whole file to read them), a TIFF's strips or tiles.
    lib.height = transposed ? header.width : header.height;
    const bool asTheyAre = lib.images.size() == 1 && vips_image_get_format(image) == VIPS_FORMAT_UCHAR && turn == 1 && !options.acceptDamaged;
    if (asTheyAre && netpbm.kind && vips_image_get_bands(image) == (netpbm.kind == '6' ? 3 : 1) &&
        netpbm.width == static_cast<std::uint64_t>(header.width) && netpbm.height == static_cast<std::uint64_t>(header.height))
        lib.plainRows = netpbm;
    lib.tiffApart = asTheyAre && nickname.starts_with("tiffload") && page == 0;
}

// Turns the image upright before its first row is read: the image is decoded whole, into memory up
// to heldWhole bytes, else into a temporary file of uncompressed tiles (in TMPDIR, removed when the
// image is closed), then read turned from there. Tiles, read with plain reads, keep a turned read's
// memory to the pieces it asks for: a file of rows, mapped, would bring every page of it in.
// False with the reason in the error buffer.
bool turnUpright(TessaroImage& lib)
{
    constexpr std::int64_t heldWhole = std::int64_t{16} << 20;
    VipsImage* source = lib.last();
    const std::int64_t bytes = std::int64_t{vips_image_get_width(source)} * vips_image_get_height(source) * vips_image_get_bands(source);
    forgetWarnings();
    VipsImage* whole = nullptr;
    if (bytes <= heldWhole) {
        whole = vips_image_new_memory();
        if (!whole) return false;
        if (vips_image_write(source, whole) != 0) {
            g_object_unref(whole);
            return false;
        }
    } else {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/tessaro-turn-XXXXXX.tif";
        const int fd = mkstemps(name.data(), 4);
        if (fd < 0) {
            vips_error("tessaro", "a temporary file cannot be made in %s: %s", folder && *folder ? folder : "/tmp", std::strerror(errno));
            return false;
        }
        ::close(fd);
        if (!lib.temporaryFile.empty()) ::unlink(lib.temporaryFile.c_str());  // a strict read's, before an open again
        lib.temporaryFile = name;
        if (vips_tiffsave(source, name.c_str(), "tile", TRUE, "tile_width", 256, "tile_height", 256, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_NONE,
                          "strip", TRUE, nullptr) != 0 ||
            vips_tiffload(name.c_str(), &whole, "access", VIPS_ACCESS_RANDOM, nullptr) != 0)
            return false;
    }
    // The decoder and its buffers are let go: only the whole image is read from now on.
    if (lib.region) g_object_unref(lib.region);
    lib.region = nullptr;
    for (auto it = lib.images.rbegin(); it != lib.images.rend(); ++it) g_object_unref(*it);
    lib.images.assign(1, whole);
    const int turn = lib.turnPending;
    lib.turnPending = 1;
    const VipsAngle angle = turn == 3 ? VIPS_ANGLE_D180 : turn == 5 || turn == 6 ? VIPS_ANGLE_D90 : VIPS_ANGLE_D270;
    VipsImage* out = nullptr;
    if (turn == 4) return lib.add(vips_flip(lib.last(), &out, VIPS_DIRECTION_VERTICAL, nullptr), out);
    if (!lib.add(vips_rot(lib.last(), &out, angle, nullptr), out)) return false;
    if (turn == 5 || turn == 7) {
        VipsImage* mirrored = nullptr;
        return lib.add(vips_flip(lib.last(), &mirrored, VIPS_DIRECTION_HORIZONTAL, nullptr), mirrored);
    }
    return true;
}

// The layout a run reads the image in bands by; empty when it is read the plain way.
std::unique_ptr<TiffLayout> layoutToReadApart(const TessaroImage& lib)
{
    if (lib.plainRows.kind) {
        const NetpbmSamples& n = lib.plainRows;
        const int samples = n.kind == '6' ? 3 : 1;
        return std::make_unique<TiffLayout>(plainRowsLayout(n.offset + static_cast<std::int64_t>(n.width * n.height) * samples,
                                                            static_cast<std::uint32_t>(n.width), static_cast<std::uint32_t>(n.height), samples,
                                                            n.offset));
    }
    if (!lib.tiffApart) return nullptr;
    struct Descriptor {
        int fd;
        ~Descriptor()
        {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(lib.path.c_str(), O_RDONLY | O_CLOEXEC)};
    auto layout = std::make_unique<TiffLayout>();
    const off_t size = file.fd >= 0 ? lseek(file.fd, 0, SEEK_END) : -1;
    if (size > 0 && readTiffLayout(size, readerOfDescriptor(file.fd), *layout) && layout->across * layout->down > 1 &&
        layout->width == static_cast<std::uint32_t>(lib.width) && layout->height == static_cast<std::uint32_t>(lib.height))
        return layout;
    return nullptr;
}

TessaroImage* open(const char* path, const TessaroOpenOptions* options, TessaroImageFacts* facts, int* failure, int* pages, const char** reason)
{
    startLibrary();
    auto image = std::make_unique<TessaroImage>();
    image->background = {options->background[0], options->background[1], options->background[2]};
    try {
        const OpenOptions strict{options->page, options->keepOrientation != 0, options->maxPixels, options->acceptDamaged != 0, false};
        try {
            openInto(*image, path, strict);
        } catch (const Refusal& r) {
            // Damage met in the header, with acceptDamaged: the file opened leniently, the damage noted.
            if (!strict.acceptDamaged || r.failure != TESSARO_OPEN_REFUSED) throw;
            image = std::make_unique<TessaroImage>();
            image->background = {options->background[0], options->background[1], options->background[2]};
            OpenOptions lenient = strict;
            lenient.lenient = true;
            try {
                openInto(*image, path, lenient);
            } catch (const Refusal&) {
                throw r;
            }
            image->damage = r.reason;
        }
    } catch (const Refusal& r) {
        *failure = r.failure;
        *pages = r.pages;
        *reason = keepOpenReason(r.reason);
        return nullptr;
    } catch (const std::exception& e) {
        *failure = TESSARO_OPEN_REFUSED;
        *reason = keepOpenReason(e.what());
        return nullptr;
    }
    VipsImage* first = image->images.front();
    facts->format = image->format.c_str();
    facts->width = image->width;
    facts->height = image->height;
    facts->bands = image->storedBands;
    facts->bitsPerSample = image->storedBits;
    facts->sampleKind = image->sampleKind.c_str();
    facts->colours = image->colours.c_str();
    facts->alpha = image->storedAlpha ? 1 : 0;
    facts->iccProfile = vips_image_get_typeof(first, VIPS_META_ICC_NAME) != 0;
    facts->page = options->page;
    facts->pages = image->pages;
    facts->treatment = image->treatment.c_str();
    facts->orientation = image->orientation;
    facts->decodedWhole = image->decodedWhole.c_str();
    facts->maxPixels = image->maxPixels;
    return image.release();
}

// The next rows the plain way: pieces of the library's pipeline, top to bottom; `stride` 0 keeps
// one row's room only (rows read and dropped).
// Whether the file ends as a PNG does, with its IEND chunk.
bool endsAsPng(const std::string& path)
{
    static constexpr std::uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    std::uint8_t tail[12] = {};
    bool ends = false;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        ends = std::fseek(f, -12, SEEK_END) == 0 && std::fread(tail, 1, 12, f) == 12 && std::memcmp(tail, iend, 12) == 0;
        std::fclose(f);
    }
    return ends;
}

int readPlain(TessaroImage& lib, int rows, unsigned char* out, ptrdiff_t stride, ChannelOrder order, int* failedRow, const char** reason)
{
    auto fail = [&](std::string why) {
        // The PNG decoder's word for a file cut short says only that a read failed.
        if (lib.format == "PNG" && why.find("libpng read error") != std::string::npos && !endsAsPng(lib.path))
            why += "; the file is cut short: it does not end with its IEND chunk";
        lib.reason = why;
        *failedRow = lib.rowsRead;
        *reason = lib.reason.c_str();
        return -1;
    };
    // Pieces of about 1 MiB of the library's samples at a time (each step of the pipeline holds one).
    const std::int64_t pieceBytes = std::int64_t{lib.width} * lib.bands;
    const int piece = static_cast<int>(std::clamp<std::int64_t>((std::int64_t{1} << 20) / std::max<std::int64_t>(pieceBytes, 1), 1, 256));
    // The reads may come from any thread, one at a time: another thread's read makes its own region.
    if (!lib.region || lib.regionThread != std::this_thread::get_id()) {
        if (lib.region) g_object_unref(lib.region);
        lib.region = vips_region_new(lib.last());
        lib.regionThread = std::this_thread::get_id();
        if (!lib.region) return fail(libraryReason());
    }
    VipsRegion* region = lib.region;
    for (int done = 0; done < rows;) {
        const int n = std::min(piece, rows - done);
        VipsRect rect{0, lib.rowsRead, lib.width, n};
        lib.pieceRows = n;
        // A decoder may say what is wrong while a piece still succeeds, and fail only at the next
        // one (a JPEG's first warning): what it said stays in the buffer for that failure.
        if (vips_region_prepare(region, &rect) != 0) return fail(libraryReason());
        for (int i = 0; i < n; ++i) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, 0, lib.rowsRead + i));
            convertRow(row, lib.width, lib.bands, lib.alpha, lib.background, order, out + stride * (done + i));
        }
        lib.rowsRead += n;
        done += n;
    }
    return 0;
}

// The rows of a TIFF from its bands, converted as they were decoded (in the channel order of the
// first read; another order has red and blue swapped here); false when a band failed.
bool readBands(TessaroImage& lib, int rows, unsigned char* out, ptrdiff_t stride, ChannelOrder order)
{
    const std::size_t rowBytes = static_cast<std::size_t>(lib.width) * 3;
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* row = lib.tiffBands->rowAt(lib.rowsRead + i);
        if (!row) return false;
        unsigned char* to = out + stride * i;
        std::memcpy(to, row, rowBytes);
        if (order != lib.bandOrder)
            for (std::size_t x = 0; x < rowBytes; x += 3) std::swap(to[x], to[x + 2]);
    }
    lib.rowsRead += rows;
    lib.tiffBands->releaseAbove(lib.rowsRead);
    return true;
}

// After the strict read met damage (lib.reason), with acceptDamaged: the damage noted with the rows
// it was met in, and the file opened again leniently, its rows handed over so far read again and
// dropped, so that the reading goes on from the row it failed at. False when that fails too.
bool openLeniently(TessaroImage& lib)
{
    lib.damage = lib.reason;
    lib.damageFirstRow = lib.rowsRead;
    lib.damageLastRow = std::min(lib.rowsRead + std::max(lib.pieceRows, 1), lib.height) - 1;
    auto again = std::make_unique<TessaroImage>();
    again->background = lib.background;
    OpenOptions options = lib.opened;
    options.lenient = true;
    try {
        openInto(*again, lib.path, options);
    } catch (const Refusal& r) {
        lib.reason = r.reason;
        return false;
    }
    std::swap(lib.images, again->images);
    std::swap(lib.region, again->region);
    lib.opened.lenient = true;
    lib.turnPending = again->turnPending;
    lib.bands = again->bands;
    lib.alpha = again->alpha;
    const int skip = lib.rowsRead;
    lib.rowsRead = 0;
    vips_error_clear();
    if (lib.turnPending != 1 && !turnUpright(lib)) {
        lib.reason = libraryReason();
        return false;
    }
    std::vector<unsigned char> scratch(static_cast<std::size_t>(lib.width) * 3);
    int failedRow = 0;
    const char* reason = nullptr;
    return skip == 0 || readPlain(lib, skip, scratch.data(), 0, ChannelOrder::Rgb, &failedRow, &reason) == 0;
}

int readRows(TessaroImage* image, int rows, unsigned char* out, ptrdiff_t stride, int bgr, int* failedRow, const char** reason)
{
    TessaroImage& lib = *image;
    const ChannelOrder order = bgr ? ChannelOrder::Bgr : ChannelOrder::Rgb;
    const auto failed = [&] {
        *failedRow = lib.rowsRead;
        *reason = lib.reason.c_str();
        return -1;
    };
    if (lib.turnPending != 1) {
        vips_error_clear();
        if (!turnUpright(lib)) {
            lib.reason = libraryReason();
            lib.turnPending = 1;
            // Met while the whole image was decoded: every row may hold it.
            if (!lib.opened.acceptDamaged || lib.opened.lenient) return failed();
            lib.pieceRows = lib.height;
            if (!openLeniently(lib)) return failed();
        }
    }
    if (!lib.tiffBands && lib.rowsRead == 0 && (lib.tiffApart || lib.plainRows.kind)) {
        const std::unique_ptr<TiffLayout> layout = layoutToReadApart(lib);
        if (layout && TiffBands::suits(*layout, std::int64_t{lib.width} * 3)) {
            lib.bandOrder = order;
            auto convert = [&lib, order](const std::uint8_t* samples, int width, std::uint8_t* row) {
                convertRow(samples, width, lib.bands, lib.alpha, lib.background, order, row);
            };
            lib.tiffBands = std::make_unique<TiffBands>(lib.path, std::move(*layout), lib.last(), std::int64_t{lib.width} * 3, convert,
                                                        libraryThreads);
        }
        lib.tiffApart = false;
        lib.plainRows = {};
    }
    if (lib.tiffBands) {
        if (readBands(lib, rows, out, stride, order)) {
            lib.reads.push_back(rows);
            return 0;
        }
        // A band the library refused: every row again the plain way, those of the earlier reads
        // dropped, so that the failure is the plain read's.
        lib.tiffBands.reset();
        lib.rowsRead = 0;
        std::vector<unsigned char> scratch(static_cast<std::size_t>(lib.width) * 3);
        for (int n : lib.reads)
            if (readPlain(lib, n, scratch.data(), 0, order, failedRow, reason) != 0) return -1;
        lib.reads.clear();
    }
    const int before = lib.rowsRead;
    if (readPlain(lib, rows, out, stride, order, failedRow, reason) == 0) return 0;
    if (!lib.opened.acceptDamaged || lib.opened.lenient) return -1;
    const int done = lib.rowsRead - before;
    if (!openLeniently(lib)) return failed();
    return readPlain(lib, rows - done, out + stride * done, stride, order, failedRow, reason);
}

const char* damage(TessaroImage* image, int* firstRow, int* lastRow)
{
    if (image->damage.empty()) return nullptr;
    *firstRow = image->damageFirstRow;
    *lastRow = image->damageLastRow;
    return image->damage.c_str();
}

void close(TessaroImage* image) { delete image; }

constexpr TessaroLoaderModule table{TESSARO_LOADER_MODULE_VERSION, isLoadable, setThreads, open, readRows, damage, close};

}  // namespace
}  // namespace tessaro::loader

extern "C" __attribute__((visibility("default"))) const TessaroLoaderModule* tessaro_loader_module() { return &tessaro::loader::table; }
