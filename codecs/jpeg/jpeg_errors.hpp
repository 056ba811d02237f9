#pragma once
// Errors of the JPEG tile codec: whatever the library refuses, by its message code and its words.
#include <string>
#include <string_view>
#include <utility>

#include "platform/exception.hpp"

namespace tessaro::jpeg {

class EJPEG : public Exception {
public:
    using Exception::Exception;
    EJPEG(const std::string& what, int code, std::string libraryText, int value0 = 0, int value1 = 0)
        : Exception(what), code_(code), values_{value0, value1}, libraryText_(std::move(libraryText)) {}
    // The library's message code, the first two numbers of its message, and its own words for it
    // ("Corrupt JPEG data: premature end of data segment"); 0 and empty for an error of ours.
    int code() const { return code_; }
    int value(int i) const { return i == 0 || i == 1 ? values_[i] : 0; }
    const std::string& libraryText() const { return libraryText_; }

private:
    int code_ = 0;
    int values_[2] = {};
    std::string libraryText_;
};

namespace message {
// Filled in by platform::formatMessage with the library's message code.
inline constexpr std::string_view JpegError = "JPEG error #%d";
}  // namespace message

}  // namespace tessaro::jpeg
