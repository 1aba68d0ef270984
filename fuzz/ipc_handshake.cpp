// The browser channel's first line, fed arbitrary bytes as the host program (or any local
// program that found the port) may send them. The line is taken as the connection takes it: up
// to the first line feed, at most the handshake limit, invalid UTF-8 made U+FFFD. Only an object
// whose `type` is "auth" and whose `token` is exactly the program's token gets in.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "core/ipc/connection.hpp"

#include <string>
#include <string_view>

namespace {

namespace ipc = zorv_core::ipc;
namespace json = zorv_core::json;
using zorv::fuzz::require;

constexpr std::string_view FuzzChannelToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the handshake rule says, written out on the parsed value rather than through the reader.
bool is_handshake(json::Value const& value, std::string_view token)
{
    if (!value.is_object()) return false;
    auto const type = value.find("type");
    auto const given = value.find("token");
    return type != value.end() && type->is_string() && type->get<std::string>() == "auth" && given != value.end() &&
           given->is_string() && given->get<std::string>() == token;
}

}  // namespace

ZORV_FUZZ_TARGET(ipc_handshake)
{
    auto const text = zorv::fuzz::text_of(data);
    auto const first = text.substr(0, text.find('\n'));
    // A longer line is refused before it is read.
    if (first.size() > ipc::HandshakeLineLimit) return;
    auto const line = zorv_core::text::utf8_lossy(first);

    bool const accepted = ipc::accepts_handshake(line, FuzzChannelToken);
    auto const value = json::parse(line);
    require(accepted == (value && is_handshake(*value, FuzzChannelToken)),
            "the handshake gets in exactly with the token");
    // Whatever the line, a line that names another token, or the right one changed, stays out.
    require(
        !ipc::accepts_handshake(line, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdee") || !accepted,
        "one line does not fit two tokens");
    require(ipc::token_matches(first, first), "a text matches itself");
    if (!first.empty()) {
        require(!ipc::token_matches(first, first.substr(1)), "a shorter text does not match");
        std::string changed{first};
        changed.back() = static_cast<char>(changed.back() ^ 1);
        require(!ipc::token_matches(changed, first), "a text differing in one byte does not match");
    }
}
