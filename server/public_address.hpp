#pragma once
// The address clients reach the server at, which every id and Location begins with: the one given
// by --public-url, or else the request's own Host (and, from a proxy the server is told to trust,
// what the proxy says the client asked for). A host that is not a plain host[:port] is refused, so
// nothing a client sends goes into a URL the server writes.
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::web {

// Whether `text` is host[:port] as a URL's authority holds it: a name of letters, digits and
// "-._~", or an IPv4 address, or an IPv6 address in brackets; then a port of 1 to 5 digits up to
// 65535. No user, no escapes, nothing else.
bool isHostAndPort(std::string_view text);

// A base URL as --public-url takes it: "http://" or "https://" (either case), a valid host[:port],
// then a path of segments of letters, digits and "-._~" (none of them "." or ".."); no query or
// fragment. Given back without its last "/" ("https://example.org/images"); nullopt when invalid.
std::optional<std::string> publicUrlBase(std::string_view url);

// The headers of a request that name the address it was sent to; empty where absent.
struct AddressHeaders {
    std::string_view host;            // Host, or the authority of an absolute-form target
    std::string_view scheme = "http";  // of an absolute-form target
    std::string_view forwarded;       // Forwarded
    std::string_view forwardedProto;  // X-Forwarded-Proto
    std::string_view forwardedHost;   // X-Forwarded-Host
};

// The base URL ("scheme://host[:port]", no "/" at its end) of one request's ids and Locations.
// `publicBase` (from publicUrlBase) wins when not empty. Otherwise the Host; with `trustProxy`,
// Forwarded's proto and host (its first element) and then X-Forwarded-Proto and -Host (their first
// value) go before it. nullopt when the host so taken is empty or not valid, or a proto other than
// http or https is given: the request is answered 400.
std::optional<std::string> requestBase(std::string_view publicBase, bool trustProxy, const AddressHeaders& headers);

// The headers an answer built on requestBase depends on, for its Vary; empty with a public base.
std::string_view addressVary(std::string_view publicBase, bool trustProxy);

// An absolute-form request target ("http://host/path?query") split into its authority and the
// origin-form rest ("/path?query", "/" when it has no path); nullopt for a target that does not
// begin with "http://" or "https://". The authority is as given (it may be invalid).
struct AbsoluteTarget {
    std::string scheme;  // "http" or "https"
    std::string authority;
    std::string path;
};
std::optional<AbsoluteTarget> splitAbsoluteTarget(std::string_view target);

}  // namespace tessaro::web
