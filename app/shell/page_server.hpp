// The page server: how a window's request on the program's scheme becomes a file of the embedded
// front end, with its content type and, for pages, the content-security policy.
//
// Plain functions over a lookup, so that the rules are tested without a display.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_lib::page_server {

// The scheme the program's pages are served from ("zorvapp://localhost/index.html").
inline constexpr std::string_view Scheme = "zorvapp";
inline constexpr std::string_view Origin = "zorvapp://localhost";

// The file content for an exact key, nullopt when absent.
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

struct Answer {
    std::string key;  // the key that was served (after the fallbacks)
    std::string body;
    std::string content_type;
    std::optional<std::string> policy{};  // the Content-Security-Policy header, pages only
};

// The key a request asks for first: the address's path without query and fragment, one trailing
// "/" removed, percent-decoded (bad UTF-8 becomes U+FFFD), "/index.html" for an empty path.
std::string key_for(std::string_view uri);

// The policy header of a page, with `script_hashes` added to script-src after 'self'.
std::string page_policy(std::span<std::string_view const> script_hashes);

// The answer to a request: the key, else the key + ".html", + "/index.html", else "/index.html";
// nullopt only when even the page entry is missing.
std::optional<Answer> serve(std::string_view uri, Lookup const& lookup,
                            std::span<std::string_view const> script_hashes);

}  // namespace zorv_lib::page_server
