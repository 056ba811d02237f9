#pragma once
// tessaro-serve's server: a pyramid folder's level files with range requests, the viewer page at "/"
// and the pyramid's description, on a thin layer over the HTTP library. Only the page's own files,
// pyramid.json and the level files of the pyramid are ever answered; every other path is 404,
// whatever its encoding, so nothing outside the folder can be reached.
#include <cstdio>
#include <memory>
#include <string>

namespace tessaro::web {

struct ServeOptions {
    std::string folder;
    std::string bind = "127.0.0.1";
    int port = 8080;        // 0: any free port
    // Connections served at once (each holds a thread while kept alive); more wait for a free one.
    int threads = 256;
    std::FILE* log = nullptr;  // one line per request when set; not owned
};

class PyramidServer {
public:
    // Opens the pyramid and loads the page's files; raises EPyramidUnreadable or ESiteError.
    explicit PyramidServer(ServeOptions options);
    ~PyramidServer();
    PyramidServer(const PyramidServer&) = delete;
    PyramidServer& operator=(const PyramidServer&) = delete;

    // Binds the address and port; returns the port (the one chosen for port 0). Raises EServeError.
    int listen();
    // Serves until stop(); listen() first.
    void run();
    // Ends run() from any thread, the signal watcher's too.
    void stop();

    std::string url() const;
    // Levels served, from the last look at the folder.
    int levelCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::web
