#pragma once
// The command line of tessaro-view: the window with an optional pyramid to open, or a snapshot of a
// region of one level written as PNG without any window.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::viewer {

// Exit statuses of a snapshot, as the converter's.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;       // out of memory, anything not listed below
inline constexpr int exitBadOptions = 2;   // also a level the pyramid lacks, a region outside the level
inline constexpr int exitBadPyramid = 3;   // the pyramid, the level or a cell of the region cannot be read
inline constexpr int exitWriteFailed = 4;  // OUT.png cannot be written

// A rectangle of level pixels.
struct LevelRegion {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct ViewerOptions {
    bool help = false;
    bool version = false;
    std::optional<std::string> snapshot;  // OUT.png
    std::optional<int> level;             // default 1
    std::optional<LevelRegion> region;    // default the whole level
    std::optional<int> cacheMiB;          // default the setting, 256 at first
    std::optional<int> threads;           // default defaultWorkerThreads()
    std::string path;                     // FOLDER or FILE.tsr; may be empty for the window
};

// A command line that cannot be run; the message is one line without the program's name.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the line asks for no window: --snapshot, --help or --version.
bool wantsNoWindow(const std::vector<std::string>& args);

// Reads the arguments after the program name; accepts "--opt VALUE" and "--opt=VALUE", and "--" to
// end the options. Raises UsageError.
ViewerOptions parseViewerOptions(const std::vector<std::string>& args);

std::string viewerUsageText();

}  // namespace tessaro::viewer
