/*
 * Answers page requests from the front-end files. key_for turns an address into a lookup key;
 * serve tries that key and its fallbacks through the caller's lookup, then picks a content type
 * and, for an HTML file, attaches the header text from page_policy. No state is kept between
 * calls. An unknown path ends at /index.html, so serve returns nothing only when that entry page
 * is missing as well.
 */
#include "app/shell/page_server.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "platform/log.hpp"

#include <array>
#include <utility>
#include <vector>

namespace zorv_lib::page_server {
namespace {

auto const& page_server_log() { return zorv::log::logger<"zorv_lib::page_server">(); }

std::string lower(std::string_view text)
{
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 names stay intact.
    std::string out{text};
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Only the text is lowered, so the tail must be given in lower case.
bool ends_with(std::string_view text, std::string_view tail) { return lower(text).ends_with(tail); }

// The type the content announces itself, or empty.
std::string sniff(std::string_view body)
{
    if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped; the length test
    // guarantees that the four bytes at 8 exist.
    if (body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
    auto const start = body.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos) {
        // Fifteen bytes are enough, as the longer of the two openings has fourteen.
        auto const head = lower(body.substr(start, 15));
        if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
    }
    return {};
}

std::string type_by_extension(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> Types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    for (auto const& [extension, type] : Types) {
        if (ends_with(path, extension)) return std::string{type};
    }
    return "application/octet-stream";
}

}  // namespace

std::string key_for(std::string_view uri)
{
    std::string_view path = uri;
    if (auto const scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
        path.remove_prefix(scheme_end + 3);
        auto const slash = path.find('/');
        // An address with a host but no path leaves nothing here and ends as /index.html.
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    } else if (auto const colon = path.find(':'); colon != std::string_view::npos && path.find('/') > colon) {
        path.remove_prefix(colon + 1);
    }
    // The query and fragment are cut before decoding, so an encoded question mark stays in the
    // name: "/a%3Fb?x=1" gives "/a?b".
    path = path.substr(0, path.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string const decoded = zorv_core::text::utf8_lossy(zorv_core::url::percent_decode(path));
    std::string key;
    std::size_t start = 0;
    // Rebuilds the path without empty and "." parts, so "/a//./b%20c" becomes "/a/b c". Splitting
    // follows decoding, so an encoded slash separates parts too.
    while (start <= decoded.size()) {
        auto end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        auto const part = std::string_view{decoded}.substr(start, end - start);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        // For the last part, end is the size, so start becomes size + 1 and the loop stops.
        start = end + 1;
    }
    return key.empty() ? "/index.html" : key;
}

std::string page_policy(std::span<std::string_view const> script_hashes)
{
    // The player's scheme and its loopback media server are where media and fetches may go;
    // scripts, styles and fonts come from the program's own origin alone.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> Directives{{
        {"base-uri", "'none'"},
        {"connect-src", "ipc: http://ipc.localhost zazidode: http://zazidode.localhost http://127.0.0.1:*"},
        {"default-src", "'self'"},
        {"font-src", "'self'"},
        {"form-action", "'none'"},
        {"frame-src", "'none'"},
        {"img-src", "'self' data: https:"},
        {"media-src", "'self' blob: zazidode: http://zazidode.localhost http://127.0.0.1:*"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self'"},
    }};
    std::string header;
    for (auto const& [name, sources] : Directives) {
        if (!header.empty()) header += "; ";
        header += name;
        header += ' ';
        header += sources;
        // The hashes are added as given, so each must already be a complete source expression with
        // its quotes. Two hashes H1 and H2 give "script-src 'self' H1 H2".
        if (name == "script-src") {
            for (auto const hash : script_hashes) {
                header += ' ';
                header += hash;
            }
        }
    }
    return header;
}

std::optional<Answer> serve(std::string_view uri, Lookup const& lookup, std::span<std::string_view const> script_hashes)
{
    std::string const requested = key_for(uri);
    // The order decides which file wins: "/help" tries "/help", "/help.html", "/help/index.html"
    // and finally "/index.html".
    std::vector<std::string> const tries{requested, requested + ".html", requested + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < tries.size(); ++i) {
        auto body = lookup(tries[i]);
        if (!body) {
            if (i + 1 < tries.size()) page_server_log()->debug("page {} not found, trying {}", tries[i], tries[i + 1]);
            continue;
        }
        Answer answer{tries[i], std::move(*body), {}, std::nullopt};
        if (ends_with(requested, ".svg")) {
            answer.content_type = "image/svg+xml";
        } else {
            // Content outranks the extension, so JPEG bytes requested as "/logo.png" go out as
            // image/jpeg. SVG is settled by name beforehand because sniff has no test for it.
            answer.content_type = sniff(answer.body);
            if (answer.content_type.empty()) answer.content_type = type_by_extension(requested);
        }
        // Judged by the key that was found, not the one requested, so "/help" answered from
        // "/help.html" still carries the policy.
        if (ends_with(answer.key, ".html")) answer.policy = page_policy(script_hashes);
        return answer;
    }
    page_server_log()->error("the page entry /index.html is missing from the front-end files");
    return std::nullopt;
}

}  // namespace zorv_lib::page_server
