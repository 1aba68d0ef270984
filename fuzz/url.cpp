// The address reader, fed arbitrary text: the first line is the address, the rest (when there is
// a line break) the base it is read against. Whatever parses must serialise to a text that parses
// to itself, and the parts the getters hand out must put that text back together.
#include "fuzz/fuzz_target.hpp"

#include "core/base/url.hpp"

#include <array>
#include <string>
#include <string_view>

namespace {

namespace url = zorv_core::url;

void check_parsed_url(url::Url const& parsed)
{
    using zorv::fuzz::require;
    std::string const& href = parsed.href();
    auto const again = url::parse(href);
    require(again.has_value(), "a serialised address parses");
    require(again->href() == href, "an address's serialisation parses to itself");
    require(again->host_kind() == parsed.host_kind(), "a reparsed address keeps its kind of host");

    // scheme ":" ["//" [user [":" password] "@"] host [":" port]] path ["?" query] ["#" fragment]
    std::string rebuilt{parsed.protocol()};
    if (parsed.host_kind() != url::HostKind::none) {
        rebuilt += "//";
        if (parsed.has_credentials()) {
            rebuilt += parsed.username();
            if (!parsed.password().empty()) rebuilt += ':' + std::string{parsed.password()};
            rebuilt += '@';
        }
        rebuilt += parsed.host();
    } else if (!parsed.has_opaque_path() && parsed.pathname().starts_with("//")) {
        rebuilt += "/.";
    }
    rebuilt += parsed.pathname();
    if (auto const query = parsed.query()) rebuilt += '?' + std::string{*query};
    if (auto const fragment = parsed.fragment()) rebuilt += '#' + std::string{*fragment};
    require(rebuilt == href, "the parts of an address make up its serialisation");

    require(!parsed.scheme().empty(), "an address has a scheme");
    for (char const c : href) {
        auto const byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 && byte < 0x7F, "a serialised address is printable ASCII");
        // Only an opaque path ("mailto:a b") keeps its spaces.
        require(byte != ' ' || parsed.has_opaque_path(), "only an opaque path holds a space");
    }
    if (auto const port = parsed.port_number()) {
        require(*port != url::default_port(parsed.scheme()), "a default port is not kept");
        require(parsed.port() == std::to_string(*port), "the port text is the port number");
    }
    static_cast<void>(parsed.origin());
    static_cast<void>(parsed.port_or_default());
}

void check_url_encoding(std::string_view bytes)
{
    // The sets without '%' leave escapes that are already there as they are, so decoding the
    // encoded text gives what decoding the text itself gives.
    constexpr std::array Sets{url::EncodeSet::c0_control,    url::EncodeSet::fragment, url::EncodeSet::query,
                              url::EncodeSet::special_query, url::EncodeSet::path,     url::EncodeSet::userinfo};
    auto const decoded = url::percent_decode(bytes);
    for (auto const set : Sets) {
        zorv::fuzz::require(url::percent_decode(url::percent_encode(bytes, set)) == decoded,
                            "encoding adds only escapes that decode to their bytes");
    }
    zorv::fuzz::require(url::percent_decode(url::percent_encode(bytes, url::EncodeSet::component)) == bytes,
                        "percent-decoding undoes component encoding");
    auto form = url::percent_encode(bytes, url::EncodeSet::form_urlencoded);
    for (char& c : form) {
        if (c == '+') c = ' ';
    }
    zorv::fuzz::require(url::percent_decode(form) == bytes, "form encoding decodes back");
}

}  // namespace

ZORV_FUZZ_TARGET(url)
{
    auto const text = zorv::fuzz::text_of(data);
    auto const newline = text.find('\n');
    auto const input = text.substr(0, newline);

    auto const alone = url::parse(input);
    if (alone) {
        check_parsed_url(*alone);
        static_cast<void>(url::site_matches(input, *alone));
    }
    if (newline != std::string_view::npos) {
        auto const base_text = text.substr(newline + 1);
        if (auto const base = url::parse(base_text)) {
            check_parsed_url(*base);
            if (auto const relative = url::parse(input, *base)) {
                check_parsed_url(*relative);
                // Reading against the base's text gives the same as against the parsed base.
                auto const by_text = url::parse(input, base_text);
                zorv::fuzz::require(by_text && by_text->href() == relative->href(),
                                    "a base as text and as address read alike");
            }
            static_cast<void>(url::site_matches(input, *base));
        }
    }
    check_url_encoding(input.substr(0, 256));
}
