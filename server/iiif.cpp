/*
 * Answers IIIF image requests on a pyramid of level files. A request is first settled from what is
 * at hand: a redirect, a JSON document, a 304, a stored cell or a cached picture. Otherwise the
 * reply carries a piece of work holding a reserved place on the pool, and the caller passes it to
 * make, which hands the picture to every request waiting for it. Cache, memory budget, pool and
 * the table of pending pictures are shared by the requests of a service. A blocking wrapper at the
 * end runs both steps in one call.
 */
#include "server/iiif.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/json_text.hpp"
#include "platform/level_layout.hpp"
#include "server/byte_ranges.hpp"
#include "server/iiif_request.hpp"
#include "server/iiif_tiles.hpp"
#include "server/iiif_work.hpp"

namespace tessaro::web {
namespace {

namespace layout = platform::layout;

// Empty parts are kept, so "a//b" gives three and a closing separator adds an empty last one. The
// parts point into the text passed in.
std::vector<std::string_view> split(std::string_view s, char by)
{
    std::vector<std::string_view> parts;
    for (std::size_t at; (at = s.find(by)) != std::string_view::npos; s.remove_prefix(at + 1)) parts.push_back(s.substr(0, at));
    parts.push_back(s);
    return parts;
}

// The path with its percent escapes decoded (clients may send "," as "%2C" and "!" as "%21");
// nullopt for a broken escape or one that would make a "/", a NUL or a "%" the path never holds.
std::optional<std::string> decodeEscapes(std::string_view path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        const auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
        // Both digits must exist before they are looked at: "%2" at the end of the path is
        // refused.
        if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0) return std::nullopt;
        const char c = static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
        // A decoded "/" would change how the path splits into parts later.
        if (c == '/' || c == '\0' || c == '%') return std::nullopt;
        out += c;
        // Skips the two digits; the loop's own step skips the "%".
        i += 2;
    }
    return out;
}

std::string jsonString(std::string_view text)
{
    std::string out;
    platform::appendJsonString(out, text);
    return out;
}

// The levels cut into cells (more than one cell, or the only level): scale factor 2^(k-1) each.
std::size_t tiledLevels(const reader::Pyramid& p)
{
    // Counts from the largest level down: cell counts of 12, 4 and 1 give 2. The maximum below
    // covers a first level of one cell with more levels after it, which would give 0.
    const auto& levels = p.levels();
    std::size_t n = 0;
    while (n < levels.size() && (levels[n].cellCount() > 1 || levels.size() == 1)) ++n;
    return std::max<std::size_t>(n, 1);
}

// A shared constant text lets several replies hold one body without copying it.
std::shared_ptr<const std::string> textOf(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Also the base of the 303 redirect. The header lets a script from another origin read the refusal
// too.
IiifReply refusal(int status, std::string_view text)
{
    IiifReply a;
    a.status = status;
    a.body = textOf(std::string(text) + "\n");
    a.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return a;
}

// A cell's own bytes past this are counted with the made pictures' bytes.
constexpr std::int64_t largeCellBytes = 256 * 1024;

std::string contentTypeOf(IiifFormat format) { return format == IiifFormat::Png ? "image/png" : "image/jpeg"; }

}  // namespace

// The pyramid must have at least one level, which answer checks before calling. Level 1 supplies
// the full size, the tile size and the preferred format.
std::string iiifInfo(const reader::Pyramid& p, const std::string& id, const IiifLimits& limits)
{
    const reader::LevelFile& first = p.levels().front();
    const bool png = first.header().method == layout::methodPng;
    std::string scales;
    // Three tiled levels give "1, 2, 4".
    for (std::size_t k = 0; k < tiledLevels(p); ++k) scales += (k == 0 ? "" : ", ") + std::to_string(std::int64_t{1} << k);
    // Each level's own size, the smallest first: made from that level without scaling, the last one
    // the cell's own bytes.
    std::string sizes;
    for (auto level = p.levels().rbegin(); level != p.levels().rend(); ++level) {
        // Held in 64 bits so that the product in the next test is worked out in 64 bits.
        const std::int64_t w = level->width(), h = level->height();
        if (w > limits.maxWidth || h > limits.maxHeight || w * h > limits.maxArea) break;
        sizes += std::string(sizes.empty() ? "" : ", ") + "{\"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) + "}";
    }
    std::string j = "{\n  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n";
    j += "  \"id\": " + jsonString(id) + ",\n";
    j += "  \"type\": \"ImageService3\",\n  \"protocol\": \"http://iiif.io/api/image\",\n  \"profile\": \"level2\",\n";
    j += "  \"width\": " + std::to_string(first.width()) + ",\n  \"height\": " + std::to_string(first.height()) + ",\n";
    j += "  \"maxWidth\": " + std::to_string(limits.maxWidth) + ",\n  \"maxHeight\": " + std::to_string(limits.maxHeight) + ",\n";
    j += "  \"maxArea\": " + std::to_string(limits.maxArea) + ",\n";
    j += "  \"tiles\": [{\"width\": " + std::to_string(first.cellSize()) + ", \"scaleFactors\": [" + scales + "]}],\n";
    // Left out when even the smallest level is over the limits.
    if (!sizes.empty()) j += "  \"sizes\": [" + sizes + "],\n";
    j += std::string("  \"preferredFormats\": [\"") + (png ? "png" : "jpg") + "\"],\n";
    j += "  \"extraFormats\": [\"png\"],\n";
    j += "  \"extraQualities\": [\"color\", \"gray\", \"bitonal\"],\n";
    j += "  \"extraFeatures\": [\"baseUriRedirect\", \"cors\", \"mirroring\", \"sizeUpscaling\"]\n}\n";
    return j;
}

// The pool's tasks use the cache, the budget, the pending table and both mutexes through a
// reference to this object, so it must outlive them.
struct IiifService::Impl {
    IiifSettings settings;
    ByteBudget budget;
    TileCache cache;
    WorkPool pool;
    std::mutex pendingMutex;
    // Images being made, by key, with every answer waiting for each: asked for twice, made once.
    std::unordered_map<std::string, std::vector<std::function<void(IiifReply)>>> pending;
    std::mutex errorsMutex;

    static int threadsOf(const IiifSettings& s)
    {
        if (s.threads > 0) return s.threads;
        // A quarter of the processor's threads, held between 1 and 4: 8 give 2, 32 give 4. An
        // unknown count is reported as 0 and gives 1.
        return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 4);
    }

    // Without a queue length set, the pool is given four places for each thread: 2 threads, 8
    // places.
    explicit Impl(IiifSettings s)
        : settings(s), budget(s.madeBytes), cache(s.cacheBytes),
          pool(threadsOf(s), s.queueLength > 0 ? s.queueLength : 4 * threadsOf(s)) {}

    // Runs on the pool's threads as well, so the lock keeps two lines from mixing. Without an
    // error stream, nothing is written.
    void tell(const std::string& text)
    {
        if (!settings.errors) return;
        std::lock_guard lock(errorsMutex);
        std::fprintf(settings.errors, "tessaro-serve: %s\n", text.c_str());
        std::fflush(settings.errors);
    }
};

// An image to make: what the request asked, the headers of its answer, and its place on the pool.
class IiifWork {
public:
    // The caller must have reserved a place on the pool; from here on this object answers for it.
    IiifWork(IiifService::Impl& owner, std::shared_ptr<const reader::Pyramid> pyramid, ImageRequest request, std::string key,
             std::vector<std::pair<std::string, std::string>> headers)
        : owner_(owner), pyramid_(std::move(pyramid)), request_(request), key_(std::move(key)), headers_(std::move(headers)) {}
    // Gives the place back when the work never reached the pool: the reply was dropped, the cache
    // had the picture by then, or another request was already making it.
    ~IiifWork()
    {
        if (!queued_) owner_.pool.release();
    }
    // A copy would give the same place back a second time.
    IiifWork(const IiifWork&) = delete;
    IiifWork& operator=(const IiifWork&) = delete;

    IiifService::Impl& owner_;
    std::shared_ptr<const reader::Pyramid> pyramid_;
    ImageRequest request_;
    std::string key_;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool queued_ = false;  // the place is the pool's now
};

IiifService::IiifService(IiifSettings settings) : impl_(std::make_unique<Impl>(settings)) {}

// Drained while impl_ still exists, because the tasks refer to it.
IiifService::~IiifService() { impl_->pool.drain(); }

const IiifSettings& IiifService::settings() const { return impl_->settings; }

void IiifService::drain() { impl_->pool.drain(); }

IiifReply IiifService::answer(const IiifRequest& q)
{
    Impl& m = *impl_;
    const std::string id = q.publicUrl + (q.service.empty() ? std::string(iiifBase) : q.service);
    if (!q.pyramid || q.pyramid->levels().empty()) return refusal(404, "Not Found");
    const reader::Pyramid& pyramid = *q.pyramid;
    if (q.path == iiifBase || q.path == std::string(iiifBase) + "/") {
        IiifReply a = refusal(303, "See Other");
        a.headers.emplace_back("Location", id + "/info.json");
        return a;
    }
    // The "/" is part of the comparison, so a longer name that merely begins with iiifBase is not
    // taken for it.
    if (q.path.substr(0, iiifBase.size() + 1) != std::string(iiifBase) + "/") return refusal(404, "Not Found");
    const auto decoded = decodeEscapes(q.path.substr(iiifBase.size() + 1));
    if (!decoded) return refusal(400, "Bad Request: an escape in the path");
    // A view into decoded, as are the parts split from it, so decoded has to stay in scope.
    const std::string_view rest = *decoded;

    // The validators of an answer made of `what` of these level files; true when it is a 304.
    const auto judged = [&](IiifReply& a, const std::string& what) {
        // The files' identity is part of the tag, so a change of identity makes the client's old
        // tag stop matching.
        const std::string tag = entityTag(q.identity + "\n" + what);
        a.headers.emplace_back("ETag", tag);
        if (q.modified > 0) a.headers.emplace_back("Last-Modified", httpDate(q.modified));
        // A client may store the answer but has to ask again before using it, which is what makes
        // the 304 useful.
        a.headers.emplace_back("Cache-Control", "no-cache");
        // The headers are already set at this point, so a 304 carries them too. If-Range is passed
        // as empty, as no ranges are answered here.
        if (judgeConditions(q.ifNoneMatch, q.ifModifiedSince, "", tag, q.modified) != Condition::NotModified) return false;
        a.status = 304;
        a.body.reset();
        return true;
    };

    if (rest == "info.json" || rest == manifestName) {
        IiifReply a;
        a.type = "application/json";
        a.headers.emplace_back("Access-Control-Allow-Origin", "*");
        // The body names the address the client reached: another address, another tag.
        if (judged(a, std::string(rest) + "\n" + id + "\n" + q.description + "\n" + q.label)) return a;
        if (rest == "info.json") {
            a.body = textOf(iiifInfo(pyramid, id, m.settings.limits));
        } else {
            const reader::LevelFile& first = pyramid.levels().front();
            a.body = textOf(iiifManifest({q.publicUrl, q.label, first.width(), first.height(), m.settings.limits, id,
                                          q.description.empty() ? std::string() : q.publicUrl + q.description}));
        }
        return a;
    }

    const std::vector<std::string_view> parts = split(rest, '/');
    // Region, size, rotation, and quality with format, as in "full/max/0/default.jpg".
    if (parts.size() != 4) return refusal(404, "Not Found");
    const reader::LevelFile& first = pyramid.levels().front();
    const auto parsed = parseImageRequest(parts[0], parts[1], parts[2], parts[3], first.width(), first.height(), m.settings.limits);
    if (const auto* refused = std::get_if<IiifRefusal>(&parsed)) return refusal(refused->status, refused->text);
    const ImageRequest& image = std::get<ImageRequest>(parsed);
    // Tag and cache key use this text and not the path as sent, so spellings with one canonical
    // form share a picture.
    const std::string canonical = image.canonical();

    IiifReply a;
    a.type = contentTypeOf(image.format);
    a.headers.emplace_back("Access-Control-Allow-Origin", "*");
    // Judged before a cell is read or a place reserved, so a 304 costs neither.
    if (judged(a, canonical)) return a;

    const auto busy = [] {
        IiifReply refused = refusal(503, "Service Unavailable: too many images are being made; ask again in a second");
        refused.headers.emplace_back("Retry-After", "1");
        return refused;
    };
    // A request that falls exactly on a stored cell gets the file's own bytes, with no decoding
    // and no place on the pool.
    if (const auto cell = cellOfRequest(pyramid, image)) {
        // The one large cell of a pyramid of fewer levels is counted with the made pictures, so that
        // many clients asking for it at once cannot hold it in memory many times over.
        const std::int64_t index = cell->level->cellIndex(cell->column, cell->row);
        // The length comes from the table, so a busy answer is given before the bytes are read. A
        // cell of exactly 262144 bytes is not yet large.
        const bool large = cell->level->cellEnd(index) - cell->level->cellBegin(index) > largeCellBytes;
        if (large && m.budget.full()) return busy();
        const std::vector<std::uint8_t> bytes = cell->level->cellBytes(cell->column, cell->row);
        if (bytes.empty()) return refusal(404, "Not Found: the cell is empty (a stopped run never wrote it)");
        std::string copy(bytes.begin(), bytes.end());
        a.body = large ? m.budget.keep(std::move(copy)) : textOf(std::move(copy));
        return a;
    }
    // The identity keeps pictures of different pyramids apart in the one cache.
    const std::string key = q.identity + "\n" + canonical;
    if (auto cached = m.cache.find(key)) {
        a.body = std::move(cached);
        return a;
    }
    // Past what the pool or the memory of made images holds: refused at once, never queued behind.
    if (m.budget.full() || !m.pool.reserve()) return busy();
    // The work keeps a copy of the headers, so the finished picture goes out with the tag judged
    // above.
    a.work = std::make_shared<IiifWork>(m, q.pyramid, image, key, a.headers);
    return a;
}

// Calls done at once, before returning, when the picture is cached; otherwise a task on the pool
// calls it. The caller must be ready for both.
void IiifService::make(std::shared_ptr<IiifWork> work, std::function<void(IiifReply)> done)
{
    Impl& m = *impl_;
    // Made by another request since this one was answered: its bytes at once.
    if (auto cached = m.cache.find(work->key_)) {
        IiifReply a;
        a.type = contentTypeOf(work->request_.format);
        a.headers = work->headers_;
        a.body = std::move(cached);
        done(std::move(a));
        return;
    }
    {
        // Looking up and adding happen under one lock, so two requests for the same key cannot
        // both find it absent and start.
        std::lock_guard lock(m.pendingMutex);
        const auto it = m.pending.find(work->key_);
        if (it != m.pending.end()) {
            it->second.push_back(std::move(done));
            return;  // the work's place goes back to the pool as it ends
        }
        m.pending[work->key_].push_back(std::move(done));
        // Set before the work is handed over, so that its destructor does not release the place as
        // well.
        work->queued_ = true;
    }
    // The task's copy of work keeps the request, the headers and the pointer to the pyramid until
    // the picture is made.
    m.pool.run([&m, work] {
        IiifReply a;
        a.type = contentTypeOf(work->request_.format);
        a.headers = work->headers_;
        const reader::Pyramid& pyramid = *work->pyramid_;
        // Looked up for the file name in error messages; makeImage is given the whole pyramid.
        const reader::LevelFile& level = pyramid.levels()[levelForRequest(pyramid, work->request_)];
        const std::string file = std::filesystem::path(level.path()).filename().string();
        try {
            a.body = m.budget.keep(makeImage(pyramid, work->request_));
            // Stored before the pending entry is removed, so a request that comes after the
            // removal can find it in the cache.
            m.cache.put(work->key_, a.body);
        } catch (const reader::ECellInvalid& e) {
            const std::string text = file + ": " + e.reason();
            m.tell(text);
            // Replaces the whole reply, so the picture's tag and type do not go out with an error.
            a = refusal(500, "Internal Server Error: " + text);
        } catch (const ETileTooLarge& e) {
            // Told to the client but not written to the error stream, unlike the other two
            // failures.
            a = refusal(501, std::string("Not Implemented: ") + e.what());
        } catch (const std::exception& e) {
            m.tell(file + ": " + e.what());
            a = refusal(500, std::string("Internal Server Error: ") + e.what());
        }
        std::vector<std::function<void(IiifReply)>> waiting;
        {
            std::lock_guard lock(m.pendingMutex);
            const auto it = m.pending.find(work->key_);
            // The entry is there: make added it before queueing this task, and nothing else
            // removes it.
            waiting = std::move(it->second);
            m.pending.erase(it);
        }
        // Called after the lock is released, so an answer that leads to another make does not
        // block on it. Each gets its own copy of the reply, sharing the body.
        for (const auto& answered : waiting) answered(a);
    });
}

}  // namespace tessaro::web

namespace tessaro::web {

IiifAnswer answerIiif(const reader::Pyramid& pyramid, std::string_view path, const std::string& baseUri)
{
    // Created on the first call and shared by later ones, so its cache carries over from call to
    // call.
    static IiifService service;
    IiifRequest q;
    q.path = path;
    // Cuts as many characters as iiifBase has off the end, since answer adds it again. A shorter
    // address becomes empty.
    q.publicUrl = baseUri.substr(0, baseUri.size() - std::min(baseUri.size(), iiifBase.size()));
    q.label = std::filesystem::path(pyramid.folder()).filename().string();
    // Not owned: the image is made before this returns.
    q.pyramid = std::shared_ptr<const reader::Pyramid>(&pyramid, [](const reader::Pyramid*) {});
    // Joins the identities of the levels, so a change in one of them gives new tags and cache
    // keys.
    for (const reader::LevelFile& level : pyramid.levels()) q.identity += level.source()->identity() + "\n";
    IiifReply reply = service.answer(q);
    if (reply.work) {
        std::mutex mutex;
        std::condition_variable made;
        std::optional<IiifReply> result;
        service.make(std::move(reply.work), [&](IiifReply r) {
            std::lock_guard lock(mutex);
            result = std::move(r);
            // Notified while the lock is held: the waiting thread cannot go on and destroy the
            // condition variable before this call is over.
            made.notify_all();
        });
        std::unique_lock lock(mutex);
        // The test of result also covers an answer given inside make, before the wait began, and
        // wake-ups without cause.
        made.wait(lock, [&] { return result.has_value(); });
        reply = std::move(*result);
    }
    IiifAnswer a;
    a.status = reply.status;
    a.type = reply.type;
    // A reply may have no body, and then the answer's stays as it was created.
    if (reply.body) a.body = *reply.body;
    for (const auto& [name, value] : reply.headers)
        if (name == "Location") a.location = value;
    return a;
}

}  // namespace tessaro::web
