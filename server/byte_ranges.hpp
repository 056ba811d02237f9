#pragma once
// The byte ranges of a request resolved against a file's size. The HTTP library parses the Range
// header; this decides what is answered: the whole file, the parts asked for (206), or 416.
#include <cstdint>
#include <utility>
#include <vector>

namespace tessaro::web {

// More ranges than this in one request are refused: no reader of a pyramid asks for more than one.
inline constexpr std::size_t maxRangesPerRequest = 32;

struct ByteRange {
    std::int64_t first = 0;  // first byte
    std::int64_t last = 0;   // last byte, inclusive
    std::int64_t length() const { return last - first + 1; }
    bool operator==(const ByteRange&) const = default;
};

enum class RangeAnswer {
    Whole,          // no Range header: 200 with the whole file
    Partial,        // 206 with the ranges, in order, none overlapping
    Unsatisfiable,  // 416
};

struct ResolvedRanges {
    RangeAnswer answer = RangeAnswer::Whole;
    std::vector<ByteRange> ranges;
};

// `asked` as the library parses "bytes=a-b, ...": (a, b), (a, -1) for "a-", (-1, n) for the last n
// bytes. A range that starts past the end is dropped, one that ends past it is cut at the last byte;
// overlapping or touching ranges are joined. Nothing left, or too many asked for: Unsatisfiable.
ResolvedRanges resolveRanges(const std::vector<std::pair<std::int64_t, std::int64_t>>& asked, std::int64_t size);

}  // namespace tessaro::web
