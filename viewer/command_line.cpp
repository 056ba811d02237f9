/*
 * Reads the command line in two steps: a scan tells whether a window is needed at all, and the
 * full parse then fills one ViewerOptions or raises UsageError at the first fault. The scan works
 * on the raw words, so it can run before a Qt application object exists. Rules that join several
 * options are checked once the words are all read. The pyramid is not opened here, so whether a
 * level exists or a region fits in it is not known yet.
 */
#include "viewer/command_line.hpp"

#include "platform/option_words.hpp"

namespace tessaro::viewer {
namespace {

using platform::quoted;
using platform::wholeNumber;

// "X,Y,W,H": four whole numbers, X and Y at least 0, W and H at least 1.
LevelRegion regionOf(const std::string& text)
{
    int parts[4] = {};
    std::size_t at = 0;
    // The fourth turn takes all that is left, so a fifth number is not dropped unseen but reaches
    // wholeNumber inside the fourth part. For 10,20,300,400 the parts start at 0, 3, 6 and 10.
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = i < 3 ? text.find(',', at) : text.size();
        if (comma == std::string::npos) throw UsageError("--region must be X,Y,W,H, not " + quoted(text));
        const std::optional<int> n = wholeNumber(text.substr(at, comma - at));
        // The optional is tested first because an empty one must not be dereferenced. 0,0,0,5
        // fails at its third number: a corner may be 0, a side may not.
        if (!n || *n < (i < 2 ? 0 : 1))
            throw UsageError("--region must be X,Y,W,H with X, Y at least 0 and W, H at least 1, not " + quoted(text));
        parts[i] = *n;
        at = comma + 1;
    }
    return {parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

// Compares words without knowing which are values, so --level --help counts as asking for help.
// parseViewerOptions must find --help and --version by the same rule and stop at the same --, or
// main would go on to a snapshot with none set.
bool wantsNoWindow(const std::vector<std::string>& args)
{
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h" || a == "--version" || a == "--snapshot" || a.rfind("--snapshot=", 0) == 0) return true;
    }
    return false;
}

ViewerOptions parseViewerOptions(const std::vector<std::string>& args)
{
    ViewerOptions o;
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") o.help = true;
        if (a == "--version") o.version = true;
    }
    // Help and version win over faults elsewhere in the line: --bogus --help returns here before
    // --bogus is looked at.
    if (o.help || o.version) return o;

    platform::OptionWords<UsageError> words(args);
    while (words.next()) {
        const std::string& name = words.name();
        const auto atLeastOne = [&](const std::string& text) {
            const std::optional<int> n = wholeNumber(text);
            if (!n || *n < 1) throw UsageError(name + " must be a whole number of at least 1, not " + quoted(text));
            return *n;
        };
        if (name == "--snapshot") {
            o.snapshot = words.value();
            // The optional being set is what selects a snapshot below, so an empty name is refused
            // here.
            if (o.snapshot->empty()) throw UsageError("--snapshot needs a file name");
        } else if (name == "--level") {
            o.level = atLeastOne(words.value());
        } else if (name == "--region") {
            o.region = regionOf(words.value());
        } else if (name == "--cache-mib") {
            o.cacheMiB = atLeastOne(words.value());
        } else if (name == "--threads") {
            o.threads = atLeastOne(words.value());
        } else {
            throw UsageError("unknown option " + quoted(name));
        }
    }
    const std::vector<std::string>& positional = words.positional();
    if (positional.size() > 1) throw UsageError("too many arguments: " + quoted(positional[1]));
    if (!positional.empty()) o.path = positional[0];
    // Checked after the loop because --level may come before --snapshot. The path may stay empty
    // only for a window; --cache-mib and --threads pass in both modes.
    if (o.snapshot) {
        if (o.path.empty()) throw UsageError("--snapshot needs a FOLDER");
    } else {
        if (o.level) throw UsageError("--level goes with --snapshot");
        if (o.region) throw UsageError("--region goes with --snapshot");
    }
    return o;
}

std::string viewerUsageText()
{
    // The text must keep its last line break, as main prints it with fputs, which adds none. Its
    // defaults and exit statuses are typed by hand, so they have to follow any change to the
    // constants.
    return R"(Usage: tessaro-view [--cache-mib N] [--threads N] [FOLDER | FILE.tsr | URL]
       tessaro-view --snapshot OUT.png [--level K] [--region X,Y,W,H] FOLDER | FILE.tsr | URL

Shows the pyramid of FOLDER (its level files 1.tsr .. N.tsr), of the folder of FILE.tsr, or at URL
(http://HOST[:PORT]/PATH/ or https://, read with range requests from tessaro-serve or any web server
that honours them) in a window: fitted at first; the wheel, + and -, a double click and the buttons
zoom, dragging and the arrow keys pan, Home and End go to the image's corners, R turns the view and M
mirrors it, Ctrl+S saves it as PNG, F11 is full screen, F1 lists every key. An address opens while the
window goes on answering (Esc cancels). Cells are read and decoded on demand for the part of the
image in view, reduced when the view shows them reduced.
Over HTTP no answer is read past the bytes asked for (4 MiB for pyramid.json); a wrong Content-Range,
a redirect to another server, a pyramid replaced on the server (another ETag or size) and an answer
not whole within 30 s are each named. In the window a cell whose read failed so is not loaded (never
drawn as damaged) and is asked for again by the next view; a pyramid replaced on the server is opened
again at the same place (at most once in 5 s).

Options (each also as --opt=VALUE):
  --cache-mib N        memory for decoded cells, in MiB, kept as the setting for later runs
                       (default: the last setting, 256 at first)
  --threads N          threads that read and decode cells (default: the cores, at most 4)
  --snapshot OUT.png   no window: write the pixels of a level, exactly as its cells decode, into
                       OUT.png (24-bit RGB), a row of cells at a time (memory: one row of cells)
  --level K            the level of the snapshot, 1 being full resolution (default 1)
  --region X,Y,W,H     the W x H pixels of the level whose top-left pixel is X, Y (level pixels;
                       default the whole level); it must lie inside the level
  --help               this text
  --version            the program's version

Exit status of --snapshot:
  0    OUT.png was written
  1    it failed otherwise (out of memory)
  2    bad options, a level the pyramid lacks, or a region outside the level
  3    the pyramid, the level or a cell of the region cannot be read (a damaged file, a level that
       does not belong with level 1, a cell a stopped run never wrote, a server that ignores ranges)
  4    OUT.png cannot be written
)";
}

}  // namespace tessaro::viewer
