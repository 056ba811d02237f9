#include "server/iiif.hpp"

namespace tessaro::web {

IiifAnswer answerIiif(const reader::Pyramid&, std::string_view, const std::string&) { return {404, "text/plain; charset=utf-8", "Not Found\n", {}}; }

}  // namespace tessaro::web
