#include "server/pyramid_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json_text.hpp"
#include "platform/level_layout.hpp"
#include "platform/message_format.hpp"
#include "reader/pyramid.hpp"
#include "reader/reader_messages.hpp"
#include "server/byte_ranges.hpp"
#include "server/iiif.hpp"
#include "server/public_address.hpp"
#include "server/web_errors.hpp"
#include "page/web_site.hpp"

namespace tessaro::web {
namespace {

namespace fs = std::filesystem;
namespace layout = platform::layout;
using Clock = std::chrono::steady_clock;

constexpr std::string_view pagePath = "/index.html";
constexpr std::string_view descriptionPath = "/pyramid.json";
static_assert(pagePath.substr(1) == pageName && descriptionPath.substr(1) == descriptionName);
// A request head (its line and headers) of up to this many bytes and header lines is answered; a
// larger one gets 431.
constexpr std::size_t maxHeadBytes = 32 * 1024;
constexpr int maxHeadLines = 500;
// What the library keeps for a connection: the head, what it parses it into (some 56 bytes a
// header line: 500 lines fit beside the 32 KiB), and the answer's own head. Beyond it a head is
// refused by the library itself.
constexpr std::size_t connectionMemory = 64 * 1024;
// A range up to this long is read into memory and sent with the head; a longer one from the file.
constexpr std::int64_t copiedRangeLimit = 256 * 1024;
// Pyramids of a collection kept open at once (a descriptor for the folder and one for each level):
// whatever the root holds, the server holds at most this many, and opens another on first request.
constexpr std::size_t openPyramids = 64;
// Levels a pyramid has at most (a 2 GiB level of 1 x 1 pixel cells is 2^15 wide), for the
// descriptors the open pyramids may hold.
constexpr int pyramidLevelsAtMost = 32;

// A level as served: the descriptor it was opened and checked by, and its validators.
struct ServedLevel {
    std::string name;  // "3.tsr"
    std::shared_ptr<const reader::FileSource> source;
    std::string tag;
    std::string modified;  // its Last-Modified, made once
    // The file as it was opened, to tell at each request whether the name is still that file by one
    // fstatat and a few numbers compared; unset when the file changed between its opening and the
    // look, which then compares identities (and looks again).
    std::optional<struct stat> stamp;
};

// Whether the name's entry is the file a stamp was taken of, unchanged (the fields of its identity).
bool stillTheFile(int folder, const std::string& name, const struct stat& stamp)
{
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_dev == stamp.st_dev && st.st_ino == stamp.st_ino && st.st_size == stamp.st_size &&
           st.st_mtim.tv_sec == stamp.st_mtim.tv_sec && st.st_mtim.tv_nsec == stamp.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == stamp.st_ctim.tv_sec && st.st_ctim.tv_nsec == stamp.st_ctim.tv_nsec;
}

// What the folder held at the last look: the description and the levels it lists, level k at k - 1.
struct Snapshot {
    std::string description;
    std::string descriptionTag;
    std::int64_t modified = 0;  // the latest time of change of the levels
    std::vector<ServedLevel> levels;
    std::shared_ptr<const reader::Pyramid> pyramid;  // the levels served, for the image service
    std::string identity;  // of the levels served together: another level file, another identity
    // The name after the last level served and what it was at this look (none: no such entry), so
    // that a level that comes back or is mended is looked at again.
    std::string nextName;
    std::optional<std::string> nextIdentity;
};

// Level k as "/k.tsr", by the level files' one naming rule.
std::optional<int> levelOfPath(std::string_view path)
{
    if (path.empty() || path[0] != '/') return std::nullopt;
    return layout::levelNumberOf(path.substr(1));
}

// Opens a level through the folder's descriptor: a name that is a link is refused, whatever it leads to.
reader::LevelOpener openerIn(int folder)
{
    return [folder](const std::string& path) {
        const std::string name = fs::path(path).filename().string();
        errno = 0;
        auto source = reader::FileSource::openIn(folder, name, path);
        if (!source) {
            const int error = errno;
            if (error == ELOOP) throw reader::ELevelFileInvalid(path, std::string(message::LevelIsALink));
            if (error == ENOTSUP || error == EISDIR) throw reader::ELevelFileInvalid(path, std::string(message::LevelNotRegular));
            throw reader::ELevelFileInvalid(path, platform::formatMessage(message::LevelCannotOpen, {std::strerror(error)}));
        }
        return reader::LevelFile::open(std::move(source), path);
    };
}

std::shared_ptr<const Snapshot> lookAtFolder(const std::string& folder, int descriptor)
{
    auto snapshot = std::make_shared<Snapshot>();
    std::shared_ptr<reader::Pyramid> pyramid;
    const auto lookedAt = [&] {
        snapshot->nextName = layout::levelFileName(static_cast<int>(snapshot->levels.size()) + 1);
        snapshot->nextIdentity = reader::FileSource::identityIn(descriptor, snapshot->nextName);
    };
    try {
        pyramid = std::make_shared<reader::Pyramid>(reader::Pyramid::open(folder, openerIn(descriptor)));
    } catch (const reader::EPyramidUnreadable&) {
        snapshot->description = "{\n  \"format\": \"tessaro-pyramid\",\n  \"levelCount\": 0,\n  \"levels\": [],\n  \"problems\": [\"" +
                                std::string(message::NoPyramidNow) + "\"]\n}\n";
        snapshot->descriptionTag = entityTag(snapshot->description);
        lookedAt();
        return snapshot;
    }
    for (const reader::LevelFile& level : pyramid->levels()) {
        auto source = std::static_pointer_cast<const reader::FileSource>(level.source());
        snapshot->modified = std::max(snapshot->modified, source->modifiedSeconds());
        ServedLevel served{fs::path(level.path()).filename().string(), source, entityTag(source->identity()), httpDate(source->modifiedSeconds()), {}};
        struct stat st{};
        if (::fstat(source->descriptor(), &st) == 0 && S_ISREG(st.st_mode) && reader::FileSource::identityIn(descriptor, served.name) == source->identity())
            served.stamp = st;
        snapshot->levels.push_back(std::move(served));
        snapshot->identity += source->identity() + "\n";
    }
    snapshot->description = describePyramid(*pyramid);
    snapshot->descriptionTag = entityTag(snapshot->description);
    snapshot->pyramid = std::move(pyramid);
    lookedAt();
    return snapshot;
}

// One pyramid folder as served: its own descriptor, what it held at the last look, and the label of
// its manifest. Its descriptors (the folder's and one a level) close when the last request using it
// ends.
struct PyramidFolder {
    std::string folder;
    int fd = -1;
    std::string label;
    mutable std::mutex mutex;
    std::shared_ptr<const Snapshot> snapshot;

    PyramidFolder(std::string path, int descriptor, std::string name)
        : folder(std::move(path)), fd(descriptor), label(std::move(name)), snapshot(lookAtFolder(folder, fd))
    {
    }
    ~PyramidFolder()
    {
        if (fd >= 0) ::close(fd);
    }
    PyramidFolder(const PyramidFolder&) = delete;
    PyramidFolder& operator=(const PyramidFolder&) = delete;

    std::shared_ptr<const Snapshot> current() const
    {
        std::lock_guard lock(mutex);
        return snapshot;
    }

    std::shared_ptr<const Snapshot> refresh()
    {
        auto fresh = lookAtFolder(folder, fd);
        std::lock_guard lock(mutex);
        snapshot = fresh;
        return fresh;
    }

    // The snapshot whose level k (every level for 0) is still what the folder's name is; looked at
    // again (every level opened and checked anew) when it changed or went. A name past the levels
    // served is looked at again when the first of them changed, so a level mended is served again.
    std::shared_ptr<const Snapshot> checkedSnapshot(int k = 0)
    {
        auto s = current();
        const auto changed = [&](const ServedLevel& level) {
            if (level.stamp) return !stillTheFile(fd, level.name, *level.stamp);
            return reader::FileSource::identityIn(fd, level.name) != level.source->identity();
        };
        if (k >= 1 && static_cast<std::size_t>(k) <= s->levels.size()) return changed(s->levels[static_cast<std::size_t>(k - 1)]) ? refresh() : s;
        if (k == 0 && std::any_of(s->levels.begin(), s->levels.end(), changed)) return refresh();
        if (reader::FileSource::identityIn(fd, s->nextName) != s->nextIdentity) return refresh();
        return s;
    }
};

// A pyramid's name in a collection (its folder under the root, "maps/1890") as a path: each
// segment percent-encoded but for letters, digits and "-._~", the "/" between them kept.
std::string encodedPath(std::string_view name)
{
    std::string out;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            out += hex;
        }
    }
    return out;
}

// The same name as one IIIF identifier: its "/" escaped too ("maps%2F1890"), as the API asks.
std::string encodedIdentifier(std::string_view name)
{
    std::string out;
    for (const char c : encodedPath(name)) {
        if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

// Percent escapes decoded; nullopt for a broken escape or one that gives a NUL, and, unless
// `slashes`, one that gives a "/".
std::optional<std::string> decodedName(std::string_view text, bool slashes)
{
    std::string out;
    const auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() + 1 || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
        const char c = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        if (c == '\0' || (c == '/' && !slashes)) return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

// Whether a name is one the server may open under its root: segments that are not empty, do not
// begin with "." (no "..", no hidden folder) and hold no NUL; at most 32 of them.
bool isCollectionName(std::string_view name)
{
    if (name.empty() || name.size() > 4096) return false;
    int segments = 0;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        const std::string_view segment = name.substr(at, end - at);
        if (segment.empty() || segment.front() == '.' || segment.find('\0') != std::string_view::npos || ++segments > 32) return false;
        at = end + 1;
    }
    return true;
}

// The body of an answer: literal text and ranges of the open file, back to back.
using Segment = std::variant<std::string, ByteRange>;

std::int64_t segmentLength(const Segment& s)
{
    return std::holds_alternative<std::string>(s) ? static_cast<std::int64_t>(std::get<std::string>(s).size())
                                                  : std::get<ByteRange>(s).length();
}

std::string contentRange(const ByteRange& r, std::int64_t size)
{
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

// An answer before it becomes the library's: text, bytes kept by the server, or ranges of a level.
struct Answer {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                         // when neither of the two below
    const std::string* kept = nullptr;        // bytes that live as long as the server
    std::shared_ptr<const std::string> shared;  // bytes shared with the image service's cache
    std::shared_ptr<IiifWork> work;           // an image still to be made: answered when it is
    std::shared_ptr<const reader::FileSource> file;
    std::vector<Segment> segments;            // of `file`: one range is sent from its descriptor

    void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

Answer textAnswer(int status, std::string_view text)
{
    Answer a;
    a.status = status;
    a.body = std::string(text) + "\n";
    return a;
}

// Parts of a multipart answer read from the level's descriptor as the library asks for them.
struct SegmentReader {
    std::shared_ptr<const reader::FileSource> file;
    std::vector<Segment> segments;

    ssize_t read(std::uint64_t position, char* to, std::size_t max) const
    {
        std::int64_t at = static_cast<std::int64_t>(position);
        for (const Segment& s : segments) {
            const std::int64_t n = segmentLength(s);
            if (at >= n) {
                at -= n;
                continue;
            }
            const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(n - at, static_cast<std::int64_t>(max)));
            if (const auto* text = std::get_if<std::string>(&s)) {
                std::memcpy(to, text->data() + at, count);
                return static_cast<ssize_t>(count);
            }
            const auto got = file->readAt(std::get<ByteRange>(s).first + at, std::span(reinterpret_cast<std::uint8_t*>(to), count));
            // A file cut short while it is sent ends the answer; the connection is closed.
            if (got.bytes == 0) return MHD_CONTENT_READER_END_WITH_ERROR;
            return static_cast<ssize_t>(got.bytes);
        }
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
};

// The Date of an answer, made once a second by each serving thread (the library would call gmtime,
// under its lock, for each).
const std::string& dateNow()
{
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        second = now;
        text = httpDate(now);
    }
    return text;
}

MHD_Response* makeResponse(Answer& a)
{
    MHD_Response* r = nullptr;
    const bool oneRange = a.file && a.segments.size() == 1 && std::holds_alternative<ByteRange>(a.segments.front());
    if (oneRange && std::get<ByteRange>(a.segments.front()).length() <= copiedRangeLimit) {
        // A cell is read and sent with the head in one write: fewer calls and one segment on the
        // wire, where the head and a sendfile of the body took two of each.
        const ByteRange range = std::get<ByteRange>(a.segments.front());
        const auto n = static_cast<std::size_t>(range.length());
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(n, 1)));
        if (!bytes) return nullptr;
        const auto got = a.file->readAt(range.first, std::span(bytes, n));
        // A file cut short since it was checked: no answer, and the connection is closed.
        if (got.bytes != n) {
            std::free(bytes);
            return nullptr;
        }
        r = MHD_create_response_from_buffer_with_free_callback(n, bytes, &std::free);
        if (!r) std::free(bytes);
    } else if (oneRange) {
        // Sent from the descriptor it was checked by, without copying; the library closes its own copy.
        const ByteRange range = std::get<ByteRange>(a.segments.front());
        const int copy = ::fcntl(a.file->descriptor(), F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            r = MHD_create_response_from_fd_at_offset64(static_cast<std::uint64_t>(range.length()), copy,
                                                        static_cast<std::uint64_t>(range.first));
            if (!r) ::close(copy);
        }
    } else if (a.file) {
        std::int64_t total = 0;
        for (const Segment& s : a.segments) total += segmentLength(s);
        auto* reader = new SegmentReader{a.file, std::move(a.segments)};
        r = MHD_create_response_from_callback(
            static_cast<std::uint64_t>(total), 64 * 1024,
            [](void* cls, std::uint64_t pos, char* buf, std::size_t max) { return static_cast<SegmentReader*>(cls)->read(pos, buf, max); },
            reader, [](void* cls) { delete static_cast<SegmentReader*>(cls); });
        if (!r) delete reader;
    } else if (a.shared) {
        auto* owner = new std::shared_ptr<const std::string>(a.shared);
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            a.shared->size(), const_cast<char*>(a.shared->data()), [](void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); },
            owner);
        if (!r) delete owner;
    } else if (a.kept) {
        r = MHD_create_response_from_buffer(a.kept->size(), const_cast<char*>(a.kept->data()), MHD_RESPMEM_PERSISTENT);
    } else {
        r = MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!r) return nullptr;
    MHD_add_response_header(r, "Date", dateNow().c_str());
    MHD_add_response_header(r, "Content-Type", a.type.c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : a.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    return r;
}

// The request's headers, looked up in the library's own copy: each value lives as long as the request.
class Headers {
public:
    explicit Headers(MHD_Connection* connection) : connection_(connection) {}
    std::string_view operator()(const char* name) const
    {
        const char* v = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
        return v ? std::string_view(v) : std::string_view();
    }
    // How many times `name` is given; every header line for none.
    int count(const char* name = nullptr) const
    {
        struct Counted {
            const char* name;
            int n = 0;
        } counted{name};
        MHD_get_connection_values(
            connection_, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char*) {
                auto* c = static_cast<Counted*>(cls);
                if (!c->name || (key && ::strcasecmp(key, c->name) == 0)) ++c->n;
                return MHD_YES;
            },
            &counted);
        return counted.n;
    }

private:
    MHD_Connection* connection_;
};

// What an answer is made from: the method, the path in origin form, the base URL of its ids and
// Locations, and the headers.
struct Request {
    std::string_view method;
    std::string_view path;
    std::string base;
    const Headers& header;
};

// Text of a request as one line of the log can hold it: a control character, a byte past ASCII, a
// quote and a backslash are written \xHH, so no client can add a line or a field.
std::string escapedForLog(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// A connection as the server keeps track of it, for the head deadline and the cap. Its own thread
// marks its requests without a lock; the cap and the deadline read the marks under the
// connections' lock, which guards the rest.
struct Connection {
    int fd = -1;
    // Opened, or its last answer sent (nanoseconds of the steady clock): a request head may begin.
    std::atomic<std::int64_t> readySince{0};
    std::atomic<bool> answering{false};  // a head has arrived and its answer is not sent yet
    std::atomic<bool> answered{false};   // an answer has been sent on it
    bool closing = false;                // shut down by the server; the library closes it
};

std::int64_t nowNanoseconds() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One request, from its first line to its answer sent: for the log line.
struct RequestState {
    std::string method;
    std::string target;
    // Where the target the library saw ends in its buffer: the version follows it at once unless
    // the line held a NUL, which cut the target there.
    const char* targetBegin = nullptr;
    const char* targetEnd = nullptr;
    std::optional<IiifReply> made;  // the image service's answer, once made
    std::string range = "-";
    int status = 0;
    std::string length = "-";
    bool headIn = false;
};

}  // namespace

bool isLoopbackAddress(const std::string& address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

struct PyramidServer::Impl {
    ServeOptions options;
    std::shared_ptr<PyramidFolder> single;  // the pyramid served alone; null for a collection
    // A collection: the root's descriptor, every folder below it opened from it without following a
    // link; the pyramids opened most recently, at most openPyramids of them, kept open.
    std::string root;
    int rootFd = -1;
    std::mutex openMutex;
    std::list<std::pair<std::string, std::shared_ptr<PyramidFolder>>> opened;  // most recent first
    std::mutex listingMutex;
    std::vector<std::string> listed;  // the names found at the last walk of the root
    Clock::time_point listedAt;
    std::map<std::string, SiteFile, std::less<>> site;
    std::map<std::string, std::string, std::less<>> siteTags;
    // Of the answers made of the level files' bytes: any cache (a browser's, a CDN's) may keep them
    // for the max-age and must then ask again, with the validators; a new level file has a new tag.
    std::string keptCacheControl;
    std::unique_ptr<IiifService> iiif;
    std::mutex logMutex;
    std::string boundary;
    int port = 0;
    int listenFd = -1;
    MHD_Daemon* daemon = nullptr;

    mutable std::mutex connectionsMutex;
    std::unordered_map<MHD_Connection*, Connection> connections;

    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopRequested = false;

    // Validators and their conditions; true when the answer is 304 (already made into `a`).
    // `kept`: the answer is of the level files' bytes (a range, a tile), which a cache may keep for
    // a while; the page and the descriptions are asked again each time.
    bool notModified(const Headers& header, Answer& a, const std::string& tag, std::int64_t modified, bool& whole, bool kept = false,
                     const std::string* modifiedText = nullptr) const
    {
        a.header("ETag", tag);
        if (modified > 0) a.header("Last-Modified", modifiedText ? *modifiedText : httpDate(modified));
        a.header("Cache-Control", kept ? keptCacheControl : "no-cache");
        const Condition c = judgeConditions(header("If-None-Match"), header("If-Modified-Since"), header("If-Range"), tag, modified);
        whole = c == Condition::WholeFile;
        if (c != Condition::NotModified) return false;
        a.status = 304;
        a.body.clear();
        return true;
    }

    Answer answerLevel(const ServedLevel& level, const Headers& header)
    {
        Answer a;
        a.type = std::string(contentTypeFor(".tsr"));
        a.header("Accept-Ranges", "bytes");
        bool whole = false;
        if (notModified(header, a, level.tag, level.source->modifiedSeconds(), whole, true, &level.modified)) return a;
        const std::int64_t size = level.source->size();
        const std::string_view rangeHeader = header("Range");
        a.file = level.source;
        if (rangeHeader.empty() || whole || !rangeInBytes(rangeHeader)) {
            a.segments.emplace_back(ByteRange{0, size - 1});
            if (size == 0) a.file.reset();
            return a;
        }
        const auto asked = parseRangeHeader(rangeHeader);
        const ResolvedRanges resolved = asked ? resolveRanges(*asked, size) : ResolvedRanges{RangeAnswer::Unsatisfiable, {}};
        if (resolved.answer == RangeAnswer::Unsatisfiable) {
            Answer refused = textAnswer(416, "Range Not Satisfiable");
            refused.headers = a.headers;
            refused.header("Content-Range", "bytes */" + std::to_string(size));
            return refused;
        }
        a.status = 206;
        if (resolved.ranges.size() == 1) {
            a.header("Content-Range", contentRange(resolved.ranges.front(), size));
            a.segments.emplace_back(resolved.ranges.front());
            return a;
        }
        for (const ByteRange& r : resolved.ranges) {
            a.segments.emplace_back("--" + boundary + "\r\nContent-Type: " + a.type + "\r\nContent-Range: " + contentRange(r, size) + "\r\n\r\n");
            a.segments.emplace_back(r);
            a.segments.emplace_back(std::string("\r\n"));
        }
        a.segments.emplace_back("--" + boundary + "--\r\n");
        a.type = "multipart/byteranges; boundary=" + boundary;
        return a;
    }

    Answer answerSiteFile(const SiteFile& f, const Headers& header)
    {
        Answer a;
        a.type = std::string(contentTypeFor(f.path));
        bool whole = false;
        if (notModified(header, a, siteTags.at(f.path), 0, whole)) return a;
        a.kept = &f.bytes;
        return a;
    }

    Answer answer(const Request& request)
    {
        if (request.method != "GET" && request.method != "HEAD") {
            Answer a = textAnswer(405, "Method Not Allowed");
            a.header("Allow", "GET, HEAD");
            return a;
        }
        if (single) return answerIn(*single, request.path, request, {}, {});
        return answerInCollection(request);
    }

    // The answer of one pyramid to `path` (its own: "/", "/3.tsr", "/iiif/info.json"). In a
    // collection, `service` and `description` are the paths of its image service and pyramid.json.
    Answer answerIn(PyramidFolder& folder, std::string_view path, const Request& request, const std::string& service,
                    const std::string& description)
    {
        const Headers& header = request.header;
        if (path == "/" || path == pagePath) {
            if (const auto it = site.find(pageName); it != site.end()) return answerSiteFile(it->second, header);
        } else if (path == descriptionPath) {
            // Made afresh at each request, so a page opened after a new conversion sees it.
            const auto s = folder.refresh();
            Answer a;
            a.type = std::string(contentTypeFor(descriptionName));
            bool whole = false;
            if (notModified(header, a, s->descriptionTag, s->modified, whole)) return a;
            a.body = s->description;
            return a;
        } else if (const auto level = levelOfPath(path)) {
            const auto s = folder.checkedSnapshot(*level);
            if (*level >= 1 && static_cast<std::size_t>(*level) <= s->levels.size())
                return answerLevel(s->levels[static_cast<std::size_t>(*level - 1)], header);
        } else if (path == iiifBase || path.substr(0, iiifBase.size() + 1) == std::string(iiifBase) + "/") {
            const auto s = folder.checkedSnapshot();
            if (s->pyramid) {
                IiifRequest q;
                q.path = path;
                q.publicUrl = request.base;
                q.pyramid = s->pyramid;
                q.identity = s->identity;
                q.modified = s->modified;
                q.ifNoneMatch = std::string(header("If-None-Match"));
                q.ifModifiedSince = std::string(header("If-Modified-Since"));
                q.label = folder.label;
                q.service = service;
                q.description = description;
                return fromIiif(iiif->answer(q));
            }
        } else if (const auto it = site.find(path.empty() ? std::string_view() : path.substr(1)); it != site.end()) {
            return answerSiteFile(it->second, header);
        }
        return textAnswer(404, "Not Found");
    }

    // A collection: /iiif/collection.json, /iiif/NAME/... (NAME one escaped identifier) for the image
    // service of the pyramid NAME, and /NAME/... for its page, description and level files.
    Answer answerInCollection(const Request& request)
    {
        const std::string_view path = request.path;
        constexpr std::string_view collectionPath = "/iiif/collection.json";
        if (path == collectionPath) return answerCollection(request);
        if (path == "/" || path == pagePath) return answerIndex(request);
        if (path.substr(0, iiifBase.size() + 1) == std::string(iiifBase) + "/") {
            const std::string_view rest = path.substr(iiifBase.size() + 1);
            const std::size_t slash = rest.find('/');
            const auto name = decodedName(rest.substr(0, slash), true);
            if (!name || !isCollectionName(*name)) return textAnswer(404, "Not Found");
            const auto folder = pyramidNamed(*name);
            if (!folder) return textAnswer(404, "Not Found");
            std::string inside(iiifBase);
            if (slash != std::string_view::npos) inside += rest.substr(slash);
            return answerIn(*folder, inside, request, std::string(iiifBase) + "/" + encodedIdentifier(*name),
                            "/" + encodedPath(*name) + std::string(descriptionPath));
        }
        // "/maps/1890/3.tsr": the shortest run of segments that is a pyramid, then what of it is asked.
        std::size_t at = 1;
        for (int segments = 0; segments < 32 && at < path.size(); ++segments) {
            const std::size_t slash = path.find('/', at);
            const std::size_t nameEnd = slash == std::string_view::npos ? path.size() : slash;
            const auto name = decodedName(path.substr(1, nameEnd - 1), false);
            if (!name || !isCollectionName(*name)) break;
            if (slash == std::string_view::npos) {
                // "/maps/1890" alone: its page is at "/maps/1890/".
                if (!pyramidNamed(*name)) break;
                Answer a = textAnswer(301, "Moved Permanently");
                a.header("Location", request.base + "/" + encodedPath(*name) + "/");
                return a;
            }
            const std::string_view rest = path.substr(slash);
            if (isPyramidPart(rest)) {
                if (const auto folder = pyramidNamed(*name))
                    return answerIn(*folder, rest, request, std::string(iiifBase) + "/" + encodedIdentifier(*name),
                                    "/" + encodedPath(*name) + std::string(descriptionPath));
            }
            at = slash + 1;
        }
        return textAnswer(404, "Not Found");
    }

    // Whether `rest` names something a pyramid answers: its page, description, a level, a file of
    // the page.
    bool isPyramidPart(std::string_view rest) const
    {
        return rest == "/" || rest == pagePath || rest == descriptionPath || levelOfPath(rest) || site.find(rest.substr(1)) != site.end();
    }

    // The pyramid of that name under the root, opened now or kept from before; null when the name
    // is no folder holding a pyramid (or reaches one through a link).
    std::shared_ptr<PyramidFolder> pyramidNamed(const std::string& name)
    {
        {
            std::lock_guard lock(openMutex);
            for (auto it = opened.begin(); it != opened.end(); ++it) {
                if (it->first != name) continue;
                opened.splice(opened.begin(), opened, it);
                return opened.front().second;
            }
        }
        int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
        for (std::size_t at = 0; fd >= 0 && at <= name.size();) {
            const std::size_t end = std::min(name.find('/', at), name.size());
            const int next = ::openat(fd, name.substr(at, end - at).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(fd);
            fd = next;
            at = end + 1;
        }
        if (fd < 0) return nullptr;
        if (!reader::FileSource::identityIn(fd, layout::levelFileName(1))) {
            ::close(fd);
            return nullptr;
        }
        // The folder is opened by its descriptor from here on (closed with it); pyramid.json and
        // the levels are looked at as for a pyramid served alone.
        auto folder = std::make_shared<PyramidFolder>(root + "/" + name, fd, name);
        if (!folder->current()->pyramid) return nullptr;
        std::lock_guard lock(openMutex);
        for (const auto& [n, f] : opened)
            if (n == name) return f;  // opened by another request meanwhile
        opened.emplace_front(name, folder);
        if (opened.size() > openPyramids) opened.pop_back();
        return folder;
    }

    // The names of the pyramid folders under the root (any depth, no link followed, no hidden
    // folder), sorted; walked again when the last walk is a few seconds old.
    std::vector<std::string> pyramidNames()
    {
        std::lock_guard lock(listingMutex);
        if (!listed.empty() && Clock::now() - listedAt < std::chrono::seconds(5)) return listed;
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
            const std::string leaf = entry.path().filename().string();
            if (leaf.empty() || leaf.front() == '.' || it.depth() >= 31) {
                it.disable_recursion_pending();
                continue;
            }
            if (fs::is_regular_file(fs::symlink_status(entry.path() / layout::levelFileName(1), ec)))
                names.push_back(fs::relative(entry.path(), root, ec).generic_string());
        }
        std::sort(names.begin(), names.end());
        listed = names;
        listedAt = Clock::now();
        return names;
    }

    // /iiif/collection.json: a Presentation collection of a manifest for each pyramid.
    Answer answerCollection(const Request& request)
    {
        const std::vector<std::string> names = pyramidNames();
        const std::string base = request.base + std::string(iiifBase);
        std::string j = "{\n  \"@context\": \"http://iiif.io/api/presentation/3/context.json\",\n  \"id\": ";
        platform::appendJsonString(j, base + "/collection.json");
        j += ",\n  \"type\": \"Collection\",\n  \"label\": {\"none\": [";
        platform::appendJsonString(j, collectionLabel());
        j += "]},\n  \"items\": [";
        for (std::size_t i = 0; i < names.size(); ++i) {
            j += i == 0 ? "\n    {\"id\": " : ",\n    {\"id\": ";
            platform::appendJsonString(j, base + "/" + encodedIdentifier(names[i]) + "/" + std::string(manifestName));
            j += ", \"type\": \"Manifest\", \"label\": {\"none\": [";
            platform::appendJsonString(j, names[i]);
            j += "]}}";
        }
        j += names.empty() ? "]\n}\n" : "\n  ]\n}\n";
        Answer a;
        a.type = "application/json";
        a.header("Access-Control-Allow-Origin", "*");
        if (const std::string_view vary = addressVary(options.publicUrl, options.trustProxy); !vary.empty()) a.header("Vary", std::string(vary));
        bool whole = false;
        if (notModified(request.header, a, entityTag(j), 0, whole)) return a;
        a.body = std::move(j);
        return a;
    }

    // "/" of a collection: a plain page linking each pyramid's page and the IIIF collection.
    Answer answerIndex(const Request& request)
    {
        const auto html = [](std::string_view text) {
            std::string out;
            for (const char c : text) {
                switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                default: out += c;
                }
            }
            return out;
        };
        std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + html(collectionLabel()) +
                           "</title>\n</head>\n<body>\n<h1>" + html(collectionLabel()) + "</h1>\n<p><a href=\"iiif/collection.json\">IIIF collection</a></p>\n<ul>\n";
        for (const std::string& name : pyramidNames()) page += "<li><a href=\"" + html(encodedPath(name)) + "/\">" + html(name) + "</a></li>\n";
        page += "</ul>\n</body>\n</html>\n";
        Answer a;
        a.type = "text/html; charset=utf-8";
        bool whole = false;
        if (notModified(request.header, a, entityTag(page), 0, whole)) return a;
        a.body = std::move(page);
        return a;
    }

    std::string collectionLabel() const
    {
        if (!options.label.empty()) return options.label;
        fs::path named = fs::absolute(root).lexically_normal();
        if (named.filename().empty()) named = named.parent_path();
        return named.filename().string();
    }

    // The answer to a request target in origin or absolute form. The address asked for is the
    // target's authority or else the one Host; a request that gives none (but in HTTP/1.0), more than
    // one, or one that is not a host[:port] is refused, as are proxy headers that are not, when the
    // proxy is trusted.
    Answer answerTarget(std::string_view method, std::string_view target, std::string_view version, const Headers& header)
    {
        std::string authority;
        std::string_view path = target;
        const auto absolute = splitAbsoluteTarget(target);
        if (absolute) {
            authority = absolute->authority;
            path = absolute->path;
        }
        const int hosts = header.count("Host");
        if (hosts > 1 || (!absolute && hosts == 0 && version != "HTTP/1.0")) return textAnswer(400, "Bad Request");
        if (!absolute) authority = std::string(header("Host"));
        if (!absolute && hosts == 0) authority = hostOfUrl();
        AddressHeaders address{authority, absolute ? std::string_view(absolute->scheme) : "http", {}, {}, {}};
        if (options.trustProxy) {
            address.forwarded = header("Forwarded");
            address.forwardedProto = header("X-Forwarded-Proto");
            address.forwardedHost = header("X-Forwarded-Host");
        }
        // The Host is checked whatever the base: an invalid one is refused however it is used.
        auto base = requestBase({}, options.trustProxy, address);
        if (!base || !isHostAndPort(authority)) return textAnswer(400, "Bad Request");
        if (!options.publicUrl.empty()) base = options.publicUrl;
        return answer(Request{method, path, std::move(*base), header});
    }

    // An answer of the image service as the server sends it. The ids and Locations of its JSON
    // and redirects are made of the address asked for: a cache keeps one answer for each.
    Answer fromIiif(IiifReply i) const
    {
        Answer a;
        a.status = i.status;
        a.type = std::move(i.type);
        a.headers = std::move(i.headers);
        a.shared = std::move(i.body);
        a.work = std::move(i.work);
        // Pictures are of the level files' bytes, as the ranges are: kept as long.
        if (a.type.rfind("image/", 0) == 0)
            for (auto& [name, value] : a.headers)
                if (name == "Cache-Control") value = keptCacheControl;
        const bool addressed = a.type.find("json") != std::string::npos || a.status == 303;
        if (const std::string_view vary = addressVary(options.publicUrl, options.trustProxy); addressed && !vary.empty())
            a.header("Vary", std::string(vary));
        return a;
    }

    std::string hostOfUrl() const
    {
        const std::string& host = options.bind;
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }

    // --- the library's callbacks ---

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char* version,
                                const char*, std::size_t* uploadSize, void** requestContext)
    {
        Impl& m = *static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*requestContext);
        if (!state) {
            state = new RequestState;
            state->target = url ? url : "";
            *requestContext = state;
        }
        const Headers header(connection);
        if (state->status != 0) {
            *uploadSize = 0;  // what a client sends after its answer is dropped
            return MHD_YES;
        }
        if (state->made) return m.queue(connection, *state, m.fromIiif(std::move(*state->made)));
        if (!state->headIn) {
            state->headIn = true;
            m.markAnswering(connection, true);
            // A request with a body, or of a method never served, is answered at once, and the
            // library then closes its connection: no body is ever waited for. Any other answer is
            // queued at the next call, which keeps the connection for the next request.
            const std::string_view verb = method ? method : "";
            const bool body = !header("Content-Length").empty() || !header("Transfer-Encoding").empty();
            if (!body && (verb == "GET" || verb == "HEAD")) return MHD_YES;
        }
        state->method = method ? method : "";
        Answer a;
        try {
            if (!state->targetEnd || version != state->targetEnd + 1) {
                // The log shows the whole target, its NUL and what follows included.
                if (state->targetEnd && version > state->targetEnd && version - state->targetBegin <= static_cast<std::ptrdiff_t>(maxHeadBytes))
                    state->target.assign(state->targetBegin, static_cast<std::size_t>(version - 1 - state->targetBegin));
                a = textAnswer(400, "Bad Request");
            }
            else if (headSize(connection) > maxHeadBytes || header.count() > maxHeadLines) a = textAnswer(431, "Request Header Fields Too Large");
            else a = m.answerTarget(method ? method : "", url ? url : "", version ? version : "", header);
        } catch (const std::exception&) {
            a = textAnswer(500, "Internal Server Error");
        }
        if (const std::string_view range = header("Range"); !range.empty()) state->range = std::string(range);
        if (a.work) {
            // Made on the image service's threads; the connection waits, holding no thread, and is
            // answered when the library calls again after the resume.
            MHD_suspend_connection(connection);
            m.iiif->make(std::move(a.work), [connection, state](IiifReply made) {
                state->made = std::move(made);
                MHD_resume_connection(connection);
            });
            return MHD_YES;
        }
        return m.queue(connection, *state, std::move(a));
    }

    static MHD_Result queue(MHD_Connection* connection, RequestState& state, Answer a)
    {
        state.status = a.status;
        MHD_Response* response = makeResponse(a);
        if (!response) return MHD_NO;
        state.length = a.status == 304 ? "0" : std::to_string(answerLength(a));
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(a.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static std::size_t headSize(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        return info ? info->header_size : 0;
    }

    static std::int64_t answerLength(const Answer& a)
    {
        if (a.file) {
            std::int64_t total = 0;
            for (const Segment& s : a.segments) total += segmentLength(s);
            return total;
        }
        if (a.shared) return static_cast<std::int64_t>(a.shared->size());
        return static_cast<std::int64_t>(a.kept ? a.kept->size() : a.body.size());
    }

    static void* onRequestLine(void*, const char* uri, MHD_Connection*)
    {
        auto* state = new RequestState;
        state->target = uri ? uri : "";
        state->targetBegin = uri;
        state->targetEnd = uri ? uri + state->target.size() : nullptr;
        return state;
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode)
    {
        Impl& m = *static_cast<Impl*>(cls);
        auto* state = static_cast<RequestState*>(*requestContext);
        *requestContext = nullptr;
        if (state && state->status != 0) m.log(connection, *state);
        delete state;
        m.markAnswering(connection, false);
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code)
    {
        Impl& m = *static_cast<Impl*>(cls);
        std::lock_guard lock(m.connectionsMutex);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            m.connections.erase(connection);
            *socketContext = nullptr;
            return;
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        // The map's elements stay where they are until erased: the connection keeps a pointer to its own.
        Connection& added = m.connections[connection];
        added.fd = info ? info->connect_fd : -1;
        added.readySince = nowNanoseconds();
        *socketContext = &added;
        // One past the cap: a connection goes, so a new client is never locked out. The one open
        // longest of those that never had an answer goes first, so a flood of connections that send
        // nothing (or never a whole head) closes its own; only then the one idle longest of the others,
        // so a client answered a moment ago keeps its connection.
        std::size_t open = 0;
        for (const auto& [c, state] : m.connections) open += state.closing ? 0 : 1;
        if (open <= static_cast<std::size_t>(std::max(1, m.options.maxConnections))) return;
        Connection* longest = nullptr;
        for (auto& [c, state] : m.connections) {
            if (c == connection || state.answering || state.closing || state.fd < 0) continue;
            const bool before = !longest || (state.answered == longest->answered ? state.readySince < longest->readySince : !state.answered.load());
            if (before) longest = &state;
        }
        if (longest) {
            longest->closing = true;
            ::shutdown(longest->fd, SHUT_RDWR);
        }
    }

    static void markAnswering(MHD_Connection* connection, bool answering)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* c = info ? static_cast<Connection*>(info->socket_context) : nullptr;
        if (!c) return;
        if (!answering) {
            c->readySince = nowNanoseconds();
            c->answered = true;
        }
        c->answering = answering;
    }

    // Closes every connection whose request head has not arrived within its deadline. The library
    // closes a socket only after telling onConnection, which waits for this lock: the descriptor shut
    // down here is always the connection's own.
    void enforceHeadDeadline()
    {
        const std::int64_t now = nowNanoseconds();
        const std::int64_t deadline = std::int64_t{std::max(1, options.headSeconds)} * 1000000000;
        std::lock_guard lock(connectionsMutex);
        for (auto& [c, state] : connections) {
            if (state.answering || state.closing || state.fd < 0 || now - state.readySince < deadline) continue;
            state.closing = true;
            ::shutdown(state.fd, SHUT_RDWR);
        }
    }

    void log(MHD_Connection* connection, const RequestState& state)
    {
        if (!options.log) return;
        char address[INET6_ADDRSTRLEN] = "-";
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS); info && info->client_addr) {
            const sockaddr* sa = info->client_addr;
            if (sa->sa_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, address, sizeof address);
            else if (sa->sa_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, address, sizeof address);
        }
        const std::string target = escapedForLog(state.target);
        const std::string range = escapedForLog(state.range);
        std::lock_guard lock(logMutex);
        std::fprintf(options.log, "%s %s %s \"%s\" %d %s\n", address, escapedForLog(state.method).c_str(), target.c_str(), range.c_str(),
                     state.status, state.length.c_str());
        std::fflush(options.log);
    }

    // Leaves the path as the client sent it: every name the server answers is plain, so an escape
    // never names one of them.
    static std::size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }
};

PyramidServer::PyramidServer(ServeOptions options) : impl_(std::make_unique<Impl>())
{
    // A client that goes away mid-answer must end that answer, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    Impl& m = *impl_;
    m.options = std::move(options);
    // A folder of level files is served alone, as before; a folder that holds none but has pyramid
    // folders below it is a collection of them. Raises EPyramidUnreadable when there is neither.
    std::optional<reader::Pyramid> first;
    try {
        first = reader::Pyramid::open(m.options.folder);
    } catch (const reader::EPyramidUnreadable&) {
        m.root = fs::path(m.options.folder).lexically_normal().string();
        while (m.root.size() > 1 && m.root.back() == '/') m.root.pop_back();
        m.rootFd = ::open(m.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m.rootFd < 0 || m.pyramidNames().empty()) {
            if (m.rootFd >= 0) ::close(m.rootFd);
            m.rootFd = -1;
            throw;
        }
    }
    if (first) {
        const std::string folder = first->folder();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            throw reader::EPyramidUnreadable(folder + ": " + platform::formatMessage(reader::message::FolderUnreadable, {std::strerror(errno)}));
        fs::path named = fs::absolute(folder).lexically_normal();
        if (named.filename().empty()) named = named.parent_path();
        m.single = std::make_shared<PyramidFolder>(folder, fd, m.options.label.empty() ? named.filename().string() : m.options.label);
    }
    m.iiif = std::make_unique<IiifService>();
    m.keptCacheControl = m.options.maxAge > 0 ? "public, max-age=" + std::to_string(m.options.maxAge) + ", must-revalidate" : "no-cache";
    for (SiteFile& f : loadSite(findSiteRoot())) {
        m.siteTags[f.path] = entityTag(f.bytes);
        std::string key = f.path;
        m.site.emplace(std::move(key), std::move(f));
    }
    std::random_device random;
    m.boundary = "tessaro-" + std::to_string(random()) + std::to_string(random());
}

PyramidServer::~PyramidServer()
{
    Impl& m = *impl_;
    if (m.daemon) MHD_stop_daemon(m.daemon);
    if (m.listenFd >= 0) ::close(m.listenFd);
    m.single.reset();
    m.opened.clear();
    if (m.rootFd >= 0) ::close(m.rootFd);
}

int PyramidServer::listen()
{
    Impl& m = *impl_;
    const std::string where = (m.options.bind.find(':') != std::string::npos ? "[" + m.options.bind + "]" : m.options.bind) + ":" +
                              std::to_string(m.options.port);
    const auto fail = [&](int error) {
        RaiseError<EServeError>(platform::formatMessage(error == EADDRINUSE ? message::CannotListenInUse : message::CannotListen,
                                                        {where, std::strerror(error)}));
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(m.options.bind.c_str(), std::to_string(m.options.port).c_str(), &hints, &found) != 0 || !found) fail(EADDRNOTAVAIL);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        fail(errno);
    }
    // SO_REUSEADDR lets a restarted server take its port while old connections wait out their close;
    // it never lets two servers listen on one port (no SO_REUSEPORT).
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::freeaddrinfo(found);
        ::close(fd);
        fail(error);
    }
    ::freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    m.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    m.listenFd = fd;

    // Each connection holds a descriptor: as many as the system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
        }
        // The cap stays below what the system lets this process open, with room for the levels, the
        // log and the connections above the cap that are being closed.
        const std::int64_t pyramids = m.single ? 0 : static_cast<std::int64_t>(openPyramids) * (pyramidLevelsAtMost + 1);
        const auto room = static_cast<std::int64_t>(files.rlim_cur) - 128 - 64 * m.options.threads - pyramids;
        if (files.rlim_cur != RLIM_INFINITY && room < m.options.maxConnections) m.options.maxConnections = static_cast<int>(std::max<std::int64_t>(16, room));
    }
    const unsigned threads = static_cast<unsigned>(std::max(1, m.options.threads));
    // The library's own limit stands above the cap, so a new connection is taken and the one idle
    // longest closed instead.
    const unsigned limit = static_cast<unsigned>(std::max(1, m.options.maxConnections)) + 64 * threads;
    m.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::onRequest, &m,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(std::max(1, m.options.idleSeconds)),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, &m,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &m,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &m,
        MHD_OPTION_UNESCAPE_CALLBACK, &Impl::keepEscapes, &m,
        // Refuses what a client should never send (a NUL or a bare CR in the request line, ...).
        MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_END);
    if (!m.daemon) fail(EIO);
    m.listenFd = -1;  // the library's now: it closes it when it stops
    return m.port;
}

void PyramidServer::run()
{
    Impl& m = *impl_;
    std::unique_lock lock(m.stopMutex);
    while (!m.stopRequested) {
        m.stopped.wait_for(lock, std::chrono::milliseconds(250));
        lock.unlock();
        m.enforceHeadDeadline();
        lock.lock();
    }
    lock.unlock();
    // Every image under way is made and its connection resumed: the library stops only with none waiting.
    m.iiif->drain();
    if (m.daemon) {
        MHD_stop_daemon(m.daemon);
        m.daemon = nullptr;
    }
}

void PyramidServer::stop()
{
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.stopMutex);
        m.stopRequested = true;
    }
    m.stopped.notify_all();
}

std::string PyramidServer::url() const { return "http://" + impl_->hostOfUrl() + "/"; }

int PyramidServer::levelCount() const { return impl_->single ? static_cast<int>(impl_->single->current()->levels.size()) : 0; }

std::optional<std::size_t> PyramidServer::pyramidCount() const
{
    if (impl_->single) return std::nullopt;
    return impl_->pyramidNames().size();
}

int PyramidServer::connectionCount() const
{
    std::lock_guard lock(impl_->connectionsMutex);
    return static_cast<int>(std::count_if(impl_->connections.begin(), impl_->connections.end(), [](const auto& c) { return !c.second.closing; }));
}

}  // namespace tessaro::web
