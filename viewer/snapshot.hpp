#pragma once
// The pixels of a region of one level exactly as its cells decode, for scripts and tests, without a
// window.
#include <QImage>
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
}  // namespace message

// The region's pixels, 24-bit RGB, top row first, copied from the decoded cells it meets. Raises
// ERegionOutside for a region not inside the level, and the reader's ECellInvalid for a cell that
// cannot be read or decoded, or that a stopped run left empty; a null image when memory runs out.
QImage renderRegion(const reader::LevelFile& level, int levelNumber, const LevelRegion& region);

// --snapshot: opens the pyramid, renders the region and writes the PNG. Messages go to `errors`
// behind the program's name; returns the exit status.
int runSnapshot(const ViewerOptions& options, std::ostream& errors);

}  // namespace tessaro::viewer
