#pragma once
// The pyramid as an IIIF Image API 3.0 service under /iiif: info.json describes it, and a tile request
// of one cell at a listed scale factor is answered with that cell's own bytes. Only an edge cell whose
// size the API rounds up where the level rounds down is decoded and encoded again.
#include <string>
#include <string_view>

#include "reader/pyramid.hpp"

namespace tessaro::web {

inline constexpr std::string_view iiifBase = "/iiif";

struct IiifAnswer {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string location;  // for a redirect of the base URI to info.json
};

// The answer to `path` (under iiifBase); `baseUri` is the service's id as the client reached it.
IiifAnswer answerIiif(const reader::Pyramid& pyramid, std::string_view path, const std::string& baseUri);

}  // namespace tessaro::web
