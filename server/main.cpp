// tessaro-serve: a pyramid folder on the web, for a browser on this machine by default.
//   tessaro-serve [--port N] [--bind ADDRESS] [--public-url URL] [--trust-proxy] [--max-age SECONDS] [--label TEXT] [--log FILE] FOLDER
//   tessaro-serve --write FOLDER
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_format.hpp"
#include "platform/option_words.hpp"
#include "reader/pyramid.hpp"
#include "server/public_address.hpp"
#include "server/pyramid_server.hpp"
#include "server/web_errors.hpp"
#include "page/web_site.hpp"

#ifndef TESSARO_VERSION
// Used only when the build does not define the version itself.
#define TESSARO_VERSION "0.4.0"
#endif

namespace {

using namespace tessaro;

constexpr const char* programName = "tessaro-serve";
// These values are also listed at the end of the usage text, so a change here needs the same
// change there.
constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitBadOptions = 2;
constexpr int exitNoPyramid = 3;
constexpr int exitWriteFailed = 4;

// Printed with fputs, not as a format, so the percent sign in maps%2F1890 stands single. As a raw
// string it also keeps \xHH as typed, and it ends at the first closing parenthesis followed by a
// double quote, a pair the text must therefore not contain.
constexpr const char* usage = R"(Usage: tessaro-serve [--port N] [--bind ADDRESS] [--public-url URL] [--trust-proxy]
                    [--max-age SECONDS] [--label TEXT] [--log FILE] FOLDER
       tessaro-serve --write [--force] FOLDER

Serves the pyramid in FOLDER (the level files 1.tsr .. N.tsr of tessaro-convert) with the viewer page
at /, to be opened in a browser at the address printed. The level files are answered with range
requests, one cell per request; nothing but the page, pyramid.json and the pyramid's level files is
served, each level from the file it opened and checked (links are not followed). The pyramid is
also an IIIF image service (Image API 3.0, level 2) at /iiif, with a Presentation 3 manifest at
/iiif/manifest.json: IIIF viewers open either; a tile that is one cell is that cell's own bytes, any
other region, size, rotation, quality (color, gray, bitonal) or format (jpg, png) is made from the
level nearest its scale. Ctrl-C or SIGTERM stops the server.

A FOLDER that holds no level files but pyramid folders below it (at any depth; links and hidden
folders are not followed) is served as a collection: the pyramid in FOLDER/NAME has its page at
/NAME/, its image service at /iiif/NAME (NAME one escaped identifier: maps/1890 as maps%2F1890)
with /iiif/NAME/info.json and /iiif/NAME/manifest.json, and /iiif/collection.json is a IIIF
collection of them all (/ links each page). Pyramids are opened on first request, at most 64
kept open.

Options (each also as --opt=VALUE):
  --port N        port to listen on, 0 for any free one (default 8080)
  --bind ADDRESS  address to listen on (default 127.0.0.1, this machine only; ::1 for IPv6); any
                  other address serves the folder to the network, and a line says so
  --public-url URL
                  the address clients reach the server at (https://example.org/images): the base
                  of every IIIF id and Location; without it each request's Host is used (refused
                  with 400 unless it is a plain host[:port]) and those answers carry Vary: Host
  --trust-proxy   take that address from the proxy in front (Forwarded, X-Forwarded-Proto,
                  X-Forwarded-Host) without --public-url; only behind a proxy that sets them
  --max-age SECONDS
                  how long browsers and CDNs may keep a range of a level file or an image tile
                  without asking again (Cache-Control: public, max-age=SECONDS, must-revalidate;
                  then they revalidate with the ETag); 0 for no-cache (default 3600)
  --label TEXT    the label of the IIIF manifest, or of the collection (default: the folder's name;
                  in a collection each manifest is labelled with its NAME)
  --log FILE      one line per request: client, method, target, Range, status, length ("-": stdout),
                  control characters and bytes past ASCII written \xHH
  --write         write the page, its scripts, pyramid.json and the IIIF manifest.json (naming the
                  service at --public-url, else http://127.0.0.1:8080) into FOLDER for a static web
                  server that honours range requests, and exit; files there that are not the page's
                  (your own index.html), and links, are left alone and named (exit 4)
  --force         with --write, replace those files too (a link itself, never what it leads to)
  --help          this text
  --version       the program's version

Exit status: 0 done, 1 cannot listen (the port in use) or no page files, 2 bad options, 3 no pyramid
in FOLDER (nor below it), 4 cannot write.
)";

// The values used when an option is absent; port, bind and maxAge repeat the defaults named in the
// usage text. An empty log means no request log, and an empty publicUrl leaves the address to be
// found for each request.
struct Options {
    bool help = false;
    bool version = false;
    bool write = false;
    bool force = false;
    int port = 8080;
    std::string bind = "127.0.0.1";
    std::string log;
    std::string folder;
    std::string publicUrl;
    bool trustProxy = false;
    std::string label;
    int maxAge = 3600;
};

// Not derived from std::exception, so it has to be caught by name; main does that around
// parseOptions and turns it into the bad options status.
struct UsageError {
    std::string message;
};

// Reads all the words before looking at the folder, so options may stand on either side of it. An
// option given twice keeps its last value, and the first word that cannot be used ends the parse
// with UsageError.
Options parseOptions(const std::vector<std::string>& args)
{
    Options o;
    platform::OptionWords<UsageError> words(args);
    while (words.next()) {
        const std::string& name = words.name();
        if (name == "--port") {
            const std::string text = words.value();
            int port = -1;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
            // from_chars stops at the first character that is no digit, so the end is compared
            // too: "80x" parses as 80 but leaves the x and is refused. "-1" and "70000" parse
            // whole and fail the range test, and an empty text sets the error.
            if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
                throw UsageError{platform::formatMessage(web::message::PortNotANumber, {text})};
            o.port = port;
        } else if (name == "--bind") {
            o.bind = words.value();
            if (o.bind.empty()) throw UsageError{std::string(web::message::BindNeedsAddress)};
        } else if (name == "--log") {
            o.log = words.value();
        } else if (name == "--public-url") {
            const std::string text = words.value();
            const auto base = web::publicUrlBase(text);
            if (!base) throw UsageError{platform::formatMessage(web::message::PublicUrlInvalid, {text})};
            o.publicUrl = *base;
        } else if (name == "--max-age") {
            const std::string text = words.value();
            int seconds = -1;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            // The same whole-text test as for the port. The upper bound is 365 days of 86400
            // seconds, and 0 is allowed because it selects no-cache.
            if (error != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 31536000)
                throw UsageError{platform::formatMessage(web::message::MaxAgeNotANumber, {text})};
            o.maxAge = seconds;
        } else if (name == "--label") {
            o.label = words.value();
        } else if (name == "--trust-proxy") {
            words.flag(o.trustProxy);
        } else if (name == "--write") {
            words.flag(o.write);
        } else if (name == "--force") {
            words.flag(o.force);
        } else if (name == "--help" || name == "-h") {
            words.flag(o.help);
        } else if (name == "--version") {
            words.flag(o.version);
        } else {
            throw UsageError{platform::formatMessage(web::message::UnknownOption, {name})};
        }
    }
    const std::vector<std::string>& positional = words.positional();
    // Must come before the folder is checked, so that --help and --version work without one;
    // folder stays empty then.
    if (o.help || o.version) return o;
    if (positional.empty()) throw UsageError{std::string(web::message::FolderMissing)};
    // Names the second word, the first one that is too many.
    if (positional.size() > 1) throw UsageError{platform::formatMessage(web::message::TooManyArguments, {positional[1]})};
    o.folder = positional[0];
    return o;
}

// Writes to stderr, which keeps messages out of a log sent to stdout, and returns the status so
// that a caller can report and leave in one statement.
int fail(int status, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", programName, message.c_str());
    return status;
}

// unique_ptr calls its deleter only for a pointer that is not null, so fclose never gets the null
// of a failed fopen.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Runs the server until a signal stops it or it ends by itself. The order matters: open the log,
// block the signals, listen, print the address, start the watcher, run, then join the watcher.
int serve(const Options& options)
{
    // Owns only a file opened here; log is the plain pointer passed on and may be stdout, which
    // must not be closed. Declared before the server, it is destroyed after it, so the file stays
    // open for the server's whole life.
    std::unique_ptr<std::FILE, FileCloser> logFile;
    std::FILE* log = nullptr;
    if (options.log == "-") {
        log = stdout;
    } else if (!options.log.empty()) {
        // Append mode keeps the lines of earlier runs.
        logFile.reset(std::fopen(options.log.c_str(), "a"));
        if (!logFile) return fail(exitWriteFailed, platform::formatMessage(web::message::CannotOpenLog, {options.log, std::strerror(errno)}));
        log = logFile.get();
    }

    // Ctrl-C and SIGTERM are taken by one thread that stops the server; the serving threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Done before the server and the watcher exist, because a new thread inherits the mask of the
    // one that creates it. A thread started earlier would leave the signals unblocked, and the
    // default action of SIGINT or SIGTERM would end the process without a stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    web::ServeOptions serveOptions;
    serveOptions.folder = options.folder;
    serveOptions.bind = options.bind;
    serveOptions.port = options.port;
    serveOptions.log = log;
    serveOptions.publicUrl = options.publicUrl;
    serveOptions.trustProxy = options.trustProxy;
    serveOptions.label = options.label;
    serveOptions.maxAge = options.maxAge;
    web::PyramidServer server(serveOptions);
    // Comes before the lines below so that no address is printed if it throws, and because with
    // port 0 the system picks the number only when the socket is bound.
    server.listen();
    if (!web::isLoopbackAddress(options.bind))
        std::printf("%s\n", platform::formatMessage(web::message::OpenToTheNetwork, {options.bind, options.folder}).c_str());
    // A count is present for a collection and absent for a single pyramid, which is reported by
    // its levels instead. A collection of one prints "1 pyramid", any other number "pyramids".
    if (const auto pyramids = server.pyramidCount())
        std::printf("Serving %zu pyramid%s under %s at %s  (Ctrl-C stops)\n", *pyramids, *pyramids == 1 ? "" : "s", options.folder.c_str(),
                    server.url().c_str());
    else
        std::printf("Serving %d level%s of %s at %s  (Ctrl-C stops)\n", server.levelCount(), server.levelCount() == 1 ? "" : "s",
                    options.folder.c_str(), server.url().c_str());
    // stdout is fully buffered when it goes to a pipe or a file, so without the flush a program
    // waiting for the address would not see it while the server runs.
    std::fflush(stdout);

    // Holds a reference to server, so the thread has to be joined before this function returns.
    std::thread watcher([&server, stopSignals] {
        int signal = 0;
        // Takes the signal as an ordinary call, so stop runs on a normal thread and not inside a
        // signal handler, where locking and allocating are not allowed.
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    server.run();
    // Wakes the watcher when the server ended by itself; a watcher that stopped it has returned already.
    pthread_kill(watcher.native_handle(), SIGTERM);
    // Returns at once when the watcher has stopped the server itself; otherwise it waits for the
    // SIGTERM just sent to end sigwait, and the stop that follows comes after run has returned.
    watcher.join();
    std::printf("stopped\n");
    return exitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        // Skips the program's name; with an argc of 0 both ends are argv and the list is empty.
        options = parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const UsageError& e) {
        return fail(exitBadOptions, platform::formatMessage(web::message::SeeHelp, {e.message}));
    }
    if (options.help) {
        std::fputs(usage, stdout);
        return exitOk;
    }
    if (options.version) {
        std::printf("%s %s\n", programName, TESSARO_VERSION);
        return exitOk;
    }
    try {
        if (options.write) {
            // The files are written before printf starts, so a throw leaves no "wrote" line
            // behind.
            std::printf("wrote %s\n", web::writeSite(options.folder, options.force, options.publicUrl, options.label).c_str());
            return exitOk;
        }
        // Exceptions from setting up the server pass through serve to the handlers below, which
        // choose the exit status by type.
        return serve(options);
    } catch (const reader::EPyramidUnreadable& e) {
        return fail(exitNoPyramid, e.what());
    } catch (const web::ESiteNotOurs& e) {
        return fail(exitWriteFailed, e.what());
    } catch (const web::ESiteError& e) {
        // The same error has two meanings: with --write the folder could not be written, status 4;
        // when serving, the page's files are at fault, status 1.
        return fail(options.write ? exitWriteFailed : exitFailed, e.what());
    } catch (const web::EServeError& e) {
        return fail(exitFailed, e.what());
    } catch (const std::exception& e) {
        // Last, because handlers are tried in order and this one takes whatever derives from
        // std::exception.
        return fail(exitFailed, e.what());
    }
}
