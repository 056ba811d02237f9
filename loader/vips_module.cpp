// The image loader module: everything of libvips, behind the plain interface of loader_module.h.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "loader/loader_module.h"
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
// The last of them is kept: a loader that fails after a warning alone ("IHDR: CRC error") gives that
// as its reason.
std::mutex warningMutex;
std::string lastWarning;

void silentLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    if (!message) return;
    std::lock_guard lock(warningMutex);
    lastWarning = message;
}

void forgetWarnings()
{
    std::lock_guard lock(warningMutex);
    lastWarning.clear();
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
    if (reason.empty()) {
        std::lock_guard lock(warningMutex);
        reason = lastWarning;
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

// The format's name as users know it, from the loader and, where one loader reads several, the file.
std::string formatName(const std::string& nickname, const FileHead& head, VipsImage* image)
{
    struct Name {
        const char* prefix;
        const char* name;
    };
    static constexpr Name names[] = {
        {"jpegload", "JPEG"},      {"pngload", "PNG"},       {"tiffload", "TIFF"},        {"webpload", "WebP"},
        {"jp2kload", "JPEG 2000"}, {"heifload", "HEIF"},     {"gifload", "GIF"},          {"openslideload", "slide"},
        {"jxlload", "JPEG XL"},    {"openexrload", "OpenEXR"}, {"fitsload", "FITS"},      {"radload", "Radiance HDR"},
        {"analyzeload", "Analyze"}, {"vipsload", "VIPS"},
    };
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
    for (const Name& n : names)
        if (nickname.starts_with(n.prefix)) return n.name;
    return nickname;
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

    ~TessaroImage()
    {
        tiffBands.reset();
        if (region) g_object_unref(region);  // a region's disposal takes it over from its thread
        for (auto it = images.rbegin(); it != images.rend(); ++it) g_object_unref(*it);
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

// The reason of an open that failed, kept for the caller on its thread.
thread_local std::string openReason;

int isLoadable(const char* path)
{
    startLibrary();
    const char* loader = vips_foreign_find_load(path);
    vips_error_clear();
    bool blocked = false;
    if (loader)
        for (const char* name : blockedLoaders) blocked = blocked || std::string_view(loader).starts_with(name);
    return (loader && !blocked) || loaderBySignature(readHead(path));
}

// The threads that decode bands of a TIFF (or rows of a PGM or PPM) at once.
std::atomic<int> libraryThreads{1};

void setThreads(int threads)
{
    startLibrary();
    libraryThreads = std::max(threads, 1);
}

void openInto(TessaroImage& lib, const std::string& path, int page)
{
    auto refuse = [&](const std::string& reason) { throw Refusal{TESSARO_OPEN_REFUSED, reason}; };
    lib.path = path;
    vips_error_clear();
    forgetWarnings();
    const FileHead head = readHead(path);
    const char* loaderClass = vips_foreign_find_load(path.c_str());
    std::string nickname;
    bool blocked = false;
    if (loaderClass)
        for (const char* name : blockedLoaders)
            if (std::string_view(loaderClass).starts_with(name)) blocked = true;
    if (loaderClass && !blocked) {
        nickname = nicknameOf(loaderClass);
    } else {
        const std::string reason = blocked ? std::string("it is no raster image") : libraryReason();
        const char* bySignature = loaderBySignature(head);
        if (!bySignature) refuse(reason);
        nickname = bySignature;
    }
    // The library's reading of a Netpbm header is lenient ("15x0" is a width of 15): ours refuses.
    NetpbmSamples netpbm;
    if (nickname.starts_with("ppmload")) {
        const std::string problem = netpbmHeaderProblem(head.bytes, head.size);
        if (!problem.empty()) refuse(problem);
        if (!netpbmPlainSamples(head.bytes, head.size, netpbm)) netpbm = {};
    }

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
            const int status = vips_ppmload_source(VIPS_SOURCE(source), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            g_object_unref(source);  // the image keeps its own reference
            return status == 0 ? out : nullptr;
        }
        const int status =
            n > 0 ? vips_call(nickname.c_str(), path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, "page", n,
                              nullptr)
                  : vips_call(nickname.c_str(), path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
        return status == 0 ? out : nullptr;
    };
    VipsImage* image = load(0);
    if (!image) refuse(libraryReason());
    lib.images.push_back(image);
    int pages = 1;
    if (vips_image_get_typeof(image, VIPS_META_N_PAGES)) {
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
    header.pages = pages;
    header.page = page;
    if (header.width < 1 || header.height < 1 || header.bands < 1) refuse("it holds no pixels");
    if (header.format == SampleFormat::Complex || header.format == SampleFormat::Other) refuse("its samples are no colours");
    const ConversionPlan plan = planConversion(header, lib.background);

    lib.format = formatName(nickname, head, image);
    lib.sampleKind = nameOf(header.format);
    lib.colours = nameOf(header.colours);
    lib.treatment = plan.treatment;
    lib.width = header.width;
    lib.pages = pages;

    bool converted = false;
    if (plan.iccToSrgb && vips_icc_present()) {
        VipsImage* out = nullptr;
        converted = lib.add(vips_icc_transform(lib.last(), &out, "srgb", "embedded", TRUE, "depth", 8, nullptr), out);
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

    // Samples taken as the file holds them may be read apart: a binary PGM's or PPM's rows straight
    // from the file (the library would map the whole file to read them), a TIFF's strips or tiles.
    lib.height = header.height;
    const bool asTheyAre = lib.images.size() == 1 && vips_image_get_format(image) == VIPS_FORMAT_UCHAR;
    if (asTheyAre && netpbm.kind && vips_image_get_bands(image) == (netpbm.kind == '6' ? 3 : 1) &&
        netpbm.width == static_cast<std::uint64_t>(header.width) && netpbm.height == static_cast<std::uint64_t>(header.height))
        lib.plainRows = netpbm;
    lib.tiffApart = asTheyAre && nickname.starts_with("tiffload") && page == 0;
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

TessaroImage* open(const char* path, int page, const unsigned char background[3], TessaroImageFacts* facts, int* failure, int* pages,
                   const char** reason)
{
    startLibrary();
    auto image = std::make_unique<TessaroImage>();
    image->background = {background[0], background[1], background[2]};
    try {
        openInto(*image, path, page);
    } catch (const Refusal& r) {
        openReason = r.reason;
        *failure = r.failure;
        *pages = r.pages;
        *reason = openReason.c_str();
        return nullptr;
    } catch (const std::exception& e) {
        openReason = e.what();
        *failure = TESSARO_OPEN_REFUSED;
        *reason = openReason.c_str();
        return nullptr;
    }
    VipsImage* first = image->images.front();
    facts->format = image->format.c_str();
    facts->width = vips_image_get_width(first);
    facts->height = vips_image_get_height(first);
    facts->bands = vips_image_get_bands(first);
    facts->bitsPerSample = bitsOf(sampleFormatOf(vips_image_get_format(first)));
    facts->sampleKind = image->sampleKind.c_str();
    facts->colours = image->colours.c_str();
    facts->alpha = vips_image_hasalpha(first) != 0;
    facts->iccProfile = vips_image_get_typeof(first, VIPS_META_ICC_NAME) != 0;
    facts->page = page;
    facts->pages = image->pages;
    facts->treatment = image->treatment.c_str();
    return image.release();
}

// The next rows the plain way: pieces of the library's pipeline, top to bottom; `stride` 0 keeps
// one row's room only (rows read and dropped).
int readPlain(TessaroImage& lib, int rows, unsigned char* out, ptrdiff_t stride, ChannelOrder order, int* failedRow, const char** reason)
{
    auto fail = [&](const std::string& why) {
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
        vips_error_clear();
        forgetWarnings();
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

int readRows(TessaroImage* image, int rows, unsigned char* out, ptrdiff_t stride, int bgr, int* failedRow, const char** reason)
{
    TessaroImage& lib = *image;
    const ChannelOrder order = bgr ? ChannelOrder::Bgr : ChannelOrder::Rgb;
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
    return readPlain(lib, rows, out, stride, order, failedRow, reason);
}

void close(TessaroImage* image) { delete image; }

constexpr TessaroLoaderModule table{TESSARO_LOADER_MODULE_VERSION, isLoadable, setThreads, open, readRows, close};

}  // namespace
}  // namespace tessaro::loader

extern "C" __attribute__((visibility("default"))) const TessaroLoaderModule* tessaro_loader_module() { return &tessaro::loader::table; }
