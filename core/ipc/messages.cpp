#include "core/ipc/messages.hpp"

#include "core/base/json.hpp"

namespace zorv_core::ipc {

json::Value verdict(json::Value const& id, bool accepted, std::optional<std::string> reason)
{
    json::Value reply = json::Value::object();
    reply["type"] = "verdict";
    reply["id"] = id;
    reply["accepted"] = accepted;
    if (reason) {
        reply["reason"] = std::move(*reason);
    }
    return reply;
}

std::optional<std::string> message_text(json::Value const& message, std::string_view name)
{
    if (!message.is_object()) {
        return std::nullopt;
    }
    auto const found = message.find(name);
    if (found == message.end() || !found->is_string() || found->get_ref<std::string const&>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace zorv_core::ipc
