// The shell's side of the service-status notices: a status document, at an address fixed when the
// program is built, lets the makers halt work or demand an upgrade. The address is validated at
// start and watched by the manager's poller; if it is missing or unusable the feature stays off
// and any leftover state from a previous run, a lock included, is removed so it cannot block this
// one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::status {
class Service;
}

namespace zorv_lib::service {

// The address in the build setting (a JSON object with the text `url`), checked and normalised;
// none, with the refusal logged, when there is no usable one. Plain http is never accepted here.
std::optional<std::string> status_url(std::string_view setting);

// Reads the setting and starts the poller, or switches the feature off.
void start_status_watch(std::shared_ptr<zorv_core::status::Service> const& service, std::string_view setting);

// Forgets the stored and the current status and lifts a service lock an earlier run left on.
void switch_off(zorv_core::status::Service& service);

}  // namespace zorv_lib::service
