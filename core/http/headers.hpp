// The header set every request of a download starts from, and the rules for header names and
// values that every path to a server shares.
#pragma once

#include "core/base/url.hpp"
#include "core/http/client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::http {

// Reads an address typed, pasted or handed over: blanks around it are dropped, it must be an
// absolute URL, and only http, https and ftp addresses can be downloaded.
zorv::Expected<url::Url> parse_address(std::string_view text);

// A value may hold no control character other than tab, and no 0x7F; bytes from 0x80 are fine.
bool valid_header_value(std::string_view value);
// An HTTP token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool valid_header_name(std::string_view name);

// A text made fit to be a header value: every character outside printable ASCII (a character of
// several bytes, or an ill-formed sequence, counts as one) becomes "_", then the spaces at both
// ends are dropped. Empty when nothing is left.
std::string header_value(std::string_view text);

// Puts `value` under the lower-cased `name`, replacing an earlier value of that name in place.
void set_header(Headers& set, std::string_view name, std::string value);

// The headers of every request of a download: user agent, accept, accept-encoding "identity",
// accept-language, referrer, then the download's own lines, which may replace the ones before
// but never add what each request sets itself (range, validators, cookies, host, framing).
Headers request_headers(std::string_view user_agent, std::optional<std::string_view> referrer,
                        std::vector<std::pair<std::string, std::string>> const& extra_lines);

}  // namespace zorv_core::http
