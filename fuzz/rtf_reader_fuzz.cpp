// Any bytes given to the RTF reader come back as a document, without a crash or a hang, and the
// document holds what the help view relies on: UTF-8 text in runs that are never empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtf/rtf_reader.hpp"

namespace {

bool isValidUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

void check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20)) return 0;
    using namespace tessaro::rtf;
    const Document d = readRtf(std::string_view(reinterpret_cast<const char*>(data), size));
    check(d.paragraphs.size() <= size + 1);
    for (const auto& p : d.paragraphs) {
        for (const auto& run : p.runs) {
            check(!run.text.empty());
            check(isValidUtf8(run.text));
            check(run.format.halfPoints > 0);
            check(run.format.font >= -1 && run.format.colour >= 0 && run.format.background >= 0);
        }
        check(!(p.format.tabStops.size() > 64));
    }
    for (const auto& [number, font] : d.fonts) {
        check(isValidUtf8(font.name));
        check(font.name.size() <= 256 + 4);
    }
    return 0;
}
