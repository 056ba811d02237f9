#pragma once
// The one error hierarchy of the system: every error class derives directly from Exception and carries
// the system's own message text.
#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaro {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <std::derived_from<Exception> E>
[[noreturn]] void RaiseError(std::string_view message)
{
    throw E(std::string(message));
}

// A text that is not a whole number, given to the strict conversion.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A memory stream that cannot grow.
class EStreamError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened by a stream.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

namespace message {
inline constexpr std::string_view InvalidInteger = "'%s' is not a valid integer value";
inline constexpr std::string_view StreamOutOfMemory = "Out of memory while expanding memory stream";
inline constexpr std::string_view CannotOpenFile = "Cannot open file \"%s\"";
}  // namespace message

}  // namespace tessaro
