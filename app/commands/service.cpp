// The commands about updates of the program and the service lock. The updater keeps its found
// update and the stop signal of a running update download in slots that these rows read; the
// service lock is the manager's pause, described by remote_status's snapshot.
#include "app/commands/dispatcher.hpp"

#include "app/shell/updater.hpp"
#include "core/status/remote_status.hpp"
#include "zorv/build_config.hpp"

namespace zorv_lib::commands {

namespace {

namespace status = zorv_core::status;

// The running program's version: the manager's when it is open, else the program's, else the
// build's.
void fill_version(status::ServiceLock& lock, ProgramFacts const& program)
{
    if (!lock.app_version.empty()) return;
    lock.app_version = program.version.empty() ? std::string{zorv::build::Version} : program.version;
}

constexpr std::string_view UpdaterMissing = "the updater is not running";

// The update the updater found; none when no update is known.
using FoundUpdate = std::optional<updater::UpdateInfo>;

}  // namespace

void register_service_commands(Table& table)
{
    table.plain("service_lock",
                [](Call const&, NoArgs, ServiceStatus const& lock,
                   ProgramFacts const& program) -> zorv::Expected<status::ServiceLock> {
                    auto now = lock.snapshot();
                    fill_version(now, program);
                    return answer(now);
                });

    // Takes its turn with the poller; without a status address it answers the snapshot at once.
    table.async("check_service_status",
                [](Call, NoArgs, std::shared_ptr<ServiceStatus const> lock,
                   std::shared_ptr<ProgramFacts const> program) -> rt::Task<zorv::Expected<status::ServiceLock>> {
                    auto check = lock->check();
                    auto checked = co_await std::move(check);
                    fill_version(checked, *program);
                    co_return answer(checked);
                });

    table.plain("pending_update", [](Call const&, NoArgs, UpdaterSlots& updater) -> zorv::Expected<FoundUpdate> {
        std::lock_guard const hold{updater.mutex};
        return answer(updater.pending);
    });

    // The check and the install belong to the updater; until it runs they say so.
    table.async("check_for_update",
                [](Call, NoArgs, std::shared_ptr<UpdaterSlots> updater) -> rt::Task<zorv::Expected<FoundUpdate>> {
                    if (!updater->check) co_return fail(std::string{UpdaterMissing});
                    co_return co_await updater->check();
                });

    table.async("install_update",
                [](Call, NoArgs, std::shared_ptr<UpdaterSlots> updater) -> rt::Task<zorv::Expected<void>> {
                    if (!updater->install) {
                        if (updater->installing.load()) co_return fail("An update is already being installed.");
                        co_return fail(std::string{UpdaterMissing});
                    }
                    co_return co_await updater->install();
                });

    table.plain("cancel_update", [](Call const&, NoArgs, UpdaterSlots& updater) -> zorv::Expected<bool> {
        std::function<bool()> stop;
        {
            std::lock_guard const hold{updater.mutex};
            stop = std::exchange(updater.cancel, nullptr);
        }
        return answer(stop ? stop() : false);
    });
}

}  // namespace zorv_lib::commands
