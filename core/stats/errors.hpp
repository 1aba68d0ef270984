// The kind of failure of a failed download, for the usage statistics: one of a fixed set of
// category names, never the error text itself. Addresses and file paths are removed from the
// text before any test, so that no host or folder name can steer the result.
#pragma once

#include <array>
#include <string_view>

namespace zorv_core::stats {

// Every category, in ascending byte order (the keys the daily report accepts).
inline constexpr std::array<std::string_view, 19> ErrorCategories = {
    "connect",  "connection_reset",  "disk_full",  "dns",      "ffmpeg",   "file_in_use", "http_401",
    "http_403", "http_404",          "http_410",   "http_416", "http_429", "http_4xx",    "http_5xx",
    "other",    "permission_denied", "site_video", "timeout",  "tls"};

bool is_error_category(std::string_view name);

// The category of `text`; `site` is true for a site (web video) download.
std::string_view classify_error(std::string_view text, bool site);

}  // namespace zorv_core::stats
