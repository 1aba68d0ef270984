// zorv-host's reading of `ipc.json`, fed arbitrary text as the file may hold after another
// program (or another user, where the folder is shared) wrote it. A text is taken only when it
// names a port from 1 to 65535 and a token of 64 lower-case hex digits, and a refusal never
// repeats the token; the line the host then sends is one JSON line that carries the token.
#include "fuzz/fuzz_target.hpp"

#include "core/base/json_value.hpp"
#include "host/relay.hpp"

#include <algorithm>
#include <string>

ZORV_FUZZ_TARGET(host_endpoint)
{
    namespace json = zorv_core::json;
    using zorv::fuzz::require;
    auto const text = zorv::fuzz::text_of(data);
    auto const endpoint = zorv_host::parse_endpoint(text);
    if (!endpoint) {
        require(!endpoint.error().empty(), "a refusal has a text");
        if (auto const value = json::parse(text); value && value->is_object()) {
            auto const token = value->find("token");
            if (token != value->end() && token->is_string() && token->get<std::string>().size() >= 8)
                require(endpoint.error().find(token->get<std::string>()) == std::string::npos,
                        "a refusal does not repeat the token");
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
