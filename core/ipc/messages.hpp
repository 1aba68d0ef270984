// The messages of the browser channel after the handshake: the small ones (`ping`, `hello`,
// `show`) answered here, the requests for work handed to captures.hpp, and the shape of every
// reply. Replies are JSON objects, so their members go out in byte order.
#pragma once

#include "core/adds/probe.hpp"
#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::adds {
class Intake;
}
namespace zorv_core::clock {
class Clock;
}
namespace zorv_core::manager {
class BrowserRegistry;
class EventSink;
class RunControl;
class SettingsInForce;
}  // namespace zorv_core::manager
namespace zorv_core::stats {
class Stats;
}

namespace zorv_core::ipc {

// What the browser channel reaches beside its own messages, put together once by the program:
// where its events go, the settings in force, the clock that dates a connection, the runtime its
// listener runs on, the service lock's flag on the runs, the table of connections, the intake
// that adds what the browser hands over, what a captured download's check probes with, and what
// the replies tell of the program. `events` shares the manager's ownership, and every reference
// lives as long as it does.
struct ChannelFaces {
    std::shared_ptr<manager::EventSink const> events;
    manager::SettingsInForce const& settings_in_force;
    clock::Clock const& clock;
    rt::RuntimeHandle runtime;
    manager::RunControl& runs;
    manager::BrowserRegistry& browsers;
    std::shared_ptr<adds::Intake> intake;
    // The check of a captured download (`prefetch_browser_download`).
    adds::ProbeEnv probes;
    // The usage statistics (connections counted, the interface language); none: not counted.
    std::shared_ptr<stats::Stats> stats;
    std::string version;
    std::filesystem::path data_dir;
};

// Carries out one message of connection `number` and gives the reply to queue at once, if any.
// Synchronous, and it may wait on the database (an add): called on the blocking pool. What waits
// for the network runs in a task of its own.
std::optional<json::Value> handle_browser_message(std::shared_ptr<ChannelFaces const> const& channel,
                                                  std::uint64_t number, json::Value const& message);

// The answer to a request for work; `reason` is given exactly when the work was refused.
json::Value verdict(json::Value const& id, bool accepted, std::optional<std::string> reason = std::nullopt);

// A text member of a message, or none when the message is no object or the member is absent,
// empty or not a text.
std::optional<std::string> message_text(json::Value const& message, std::string_view name);

}  // namespace zorv_core::ipc
