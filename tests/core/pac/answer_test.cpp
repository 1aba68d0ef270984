/*
 * Checks the two steps from the text a PAC script returns to the address an HTTP client gets: the
 * text is parsed into an ordered list of directives, and a single directive is turned into a proxy
 * address, or into none for a direct connection. Both tests are tables of input and expected
 * output and share no state, so a new rule usually needs just another row.
 */
#include "core/pac/answer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace pac = zorv_core::pac;
using pac::PacDirective;
using pac::PacProxyKind;

namespace {

// Turns the list into one line so that a row can state kind, host, port and order together. An
// empty list would give an empty text, so a row that expects "DIRECT" demands a real direct entry.
std::string describe(std::vector<PacDirective> const& list)
{
    // Indexed by the value of PacProxyKind, so the names must stand in the order of its
    // enumerators.
    static constexpr std::array names{"DIRECT", "HTTP", "HTTPS", "SOCKS4", "SOCKS5"};
    std::string out;
    for (auto const& d : list) {
        if (!out.empty()) out += "; ";
        out += names[static_cast<std::size_t>(d.kind)];
        if (d.kind != PacProxyKind::Direct) out += " " + d.host + " " + std::to_string(d.port);
    }
    return out;
}

}  // namespace

// A directive that cannot be read is dropped alone, and if none is left the answer is a direct
// connection.
TEST(PacAnswer, readsDirectivesInOrderSkippingWhatItCannotRead)
{
    struct Case {
        char const* answer;
        char const* expected;
    };
    // Without a port, PROXY gets 80, HTTPS 443 and the SOCKS kinds 1080. A repeat is dropped only
    // if kind, host and port all match, and the host's letter case counts. The literals with \x
    // bytes are split before "a.example" because a hex escape takes in every hex digit that
    // follows, and 'a' is one.
    static constexpr std::array cases{
        Case{"proxy a.example:8080", "HTTP a.example 8080"},
        Case{"PROXY a.example", "HTTP a.example 80"},
        Case{"HTTPS a.example", "HTTPS a.example 443"},
        Case{"SOCKS a.example", "SOCKS5 a.example 1080"},
        Case{"SOCKS5 a.example:1", "SOCKS5 a.example 1"},
        Case{"SOCKS4 a.example", "SOCKS4 a.example 1080"},
        Case{"PROXY http://a.example:8080/", "HTTP a.example 8080"},
        Case{"HTTPS socks5://a.example:1//", "HTTPS a.example 1"},  // the prefix does not change the kind
        Case{"PROXY [::1]:8080", "HTTP ::1 8080"},
        Case{"PROXY [::1]", "HTTP ::1 80"},
        Case{"PROXY ::1", "HTTP ::1 80"},
        Case{"PROXY [::1]x", "DIRECT"},
        Case{"PROXY [::1]:", "DIRECT"},
        Case{"PROXY []:80", "DIRECT"},
        Case{"PROXY a.example:", "DIRECT"},
        Case{"PROXY a.example:-1", "DIRECT"},
        Case{"PROXY a.example:65536", "DIRECT"},
        Case{"PROXY :8080", "DIRECT"},
        Case{"PROXY a.example:+8080", "HTTP a.example 8080"},
        Case{"PROXY a.example:65535", "HTTP a.example 65535"},
        Case{"PROXY a.example:1 b.example:2", "HTTP a.example 1"},
        // A "host" the HTTP client would read as a user, a path or a query names no proxy.
        Case{"PROXY user@a.example:1", "DIRECT"},
        Case{"PROXY http://u:p@a.example:8080/", "DIRECT"},
        Case{"PROXY a.example/x:1", "DIRECT"},
        Case{"PROXY a.example?x", "DIRECT"},
        Case{"PROXY a#b", "DIRECT"},
        Case{"PROXY [a@b]:1", "DIRECT"},
        Case{"PROXY a\\b:1", "DIRECT"},
        Case{"PROXY", "DIRECT"},
        Case{"FOO a.example:1", "DIRECT"},
        Case{"DIRECT x", "DIRECT"},
        Case{"PROXY a.example:1;; ;DIRECT", "HTTP a.example 1; DIRECT"},
        Case{"DIRECT; PROXY a.example:1", "DIRECT; HTTP a.example 1"},
        Case{"DIRECT; DIRECT", "DIRECT"},
        Case{"PROXY a.example:1; HTTP a.example:1", "HTTP a.example 1"},
        Case{"PROXY A.EXAMPLE:1; PROXY a.example:1", "HTTP A.EXAMPLE 1; HTTP a.example 1"},
        Case{"PROXY a.example:1; HTTPS a.example:1", "HTTP a.example 1; HTTPS a.example 1"},
        Case{"", "DIRECT"},
        Case{"   \t ", "DIRECT"},
        Case{"FOO; BAR x", "DIRECT"},
        Case{"PROXY a.example:1, DIRECT", "DIRECT"},  // a comma separates nothing
        Case{"\tPROXY\na.example:3\r", "HTTP a.example 3"},
        Case{"PROXY\xC2\xA0"
             "a.example:3",
             "HTTP a.example 3"},  // a no-break space separates words
        Case{"PROXY\xE3\x80\x80"
             "a.example:4",
             "HTTP a.example 4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(describe(pac::parse_answer(c.answer)), c.expected);
    }
}

// The SOCKS schemes are the forms that leave resolving the host name to the proxy. An IPv6 host,
// held without brackets in the directive, gets them back so that its colons stay apart from the
// port: ::1 with port 1 becomes [::1]:1.
TEST(PacAnswer, proxyAddressesForTheHttpClient)
{
    // Plain text in the table: g++ 12 -O3 wrongly sees strings inside an array of aggregates as
    // uninitialised (GCC bug 105593).
    struct Case {
        PacProxyKind kind;
        std::uint16_t port;
        char const* host;
        char const* expected;  // null: direct
    };
    constexpr std::array cases{
        Case{PacProxyKind::Direct, 0, "", nullptr},
        Case{PacProxyKind::Http, 3128, "a.example", "http://a.example:3128"},
        Case{PacProxyKind::Https, 443, "a.example", "https://a.example:443"},
        Case{PacProxyKind::Socks4, 1080, "s.example", "socks4a://s.example:1080"},
        Case{PacProxyKind::Socks5, 1, "::1", "socks5h://[::1]:1"},
    };
    for (auto const& c : cases) {
        // The direct row has a null pointer here, which must not be used as text.
        SCOPED_TRACE(c.expected ? c.expected : "direct");
        PacDirective const directive{.kind = c.kind, .port = c.port, .host = c.host};
        // The null pointer becomes an empty optional, so the direct row demands no address at all,
        // not an empty one.
        auto const expected = c.expected ? std::optional<std::string>{c.expected} : std::nullopt;
        EXPECT_EQ(pac::proxy_address(directive), expected);
    }
}
