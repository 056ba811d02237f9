#pragma once
// The pixels of a region of one level exactly as its cells decode, for scripts and tests, without a
// window.
#include <iosfwd>
#include <string_view>

#include "platform/exception.hpp"
#include "reader/level_file.hpp"
#include "viewer/command_line.hpp"

namespace tessaro::viewer {

// A region that does not lie inside its level.
class ERegionOutside : public Exception {
public:
    using Exception::Exception;
};

namespace message {
// The region as given, then the level's number, width and height.
inline constexpr std::string_view RegionOutside = "--region %d,%d,%d,%d lies outside level %d (%d x %d pixels)";
inline constexpr std::string_view NoSuchLevel = "--level %d: the pyramid in %s has %d levels";
// The level file, then the first problem of a level before it.
inline constexpr std::string_view LevelPastABreak = "%s is not part of the pyramid, which ends before it: %s";
inline constexpr std::string_view OutOfMemory = "out of memory for %d x %d pixels";
inline constexpr std::string_view CannotWrite = "cannot write %s: %s";
inline constexpr std::string_view RemoteCellUnusable = "cell (column %d, row %d) cannot be read or does not decode";
// The server's failure, as the reading over HTTP words it.
inline constexpr std::string_view RemoteCellUnreadable = "cell (column %d, row %d) cannot be read: %s";
}  // namespace message

// --snapshot: opens the pyramid (a folder, a level file or an http(s):// address), and streams the
// region's pixels, exactly as its cells decode, into the PNG a row of cells at a time. Messages go to `errors`
// behind the program's name; returns the exit status.
int runSnapshot(const ViewerOptions& options, std::ostream& errors);

}  // namespace tessaro::viewer
