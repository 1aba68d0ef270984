// The one rule that says which downloads Zorv takes over: the browser extension's choice, the
// check of a download the browser could not name yet, and the clipboard's offers all judge by it,
// so that a file type, a size or a web page is treated alike wherever it comes from.
//
//   auto const verdict = capture_rule::judge(settings, {.name = file_name, .size = size, .mime = type});
//   if (verdict != capture_rule::Verdict::take) return refuse(capture_rule::refusal_text(verdict, file_name));
//
// The extension cannot include this file: it receives the fixed tables with the answer to its
// hello (`capture_rule::table`) and the user's list and minimum with the configuration.
#pragma once

#include "core/base/json_value.hpp"
#include "core/settings/settings.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::capture_rule {

// The schemes Zorv fetches itself; any other address (blob:, data:, file:) stays where it is.
inline constexpr std::array<std::string_view, 3> Schemes{"ftp", "http", "https"};
// Stream manifests: taken whatever the user's list says, since the address is the whole stream.
inline constexpr std::array<std::string_view, 2> StreamManifests{"m3u8", "mpd"};
// The start of a web page's content type; a page is not a file to take over.
inline constexpr std::string_view WebPageType = "text/html";
// Why a web page is not taken.
inline constexpr std::string_view WebPageRefusal = "the link leads to a web page";

enum class Verdict {
    take,
    web_page,   // the type names a web page
    file_type,  // the extension is neither listed nor a stream manifest
    too_small,  // a known size below the minimum
};

// What is known of a candidate download.
struct Facts {
    // A file name, or an address's path: its extension (util::file_extension) decides the type.
    std::string_view name;
    std::optional<std::uint64_t> size{};
    std::optional<std::string_view> mime{};
};

// Whether Zorv fetches addresses of this scheme (ASCII letter case does not count).
bool fetches_scheme(std::string_view scheme);
// Whether a content type names a web page: it starts with the nine characters of `WebPageType`.
bool names_web_page(std::optional<std::string_view> type);
// Whether the file type of this lower-case extension is taken: listed, or a stream manifest. An
// empty extension is never taken.
bool takes_type(std::vector<std::string> const& listed, std::string_view extension);
// The rule in its order: a web page, then the file type, then the size (`capture_min_size_kb`
// KiB; an unknown size passes).
Verdict judge(settings::Settings const& settings, Facts const& facts);
// The sentence that says why a verdict other than `take` leaves the download to the browser.
std::string refusal_text(Verdict verdict, std::string_view name);

// The fixed tables for the extension, which judges a download before Zorv sees it: the schemes,
// the stream manifests, the web page's type and the endings of server scripts (a name ending in
// one tells nothing of the file, so Zorv is asked to decide by the server's answer).
json::Value table();

}  // namespace zorv_core::capture_rule
