#pragma once
// Errors of the JPEG tile codec: whatever the library refuses, by its message code.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::jpeg {

class EJPEG : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// Filled in by platform::formatMessage with the library's message code.
inline constexpr std::string_view JpegError = "JPEG error #%d";
}  // namespace message

}  // namespace tessaro::jpeg
