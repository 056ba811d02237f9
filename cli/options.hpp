#pragma once
// The command line of tessaro-convert.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::cli {

// Exit statuses, documented in the usage text.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;       // a codec error, memory, anything not listed below
inline constexpr int exitBadOptions = 2;
inline constexpr int exitBadSource = 3;
inline constexpr int exitWriteFailed = 4;
inline constexpr int exitProblemsFound = 5;  // --verify: a level is damaged, incomplete or does not belong
// A stop by a signal exits with 128 + the signal, as a shell reports it: the level under way was
// finished with the cells done.
inline constexpr int exitStopped = 130;    // SIGINT, Ctrl-C
inline constexpr int exitHungUp = 129;     // SIGHUP
inline constexpr int exitTerminated = 143; // SIGTERM

inline constexpr int minCellSize = 50;
inline constexpr int maxCellSize = 250;
// More levels than a source can have (one of 2 GiB has at most 8); a larger count given is limited to
// the source's own anyway.
inline constexpr int maxLevels = 32;
inline constexpr int maxThreads = 1024;

struct Options {
    bool help = false;
    bool version = false;
    bool info = false;    // SOURCE may also be a level file or a folder of them
    bool verify = false;  // decode every cell of the pyramid in `folder`
    std::string folder;
    bool quiet = false;
    bool json = false;  // --info and --verify: one JSON document on stdout
    int cellSize = 110;
    std::optional<int> levels;  // default: the source's maximum
    std::string method = "jpeg";
    std::string quality = "50";  // 1 to 100, or that with "%"; handed to the engine as the field's text
    bool grey = false;
    bool web = false;  // write the viewer page and pyramid.json beside the level files
    bool force = false;  // --web replaces files that are not ours (never writing through a link)
    int threads = 1;  // default: the number of cores
    int page = 1;     // of a multi-page source the image loader reads, from 1
    std::array<std::uint8_t, 3> background{255, 255, 255};  // what a source's alpha is drawn over
    bool averaged = false;  // --resample average: higher levels the means of the level below, 2 x 2
    bool keepOrientation = false;  // --orientation keep: a source's pixels as stored, its orientation tag not applied
    std::int64_t maxPixels = 0;  // the most pixels of a source decoded whole; 0: each kind's own limit
    bool acceptDamaged = false;  // a source whose decoder reports damage is converted as it decodes, with a warning
    std::string source;
    std::string outputFolder;
};

// A command line that cannot be run; the message is one line without the program's name.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name; accepts "--opt VALUE" and "--opt=VALUE", and "--" to
// end the options. Raises UsageError.
Options parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace tessaro::cli
