// Our check of a Netpbm header on arbitrary bytes, as the file's first bytes, with the file as long
// as they are and a little longer: it reads nothing past them, and a header it passes is one the
// bytes hold whole (no problem is found where the file is longer still), and plain rows it reports
// lie inside the file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "loader/netpbm_header.hpp"

using tessaro::loader::netpbmHeaderBytes;
using tessaro::loader::netpbmHeaderProblem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > netpbmHeaderBytes) return 0;
    // The bytes in a buffer of their exact size, so the sanitizer sees any read beyond them.
    const std::vector<std::uint8_t> head(data, data + size);
    const auto n = static_cast<std::int64_t>(size);
    const bool passes = netpbmHeaderProblem(head, n).empty();
    if (passes && !netpbmHeaderProblem(head, n + 1000).empty()) std::abort();
    netpbmHeaderProblem(head, 0);
    // Plain rows are read straight from the file: every one of them lies inside it.
    tessaro::loader::NetpbmSamples samples;
    if (tessaro::loader::netpbmPlainSamples(head, n, samples)) {
        const std::uint64_t rowBytes = samples.width * (samples.kind == '6' ? 3u : 1u);
        if (samples.width < 1 || samples.height < 1 || samples.offset < 3 || samples.offset > n) std::abort();
        if (rowBytes > static_cast<std::uint64_t>(n - samples.offset) / samples.height) std::abort();
    }
    return 0;
}
