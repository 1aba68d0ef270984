// The commands about updates of the program and the service lock. The updater keeps its found
// update and the stop signal of a running update download in slots that these rows read; the
// service lock is the manager's pause.
#include "app/commands/dispatcher.hpp"

#include "core/manager/manager.hpp"
#include "zorv/build_config.hpp"

namespace zorv_lib::commands {

namespace {

// The service lock as the front end shows it. Until the service-status check exists no status
// document is ever known, so only the pause flag and the version carry information.
struct ServiceLock {
    bool locked = false;
    std::optional<std::string> reason;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> update_url;
    std::optional<std::string> min_version;
    std::string app_version;
    bool enabled = false;
    std::optional<std::int64_t> checked_at;
    std::optional<std::string> last_error;
};

constexpr auto json_record(json::Tag<ServiceLock>)
{
    using S = ServiceLock;
    return json::record<S>("ServiceLock", json::field<&S::locked>("locked"), json::field<&S::reason>("reason"),
                           json::field<&S::title>("title"), json::field<&S::message>("message"),
                           json::field<&S::update_url>("updateUrl"), json::field<&S::min_version>("minVersion"),
                           json::field<&S::app_version>("appVersion"), json::field<&S::enabled>("enabled"),
                           json::field<&S::checked_at>("checkedAt"), json::field<&S::last_error>("lastError"));
}

constexpr std::string_view UpdaterMissing = "the updater is not running";

ServiceLock service_lock(Context const& context)
{
    ServiceLock lock;
    lock.locked = context.manager && context.manager->paused();
    lock.app_version = context.version.empty() ? std::string{zorv::build::Version} : context.version;
    return lock;
}

}  // namespace

void register_service_commands(Table& table)
{
    table.plain("service_lock", [](Call const& call) -> Answer { return answer(service_lock(call.ctx())); });

    // Without a status address there is nothing to fetch: the answer is the snapshot as it is.
    table.async("check_service_status",
                [](Call call) -> rt::Task<Answer> { co_return answer(service_lock(call.ctx())); });

    table.plain("pending_update", [](Call const& call) -> Answer {
        auto const& updater = call.ctx().updater;
        if (!updater) return null_answer();
        std::lock_guard const hold{updater->mutex};
        if (!updater->pending) return null_answer();
        return *updater->pending;
    });

    // The check and the install belong to the updater; until it runs they say so.
    table.async("check_for_update", [](Call call) -> rt::Task<Answer> {
        auto const updater = call.ctx().updater;
        if (!updater || !updater->check) co_return fail(std::string{UpdaterMissing});
        co_return co_await updater->check();
    });

    table.async("install_update", [](Call call) -> rt::Task<Answer> {
        auto const updater = call.ctx().updater;
        if (!updater || !updater->install) {
            if (updater && updater->installing.load()) co_return fail("An update is already being installed.");
            co_return fail(std::string{UpdaterMissing});
        }
        co_return co_await updater->install();
    });

    table.plain("cancel_update", [](Call const& call) -> Answer {
        auto const& updater = call.ctx().updater;
        if (!updater) return answer(false);
        std::function<bool()> stop;
        {
            std::lock_guard const hold{updater->mutex};
            stop = std::exchange(updater->cancel, nullptr);
        }
        return answer(stop ? stop() : false);
    });
}

}  // namespace zorv_lib::commands
