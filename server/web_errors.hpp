#pragma once
// Errors and messages of the server: a server that cannot listen, levels it does not serve.
#include <string_view>

#include "platform/exception.hpp"
#include "page/site_errors.hpp"

namespace tessaro::web {

// The server cannot listen on the address and port asked for.
class EServeError : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// "ADDRESS:PORT", then the system's reason.
inline constexpr std::string_view CannotListen = "cannot listen on %s (%s)";
inline constexpr std::string_view CannotListenInUse = "cannot listen on %s: the port is in use by another program (%s)";
// The line printed when the folder is served to more than this machine.
inline constexpr std::string_view OpenToTheNetwork =
    "Note: listening on %s, so the folder %s is served to every machine that can reach this one";
// The note of pyramid.json when the folder served no longer holds a pyramid.
inline constexpr std::string_view NoPyramidNow = "the folder holds no pyramid now";
// Reasons of a level the server does not serve; each follows "N.tsr: ".
inline constexpr std::string_view LevelIsALink = "a link; not served (the server follows no link)";
inline constexpr std::string_view LevelNotRegular = "not a regular file; not served";
inline constexpr std::string_view LevelCannotOpen = "cannot be opened (%s)";
// The command line.
inline constexpr std::string_view PortNotANumber = "--port must be a whole number from 0 to 65535, not '%s'";
inline constexpr std::string_view BindNeedsAddress = "--bind needs an address";
inline constexpr std::string_view MaxAgeNotANumber = "--max-age must be a whole number of seconds from 0 to 31536000, not '%s'";
inline constexpr std::string_view PublicUrlInvalid =
    "--public-url must be http:// or https://, a host[:port] and a plain path, with no query, not '%s'";
inline constexpr std::string_view UnknownOption = "unknown option '%s'";
inline constexpr std::string_view FolderMissing = "FOLDER is missing";
inline constexpr std::string_view TooManyArguments = "too many arguments: '%s'";
inline constexpr std::string_view CannotOpenLog = "cannot open the log %s: %s";
inline constexpr std::string_view SeeHelp = "%s (see --help)";
}  // namespace message

}  // namespace tessaro::web
