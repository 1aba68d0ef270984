// The shell's side of the service-status notices: a status document, at an address fixed when the
// program is built, lets the makers halt work or demand an upgrade. The address is validated at
// start; if it is missing or unusable the feature stays off and any leftover state from a previous
// run, a lock included, is removed so it cannot block this one.
#pragma once

#include "platform/expected.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::manager {
class Manager;
}

namespace zorv_lib::service {

// Accepts an https address; plain http only for 127.0.0.1 or localhost when `allow_loopback_http`
// (tests), so a local test server works without weakening real builds. Otherwise the error says
// whether the address did not parse, had an unknown scheme, or used http where https is required.
zorv::Expected<void> check_status_url(std::string_view url, bool allow_loopback_http);

// The address in the build setting (a JSON object with the text `url`), trimmed and checked;
// none, with the refusal logged, when there is no usable one.
std::optional<std::string> status_url(std::string_view setting);

// Reads the setting and starts watching, or switches the feature off.
void start_status_watch(std::shared_ptr<zorv_core::manager::Manager> const& manager, std::string_view setting);

// Forgets the stored status and lifts a service lock an earlier run left on.
void switch_off(zorv_core::manager::Manager& manager);

}  // namespace zorv_lib::service
