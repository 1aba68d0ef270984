// Web addresses read the way browsers read them (the WHATWG URL Standard): parsing with or
// without a base, the serialised form and its parts, and the percent-encoding rules that other
// modules (forms, file names, HTTP) share.
//
//   auto url = zorv_core::url::parse("../b?q#f", "https://example.com/a/c");
//   if (!url) return zorv::unexpected(url.error());
//   url->href();      // "https://example.com/b?q#f"
//   url->hostname();  // "example.com"
//
// Input is UTF-8; ill-formed sequences read as U+FFFD. International host names go through
// UTS #46 (ICU) and come out in their ASCII ("xn--") form.
#pragma once

#include "platform/expected.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::url {

// The percent-encode sets. Every set holds the C0 controls and all bytes above 0x7E (so any
// non-ASCII text is encoded as its UTF-8 bytes), plus the ASCII characters listed.
enum class EncodeSet {
    c0_control,       // nothing more
    fragment,         // space " < > `
    query,            // space " # < >
    special_query,    // query and '  (queries of http, https, ws, wss, ftp and file)
    path,             // query and ? ` { }
    userinfo,         // path and / : ; = @ [ \ ] ^ |
    component,        // userinfo and $ % & + ,
    form_urlencoded,  // component and ! ' ( ) ~; a space is written as '+'
};

// Writes each byte of `bytes` that is in `set` as %XX (upper-case hex); other bytes stay.
std::string percent_encode(std::string_view bytes, EncodeSet set);

// Replaces each %XX (two hex digits, either case) by its byte; a '%' not followed by two hex
// digits stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// ftp, file, http, https, ws and wss: the schemes with hosts, default ports and '\' as '/'.
bool is_special(std::string_view scheme);

// 21 ftp, 80 http and ws, 443 https and wss; none for any other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class HostKind {
    none,    // no host at all ("mailto:x", "sc:/p")
    empty,   // an empty host ("file:///p", "sc:///p")
    domain,  // a domain in ASCII form, lower case
    ipv4,
    ipv6,    // hostname() holds it in brackets
    opaque,  // the percent-encoded host of a non-special URL
};

// An immutable parsed URL. The getters return the URL's parts as its JavaScript interface
// does; views point into the URL object and live as long as it does.
class Url {
public:
    std::string const& href() const { return href_; }
    std::string_view scheme() const { return view(0, scheme_end_); }        // "https"
    std::string_view protocol() const { return view(0, scheme_end_ + 1); }  // "https:"
    std::string_view username() const { return view(username_begin_, username_end_); }
    std::string_view password() const { return view(password_begin_, password_end_); }
    // Hostname and, when the URL has a port, ":port".
    std::string_view host() const { return view(host_begin_, port_ ? port_end_ : host_end_); }
    std::string_view hostname() const { return view(host_begin_, host_end_); }
    // The port as written in href: empty when absent or equal to the scheme's default.
    std::string_view port() const { return port_ ? view(host_end_ + 1, port_end_) : std::string_view{}; }
    std::string_view pathname() const { return view(path_begin_, query_begin_); }
    // "?query", or empty when the query is absent or empty; likewise "#fragment".
    std::string_view search() const;
    std::string_view hash() const;
    // The serialised origin: "https://example.com:8443", or "null" for an opaque origin.
    std::string origin() const;

    // The query and fragment without their '?'/'#', telling an absent part from an empty one.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;
    std::optional<std::uint16_t> port_number() const { return port_; }
    // The explicit port, else the scheme's default port.
    std::optional<std::uint16_t> port_or_default() const;
    HostKind host_kind() const { return host_kind_; }
    bool has_credentials() const { return username_end_ != username_begin_ || password_end_ != password_begin_; }
    bool has_opaque_path() const { return opaque_path_; }
    bool is_special() const { return url::is_special(scheme()); }

    friend bool operator==(Url const& a, Url const& b) { return a.href_ == b.href_; }

private:
    friend struct UrlWriter;
    Url() = default;
    std::string_view view(std::uint32_t begin, std::uint32_t end) const
    {
        return std::string_view{href_}.substr(begin, end - begin);
    }

    std::string href_;
    // Offsets into href_ of each part.
    std::uint32_t scheme_end_ = 0;  // the ':' after the scheme
    std::uint32_t username_begin_ = 0;
    std::uint32_t username_end_ = 0;
    std::uint32_t password_begin_ = 0;
    std::uint32_t password_end_ = 0;
    std::uint32_t host_begin_ = 0;
    std::uint32_t host_end_ = 0;
    std::uint32_t port_end_ = 0;
    std::uint32_t path_begin_ = 0;
    std::uint32_t query_begin_ = 0;     // the '?', or where it would stand
    std::uint32_t fragment_begin_ = 0;  // the '#', or href_.size()
    std::optional<std::uint16_t> port_;
    HostKind host_kind_ = HostKind::none;
    bool opaque_path_ = false;
};

// Parses `input` on its own, or relative to `base`. The string form of `base` must itself
// parse. Errors are one sentence naming what was wrong.
zorv::Expected<Url> parse(std::string_view input);
zorv::Expected<Url> parse(std::string_view input, Url const& base);
zorv::Expected<Url> parse(std::string_view input, std::string_view base);

// Whether the address belongs to the site pattern: "example.com" covers the host and its
// sub-domains, "*.example.com" is a wildcard over the host, "example.com/dl" a prefix of host
// and path. Leading "http://", "https://" and "ftp://" (lower case) are ignored, and so are
// the address's port, query and fragment. An empty pattern matches nothing.
bool site_matches(std::string_view pattern, Url const& address);

// The texts that parse as absolute addresses once trimmed, parsed, in their order.
std::vector<Url> parse_urls(std::vector<std::string> const& texts);

}  // namespace zorv_core::url
