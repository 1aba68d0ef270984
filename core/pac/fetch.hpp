// Fetching a proxy auto-config script over the network, and turning script bytes into text.
//
// Both http and https go through the HTTP client on the shared transfer loop, with no proxy: the
// script is what decides the proxies. Every function blocks its caller (which runs a private
// Asio context for the wait, so it may be called from any thread but the transfer loop's).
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
inline constexpr std::uint8_t MaxScriptRedirects = 5;
inline constexpr std::chrono::seconds FetchConnectLimit{10};
inline constexpr std::chrono::seconds FetchSilenceLimit{15};  // for the head, and between body pieces
inline constexpr std::chrono::seconds FetchTotalLimit{30};    // all hops together

struct FetchOptions {
    // PEM certificates trusted for https instead of the system's (a test's own authority).
    std::optional<std::string> extra_ca_pem{};
    // How long the server may send nothing; a test shortens it to see the failure quickly.
    std::chrono::milliseconds silence_limit = FetchSilenceLimit;
};

// The script at an http or https address, following at most `redirects_left` redirects.
zorv::Expected<std::string> fetch_url(url::Url const& address, std::uint8_t redirects_left,
                                      FetchOptions const& options = {});

// Script bytes as UTF-8 text: a UTF-8 byte order mark is dropped; text that is not UTF-8 is read
// as UTF-16 (by its byte order mark) or windows-1252. Never fails.
std::string decode_script_text(std::string_view bytes);

}  // namespace zorv_core::pac
