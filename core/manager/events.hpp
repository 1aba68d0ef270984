// What leaves the core for the front end: one `ManagerEvent` per change the user should see.
//
// The manager holds the sending end of one unbounded channel for the life of the process; its
// operations, the queue code and the core's tasks send from any thread, always after releasing
// the state lock, so the receiver may read the manager while it handles an event. Sending never
// blocks; once the receiver is gone, events are dropped without a word. The application shell
// receives them one at a time in the order each sender sent them.
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/manager/download_views.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorv_core::manager {

struct ManagerEvent {
    // The rows of changed and running downloads and the ids of deleted ones, every progress tick
    // that has any.
    struct DownloadsChanged {
        std::vector<DownloadInfo> items;
        std::vector<std::uint64_t> removed;
    };
    // The queue list changed. Whoever shows it reads the list from the queues, as it is when the
    // event is handled: the queues sit above the manager, which only says that it changed.
    struct QueuesChanged {};
    struct SettingsChanged {
        settings::Settings settings;
    };
    struct DownloadStarted {
        std::uint64_t id = 0;
        bool user_started = false;  // the start named no queue
        bool in_list = false;       // one of a link list's downloads: no window of its own
    };
    struct DownloadCompleted {
        std::uint64_t id = 0;
        bool show_complete_window = false;
        bool in_list = false;
    };
    struct DownloadFailed {
        std::string error;
        std::uint64_t id = 0;
        bool in_list = false;
    };
    // Every download of a link list has ended (ListWatch).
    struct ListFinished {
        std::size_t completed = 0;
        std::size_t failed = 0;
    };
    struct PendingAdded {
        std::uint64_t id = 0;
    };
    struct PendingLinksAdded {
        std::uint64_t id = 0;
    };
    struct QueueStarted {
        std::string id;
        std::string name;
    };
    struct QueueFinished {
        std::string id;
        std::string name;
    };
    struct WhenDoneCountdown {
        std::string queue_name;
        std::uint32_t seconds_left = 0;
        std::optional<store::WhenDoneAction> action;  // none once the countdown is over or cancelled
    };
    struct Quit {};
    struct IntegrationChanged {};
    struct ShowMain {};
    struct OpenUrl {
        std::string url;
    };
    // A notice for the user. The page words it by `code` in the user's language, putting `args`
    // in for the sentence's {placeholders}; `message` is the English sentence, shown when there
    // is no code or the page does not know it.
    struct Toast {
        std::string message;
        std::string level;  // "info", "warn" or "error"
        std::string code{};
        std::map<std::string, std::string> args{};
    };
    struct GrabberChanged {
        std::uint64_t id = 0;
    };
    struct ActivityChanged {
        bool active = false;  // some download runs
    };
    // The service lock's state as the front end shows it.
    struct ServiceLockChanged {
        json::Box lock;
    };
    struct ToolProgress {
        std::optional<std::uint64_t> total;
        std::string tool;
        std::uint64_t downloaded = 0;
    };
    struct ReadyToPlay {
        std::uint64_t id = 0;
    };
    // The system refused the timer that wakes the computer for a scheduled start (the program
    // lacks the privilege); sent when the reason is new.
    struct WakeTimerRefused {
        std::string reason;
    };

    using Value =
        std::variant<DownloadsChanged, QueuesChanged, SettingsChanged, DownloadStarted, DownloadCompleted,
                     DownloadFailed, PendingAdded, PendingLinksAdded, QueueStarted, QueueFinished, WhenDoneCountdown,
                     Quit, IntegrationChanged, ShowMain, OpenUrl, Toast, GrabberChanged, ActivityChanged,
                     ServiceLockChanged, ToolProgress, ReadyToPlay, WakeTimerRefused, ListFinished>;

    // Only the variant's own alternatives convert, so copies still go to the copy constructor
    // (the forwarding-reference check does not read requires clauses).
    template <class V>
    // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
    requires std::is_constructible_v<Value, V&&> ManagerEvent(V&& v) : value(std::forward<V>(v)) {}

    // The variant when it holds a `V`, else null.
    template <class V>
    V const* get() const
    {
        return std::get_if<V>(&value);
    }

    Value value;
};

// The payloads of the events that go to the pages as they are (app/shell/page_events.hpp lists
// every event with its payload). Their members keep the order in which the pages have always
// received them.
constexpr auto json_record(json::Tag<ManagerEvent::DownloadsChanged>)
{
    using E = ManagerEvent::DownloadsChanged;
    return json::record<E>("DownloadsChanged", json::field<&E::items>("items"), json::field<&E::removed>("removed"));
}
constexpr auto json_record(json::Tag<ManagerEvent::WhenDoneCountdown>)
{
    using E = ManagerEvent::WhenDoneCountdown;
    return json::record<E>("WhenDoneCountdown", json::field<&E::action>("action"),
                           json::field<&E::queue_name>("queueName"), json::field<&E::seconds_left>("secondsLeft"));
}
// A notice with a code; one without goes out as its level and message alone.
constexpr auto json_record(json::Tag<ManagerEvent::Toast>)
{
    using E = ManagerEvent::Toast;
    return json::record<E>("Toast", json::field<&E::args>("args"), json::field<&E::code>("code"),
                           json::field<&E::level>("level"), json::field<&E::message>("message"));
}
constexpr auto json_record(json::Tag<ManagerEvent::ToolProgress>)
{
    using E = ManagerEvent::ToolProgress;
    return json::record<E>("ToolProgress", json::field<&E::downloaded>("downloaded"), json::field<&E::tool>("tool"),
                           json::field<&E::total>("total"));
}
constexpr auto json_record(json::Tag<ManagerEvent::WakeTimerRefused>)
{
    using E = ManagerEvent::WakeTimerRefused;
    return json::record<E>("WakeTimerRefused", json::field<&E::reason>("reason"));
}

using EventSender = rt::Sender<ManagerEvent>;
using EventReceiver = rt::Receiver<ManagerEvent>;

// Both ends of a new channel; the receiving end waits here until its owner takes it.
struct EventChannel {
    EventChannel() : EventChannel(rt::channel<ManagerEvent>()) {}
    explicit EventChannel(std::pair<EventSender, EventReceiver> ends)
        : tx(std::move(ends.first)), rx(std::move(ends.second))
    {
    }
    EventSender tx;
    std::optional<EventReceiver> rx;
};

// Where events to the front end go: the face of code that only reports. The session is one.
class EventSink {
public:
    // Sends an event to the front end; never blocks, never fails. Call it without the state lock.
    virtual void send(ManagerEvent event) const = 0;

protected:
    EventSink() = default;
    EventSink(EventSink const&) = delete;
    EventSink& operator=(EventSink const&) = delete;
    ~EventSink() = default;
};

}  // namespace zorv_core::manager
