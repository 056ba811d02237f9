/*
 * Turns a zlib status code into readable text by table lookup.
 */
#include "codecs/png/png_errors.hpp"

#include <array>

namespace tessaro::png {

std::string_view zlibStatusText(int status)
{
    static constexpr std::array<std::string_view, 9> ZLIBErrors = {
        "incompatible version (-6)", "buffer error (-5)", "insufficient memory (-4)",
        "data error (-3)",           "stream error (-2)", "file error (-1)",
        "(0)",                       "stream end (1)",    "need dictionary (2)",
    };
    if (status < -6 || status > 2) return {};
    // The table starts at status -6, hence the offset: -5 picks entry 1, the buffer error, and 2
    // picks entry 8.
    return ZLIBErrors[static_cast<std::size_t>(status + 6)];
}

}  // namespace tessaro::png
