#include "core/queues/when_done.hpp"

#include "core/base/notice_codes.hpp"
#include "core/manager/events.hpp"
#include "core/manager/queue_host.hpp"

#include <utility>

namespace zorv_core::queues {

zorv::Expected<void> suspend(zorv_platform::PowerActions& power, bool hibernate) { return power.suspend(hibernate); }

zorv::Expected<void> system_action(zorv_platform::PowerActions& power, store::WhenDoneAction action, bool force)
{
    using enum store::WhenDoneAction;
    switch (action) {
    case shutdown: return power.shutdown(force);
    case sleep: return suspend(power, false);
    case hibernate: return suspend(power, true);
    case none:
    case exit: break;
    }
    return {};
}

namespace {

// Waits one step; false when the token was cancelled first.
rt::Task<bool> wait_step(std::chrono::milliseconds step, rt::CancelToken token)
{
    if (token.cancelled()) {
        co_return false;
    }
    bool cancelled = false;
    try {
        co_await rt::sleep(step, token);
    } catch (...) {
        cancelled = true;
    }
    co_return !cancelled && !token.cancelled();
}

}  // namespace

rt::Task<> when_done_task(std::shared_ptr<manager::QueueHost> host, std::shared_ptr<manager::EventSink const> events,
                          std::shared_ptr<zorv_platform::PowerActions> power, store::WhenDoneAction action, bool force,
                          std::string name, rt::CancelToken token, manager::CountdownPace pace)
{
    auto& runs = *host;
    auto const clear = [&] {
        events->send(
            manager::ManagerEvent::WhenDoneCountdown{.queue_name = name, .seconds_left = 0, .action = std::nullopt});
    };
    for (std::uint32_t left = CountdownSeconds;; --left) {
        events->send(
            manager::ManagerEvent::WhenDoneCountdown{.queue_name = name, .seconds_left = left, .action = action});
        if (left == 0) {
            break;
        }
        bool const go_on = co_await wait_step(pace.step, token);
        if (!go_on) {
            clear();
            co_return;
        }
    }
    clear();

    if (action == store::WhenDoneAction::exit) {
        events->send(manager::ManagerEvent::Quit{});
        co_return;
    }
    // The action waits for the runs' own ends, so that every download's progress is saved before
    // the computer goes down; a run that does not end within the limit is not waited for longer.
    runs.stop_all();
    (void)co_await runs.all_ended(pace.stop_limit);
    auto act = [power, action, force]() -> zorv::Expected<void> { return system_action(*power, action, force); };
    auto const done = co_await rt::blocking(std::move(act));
    // Also after a sleep, which returns once the computer is awake again: the program goes on.
    runs.set_shutting_down(false);
    if (!done) {
        manager::ManagerEvent::Toast toast{.message = std::string{ActionFailedPrefix} + done.error(),
                                           .level = "error",
                                           .code = std::string{notice::ActionFailed.code},
                                           .args = notice::ActionFailed.args({done.error()})};
        events->send(std::move(toast));
    }
}

}  // namespace zorv_core::queues
