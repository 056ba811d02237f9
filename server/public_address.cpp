/*
 * Finds the address that clients use for the server, from a configured URL or from the headers of
 * a request, and splits request targets written as full URLs. The configured URL is reduced once
 * to a base without a closing slash, and that base then wins over every header. Without it the
 * base is put together for each request from scheme and host. Either way the host passes the same
 * strict check before it enters a base, and text that fails gives nullopt. No state is kept
 * between calls.
 */
#include "server/public_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tessaro::web {
namespace {

// The percent sign is not among them, so a host or path segment with escapes is refused. The cast
// is needed because isalnum is undefined for negative char values.
bool isUnreserved(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// "http" or "https" in lower case, from either case; nullopt for any other scheme.
std::optional<std::string> scheme(std::string_view s)
{
    if (equalsIgnoringCase(s, "http")) return "http";
    if (equalsIgnoringCase(s, "https")) return "https";
    return std::nullopt;
}

// The first element of a list header: up to the first comma outside a quoted string.
std::string_view firstElement(std::string_view list)
{
    bool quoted = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Inside quotes a backslash hides the next character, so an escaped quote does not end the
        // string. The list host="a,b", host=c yields host="a,b"; a quote never closed yields the
        // whole list.
        if (list[i] == '\\' && quoted) ++i;
        else if (list[i] == '"') quoted = !quoted;
        else if (list[i] == ',' && !quoted) return trim(list.substr(0, i));
    }
    return trim(list);
}

// The value of `name` among the "name=value" pairs of one Forwarded element, its quotes removed
// (the values the server takes hold no escapes); empty when absent.
std::string forwardedParameter(std::string_view element, std::string_view name)
{
    // Each round cuts off one pair, up to a semicolon outside quotes. For
    // proto=https;host="example.org:8443" and the name host, the first pair is passed over and the
    // second gives example.org:8443. The first pair with the name wins.
    while (!element.empty()) {
        bool quoted = false;
        std::size_t end = 0;
        for (; end < element.size() && (quoted || element[end] != ';'); ++end)
            if (element[end] == '"') quoted = !quoted;
        const std::string_view pair = trim(element.substr(0, end));
        // Skips the semicolon too; the limit matters for the last pair, which has none, as
        // removing more than the view holds is undefined.
        element.remove_prefix(std::min(end + 1, element.size()));
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || !equalsIgnoringCase(trim(pair.substr(0, equals)), name)) continue;
        std::string_view value = trim(pair.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

}  // namespace

// Accepts a name or a bracketed IPv6 address, each with an optional port. A colon with nothing
// after it is refused in both forms, and so is user@host, since the at sign is not an allowed
// character.
bool isHostAndPort(std::string_view text)
{
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        const std::string inside(text.substr(1, close - 1));
        in6_addr v6{};
        if (inside.empty() || ::inet_pton(AF_INET6, inside.c_str(), &v6) != 1) return false;
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        host = {};
        port = rest.empty() ? std::string_view() : rest.substr(1);
        if (!rest.empty() && port.empty()) return false;
    } else {
        // Cuts at the first colon, so an IPv6 address without brackets leaves colons in the port
        // and fails the digit test.
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (const char c : host)
            if (!isUnreserved(c)) return false;
    }
    if (port.empty()) return true;
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow; 65535 passes
    // and 65536 does not.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

std::optional<std::string> publicUrlBase(std::string_view url)
{
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const auto s = scheme(url.substr(0, colon));
    if (!s) return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    const std::size_t slash = rest.find('/');
    // Without a slash this is all of the rest, so a query straight after the host lands in the
    // authority and is refused.
    const std::string_view authority = rest.substr(0, slash);
    if (!isHostAndPort(authority)) return std::nullopt;
    std::string base = *s + "://" + std::string(authority);
    if (slash == std::string_view::npos) return base;
    rest.remove_prefix(slash + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find('/');
        const std::string_view segment = rest.substr(0, next);
        // Dot segments are refused because clients resolve them away, which would change the base.
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        for (const char c : segment)
            if (!isUnreserved(c)) return std::nullopt;
        base += '/';
        base += segment;
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
        // One "/" at the end is the same base; two in a row are an empty segment.
        if (rest.empty()) break;
    }
    return base;
}

// Precedence is the configured base, then the proxy's headers if trustProxy is set, then the
// request's own scheme and host. An unknown scheme of the request itself counts as http.
std::optional<std::string> requestBase(std::string_view publicBase, bool trustProxy, const AddressHeaders& headers)
{
    if (!publicBase.empty()) return std::string(publicBase);
    std::string proto = scheme(headers.scheme).value_or("http");
    std::string host(trim(headers.host));
    if (trustProxy) {
        std::string forwardedProto;
        std::string forwardedHost;
        if (!trim(headers.forwarded).empty()) {
            const std::string_view element = firstElement(headers.forwarded);
            forwardedProto = forwardedParameter(element, "proto");
            forwardedHost = forwardedParameter(element, "host");
        }
        // The two values fall back separately, so a Forwarded header with only proto can be joined
        // by the host of X-Forwarded-Host.
        if (forwardedProto.empty()) forwardedProto = firstElement(headers.forwardedProto);
        if (forwardedHost.empty()) forwardedHost = firstElement(headers.forwardedHost);
        if (!forwardedProto.empty()) {
            const auto s = scheme(forwardedProto);
            // A proxy's scheme other than http or https fails the request instead of falling back.
            if (!s) return std::nullopt;
            proto = *s;
        }
        if (!forwardedHost.empty()) host = forwardedHost;
    }
    if (!isHostAndPort(host)) return std::nullopt;
    return proto + "://" + host;
}

// Names the headers requestBase reads in the same case, so the two must change together; otherwise
// a shared cache could give one host's answer to another.
std::string_view addressVary(std::string_view publicBase, bool trustProxy)
{
    if (!publicBase.empty()) return {};
    return trustProxy ? "Host, Forwarded, X-Forwarded-Proto, X-Forwarded-Host" : "Host";
}

std::optional<AbsoluteTarget> splitAbsoluteTarget(std::string_view target)
{
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const auto s = scheme(target.substr(0, colon));
    if (!s) return std::nullopt;
    const std::string_view rest = target.substr(colon + 3);
    const std::size_t end = rest.find_first_of("/?");
    AbsoluteTarget t;
    t.scheme = *s;
    // Copied unchecked; a caller that builds on it has to apply isHostAndPort.
    t.authority = std::string(rest.substr(0, end));
    // "http://host?q" is the path "/" with its query.
    if (end == std::string_view::npos || rest[end] == '?') t.path = '/';
    if (end != std::string_view::npos) t.path += rest.substr(end);
    return t;
}

}  // namespace tessaro::web
