/*
 * Finds, loads and calls the image loader module through a table of C functions, and turns its
 * return codes and C strings into the exceptions and facts of the header. The module is looked up
 * once per process, and its outcome, good or bad, is shared by the functions here. An ImageLoader
 * takes the table first, opens its image through it, copies the facts out, then reads rows
 * strictly forward. A failed read ends that loader's use for rows.
 */
#include "loader/image_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "loader/loader_module.h"
#include "platform/message_format.hpp"

#ifndef TESSARO_LOADER_MODULE_FILE
#error "TESSARO_LOADER_MODULE_FILE: the module's file name"
#endif

namespace tessaro::loader {

namespace {

// Where the module may lie, from the folder of the running program: beside it, then the module's
// folder of the install tree (and of the build tree, laid out alike) seen from a program in bin/ and
// from the window in its own folder under libexec/.
std::vector<std::filesystem::path> modulePlaces()
{
    std::error_code error;
    // The link gives the program's own folder, whatever the working directory; the working
    // directory serves only when the link cannot be read.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder = error ? std::filesystem::current_path(error) : program.parent_path();
    std::vector<std::filesystem::path> places;
    for (const char* relative : {".", TESSARO_LOADER_MODULE_FROM_BIN, TESSARO_LOADER_MODULE_FROM_WINDOW}) {
        // Normalising makes the comparison below work on text alone: folder/./file becomes
        // folder/file. Without it one place could be tried and named in the error twice.
        const std::filesystem::path place = (folder / relative / TESSARO_LOADER_MODULE_FILE).lexically_normal();
        bool seen = false;
        for (const auto& p : places) seen = seen || p == place;
        if (!seen) places.push_back(place);
    }
    return places;
}

// Either table is set, or missing holds the text for the error.
struct Module {
    const TessaroLoaderModule* table = nullptr;
    std::string missing;  // why there is none: the places looked at, or why the one found failed
};

// The module, opened the first time a source needs it and kept for the rest of the process.
const Module& module()
{
    // The language runs this initialiser once, even with several threads calling. A failure is
    // kept as well: a module installed later is not noticed until the program restarts.
    static const Module opened = [] {
        Module m;
        std::string places;
        for (const auto& place : modulePlaces()) {
            places += (places.empty() ? "" : " or ") + place.string();
            // Only an absent file moves the search on. One that is present but fails ends it, so
            // the error names that file and its reason.
            if (access(place.c_str(), F_OK) != 0) continue;
            // RTLD_NOW makes unresolved symbols fail here, where they can be reported, rather than
            // at a first call during decoding.
            void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* reason = dlerror();
                m.missing = place.string() + " (" + (reason ? reason : "it cannot be loaded") + ")";
                return m;
            }
            const auto entry = reinterpret_cast<TessaroLoaderModuleEntry>(dlsym(handle, TESSARO_LOADER_MODULE_ENTRY));
            const TessaroLoaderModule* table = entry ? entry() : nullptr;
            // The version must be compared before any function of the table is used. A file
            // without the entry symbol gets the same message.
            if (!table || table->version != TESSARO_LOADER_MODULE_VERSION) {
                m.missing = place.string() + " (a module of another version)";
                return m;
            }
            m.table = table;
            return m;
        }
        m.missing = places;
        return m;
    }();
    return opened;
}

const TessaroLoaderModule& moduleFor(const std::string& path)
{
    const Module& m = module();
    if (!m.table) RaiseError<EImageModuleMissing>(platform::formatMessage(message::ImageModuleMissing, {path, m.missing}));
    return *m.table;
}

}  // namespace

bool isLoadableImage(const std::string& path) { return moduleFor(path).isLoadable(path.c_str()) != 0; }

void setLoaderThreads(int threads)
{
    // Unlike moduleFor, this does not raise when there is no table, but it does open the module if
    // nothing has yet.
    if (const TessaroLoaderModule* table = module().table) table->setThreads(threads);
}

struct ImageLoader::Library {
    const TessaroLoaderModule* table = nullptr;
    TessaroImage* image = nullptr;
    // Also runs when the ImageLoader constructor raises; image is then still null and there is
    // nothing to close.
    ~Library()
    {
        if (image) table->close(image);
    }
};

ImageLoader::ImageLoader(const std::string& path, const LoadOptions& options)
    : path_(path), options_(options), library_(std::make_unique<Library>())
{
    library_->table = &moduleFor(path);
    TessaroImageFacts f{};
    int failure = 0, pages = 0;
    const char* reason = nullptr;
    TessaroOpenOptions o{};
    o.page = options.page;
    for (std::size_t i = 0; i < 3; ++i) o.background[i] = options.background[i];
    o.keepOrientation = options.keepOrientation ? 1 : 0;
    o.maxPixels = options.maxPixels;
    o.acceptDamaged = options.acceptDamaged ? 1 : 0;
    library_->image = library_->table->open(path.c_str(), &o, &f, &failure, &pages, &reason);
    if (!library_->image) {
        // Pages count from 0 in the options but from 1 in the message: page 4 asked of a
        // three-page file reads "has 3 page(s): there is no page 5".
        if (failure == TESSARO_OPEN_NO_SUCH_PAGE)
            RaiseError<EImageOpenError>(platform::formatMessage(message::ImageNoSuchPage, {path, pages, options.page + 1}));
        RaiseError<EImageOpenError>(platform::formatMessage(message::ImageCannotOpen, {path, std::string(reason ? reason : "")}));
    }
    facts_.format = f.format;
    facts_.width = f.width;
    facts_.height = f.height;
    facts_.bands = f.bands;
    facts_.bitsPerSample = f.bitsPerSample;
    facts_.sampleKind = f.sampleKind;
    facts_.colours = f.colours;
    facts_.alpha = f.alpha != 0;
    facts_.iccProfile = f.iccProfile != 0;
    facts_.pages = f.pages;
    facts_.page = f.page;
    facts_.treatment = f.treatment;
    facts_.orientation = f.orientation;
    facts_.decodedWhole = f.decodedWhole ? f.decodedWhole : "";
    facts_.maxPixels = f.maxPixels;
}

std::optional<ImageDamage> ImageLoader::damage() const
{
    int first = -1, last = -1;
    const char* reason = library_->table->damage(library_->image, &first, &last);
    if (!reason) return std::nullopt;
    return ImageDamage{reason, first, last};
}

// Defined here because destroying the unique_ptr needs the complete Library, which the header only
// declares.
ImageLoader::~ImageLoader() = default;

void ImageLoader::readRows(int rows, std::uint8_t* out, std::ptrdiff_t stride, ChannelOrder order)
{
    if (rows <= 0) return;
    // Sets failed_ before raising, so every later request for one or more rows is refused without
    // calling the module.
    auto fail = [&](int row, const std::string& reason) {
        failed_ = true;
        RaiseError<EImageReadError>(platform::formatMessage(message::ImageReadFailed, {path_, row, reason}));
    };
    if (failed_) fail(rowsRead_, "an earlier read of the file failed");
    // With 90 of 100 rows read, asking for 20 names row 109 and reads nothing, not even the 10
    // left.
    if (rowsRead_ + rows > facts_.height) fail(rowsRead_ + rows - 1, "the image has fewer rows");
    int failedRow = 0;
    const char* reason = nullptr;
    if (library_->table->readRows(library_->image, rows, out, stride, order == ChannelOrder::Bgr ? 1 : 0, &failedRow, &reason) != 0)
        fail(failedRow, reason ? reason : "");
    // Counted only after the whole band succeeded, so a failed band adds nothing to rowsRead.
    rowsRead_ += rows;
}

}  // namespace tessaro::loader
