/*
 * Answers one message of a browser connection at a time. `handle_browser_message` reads `type` and
 * `id`, refuses work while the runs are paused, then branches on the type. `ping` and `hello` are
 * answered from here, `show` becomes a manager event without a reply, and the three kinds of work
 * go on to the capture handlers. Nothing is kept here between calls: a connection's hello goes to
 * the registry reached through `ChannelFaces`.
 */
#include "core/ipc/messages.hpp"

#include "core/base/clock.hpp"
#include "core/base/json_value.hpp"
#include "core/ipc/captures.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/events.hpp"
#include "core/manager/options.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/settings/capture_rule.hpp"
#include "core/settings/settings.hpp"
#include "core/stats/state.hpp"

#include <algorithm>
#include <utility>

namespace zorv_core::ipc {

// Echoes `id` as given, null included. Without a `reason` the member is left out, not written as
// null. Whether `reason` fits `accepted` is not checked here, so callers must keep the two in
// step.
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

namespace {

json::Value pong(ChannelFaces const& channel, json::Value const& id)
{
    json::Value reply = json::Value::object();
    reply["type"] = "pong";
    reply["id"] = id;
    reply["appVersion"] = channel.version;
    return reply;
}

// Records what the extension says of itself and answers with the configuration it works with
// and the capture rule's fixed tables, by which it judges a download as Zorv does.
json::Value hello(ChannelFaces const& channel, std::uint64_t number, json::Value const& message)
{
    // Absent, empty or non-text members fall back, so a bare `{"type":"hello"}` is recorded as
    // "browser" with two empty versions and still counts as a hello for broadcasts. A clock set
    // before 1970 gives 0.
    channel.browsers.set_hello(number, manager::ConnectedBrowser{
                                           .browser = message_text(message, "browser").value_or("browser"),
                                           .version = message_text(message, "browserVersion").value_or(""),
                                           .ext_version = message_text(message, "extVersion").value_or(""),
                                           .since = std::max<std::int64_t>(channel.clock.unix_ms(), 0),
                                       });
    auto const& statistics = channel.stats;
    if (statistics) {
        statistics->count_browser_connect();
    }
    // Sent after `set_hello`, so that a receiver which lists the connections finds this one's
    // hello.
    channel.events->send(manager::ManagerEvent::IntegrationChanged{});

    // Read after the hello was recorded, so that a push made meanwhile is not newer than this.
    auto const settings = channel.settings_in_force.settings();
    // Without statistics the language is empty, and `config_payload` then leaves `language` out.
    auto const language = statistics ? statistics->ui_language() : std::string{};
    json::Value reply = json::Value::object();
    reply["type"] = "hello";
    reply["appVersion"] = channel.version;
    reply["config"] = manager::config_payload(settings, language, channel.runs.paused());
    reply["captureRule"] = capture_rule::table();
    return reply;
}

}  // namespace

std::optional<json::Value> handle_browser_message(std::shared_ptr<ChannelFaces const> const& channel,
                                                  std::uint64_t number, json::Value const& message)
{
    if (!message.is_object()) {
        return std::nullopt;
    }
    auto const found = message.find("type");
    if (found == message.end() || !found->is_string()) {
        return std::nullopt;
    }
    auto const& type = found->get_ref<std::string const&>();
    auto const id_member = message.find("id");
    // A request without an `id` is answered with null; one of another JSON type is echoed
    // unchanged.
    json::Value const id = id_member == message.end() ? json::Value{} : *id_member;

    // The other types pass even while paused, so a browser that connects then still gets its
    // hello, with `servicePaused` in the configuration.
    bool const work = type == "download" || type == "links" || type == "media";
    // Under the service lock no work is taken, whatever the request holds.
    if (work && channel->runs.paused()) {
        return verdict(id, false, std::string{manager::WorkPaused});
    }
    if (type == "ping") {
        return pong(*channel, id);
    }
    if (type == "show") {
        channel->events->send(manager::ManagerEvent::ShowMain{});
        return std::nullopt;
    }
    if (type == "hello") {
        return hello(*channel, number, message);
    }
    if (type == "download") {
        return handle_download(channel, number, message, id);
    }
    if (type == "links") {
        return handle_links(*channel, message, id);
    }
    if (type == "media") {
        return handle_media(*channel, message, id);
    }
    // An unknown type is dropped without a reply, like a message that has no text `type`.
    return std::nullopt;
}

std::optional<std::string> message_text(json::Value const& message, std::string_view name)
{
    if (!message.is_object()) {
        return std::nullopt;
    }
    auto const found = message.find(name);
    // The order matters: `get_ref` may run only once the member is known to exist and to be a
    // text.
    if (found == message.end() || !found->is_string() || found->get_ref<std::string const&>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace zorv_core::ipc
