#include "server/pyramid_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "platform/positioned_file.hpp"
#include "reader/pyramid.hpp"
#include "server/byte_ranges.hpp"
#include "server/web_errors.hpp"
#include "server/web_site.hpp"

namespace tessaro::web {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t readPiece = 64 * 1024;
constexpr std::string_view pagePath = "/index.html";
constexpr std::string_view descriptionPath = "/pyramid.json";
static_assert(pagePath.substr(1) == pageName && descriptionPath.substr(1) == descriptionName);

// What the folder held at the last look: the description and the level files it lists, level k at k - 1.
struct Snapshot {
    std::string description;
    std::vector<std::string> levelPaths;
};

// Level k as "/k.tsr": the number without leading zeros, nothing else.
std::optional<int> levelOfPath(std::string_view path)
{
    constexpr std::string_view suffix = ".tsr";
    if (path.size() < 2 + suffix.size() || path[0] != '/' || path.substr(path.size() - suffix.size()) != suffix) return std::nullopt;
    const std::string_view digits = path.substr(1, path.size() - 1 - suffix.size());
    if (digits.size() > 4 || digits[0] == '0') return std::nullopt;
    int k = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return k;
}

std::shared_ptr<const Snapshot> lookAtFolder(const std::string& folder, bool raise)
{
    auto snapshot = std::make_shared<Snapshot>();
    std::optional<reader::Pyramid> pyramid;
    try {
        pyramid.emplace(reader::Pyramid::open(folder));
    } catch (const reader::EPyramidUnreadable& e) {
        if (raise) throw;
        snapshot->description = "{\n  \"format\": \"tessaro-pyramid\",\n  \"levelCount\": 0,\n  \"levels\": [],\n  \"problems\": [\"" +
                                std::string(message::NoPyramidNow) + "\"]\n}\n";
        return snapshot;
    }
    // A level file that is a link out of the folder is not served, and so neither are the levels after it.
    std::error_code ec;
    const fs::path home = fs::canonical(pyramid->folder(), ec);
    std::vector<std::string> notes;
    for (const reader::LevelFile& level : pyramid->levels()) {
        const fs::path real = fs::canonical(level.path(), ec);
        if (ec || real.parent_path() != home) {
            notes.push_back(fs::path(level.path()).filename().string() + ": a link to a file outside the folder; not served");
            break;
        }
        snapshot->levelPaths.push_back(real.string());
    }
    snapshot->description = describePyramid(*pyramid, snapshot->levelPaths.size(), notes);
    return snapshot;
}

// The body of an answer: literal text and ranges of the open file, back to back.
using Segment = std::variant<std::string, ByteRange>;

std::int64_t segmentLength(const Segment& s)
{
    return std::holds_alternative<std::string>(s) ? static_cast<std::int64_t>(std::get<std::string>(s).size())
                                                  : std::get<ByteRange>(s).length();
}

httplib::ContentProvider provideSegments(std::shared_ptr<const platform::PositionedFile> file, std::vector<Segment> segments)
{
    return [file = std::move(file), segments = std::move(segments)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Find the segment that holds `offset`, then send at most one piece of it.
        std::int64_t at = static_cast<std::int64_t>(offset);
        for (const Segment& s : segments) {
            const std::int64_t n = segmentLength(s);
            if (at >= n) {
                at -= n;
                continue;
            }
            const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>({n - at, static_cast<std::int64_t>(length), readPiece}));
            if (const auto* text = std::get_if<std::string>(&s)) return sink.write(text->data() + at, count);
            thread_local std::vector<std::uint8_t> buffer(readPiece);
            const std::size_t got = file->readAt(std::get<ByteRange>(s).first + at, std::span(buffer.data(), count));
            // A file cut short while it is sent ends the answer; the connection is closed.
            if (got == 0) return false;
            return sink.write(reinterpret_cast<const char*>(buffer.data()), got);
        }
        return false;
    };
}

std::string contentRange(const ByteRange& r, std::int64_t size)
{
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

void answerText(httplib::Response& res, int status, const std::string& text)
{
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The library listens with a backlog of 5 connections, fixed when it was built: 200 clients that
// connect at once would have their connections dropped and retried for seconds. Listening again on
// the bound socket raises the backlog.
class HttpServer : public httplib::Server {
public:
    bool widenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

}  // namespace

struct PyramidServer::Impl {
    ServeOptions options;
    HttpServer http;
    std::map<std::string, SiteFile, std::less<>> site;
    mutable std::mutex mutex;
    std::shared_ptr<const Snapshot> snapshot;
    std::mutex logMutex;
    std::string boundary;
    int port = 0;

    std::shared_ptr<const Snapshot> current() const
    {
        std::lock_guard lock(mutex);
        return snapshot;
    }

    // pyramid.json is made afresh at each request, so a page opened after a new conversion sees it.
    std::shared_ptr<const Snapshot> refresh()
    {
        auto fresh = lookAtFolder(options.folder, false);
        std::lock_guard lock(mutex);
        snapshot = fresh;
        return fresh;
    }

    void answerSiteFile(const SiteFile& f, httplib::Response& res)
    {
        res.status = 200;
        res.set_header("Cache-Control", "no-cache");
        res.set_content(f.bytes, std::string(contentTypeFor(f.path)));
    }

    void answerLevel(const std::string& path, const httplib::Ranges& asked, httplib::Response& res)
    {
        auto opened = platform::PositionedFile::open(path, platform::PositionedFile::Mode::Read);
        const auto size = opened ? opened->size() : std::nullopt;
        if (!size) return answerText(res, 404, "Not Found");
        auto file = std::make_shared<const platform::PositionedFile>(std::move(*opened));

        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        for (const auto& [a, b] : asked) ranges.emplace_back(a, b);
        const ResolvedRanges resolved = resolveRanges(ranges, *size);
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("Cache-Control", "no-cache");
        const std::string type(contentTypeFor(".tsr"));
        switch (resolved.answer) {
        case RangeAnswer::Whole:
            res.status = 200;
            if (*size == 0) return res.set_content("", type);
            return res.set_content_provider(static_cast<std::size_t>(*size), type, provideSegments(file, {ByteRange{0, *size - 1}}));
        case RangeAnswer::Unsatisfiable:
            res.set_header("Content-Range", "bytes */" + std::to_string(*size));
            return answerText(res, 416, "Range Not Satisfiable");
        case RangeAnswer::Partial:
            break;
        }
        res.status = 206;
        if (resolved.ranges.size() == 1) {
            const ByteRange r = resolved.ranges.front();
            res.set_header("Content-Range", contentRange(r, *size));
            res.set_content_provider(static_cast<std::size_t>(r.length()), type, provideSegments(file, {r}));
            return;
        }
        std::vector<Segment> segments;
        for (const ByteRange& r : resolved.ranges) {
            segments.emplace_back("--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(r, *size) + "\r\n\r\n");
            segments.emplace_back(r);
            segments.emplace_back(std::string("\r\n"));
        }
        segments.emplace_back("--" + boundary + "--\r\n");
        std::int64_t total = 0;
        for (const Segment& s : segments) total += segmentLength(s);
        res.set_content_provider(static_cast<std::size_t>(total), "multipart/byteranges; boundary=" + boundary,
                                 provideSegments(file, std::move(segments)));
    }

    void answer(const httplib::Request& req, httplib::Response& res)
    {
        // This version of the library slices the answer again by the ranges it parsed, past the end of
        // the content for ranges it never checked; they are taken here, resolved against the file's size,
        // and cleared so that the library sends the answer as it is made.
        const httplib::Ranges asked = req.ranges;
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_header("X-Content-Type-Options", "nosniff");

        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            return answerText(res, 405, "Method Not Allowed");
        }
        const std::string& path = req.path;
        if (path == "/" || path == pagePath) {
            if (const auto it = site.find(pageName); it != site.end()) return answerSiteFile(it->second, res);
        } else if (path == descriptionPath) {
            res.status = 200;
            res.set_header("Cache-Control", "no-cache");
            return res.set_content(refresh()->description, std::string(contentTypeFor(descriptionName)));
        } else if (const auto level = levelOfPath(path)) {
            const auto s = current();
            if (*level >= 1 && static_cast<std::size_t>(*level) <= s->levelPaths.size())
                return answerLevel(s->levelPaths[static_cast<std::size_t>(*level - 1)], asked, res);
        } else if (const auto it = site.find(path.empty() ? std::string_view() : std::string_view(path).substr(1)); it != site.end()) {
            return answerSiteFile(it->second, res);
        }
        answerText(res, 404, "Not Found");
    }

    void log(const httplib::Request& req, const httplib::Response& res)
    {
        if (!options.log) return;
        const std::string range = req.has_header("Range") ? req.get_header_value("Range") : "-";
        const std::string length = res.has_header("Content-Length") ? res.get_header_value("Content-Length") : "-";
        std::lock_guard lock(logMutex);
        std::fprintf(options.log, "%s %s %s \"%s\" %d %s\n", req.remote_addr.c_str(), req.method.c_str(), req.target.c_str(),
                     range.c_str(), res.status, length.c_str());
        std::fflush(options.log);
    }
};

PyramidServer::PyramidServer(ServeOptions options) : impl_(std::make_unique<Impl>())
{
    // A client that goes away mid-answer must end that answer, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    Impl& m = *impl_;
    m.options = std::move(options);
    m.snapshot = lookAtFolder(m.options.folder, true);
    for (SiteFile& f : loadSite(findSiteRoot())) {
        std::string key = f.path;
        m.site.emplace(std::move(key), std::move(f));
    }
    std::random_device random;
    m.boundary = "tessaro-" + std::to_string(random()) + std::to_string(random());

    const int threads = std::max(1, m.options.threads);
    m.http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // An answer's headers and body go out in two writes: without this the body waits for the
    // client's delayed acknowledgement of the headers, some 40 ms a request.
    m.http.set_tcp_nodelay(true);
    m.http.set_keep_alive_max_count(100);
    m.http.set_read_timeout(5);
    m.http.set_write_timeout(10);
    m.http.set_payload_max_length(64 * 1024);
    m.http.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) {
        m.answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    m.http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answerText(res, 500, "Internal Server Error");
    });
    m.http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && !res.has_header("Content-Length")) res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    m.http.set_logger([&m](const httplib::Request& req, const httplib::Response& res) { m.log(req, res); });
}

PyramidServer::~PyramidServer()
{
    impl_->http.stop();
}

int PyramidServer::listen()
{
    Impl& m = *impl_;
    const std::string where = m.options.bind + ":" + std::to_string(m.options.port);
    const auto fail = [&] { RaiseError<EServeError>(std::string(message::CannotListen) + where + std::string(message::CannotListenReason)); };
    if (m.options.port == 0) {
        m.port = m.http.bind_to_any_port(m.options.bind);
        if (m.port <= 0) fail();
    } else {
        if (!m.http.bind_to_port(m.options.bind, m.options.port)) fail();
        m.port = m.options.port;
    }
    if (!m.http.widenBacklog()) fail();
    return m.port;
}

void PyramidServer::run() { impl_->http.listen_after_bind(); }

void PyramidServer::stop() { impl_->http.stop(); }

std::string PyramidServer::url() const
{
    const std::string& host = impl_->options.bind;
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port) + "/";
}

int PyramidServer::levelCount() const { return static_cast<int>(impl_->current()->levelPaths.size()); }

}  // namespace tessaro::web
