#pragma once
// Errors of the engine foundation: a source file that cannot be read as a supported bitmap, a run
// started without a source, and a cell size that no level can be cut by.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::engine {

// A source file refused by the header reader; the message names the file and the reason.
class ESourceError : public Exception {
public:
    using Exception::Exception;
};

// A conversion started before a source has been read (none opened, or the last one refused).
class ENoSourceRead : public Exception {
public:
    using Exception::Exception;
};

// A read inside the pixel data that failed or came up short during a conversion or a preview build:
// the file changed or could not be read after its header was checked. The message names the source,
// the byte and the system's reason.
class ESourceReadError : public ESourceError {
public:
    using ESourceError::ESourceError;
};

// A cell size that is a whole number but below 1.
class ECellSizeError : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// Filled in by platform::formatMessage: the file's path, then the numbers.
// The path, then the system's reason ("No such file or directory", "Permission denied").
inline constexpr std::string_view SourceCannotOpen = R"(The source file "%s" cannot be opened: %s)";
// The path, then what it is ("a FIFO", "a folder", "a character device").
inline constexpr std::string_view SourceNotRegular = R"(The source file "%s" cannot be opened: it is %s, not a regular file)";
// The path, then the system's reason.
inline constexpr std::string_view SourceCannotRead = R"(The source file "%s" cannot be read: %s)";
// A file without the "BM" signature whose header is no uncompressed 8-bit or 24-bit bitmap either.
inline constexpr std::string_view SourceNotBmp = R"(The source file "%s" is not a BMP file)";
inline constexpr std::string_view SourceNoColourTable =
    R"(The source file "%s" has 8 bits per pixel but has no colour table: its pixel data begins right after its headers)";
inline constexpr std::string_view SourceTooShort =
    R"(The source file "%s" is not a bitmap: it holds %d bytes, fewer than the 54 bytes of its headers)";
inline constexpr std::string_view SourceOldHeader =
    R"(The source file "%s" has an information header of %d bytes: only headers of 40 bytes or more are supported)";
inline constexpr std::string_view SourceBitCount =
    R"(The source file "%s" has %d bits per pixel: only 24-bit and 8-bit (palette) sources are supported)";
inline constexpr std::string_view SourceCompressed =
    R"(The source file "%s" is compressed (compression %d): only uncompressed sources are supported)";
inline constexpr std::string_view SourceNoWidth =
    R"(The source file "%s" has a width of %d pixels: the image must be at least 1 pixel wide)";
inline constexpr std::string_view SourceNoHeight =
    R"(The source file "%s" has a height of 0 rows: the image must be at least 1 row high)";
inline constexpr std::string_view SourceTopDown =
    R"(The source file "%s" stores its rows top-down (negative height %d): only bottom-up sources are supported)";
inline constexpr std::string_view SourceDataInHeader =
    R"(The source file "%s" puts its pixel data at offset %d, inside its %d bytes of headers)";
// The path, the offset just past the last pixel (the last row's padding may be missing) and the file's size.
inline constexpr std::string_view SourceTruncated =
    R"(The source file "%s" is truncated: its pixels end at byte %d but the file holds %d bytes)";
// The path, the width and height of the header, the file's size: more pixels than 64-bit offsets reach.
inline constexpr std::string_view SourceImpossibleSize =
    R"(The source file "%s" is truncated: its header gives %d x %d pixels, more than any file holds, but the file holds %d bytes)";
inline constexpr std::string_view NoSourceRead = "No source has been read: open a source file before starting a conversion";
// The path, the offset of the first byte not read, then the system's reason.
inline constexpr std::string_view SourceReadFailed = R"(The source file "%s" cannot be read at byte %d: %s)";
// The path and the offset of the first byte the file no longer has.
inline constexpr std::string_view SourceEndsEarly =
    R"(The source file "%s" ends before byte %d of its pixel data: it was shortened or rewritten while it was being read)";
inline constexpr std::string_view CellSizeTooSmall = "The cell size %d is not valid: a cell must be at least 1 pixel wide";
}  // namespace message

}  // namespace tessaro::engine
