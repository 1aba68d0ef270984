// The done-action of a finished queue or download: the cancellable countdown the front end shows,
// then leaving the program or asking the system to power off, sleep or hibernate.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "core/manager/options.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"
#include "platform/power.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorv_core::manager {
class EventSink;
class QueueHost;
}  // namespace zorv_core::manager

namespace zorv_core::queues {

// How many seconds the countdown announces before the action.
inline constexpr std::uint32_t CountdownSeconds = 35;

// The start of the error toast after an action that the system refused; its text follows.
inline constexpr std::string_view ActionFailedPrefix = "Could not perform the action: ";

// Carries out a power action: shutdown (overruling other programs with `force`), sleep or
// hibernate. `none` and `exit` do nothing. Blocks until the system has answered.
zorv::Expected<void> system_action(zorv_platform::PowerActions& power, store::WhenDoneAction action, bool force);
// Sleep, or hibernation with `hibernate`.
zorv::Expected<void> suspend(zorv_platform::PowerActions& power, bool hibernate);

// Counts down from 35 to 0 (an event each step), then clears the display and acts: `exit` asks
// the front end to quit; the power actions stop every download, wait for them (up to the
// limit), ask the system and then let downloads start again. A failure becomes an error toast.
// A cancel of `token` during a wait clears the display and ends the task with nothing done.
// `power` is never null (`zorv_platform::NoPowerActions` refuses every action). The countdown and
// the notices go to `events`. The task holds `host` and `events` until it ends.
rt::Task<> when_done_task(std::shared_ptr<manager::QueueHost> host, std::shared_ptr<manager::EventSink const> events,
                          std::shared_ptr<zorv_platform::PowerActions> power, store::WhenDoneAction action, bool force,
                          std::string name, rt::CancelToken token, manager::CountdownPace pace);

}  // namespace zorv_core::queues
