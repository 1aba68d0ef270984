// The commands about updates of the program and the service lock. The updater keeps its found
// update and the stop signal of a running update download in slots that these rows read; the
// service lock is the manager's pause, described by remote_status's snapshot.
#include "app/commands/dispatcher.hpp"

#include "app/shell/updater.hpp"
#include "core/status/remote_status.hpp"
#include "core/status/status_poller.hpp"
#include "zorv/build_config.hpp"

namespace zorv_lib::commands {

namespace {

namespace status = zorv_core::status;

// The running program's version: the manager's when it is open, else the caller's, else the
// build's.
void fill_version(status::ServiceLock& lock, Context const& context)
{
    if (!lock.app_version.empty()) return;
    lock.app_version = context.version.empty() ? std::string{zorv::build::Version} : context.version;
}

constexpr std::string_view UpdaterMissing = "the updater is not running";

// The update the updater found; none when no update is known.
using FoundUpdate = std::optional<updater::UpdateInfo>;

status::ServiceLock service_lock(Context const& context)
{
    status::ServiceLock lock;
    if (auto service = reach::service(context)) lock = service->snapshot();
    fill_version(lock, context);
    return lock;
}

}  // namespace

void register_service_commands(Table& table)
{
    table.plain("service_lock", [](Call const& call, NoArgs) -> zorv::Expected<status::ServiceLock> {
        return answer(service_lock(call.ctx()));
    });

    // Takes its turn with the poller; without a status address it answers the snapshot at once.
    table.async("check_service_status", [](Call call, NoArgs) -> rt::Task<zorv::Expected<status::ServiceLock>> {
        auto service = reach::service(call.ctx());
        if (!service) co_return answer(service_lock(call.ctx()));
        auto check = status::check_once(std::move(service));
        auto lock = co_await std::move(check);
        fill_version(lock, call.ctx());
        co_return answer(lock);
    });

    table.plain("pending_update", [](Call const& call, NoArgs) -> zorv::Expected<FoundUpdate> {
        auto const& updater = call.ctx().updater;
        if (!updater) return answer(FoundUpdate{});
        std::lock_guard const hold{updater->mutex};
        return answer(updater->pending);
    });

    // The check and the install belong to the updater; until it runs they say so.
    table.async("check_for_update", [](Call call, NoArgs) -> rt::Task<zorv::Expected<FoundUpdate>> {
        auto const updater = call.ctx().updater;
        if (!updater || !updater->check) co_return fail(std::string{UpdaterMissing});
        co_return co_await updater->check();
    });

    table.async("install_update", [](Call call, NoArgs) -> rt::Task<zorv::Expected<void>> {
        auto const updater = call.ctx().updater;
        if (!updater || !updater->install) {
            if (updater && updater->installing.load()) co_return fail("An update is already being installed.");
            co_return fail(std::string{UpdaterMissing});
        }
        co_return co_await updater->install();
    });

    table.plain("cancel_update", [](Call const& call, NoArgs) -> zorv::Expected<bool> {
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
