// Reading what a proxy auto-config script answers: "PROXY a:8080; SOCKS b; DIRECT" becomes an
// ordered list of directives. Pure functions: whatever cannot be read is skipped, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::pac {

enum class PacProxyKind : std::uint8_t {
    Direct,  // no proxy
    Http,    // HTTP proxy
    Https,   // HTTP proxy reached over TLS
    Socks4,
    Socks5,
};

struct PacDirective {
    PacProxyKind kind = PacProxyKind::Direct;
    std::uint16_t port = 0;  // unused for Direct
    std::string host;        // as the script wrote it; unused for Direct

    static PacDirective direct() { return {}; }
    // Two Direct directives are always equal; hosts compare byte for byte.
    friend bool operator==(PacDirective const& a, PacDirective const& b)
    {
        if (a.kind != b.kind) return false;
        return a.kind == PacProxyKind::Direct || (a.port == b.port && a.host == b.host);
    }
};

// The directives of an answer in its order, equal ones once; never empty (nothing usable gives
// one Direct). Entries are separated by ';' only; the first word is the keyword (any ASCII
// case), the second the address, later words are ignored.
std::vector<PacDirective> parse_answer(std::string_view answer);

// "host", "host:port", "[v6]", "[v6]:port", a bare IPv6 address, each optionally after
// "scheme://" and before trailing '/'. Nothing when the host is empty or the port is not
// 0..65535 written in digits (with an optional '+').
std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text, std::uint16_t default_port);

// The proxy address of a directive as the HTTP client takes it ("http://h:1", "socks5h://[::1]:2");
// nothing for Direct. SOCKS proxies get the forms that leave name lookups to the proxy.
std::optional<std::string> proxy_address(PacDirective const& directive);

}  // namespace zorv_core::pac
