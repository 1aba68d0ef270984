// What a proxy auto-config script answers, fed arbitrary text: the directives that come out are
// never empty, never repeat, and each proxy names a host that the address handed to the HTTP
// client cannot read as anything else (no user, path or second port smuggled in).
#include "fuzz/fuzz_target.hpp"

#include "core/pac/answer.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace {

namespace pac = zorv_core::pac;
using zorv::fuzz::require;

void check_proxy_host(std::string const& host)
{
    require(!host.empty(), "a proxy has a host");
    for (char const c : host) {
        auto const byte = static_cast<unsigned char>(c);
        require(byte > 0x20 && byte != 0x7F, "a proxy host holds no blank and no control character");
        require(std::string_view{"/?#@[]\\"}.find(c) == std::string_view::npos,
                "a proxy host holds nothing that ends or splits an address's host");
    }
}

}  // namespace

ZORV_FUZZ_TARGET(pac_answer)
{
    auto const text = zorv::fuzz::text_of(data);
    auto const directives = pac::parse_answer(text);
    require(!directives.empty(), "an answer gives at least one directive");
    std::set<std::tuple<pac::PacProxyKind, std::uint16_t, std::string>> seen;
    for (auto const& directive : directives) {
        bool const direct = directive.kind == pac::PacProxyKind::Direct;
        require(seen.insert({directive.kind, direct ? 0 : directive.port, direct ? "" : directive.host}).second,
                "a directive comes once");
        auto const address = pac::proxy_address(directive);
        require(address.has_value() == (directive.kind != pac::PacProxyKind::Direct),
                "every proxy, and only a proxy, has an address");
        if (address) check_proxy_host(directive.host);
    }
    if (auto const host_port = pac::parse_host_port(text, 3128)) check_proxy_host(host_port->first);
}
