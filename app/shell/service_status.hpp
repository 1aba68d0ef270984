// The shell's side of the service-status notices: the makers can pause the program's work or ask
// for a newer version through a status document whose address is a build setting. At start the
// setting is read and checked; a build without a usable address switches the feature off and
// clears what an earlier run left behind, a lock included.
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
// (tests). Otherwise one of: "invalid status URL: {reason}", "unsupported status URL scheme
// {scheme}://", "the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)".
zorv::Expected<void> check_status_url(std::string_view url, bool allow_loopback_http);

// The address in the build setting (a JSON object with the text `url`), trimmed and checked;
// none, with the refusal logged, when there is no usable one.
std::optional<std::string> status_url(std::string_view setting);

// Reads the setting and starts watching, or switches the feature off.
void start_status_watch(std::shared_ptr<zorv_core::manager::Manager> const& manager, std::string_view setting);

// Forgets the stored status and lifts a service lock an earlier run left on.
void switch_off(zorv_core::manager::Manager& manager);

}  // namespace zorv_lib::service
