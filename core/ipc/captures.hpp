// The browser's requests for work: a captured or handed-over download, a list of links, a media
// stream. The dispatcher (messages.hpp) calls these after its own checks (the message is an
// object of that type, the service lock is off); `id` is the request's id, null when absent.
#pragma once

#include "core/base/json_record.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace zorv_core::manager {
class Manager;
}

namespace zorv_core::ipc {

// A download; a captured one is checked first in a task of its own, whose verdict goes out later
// through the registry, so it gets no reply now.
std::optional<json::Value> handle_download(std::shared_ptr<manager::Manager> const& manager, std::uint64_t number,
                                           json::Value const& message, json::Value const& id);
// A list of links from a page: a pending link list.
json::Value handle_links(manager::Manager& manager, json::Value const& message, json::Value const& id);
// A stream or a site's video the page offers.
json::Value handle_media(manager::Manager& manager, json::Value const& message, json::Value const& id);

}  // namespace zorv_core::ipc
