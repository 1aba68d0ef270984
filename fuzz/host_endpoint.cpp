// zorv-host's reading of `ipc.json`, fed arbitrary text as the file may hold after another
// program (or another user, where the folder is shared) wrote it. A text is taken only when it
// names a port from 1 to 65535 and a token of 64 lower-case hex digits; a JSON object is refused
// with a fixed sentence, so never with its token; the line the host then sends is one JSON line
// that carries the token.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_value.hpp"
#include "host/relay.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

ZORV_FUZZ_TARGET(host_endpoint)
{
    namespace json = zorv_core::json;
    using zorv::fuzz::require;
    auto const text = zorv::fuzz::text_of(data);
    auto const endpoint = zorv_host::parse_endpoint(text);
    if (!endpoint) {
        require(!endpoint.error().empty(), "a refusal has a text");
        // A JSON object is refused with one of the reader's fixed sentences, which quote nothing
        // of the file: so no token can be in it. (A token that merely spells a piece of such a
        // sentence, "port fro" say, is no leak.)
        if (auto const value = json::parse(text); value && value->is_object()) {
            static constexpr std::array<std::string_view, 4> fixed{
                "names no port from 1 to 65535", "holds no token of 64 lower-case hex digits", "names no process id",
                "names the program in no text"};
            require(std::ranges::find(fixed, endpoint.error()) != fixed.end(),
                    "an object is refused with a fixed sentence");
        }
        return;
    }
    require(endpoint->port >= 1, "the port is at least 1");
    require(endpoint->token.size() == 64 &&
                std::all_of(endpoint->token.begin(), endpoint->token.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }),
            "the token is 64 lower-case hex digits");
    auto const line = zorv_host::auth_line(endpoint->token);
    require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "the auth line is one line");
    auto const sent = json::parse(std::string_view{line}.substr(0, line.size() - 1));
    require(sent && sent->is_object() && sent->value("token", std::string{}) == endpoint->token &&
                sent->value("type", std::string{}) == "auth",
            "the auth line carries the token");
}
