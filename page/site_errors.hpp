#pragma once
// Errors and messages of the viewer page's files: files that cannot be found, read or written beside
// a pyramid, and files in the folder that are not ours.
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::web {

// The viewer page's files are missing, or cannot be written beside a pyramid.
class ESiteError : public Exception {
public:
    using Exception::Exception;
};

// A file of the page that --write would replace is not ours (or is a link): nothing was written.
class ESiteNotOurs : public Exception {
public:
    using Exception::Exception;
};

namespace message {
inline constexpr std::string_view SiteNotFound = "the viewer page's files are not installed; looked in %s";
inline constexpr std::string_view SiteLibraryMissing =
    "the viewer page's library (OpenSeadragon) is not in %s; run scripts/web_deps.sh in the source tree, then build again";
inline constexpr std::string_view SiteCannotWrite = "cannot write %s: %s";
inline constexpr std::string_view SiteCannotRead = "cannot read %s";
inline constexpr std::string_view SiteCannotReadBecause = "cannot read %s: %s";
inline constexpr std::string_view SiteNotOurs = "%s is not a file of the viewer page (the user's own?); left as it is. --force replaces it";
inline constexpr std::string_view SiteIsALink = "%s is a link; left as it is, and nothing is ever written through it";
}  // namespace message

}  // namespace tessaro::web
