#pragma once
// tessaro-serve's server: a pyramid folder's level files with range requests, the viewer page at "/",
// the pyramid's description, and the pyramid as an IIIF image service under /iiif, on an event-driven
// HTTP library. Only the page's own files, pyramid.json, the IIIF answers and the level files of the
// pyramid are ever answered; every other path is 404, whatever its encoding. A level is served only
// from the descriptor it was opened and checked by, through the folder's own descriptor and without
// following a link; a name that is another file now is opened and checked again first.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace tessaro::web {

struct ServeOptions {
    std::string folder;
    std::string bind = "127.0.0.1";
    int port = 8080;        // 0: any free port
    int threads = 8;        // threads that serve the connections, each any number of them
    std::FILE* log = nullptr;  // one line per request when set; not owned
    // Connections kept at once: one past this closes the connection idle longest.
    int maxConnections = 1000;
    // A connection's request head must have arrived this long after it opened or after the last
    // answer; a kept-alive connection idle this long is closed.
    int headSeconds = 10;
    int idleSeconds = 5;
    // The base of every id and Location ("https://example.org/images", from publicUrlBase); empty:
    // the address each request was sent to, from its Host.
    std::string publicUrl = {};
    // Forwarded, X-Forwarded-Proto and X-Forwarded-Host name that address (from a proxy in front).
    bool trustProxy = false;
    std::string label = {};  // the manifest's label; empty: the folder's name
    // Seconds a cache may keep a range of a level file or an image tile without asking again (then
    // it must revalidate); 0: it asks every time (no-cache).
    int maxAge = 3600;
};

// Whether an address is this machine's alone: 127.0.0.0/8 or ::1 (either in the other's form too).
bool isLoopbackAddress(const std::string& address);

class PyramidServer {
public:
    // Opens the pyramid and loads the page's files; raises EPyramidUnreadable or ESiteError.
    explicit PyramidServer(ServeOptions options);
    ~PyramidServer();
    PyramidServer(const PyramidServer&) = delete;
    PyramidServer& operator=(const PyramidServer&) = delete;

    // Binds the address and port and starts answering; returns the port (the one chosen for port 0).
    // Raises EServeError: a port another program listens on is refused.
    int listen();
    // Waits until stop(); listen() first. Every connection is closed when it returns.
    void run();
    // Ends run() from any thread, the signal watcher's too, whatever the clients are doing.
    void stop();

    std::string url() const;
    // Levels served, from the last look at the folder (0 for a collection).
    int levelCount() const;
    // For a collection (a folder of pyramid folders): how many pyramids it holds now; nullopt for
    // one pyramid.
    std::optional<std::size_t> pyramidCount() const;
    // Connections open now (for the tests of the connection cap).
    int connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::web
