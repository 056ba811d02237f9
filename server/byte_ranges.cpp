#include "server/byte_ranges.hpp"

#include <algorithm>
#include <optional>

namespace tessaro::web {
namespace {

std::optional<ByteRange> resolveOne(std::int64_t a, std::int64_t b, std::int64_t size)
{
    if (size <= 0) return std::nullopt;
    if (a < 0) {  // the last b bytes
        if (b <= 0) return std::nullopt;
        return ByteRange{std::max<std::int64_t>(0, size - b), size - 1};
    }
    if (a >= size || (b >= 0 && b < a)) return std::nullopt;
    return ByteRange{a, b < 0 ? size - 1 : std::min(b, size - 1)};
}

}  // namespace

ResolvedRanges resolveRanges(const std::vector<std::pair<std::int64_t, std::int64_t>>& asked, std::int64_t size)
{
    if (asked.empty()) return {RangeAnswer::Whole, {}};
    if (asked.size() > maxRangesPerRequest) return {RangeAnswer::Unsatisfiable, {}};
    std::vector<ByteRange> ranges;
    for (const auto& [a, b] : asked) {
        if (const auto r = resolveOne(a, b, size)) ranges.push_back(*r);
    }
    if (ranges.empty()) return {RangeAnswer::Unsatisfiable, {}};
    // Joined ranges never send a byte twice, so no request makes the answer larger than the file.
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
    std::vector<ByteRange> joined{ranges.front()};
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first <= joined.back().last + 1) joined.back().last = std::max(joined.back().last, ranges[i].last);
        else joined.push_back(ranges[i]);
    }
    return {RangeAnswer::Partial, std::move(joined)};
}

}  // namespace tessaro::web
