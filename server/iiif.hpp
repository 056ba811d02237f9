#pragma once
// The pyramid as an IIIF Image API 3.0 service of level 2 under /iiif, and its Presentation manifest.
// info.json declares what is answered; a request that is exactly one cell at a level's scale factor
// is answered with that cell's own bytes; any other region, size, rotation, quality or format is made
// from the level nearest the asked scale on a pool of a few threads, and cached. Validators are
// looked at before anything is made, so a 304 costs no decoding.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page/iiif_manifest.hpp"
#include "reader/pyramid.hpp"

namespace tessaro::web {

inline constexpr std::string_view iiifBase = "/iiif";

struct IiifRequest {
    std::string_view path;   // from iiifBase on, as sent (escapes not decoded)
    std::string publicUrl;   // scheme, host and port the client reached: ids are made from it
    std::shared_ptr<const reader::Pyramid> pyramid;
    std::string identity;    // what stands for this version of the level files
    std::int64_t modified = 0;  // the latest time of change of the level files, 0 if unknown
    std::string ifNoneMatch;    // the request's validators, empty where absent
    std::string ifModifiedSince;
    std::string label;       // the manifest's label
    // In a collection: the service's path after publicUrl ("/iiif/maps%2F1890", its identifier
    // escaped) and pyramid.json's ("/maps/1890/pyramid.json"); empty: "/iiif" and "/pyramid.json".
    std::string service;
    std::string description;
};

class IiifWork;

struct IiifReply {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::shared_ptr<const std::string> body;  // empty for a 304
    std::vector<std::pair<std::string, std::string>> headers;
    // Set when the image must be made: hand it to IiifService::make, which answers later.
    std::shared_ptr<IiifWork> work;
};

struct IiifSettings {
    IiifLimits limits;
    int threads = 0;            // threads that make images; 0: a quarter of the cores, 1 to 4
    int queueLength = 0;        // images waiting for a thread; 0: four per thread
    std::int64_t cacheBytes = 32 << 20;
    // Made images alive at once (cached, or on their way to clients): past this, 503.
    std::int64_t madeBytes = 96 << 20;
    std::FILE* errors = stderr;  // a damaged cell is told here; not owned
};

class IiifService {
public:
    explicit IiifService(IiifSettings settings = {});
    ~IiifService();  // waits for the images being made
    IiifService(const IiifService&) = delete;
    IiifService& operator=(const IiifService&) = delete;

    // The answer to a request, or one whose `work` is set: an image to make, with a place on the
    // pool already taken (a full pool is answered 503 with Retry-After here, at once).
    IiifReply answer(const IiifRequest& request);
    // Makes the image of `work` on the pool and calls `done` there, once, with its answer: 200, or
    // 500 naming the level file and the cell that does not decode. An image made meanwhile for
    // another request is not made again: `done` is called with it before this returns, or with the
    // other's answer once it is made.
    void make(std::shared_ptr<IiifWork> work, std::function<void(IiifReply)> done);
    // Waits until no image is being made (before the connections waiting for one are closed).
    void drain();

    const IiifSettings& settings() const;

private:
    friend class IiifWork;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The answer to `path` with the image made at once on the calling thread: for a caller that cannot
// wait for the pool. `baseUri` is the service's id as the client reached it.
struct IiifAnswer {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string location;
};
IiifAnswer answerIiif(const reader::Pyramid& pyramid, std::string_view path, const std::string& baseUri);

// info.json of the pyramid for a service whose id is `id`.
std::string iiifInfo(const reader::Pyramid& pyramid, const std::string& id, const IiifLimits& limits);

}  // namespace tessaro::web
