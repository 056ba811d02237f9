#pragma once
// The byte ranges of a request: the Range header parsed, then resolved against a file's size to decide
// what is answered: the whole file, the parts asked for (206), or 416. And the validators of an
// answer: entity tags and dates for conditional requests.
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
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

// Whether a Range header is of the unit "bytes" (in any case): one of another unit is ignored, and
// the whole file answered.
bool rangeInBytes(std::string_view header);
// "bytes=a-b, a-, -n, ..." (the unit in any case) as the pairs resolveRanges takes; nullopt for any
// other unit or a header that does not follow the form (a number past 2^62 included), which is
// answered with 416.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> parseRangeHeader(std::string_view header);

// A date as HTTP writes it: "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (UTC).
std::string httpDate(std::int64_t seconds);
// The seconds of a date in that form, or in the two older ones HTTP still accepts ("Sunday,
// 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"); nullopt for any other text and for a day or
// time that does not exist ("31 Feb", "99:99:99").
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// A strong entity tag for what `identity` names: the quoted hexadecimal of its 64-bit hash.
std::string entityTag(std::string_view identity);
// Whether an If-None-Match header ("*", or tags separated by commas, weak ones included) names `tag`.
bool noneMatchNames(std::string_view header, std::string_view tag);

// What a request's conditions make of an answer that has an entity tag and a time of change.
enum class Condition {
    Answer,       // answer as asked
    NotModified,  // 304: the client's copy is current
    WholeFile,    // If-Range names another version: the whole file instead of the ranges asked
};
// `ifNoneMatch`, `ifModifiedSince` and `ifRange` are the headers, empty where absent; If-None-Match
// wins over If-Modified-Since, as HTTP says.
Condition judgeConditions(std::string_view ifNoneMatch, std::string_view ifModifiedSince, std::string_view ifRange,
                          std::string_view tag, std::int64_t modified);

}  // namespace tessaro::web
