/*
 * Checks and builds what goes out at the head of a request: the address to fetch, single header
 * names and values, and the base header set of a download. request_headers fills the set through
 * set_header, first with the fixed lines and then with the download's own, so that a later line
 * replaces an earlier one of the same name. Lines that fail the name or value rules are left out
 * without an error, while parse_address reports its failures as sentences.
 */
#include "core/http/headers.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zorv_core::http {

namespace {

// Headers that each request sets itself, or that belong to the connection: a download's own
// lines never carry them.
constexpr std::array<std::string_view, 10> ReservedNames = {
    "te",       "host",       "range",          "cookie",          "upgrade",
    "if-range", "connection", "content-length", "accept-encoding", "transfer-encoding",
};

}  // namespace

zorv::Expected<url::Url> parse_address(std::string_view text)
{
    auto parsed = url::parse(text::trim_spaces(text));
    // The sentence quotes the text as it was given, with the blanks that the parse itself did not
    // see.
    if (!parsed) return zorv::unexpected(fmt::format("\"{}\" is not a valid address", text));
    std::string_view scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        return zorv::unexpected(fmt::format("{}:// addresses cannot be downloaded", scheme));
    }
    return parsed;
}

bool valid_header_value(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Taken as unsigned, since a plain char may be signed and a byte from 0x80 would then
        // count as less than 0x20.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

bool valid_header_name(std::string_view name)
{
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

std::string header_value(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const c = static_cast<unsigned char>(text[at]);
        if (c >= 32 && c <= 126) {
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        out += '_';
        // A character of several bytes is stepped over whole, so "Zoë 1" becomes "Zo_ 1", with one
        // mark for the two bytes of "ë".
        at += c < 0x80 ? 1 : text::decode_utf8(text, at).length;
    }
    return std::string{text::trim_spaces(out)};
}

void set_header(Headers& set, std::string_view name, std::string value)
{
    std::string key = text::ascii_lower(name);
    for (auto& [existing, old] : set) {
        if (existing == key) {
            old = std::move(value);
            return;
        }
    }
    set.emplace_back(std::move(key), std::move(value));
}

Headers request_headers(std::string_view user_agent, std::optional<std::string_view> referrer,
                        std::vector<std::pair<std::string, std::string>> const& extra_lines)
{
    Headers set;
    if (valid_header_value(user_agent)) set_header(set, "user-agent", std::string{user_agent});
    set_header(set, "accept", "*/*");
    set_header(set, "accept-encoding", "identity");
    set_header(set, "accept-language", "en-US,en;q=0.9");
    if (referrer && !referrer->empty() && valid_header_value(*referrer))
        set_header(set, "referer", std::string{*referrer});
    for (auto const& [name, value] : extra_lines) {
        std::string const key = text::ascii_lower(name);
        // The test runs on the lower-cased name, so "Range" is held back just as "range" is. A
        // reserved or malformed line is skipped and the remaining ones still count.
        bool const reserved = std::find(ReservedNames.begin(), ReservedNames.end(), key) != ReservedNames.end() ||
                              key.starts_with("sec-") || key.starts_with(":");
        if (reserved || !valid_header_name(name) || !valid_header_value(value)) continue;
        set_header(set, key, value);
    }
    return set;
}

}  // namespace zorv_core::http
