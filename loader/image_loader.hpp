#pragma once
// Images of the formats other than our own bitmap layout (TIFF, PNG, JPEG, PPM/PGM, WebP, JPEG 2000,
// HEIF, slides...), decoded by libvips as a loader only: opened with their header read, then their
// rows handed over top to bottom as 8-bit RGB, a band at a time, never the image whole. The library's
// operation cache is off, its threads are bounded by setLoaderThreads, and it prints nothing: its
// reasons come back in the errors, which name the file.
// Everything of the library lies in the image loader module, a shared library beside the programs
// that is opened the first time a file needs it: a program that reads only our own bitmaps never
// loads it, nor the library.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "loader/row_conversion.hpp"
#include "platform/exception.hpp"

namespace tessaro::loader {

// A file the loader refuses when it is opened: not an image it knows, damaged in its header, a page
// it lacks. The message names the file and the library's reason.
class EImageOpenError : public Exception {
public:
    using Exception::Exception;
};

// The module is not where the programs look for it, or cannot be loaded: no file other than our own
// bitmaps can be read.
class EImageModuleMissing : public EImageOpenError {
public:
    using EImageOpenError::EImageOpenError;
};

// A read of rows that failed part-way (a truncated or damaged file); the message names the file,
// the row and the library's reason.
class EImageReadError : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// The path, then the library's reason.
inline constexpr std::string_view ImageCannotOpen = R"(The source file "%s" cannot be read as an image: %s)";
// The path, the pages it holds, then the page asked for.
inline constexpr std::string_view ImageNoSuchPage = R"(The source file "%s" has %d page(s): there is no page %d)";
// The path, the row (0 = top), then the library's reason.
inline constexpr std::string_view ImageReadFailed = R"(The source file "%s" cannot be read at row %d: %s)";
// The path, then where the module was looked for.
inline constexpr std::string_view ImageModuleMissing =
    R"(The source file "%s" is not a BMP file: images other than BMP need the image loader module, not found at %s)";
}  // namespace message

// An image that its decoder holds whole is refused past a number of pixels: the one given, or by
// default one that keeps what the decoder holds to about 64 MiB: 8388608 (4096 x 2048) for a GIF,
// WebP, HEIF/AVIF or JPEG XL, whose decoders hold 6 to 8 bytes a pixel; 16777216 (4096 x 4096) for a
// progressive JPEG, an interlaced PNG or a JPEG 2000 of one tile (3 to 4); 33554432 (8192 x 4096) for
// an image turned upright, which is held on disk past 16 MiB.
inline constexpr std::int64_t kindsMaxPixels = 0;

struct LoadOptions {
    int page = 0;                    // 0 = the first
    Background background = white;   // what alpha is drawn over
    bool keepOrientation = false;    // the pixels as stored, whatever the orientation tag says
    std::int64_t maxPixels = kindsMaxPixels;  // the most pixels of an image decoded whole (0: each kind's own)
    bool acceptDamaged = false;      // damage the decoder reports is noted (damage()) instead of refused
};

// The facts of an opened image.
struct ImageFacts {
    std::string format;       // "PNG", "TIFF", "JPEG", ...
    int width = 0;
    int height = 0;
    int bands = 0;            // as the file holds them, alpha included
    int bitsPerSample = 0;    // 8, 16, 32, ...
    std::string sampleKind;   // "unsigned", "float", ...
    std::string colours;      // "RGB", "grey", "CMYK", ...
    bool alpha = false;
    bool iccProfile = false;
    int pages = 1;
    int page = 0;
    std::string treatment;    // what the reading does: "alpha drawn over white"
    int orientation = 1;      // the orientation tag (1 to 8); width and height are those of the upright picture
    std::string decodedWhole; // why the decoder holds the image whole ("a GIF"); empty when it is read in pieces
    std::int64_t maxPixels = 0;  // the limit such an image is held to
};

// Damage the decoder reported while the rows were read (with acceptDamaged): its words and the rows
// read when it came (-1 when it came before any).
struct ImageDamage {
    std::string reason;
    int firstRow = -1;
    int lastRow = -1;
};

// Whether the library recognises the file as an image of a format it reads (by its first bytes;
// nothing is decoded). Formats that are no raster (documents, tables) and the bitmap layout our own
// reader handles are not taken. Raises EImageModuleMissing.
bool isLoadableImage(const std::string& path);

// The library's threads for the decoding and the colour handling (at least 1); nothing when the
// module is missing.
void setLoaderThreads(int threads);

class ImageLoader {
public:
    // Opens the file and reads its header for sequential reading. Raises EImageOpenError (and
    // EImageModuleMissing).
    ImageLoader(const std::string& path, const LoadOptions& options = {});
    ~ImageLoader();
    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    const ImageFacts& facts() const { return facts_; }
    // The next `rows` rows, top to bottom, each width x 3 bytes in `order`, row i at out + i x stride.
    // Raises EImageReadError; the loader then refuses further reads.
    void readRows(int rows, std::uint8_t* out, std::ptrdiff_t stride, ChannelOrder order = ChannelOrder::Rgb);
    // The rows handed over so far.
    int rowsRead() const { return rowsRead_; }
    // The damage met so far while reading with acceptDamaged; empty when none.
    std::optional<ImageDamage> damage() const;

private:
    struct Library;
    std::string path_;
    LoadOptions options_;
    ImageFacts facts_;
    std::unique_ptr<Library> library_;
    int rowsRead_ = 0;
    bool failed_ = false;
};

}  // namespace tessaro::loader
