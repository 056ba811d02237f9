#pragma once
// Errors of the web side: the viewer page's files that cannot be found or written, and a server that
// cannot listen.
#include <string>
#include <string_view>

#include "platform/exception.hpp"

namespace tessaro::web {

// The viewer page's files are missing, or cannot be written beside a pyramid.
class ESiteError : public Exception {
public:
    using Exception::Exception;
};

// The server cannot listen on the address and port asked for.
class EServeError : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// Followed by the folders searched.
inline constexpr std::string_view SiteNotFound = "the viewer page's files are not installed; looked in ";
// Followed by the path of the file and the reason.
inline constexpr std::string_view SiteCannotWrite = "cannot write ";
inline constexpr std::string_view SiteCannotRead = "cannot read ";
// Followed by "ADDRESS:PORT".
inline constexpr std::string_view CannotListen = "cannot listen on ";
inline constexpr std::string_view CannotListenReason = " (the port is in use, or the address is not one of this machine's)";
// The note of pyramid.json when the folder served no longer holds a pyramid.
inline constexpr std::string_view NoPyramidNow = "the folder holds no pyramid now";
}  // namespace message

}  // namespace tessaro::web
