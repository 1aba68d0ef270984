// Fetching the service-status document: one check at a time (the poller and the user's check
// share the manager's check lock), each through a fresh HTTP client built from the proxy settings
// of the moment, every wait bounded. A document goes to `status::apply_status`, any
// failure to `status::check_stale_lock`; nothing else changes the lock.
#pragma once

#include "core/base/clock.hpp"
#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "core/status/remote_status.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::credentials {
class CredentialStore;
}
namespace zorv_core::manager {
class SettingsInForce;
}

namespace zorv_core::status {

// The time limits of one check: connecting, the answer's head, and each piece of the body.
inline constexpr std::chrono::seconds ConnectLimit{10};
inline constexpr std::chrono::seconds RequestLimit{10};
inline constexpr std::chrono::seconds PieceLimit{10};

// The address written back by the URL parser. https passes; http only with
// `allow_loopback_http` and a loopback host (127.x.x.x, ::1, localhost), which only tests use.
zorv::Expected<std::string> check_status_url(std::string_view url, bool allow_loopback_http);

// The address with `_zs=<now>` appended to its query, so that no cache between us and the
// server answers with an old document.
zorv::Expected<std::string> cache_busting_url(std::string_view url, std::int64_t now_ms);

// A new client for one check: the connect limit, the proxy of the settings in force and the
// credential store's proxy passwords. Blocks while a proxy script is fetched.
zorv::Expected<std::shared_ptr<http::Client const>> fetch_status(manager::SettingsInForce const& settings_in_force,
                                                                 credentials::CredentialStore& credentials);

// One check of the watched address; answers the snapshot taken after it. Without an address it
// answers at once. Failures show only in the snapshot's `lastError`.
rt::Task<ServiceLock> check_once(std::shared_ptr<Service> service);

// Checks at once, then after every wait: `interval` when given, else what the current document
// asks for (StatusState::poll_wait). Never ends on its own.
rt::Task<> poll_task(std::shared_ptr<Service> service, std::optional<std::chrono::seconds> interval,
                     std::shared_ptr<clock::Clock> clock);

// Starts watching `url` on the service's runtime, once per service; a later call does nothing.
void spawn_poller(std::shared_ptr<Service> const& service, std::string url,
                  std::optional<std::chrono::seconds> interval = std::nullopt,
                  std::shared_ptr<clock::Clock> clock = clock::real());

}  // namespace zorv_core::status
