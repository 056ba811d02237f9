#pragma once
// Errors of the preview: a temporary folder or file of its round trip that cannot be made or written.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::preview {

class EPreviewError : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// Filled in by platform::formatMessage with the folder or the file.
inline constexpr std::string_view NoTemporaryFolder = R"(Cannot create a temporary folder for the preview in "%s")";
inline constexpr std::string_view CannotWriteTemporary = R"(Cannot write the preview's temporary file "%s")";
}  // namespace message

}  // namespace tessaro::preview
