// The file name that a server's answer gives a download: from `Content-Disposition` (with the
// RFC 6266 / RFC 5987 `filename*` form, RFC 2047 encoded words and the usual mis-encodings of
// real servers), else from the last segment of the address that answered, with an extension
// taken from `Content-Type` where the name lacks one.
//
// Header values arrive as text in which visible ASCII is unchanged and every other byte was
// read as ISO-8859-1; the Latin-1 repair below relies on that.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::filename {

// The name of a server's answer, never empty, always passed through
// `util::sanitize_file_name`. `final_url` is the address that answered after redirects,
// `requested_url` the one asked for; it decides only when the final one names a server script.
std::string file_name_for_response(std::optional<std::string_view> content_disposition, std::string_view final_url,
                                   std::string_view requested_url, std::optional<std::string_view> content_type);

// The sanitized name a `Content-Disposition` value gives, or none when it gives none or only
// white space.
std::optional<std::string> content_disposition_name(std::string_view value);

// A name from an address: its last path segment, percent-decoded, else its host, else
// "download" (also when the address does not parse). Never empty.
std::string name_from_url(std::string_view url);

// The extension that a `Content-Type` value's media type gives, or none for a type not in the
// table. Parameters after `;` and the letter case of the type do not matter.
std::optional<std::string_view> extension_for_mime(std::string_view content_type);

// Extensions of server programs: a name ending in one names the script, not what it sends.
inline constexpr std::array<std::string_view, 8> ScriptExtensions{
    "pl", "do", "php", "asp", "jsp", "cgi", "aspx", "action",
};

// Whether the name's extension names a server script (php, asp, cgi, ...) rather than a file.
bool is_script_extension(std::string_view name);

// A parameter value without its surrounding white space and, when quoted, without its quotes
// and backslash escapes.
std::string unquote(std::string_view value);

}  // namespace zorv_core::filename
