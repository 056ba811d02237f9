/*
 * Turns the text of HTTP range and condition headers into numbers and decisions, and writes the
 * validators those conditions are compared with. A Range header first becomes pairs of numbers
 * without regard to the file; a second step fits them to the file's size, sorts and joins them.
 * Dates go both ways between text and seconds since 1970, and the condition check builds on the
 * date and tag comparisons. Nothing is kept between calls; the one outside input is the clock,
 * read for two-digit years.
 */
#include "server/byte_ranges.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

namespace tessaro::web {
namespace {

// A negative a marks a suffix range and a negative b an open end. For a size of 1000, (-1, 200)
// gives 800-999, while (900, -1) and (900, 5000) both give 900-999.
std::optional<ByteRange> resolveOne(std::int64_t a, std::int64_t b, std::int64_t size)
{
    // An empty file has no last byte to name, so even a suffix range fails here.
    if (size <= 0) return std::nullopt;
    if (a < 0) {  // the last b bytes
        if (b <= 0) return std::nullopt;
        // A suffix longer than the file means the whole file: 5000 bytes of 1000 would start at
        // -4000 and is raised to 0.
        return ByteRange{std::max<std::int64_t>(0, size - b), size - 1};
    }
    // The test of b >= 0 keeps the open end's -1 from being taken for a range that runs backwards.
    if (a >= size || (b >= 0 && b < a)) return std::nullopt;
    return ByteRange{a, b < 0 ? size - 1 : std::min(b, size - 1)};
}

}  // namespace

ResolvedRanges resolveRanges(const std::vector<std::pair<std::int64_t, std::int64_t>>& asked, std::int64_t size)
{
    if (asked.empty()) return {RangeAnswer::Whole, {}};
    // Counted before ranges outside the file are dropped: 33 asked for are refused even if one
    // would be left.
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
        // Sorting by first byte makes the last joined range the only one to compare with. The + 1
        // joins ranges that merely touch: 0-99 and 100-199 become 0-199. The maximum keeps the
        // longer end when one range lies inside another, as 100-199 in 0-499.
        if (ranges[i].first <= joined.back().last + 1) joined.back().last = std::max(joined.back().last, ranges[i].last);
        else joined.push_back(ranges[i]);
    }
    return {RangeAnswer::Partial, std::move(joined)};
}

}  // namespace tessaro::web

namespace tessaro::web {
namespace {

// The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A decimal number of at most 18 digits (below 2^62), nothing else.
std::optional<std::int64_t> decimal(std::string_view s)
{
    // The length limit is what keeps the sum below from overflowing. Leading zeros count as
    // digits, and a sign or a space is refused.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// Only the unit and its "=" are checked, not the ranges after them.
bool rangeInBytes(std::string_view header)
{
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return false;
    return true;
}

// "bytes=0-99, -50, 200-" gives (0, 99), (-1, 50), (200, -1). One malformed element rejects the
// whole header.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> parseRangeHeader(std::string_view header)
{
    header = trim(header);
    if (!rangeInBytes(header)) return std::nullopt;
    header.remove_prefix(std::string_view("bytes=").size());
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    while (true) {
        const std::size_t comma = header.find(',');
        const std::string_view one = trim(header.substr(0, comma));
        // Empty elements between commas are allowed by HTTP's list rule.
        if (!one.empty()) {
            const std::size_t dash = one.find('-');
            // Exactly one dash is allowed, so a negative number such as "5--3" cannot get through.
            if (dash == std::string_view::npos || one.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
            const std::string_view a = trim(one.substr(0, dash));
            const std::string_view b = trim(one.substr(dash + 1));
            if (a.empty()) {
                // A lone "-" fails here, as decimal refuses an empty text. "-0" passes as (-1, 0)
                // and is dropped later by resolveOne.
                const auto n = decimal(b);
                if (!n) return std::nullopt;
                ranges.emplace_back(-1, *n);
            } else {
                const auto first = decimal(a);
                // The -1 for an open end cannot be confused with a number read, since decimal
                // gives none below 0.
                const auto last = b.empty() ? std::optional<std::int64_t>(-1) : decimal(b);
                if (!first || !last) return std::nullopt;
                ranges.emplace_back(*first, *last);
            }
            // Stopping at the first pair over the limit bounds the list however long the header
            // is; what follows is not read.
            if (ranges.size() > maxRangesPerRequest) return ranges;  // refused by resolveRanges
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    // Reached with an empty list by "bytes=" or by commas alone.
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

std::string httpDate(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // Fixed English names, since those of strftime would follow the locale. This table starts at
    // Sunday to suit tm_wday.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

namespace {

// The month of a three-letter name, 0 for January; nullopt for any other text.
std::optional<int> monthOf(std::string_view name)
{
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::size_t at = months.find(name);
    // The name must start at a multiple of three: "Mar" is found at 6 and gives 2, while "anF" at
    // 1 is refused. The length test also refuses the empty text, which find places at 0.
    if (name.size() != 3 || at == std::string_view::npos || at % 3 != 0) return std::nullopt;
    return static_cast<int>(at / 3);
}

// Checks the spelling alone, in exact case; the day is not compared with the date.
bool isDayName(std::string_view name, bool full)
{
    static constexpr std::string_view shortNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view fullNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i)
        if (name == (full ? fullNames[i] : shortNames[i])) return true;
    return false;
}

// "hh:mm:ss" into the time; false when it is not one of a day (a leap second's 60 allowed).
bool timeOfDay(std::string_view text, std::tm& tm)
{
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    const auto hour = decimal(text.substr(0, 2)), minute = decimal(text.substr(3, 2)), second = decimal(text.substr(6, 2));
    // With 60 seconds let through, timegm carries 23:59:60 over to 00:00:00 of the next day.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return false;
    tm.tm_hour = static_cast<int>(*hour);
    tm.tm_min = static_cast<int>(*minute);
    tm.tm_sec = static_cast<int>(*second);
    return true;
}

// The seconds of a day that exists (no 31 February, no 29 February outside a leap year).
std::optional<std::int64_t> secondsOf(std::tm tm, std::int64_t year, int month, std::int64_t day)
{
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month indexes the table unchecked and must be 0 to 11, as monthOf gives it. The table
    // allows 29 days in February and the last test takes the 29th back in common years: 2000 has
    // it, 1900 does not.
    if (year < 1900 || year > 9999 || day < 1 || day > monthDays[month] || (month == 1 && day == 29 && !leap)) return std::nullopt;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = month;
    tm.tm_year = static_cast<int>(year) - 1900;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

// The three forms are told apart by length and fixed separators, tested before fields are cut out.
// Once a form fits, a bad field ends the search without trying the next.
std::optional<std::int64_t> parseHttpDate(std::string_view text)
{
    text = trim(text);
    std::tm tm{};
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() == 29 && text[3] == ',' && text[4] == ' ' && text[7] == ' ' && text[11] == ' ' && text[16] == ' ' &&
        text.substr(25) == " GMT") {
        const auto month = monthOf(text.substr(8, 3));
        const auto day = decimal(text.substr(5, 2)), year = decimal(text.substr(12, 4));
        if (!isDayName(text.substr(0, 3), false) || !month || !day || !year || !timeOfDay(text.substr(17, 8), tm)) return std::nullopt;
        return secondsOf(tm, *year, *month, *day);
    }
    // "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year is the one of this century or the last
    // that is not more than 50 years ahead.
    if (const std::size_t comma = text.find(", "); comma != std::string_view::npos && text.size() == comma + 24 &&
                                                    text.substr(comma + 20) == " GMT" && text[comma + 4] == '-' && text[comma + 8] == '-' &&
                                                    text[comma + 11] == ' ') {
        const std::string_view rest = text.substr(comma + 2);
        const auto month = monthOf(rest.substr(3, 3));
        const auto day = decimal(rest.substr(0, 2)), twoDigits = decimal(rest.substr(7, 2));
        if (!isDayName(text.substr(0, comma), true) || !month || !day || !twoDigits || !timeOfDay(rest.substr(10, 8), tm))
            return std::nullopt;
        const std::time_t now = std::time(nullptr);
        std::tm today{};
        ::gmtime_r(&now, &today);
        const std::int64_t thisYear = today.tm_year + 1900;
        // In 2030, "94" first gives 2094, which is past 2080 and becomes 1994; "70" gives 2070 and
        // stays.
        std::int64_t year = thisYear / 100 * 100 + *twoDigits;
        if (year > thisYear + 50) year -= 100;
        return secondsOf(tm, year, *month, *day);
    }
    // "Sun Nov  6 08:49:37 1994"
    if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
        const auto month = monthOf(text.substr(4, 3));
        // A one-digit day is padded with a space, which decimal would refuse, so the digit is
        // taken alone.
        const std::string_view dayText = text[8] == ' ' ? text.substr(9, 1) : text.substr(8, 2);
        const auto day = decimal(dayText), year = decimal(text.substr(20, 4));
        if (!isDayName(text.substr(0, 3), false) || !month || !day || !year || !timeOfDay(text.substr(11, 8), tm)) return std::nullopt;
        return secondsOf(tm, *year, *month, *day);
    }
    return std::nullopt;
}

std::string entityTag(std::string_view identity)
{
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    // The cast gives bytes from 0x80 up the same hash whether char is signed or not. The product
    // is meant to wrap at 64 bits.
    for (const char c : identity) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
    return text;
}

// The tag is compared with its quotes, as entityTag writes it. Cutting at commas suits such tags,
// whose hexadecimal digits hold none.
bool noneMatchNames(std::string_view header, std::string_view tag)
{
    header = trim(header);
    if (header == "*") return true;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        std::string_view one = trim(header.substr(0, comma));
        if (one.substr(0, 2) == "W/") one.remove_prefix(2);  // If-None-Match compares weakly
        if (one == tag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

Condition judgeConditions(std::string_view ifNoneMatch, std::string_view ifModifiedSince, std::string_view ifRange,
                          std::string_view tag, std::int64_t modified)
{
    if (!ifNoneMatch.empty()) {
        // A header that names other tags still keeps If-Modified-Since from being looked at.
        if (noneMatchNames(ifNoneMatch, tag)) return Condition::NotModified;
    } else if (!ifModifiedSince.empty()) {
        // A date that cannot be read is ignored, and the request goes on as if it had none.
        if (const auto since = parseHttpDate(ifModifiedSince); since && modified <= *since) return Condition::NotModified;
    }
    // Looked at only after the 304 cases, which therefore win. An If-Range date that cannot be
    // parsed equals no time and gives the whole file.
    if (!trim(ifRange).empty()) {
        const std::string_view r = trim(ifRange);
        // A tag compares strongly (a weak one never matches); a date must be the time of change exactly.
        const bool same = r.front() == '"' ? r == tag : r.substr(0, 2) == "W/" ? false : parseHttpDate(r) == modified;
        if (!same) return Condition::WholeFile;
    }
    return Condition::Answer;
}

}  // namespace tessaro::web
