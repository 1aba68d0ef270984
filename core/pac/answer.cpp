/*
 * Turns the text a proxy script returns into an ordered list of directives, and a directive into
 * the address the HTTP client takes. parse_answer cuts the text at ';', splits an entry into
 * words, looks the first one up in Keywords and passes the second to parse_host_port with that
 * keyword's default port. An entry that fails on the way is dropped and the next one is tried.
 * proxy_address puts back the brackets that parse_host_port took off an IPv6 host. No state is
 * kept between calls.
 */
#include "core/pac/answer.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

namespace zorv_core::pac {

namespace {

// Length of the Unicode White_Space character at the front of `text` (UTF-8), or 0.
std::size_t white_space_length(std::string_view text)
{
    if (text.empty()) return 0;
    auto const c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Reads past the end as 0, which none of the sequences below contain, so a character cut off
    // at the end of the text counts as ordinary bytes.
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, NO-BREAK SPACE
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // OGHAM SPACE MARK
    if (c == 0xE2 && byte(1) == 0x80) {
        unsigned char const d = byte(2);
        // U+2000..U+200A, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // IDEOGRAPHIC SPACE
    return 0;
}

// The words are views into `text` and must not outlive it.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t n = white_space_length(text.substr(i)); n > 0) {
            i += n;
            continue;
        }
        // White space has just been ruled out here, so a word has at least one byte. Advancing
        // byte by byte cannot split valid UTF-8, since the lead bytes tested above never occur
        // inside a character.
        std::size_t const begin = i;
        while (i < text.size() && white_space_length(text.substr(i)) == 0) ++i;
        out.push_back(text.substr(begin, i - begin));
    }
    return out;
}

std::optional<std::uint16_t> read_port(std::string_view text)
{
    // One sign at most is dropped: "+8080" is read as 8080, while "++80" reaches the digit parser
    // as "+80".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return text::parse_digits<std::uint16_t>(text);
}

struct Keyword {
    std::string_view word;
    PacProxyKind kind;
    std::uint16_t default_port;
};

// The port applies when an address names none: "HTTPS p" gives p on 443. The 0 of DIRECT goes
// unused, since parse_answer reads no address for it.
constexpr std::array Keywords{
    Keyword{"DIRECT", PacProxyKind::Direct, 0},    Keyword{"PROXY", PacProxyKind::Http, 80},
    Keyword{"HTTP", PacProxyKind::Http, 80},       Keyword{"HTTPS", PacProxyKind::Https, 443},
    Keyword{"SOCKS", PacProxyKind::Socks5, 1080},  Keyword{"SOCKS5", PacProxyKind::Socks5, 1080},
    Keyword{"SOCKS4", PacProxyKind::Socks4, 1080},
};

// Whether `host` can stand as a proxy's host in the address handed to the HTTP client without
// being read as something else there: a user before '@', a path, a query, a second port, a
// bracket of its own. Such a "host" names no proxy, so its directive is skipped.
bool usable_host(std::string_view host)
{
    if (host.empty()) return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        // The colon is not in the list because IPv6 hosts contain it. The cast matters where char
        // is signed: bytes from 0x80 up would be negative there and fail the first comparison.
        return byte <= 0x20 || byte == 0x7F || std::string_view{"/?#@[]\\"}.find(c) != std::string_view::npos;
    });
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text, std::uint16_t default_port)
{
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) text.remove_prefix(scheme_end + 3);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        auto const close = text.find(']');
        // A position of 1 means "[]", an empty host.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        std::string host{text.substr(1, close - 1)};
        if (!usable_host(host)) return std::nullopt;
        std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return std::pair{std::move(host), default_port};
        // Only a port may follow the bracket: "[::1]:81" gives "::1" and 81, "[::1]x" gives
        // nothing.
        if (rest.front() != ':') return std::nullopt;
        auto port = read_port(rest.substr(1));
        if (!port) return std::nullopt;
        return std::pair{std::move(host), *port};
    }
    auto const colon = text.find(':');
    // Exactly one colon separates host and port. With two or more the whole text is taken as a
    // bare IPv6 address on the default port, so the end of "fe80::1:8080" is not read as a port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        if (!usable_host(text.substr(0, colon))) return std::nullopt;
        auto port = read_port(text.substr(colon + 1));
        if (!port) return std::nullopt;
        return std::pair{std::string{text.substr(0, colon)}, *port};
    }
    if (!usable_host(text)) return std::nullopt;
    return std::pair{std::string{text}, default_port};
}

std::vector<PacDirective> parse_answer(std::string_view answer)
{
    std::vector<PacDirective> out;
    std::set<std::tuple<PacProxyKind, std::uint16_t, std::string>> seen;
    std::size_t begin = 0;
    // `begin` may equal the size, which gives one empty last piece for "" or "DIRECT;". After the
    // last piece it is one past the size and the loop ends.
    while (begin <= answer.size()) {
        std::size_t end = answer.find(';', begin);
        if (end == std::string_view::npos) end = answer.size();
        auto const piece = words(answer.substr(begin, end - begin));
        begin = end + 1;
        if (piece.empty()) continue;
        std::string keyword{piece[0]};
        for (char& c : keyword) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        Keyword const* found = nullptr;
        for (auto const& k : Keywords) {
            if (k.word == keyword) found = &k;
        }
        if (found == nullptr) continue;
        // Starts as Direct, so a DIRECT entry needs nothing filled in.
        PacDirective directive;
        if (found->kind != PacProxyKind::Direct) {
            if (piece.size() < 2) continue;
            auto address = parse_host_port(piece[1], found->default_port);
            if (!address) continue;
            directive = {found->kind, address->second, std::move(address->first)};
        }
        // A set, not a walk over `out`: a script can answer with many thousands of entries.
        auto key = directive.kind == PacProxyKind::Direct ? std::tuple{directive.kind, std::uint16_t{0}, std::string{}}
                                                          : std::tuple{directive.kind, directive.port, directive.host};
        // Equality is judged after parsing: "PROXY a:80; HTTP a" gives one directive, as both mean
        // an HTTP proxy at a on 80. The key holds its own copy of the host, so the directive can
        // still be moved.
        if (seen.insert(std::move(key)).second) out.push_back(std::move(directive));
    }
    if (out.empty()) out.push_back(PacDirective::direct());
    return out;
}

std::optional<std::string> proxy_address(PacDirective const& directive)
{
    char const* scheme = nullptr;
    switch (directive.kind) {
    case PacProxyKind::Direct: return std::nullopt;
    case PacProxyKind::Http: scheme = "http"; break;
    case PacProxyKind::Https: scheme = "https"; break;
    case PacProxyKind::Socks4: scheme = "socks4a"; break;
    case PacProxyKind::Socks5: scheme = "socks5h"; break;
    }
    if (directive.host.find(':') != std::string::npos) {
        return fmt::format("{}://[{}]:{}", scheme, directive.host, directive.port);
    }
    return fmt::format("{}://{}:{}", scheme, directive.host, directive.port);
}

}  // namespace zorv_core::pac
