// The events the program sends to its pages, each under its name with the record of its payload.
// A sender writes the payload through its event, so the name and the members it sends are the
// ones listed here, and `page_events()` gives the page's copy of the events what to check against:
//
//   world.emit(std::string{page_event::ToolProgress.name}, page_event::ToolProgress.text(progress));
#pragma once

#include "app/commands/dispatcher.hpp"
#include "app/commands/integration.hpp"
#include "app/shell/updater.hpp"
#include "core/base/json.hpp"
#include "core/grabber/records.hpp"
#include "core/manager/events.hpp"
#include "core/queues/queues.hpp"
#include "core/settings/settings.hpp"
#include "core/status/remote_status.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorv_lib::shell {

namespace json = zorv_core::json;

// A notice without a code: what the page shows as it is.
struct PlainNotice {
    std::string level;
    std::string message;
};
constexpr auto json_record(json::Tag<PlainNotice>)
{
    return json::record<PlainNotice>("PlainNotice", json::field<&PlainNotice::level>("level"),
                                     json::field<&PlainNotice::message>("message"));
}

// A tray menu entry or the quit question that the page carries out.
struct MenuAction {
    std::string action;
};
constexpr auto json_record(json::Tag<MenuAction>)
{
    return json::record<MenuAction>("MenuAction", json::field<&MenuAction::action>("action"));
}

// A payload its owner keeps written, sent as it stands (the commands answer such records too).
using commands::KeptText;

// One event: its name and, unless it carries nothing (void, sent as null), its payload's type.
template <class P>
struct PageEvent {
    std::string_view name;

    // `Q` is `P`; a template only so that an event without payload has no `text`.
    template <class Q = P>
    requires(!std::is_void_v<Q>) std::string text(std::type_identity_t<Q> const& payload)
    const { return json::to_text(payload); }
    template <class Q = P>
    requires(!std::is_void_v<Q>) std::string text(KeptText<std::type_identity_t<Q>> const& payload)
    const { return *payload.text; }
};

namespace page_event {
using zorv_core::manager::ManagerEvent;
inline constexpr PageEvent<ManagerEvent::DownloadsChanged> DownloadsChanged{"downloads-changed"};
inline constexpr PageEvent<std::vector<zorv_core::queues::Queue>> QueuesChanged{"queues-changed"};
inline constexpr PageEvent<zorv_core::settings::Settings> SettingsChanged{"settings-changed"};
inline constexpr PageEvent<commands::IntegrationStatus> IntegrationChanged{"integration-changed"};
inline constexpr PageEvent<ManagerEvent::WhenDoneCountdown> WhenDoneCountdown{"when-done-countdown"};
// A coded notice; one without a code goes out as a `PlainNotice` (`plain_toast`).
inline constexpr PageEvent<ManagerEvent::Toast> Toast{"toast"};
inline constexpr PageEvent<MenuAction> Menu{"menu-action"};
inline constexpr PageEvent<zorv_core::grabber::records::GrabberState> GrabberChanged{"grabber-changed"};
inline constexpr PageEvent<zorv_core::status::ServiceLock> ServiceLockChanged{"service-lock-changed"};
inline constexpr PageEvent<updater::UpdateInfo> UpdateAvailable{"update-available"};
inline constexpr PageEvent<updater::UpdateProgress> UpdateProgress{"update-progress"};
inline constexpr PageEvent<ManagerEvent::ToolProgress> ToolProgress{"tool-progress"};
inline constexpr PageEvent<ManagerEvent::WakeTimerRefused> WakeTimerRefused{"wake-timer-refused"};
// The main window's page may let go of its window now (it answers by releasing it).
inline constexpr PageEvent<void> ReleaseRequest{"release-request"};
// To a player window before it closes: the page saves its place and pauses.
inline constexpr PageEvent<void> PlayerClosing{"zorv-player-closing"};
}  // namespace page_event

// The toast payload of a notice without a code.
inline std::string plain_toast(std::string level, std::string message)
{
    return json::to_text(PlainNotice{.level = std::move(level), .message = std::move(message)});
}

struct PageEventEntry {
    std::string_view name;
    // The payload as the command table describes an answer.
    commands::AnswerShape payload;
};

// Every event above.
std::vector<PageEventEntry> page_events();

}  // namespace zorv_lib::shell
