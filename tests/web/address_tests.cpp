// The address the server writes into ids and Locations: what a Host, a proxy's headers and
// --public-url may make of it. Nothing a client sends that is not a plain host[:port] gets in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/public_address.hpp"

namespace {

using namespace tessaro::web;

// The check covers the form of the text alone: a name, an IPv4 address or a bracketed IPv6
// address, each with an optional port.
TEST(PublicAddress, HostAndPortIsAPlainNameOrAddress)
{
    struct Row {
        const char* text;
        bool valid;
    };
    // The port is bounded by value and by form: 65535 passes and 65536 fails, while 000080 fails
    // although its value is 80. Brackets must close around an address, and only a colon and port
    // may follow them.
    const Row rows[] = {
        {"example.org", true},       {"example.org:8080", true}, {"127.0.0.1:1", true},  {"[::1]", true},
        {"[::1]:8080", true},        {"a-b_c~d.e", true},        {"x:65535", true},      {"", false},
        {"x:65536", false},          {"x:", false},              {":80", false},         {"x:80a", false},
        {"x:000080", false},         {"a b", false},             {"user@x", false},      {"x/y", false},
        {"x%41", false},             {"[::1", false},            {"[zz]", false},        {"[]", false},
        {"[::1]x", false},           {"x\xff", false},           {"x\"y", false},        {"x,y", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(isHostAndPort(row.text), row.valid);
    }
}

TEST(PublicAddress, PublicUrlIsASchemeAHostAndAPlainPath)
{
    struct Row {
        const char* url;
        std::optional<std::string> base;
    };
    const Row rows[] = {
        {"https://example.org", "https://example.org"},
        {"https://example.org/", "https://example.org"},
        {"HTTP://example.org:8080/images/", "http://example.org:8080/images"},
        {"https://example.org/a/b", "https://example.org/a/b"},
        {"ftp://example.org", std::nullopt},
        {"example.org", std::nullopt},
        {"https://", std::nullopt},
        {"https://user@example.org", std::nullopt},
        {"https://example.org/a?b", std::nullopt},
        {"https://example.org/a#b", std::nullopt},
        {"https://example.org//a", std::nullopt},
        {"https://example.org/../a", std::nullopt},
        {"https://example.org/a%20b", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(publicUrlBase(row.url), row.base);
    }
}

TEST(PublicAddress, ProxyHeadersCountOnlyWhenTheProxyIsTrusted)
{
    struct Row {
        const char* name;
        bool trust;
        AddressHeaders headers;
        std::optional<std::string> base;
    };
    // The headers are filled by position: Host, the request's own scheme, Forwarded,
    // X-Forwarded-Proto, X-Forwarded-Host. In a list the first element counts, so "p:8443" wins
    // over "z". Host and scheme are settled separately: in ForwardedBeforeXForwarded the host p
    // comes from Forwarded, which names no proto, so https comes from X-Forwarded-Proto. An
    // invalid value from a trusted proxy yields no base instead of falling back to Host.
    const Row rows[] = {
        {"Host", false, {"h:81", "http", "", "", ""}, "http://h:81"},
        {"AbsoluteFormScheme", false, {"h", "https", "", "", ""}, "https://h"},
        {"NoHost", false, {"", "http", "", "", ""}, std::nullopt},
        {"ProxyHeadersUntrusted", false, {"h", "http", "proto=https;host=p", "https", "q"}, "http://h"},
        {"Forwarded", true, {"h", "http", "for=1.2.3.4;proto=https;host=\"p:8443\", for=5.6.7.8;host=z", "", ""}, "https://p:8443"},
        {"ForwardedKeysAnyCase", true, {"h", "http", "Proto=HTTPS;Host=p", "", ""}, "https://p"},
        {"ForwardedWithoutHostKeepsTheHost", true, {"h", "http", "proto=https", "", ""}, "https://h"},
        {"XForwarded", true, {"h", "http", "", "https, http", "p, q"}, "https://p"},
        {"ForwardedBeforeXForwarded", true, {"h", "http", "host=p", "https", "q"}, "https://p"},
        {"OtherProto", true, {"h", "http", "", "gopher", ""}, std::nullopt},
        {"InvalidForwardedHost", true, {"h", "http", "host=\"a b\"", "", ""}, std::nullopt},
        {"InvalidXForwardedHost", true, {"h", "http", "", "", "p/q"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The empty first argument means that no public URL is set, so the base must come from the
        // headers.
        EXPECT_EQ(requestBase({}, row.trust, row.headers), row.base);
        // A public URL wins over all of them.
        EXPECT_EQ(requestBase("https://pub.example/x", row.trust, row.headers), "https://pub.example/x");
    }
    // The Vary value names the headers the address depends on, so that a cache doesn't hand one
    // host's address to another. A fixed public URL depends on none of them, even with a trusted
    // proxy.
    EXPECT_EQ(addressVary("https://pub.example", true), "");
    EXPECT_EQ(addressVary("", false), "Host");
    EXPECT_EQ(addressVary("", true), "Host, Forwarded, X-Forwarded-Proto, X-Forwarded-Host");
}

TEST(PublicAddress, AbsoluteFormTargetsSplitIntoAuthorityAndPath)
{
    const auto t = splitAbsoluteTarget("http://example.org:81/iiif/info.json");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->scheme, "http");
    EXPECT_EQ(t->authority, "example.org:81");
    EXPECT_EQ(t->path, "/iiif/info.json");
    // The scheme is lowered here too, and a target without a path gets "/".
    const auto root = splitAbsoluteTarget("HTTPS://example.org");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->scheme, "https");
    EXPECT_EQ(root->path, "/");
    // A query straight after the authority still needs a path before it, so the slash is inserted.
    EXPECT_EQ(splitAbsoluteTarget("http://example.org?a=b")->path, "/?a=b");
    EXPECT_FALSE(splitAbsoluteTarget("/1.tsr"));
    EXPECT_FALSE(splitAbsoluteTarget("ftp://example.org/1.tsr"));
}

}  // namespace
