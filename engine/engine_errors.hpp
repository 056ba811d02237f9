#pragma once
// Errors of the engine foundation: a source file that cannot be read as a supported bitmap, and a
// cell size that no level can be cut by.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::engine {

// A source file refused by the header reader; the message names the file and the reason.
class ESourceError : public Exception {
public:
    using Exception::Exception;
};

// A cell size that is a whole number but below 1.
class ECellSizeError : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// Filled in by platform::formatMessage: the file's path, then the numbers.
inline constexpr std::string_view SourceCannotOpen =
    R"(The source file "%s" cannot be opened: it is missing, unreadable or held open by another program)";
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
inline constexpr std::string_view SourceTruncated =
    R"(The source file "%s" is truncated: its pixel data ends at byte %d but the file holds %d bytes)";
inline constexpr std::string_view CellSizeTooSmall = "The cell size %d is not valid: a cell must be at least 1 pixel wide";
}  // namespace message

}  // namespace tessaro::engine
