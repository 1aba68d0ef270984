// Fetching a proxy auto-config script over the network, and turning script bytes into text.
//
// For plain http we use our own minimal HTTP/1.1 client on a blocking socket; https goes
// through a private libcurl multi handle on a thread "zorv-pac-fetch". Neither uses any proxy:
// the script is what decides the proxies. Every function blocks its caller.
#pragma once

#include "core/base/url.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::pac {

inline constexpr std::size_t MaxScriptBytes = 8 * 1024 * 1024;
// Header block and body together on one plain connection; reception stops there.
inline constexpr std::size_t MaxReceivedBytes = MaxScriptBytes + 64 * 1024;
inline constexpr std::uint8_t MaxScriptRedirects = 5;
inline constexpr std::chrono::seconds FetchConnectLimit{10};
inline constexpr std::chrono::seconds FetchSocketLimit{15};  // each send and each receive (http)
inline constexpr std::chrono::seconds FetchTotalLimit{30};   // the whole request (https)

struct FetchOptions {
    // PEM certificates trusted for https instead of the system's (a test's own authority).
    std::optional<std::string> extra_ca_pem{};
};

// The script at an http or https address, following at most `redirects_left` redirects.
zorv::Expected<std::string> fetch_url(url::Url const& address, std::uint8_t redirects_left,
                                      FetchOptions const& options = {});

// The https path on its own: one transfer on a thread of its own, awaited; up to 5 redirects,
// to http or https only.
zorv::Expected<std::string> fetch_https(std::string const& address, FetchOptions const& options = {});

// The data of a body in the chunked transfer coding (RFC 9112 7.1); trailers are ignored.
zorv::Expected<std::string> decode_chunked(std::string_view body);

// Script bytes as UTF-8 text: a UTF-8 byte order mark is dropped; text that is not UTF-8 is read
// as UTF-16 (by its byte order mark) or windows-1252. Never fails.
std::string decode_script_text(std::string_view bytes);

}  // namespace zorv_core::pac
