#include "core/opening/opening.hpp"
#include "core/queues/queue_control.hpp"
#include "core/restart/restart.hpp"
#include "core/status/remote_status.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <utility>

namespace zorv_core::opening {

namespace {

spdlog::logger& opening_log() { return *zorv::log::logger<"zorv_core::opening">(); }

}  // namespace

rt::Task<zorv::Expected<manager::Manager::Opened>> open(manager::ManagerOptions options)
{
    auto const clock = options.clock ? options.clock : clock::real();
    auto const started = clock->now();
    auto loaded = co_await manager::Manager::load(options);
    if (!loaded) {
        co_return zorv::unexpected(loaded.error());
    }
    auto manager = std::move(*loaded);

    // The queues: loaded (only ids of existing downloads kept, none running), saved back when
    // every stored row was readable, their hooks filled and the wake timer armed.
    // The job owns what it uses: an opening stopped meanwhile stops waiting for it, not the job.
    auto load_queues =
        [manager,
         world = queues::QueueWorld{
             .power = options.power,
             .wake_timer = options.wake_timer,
             .countdown = options.countdown,
             .sync_check = options.sync_check,
             .runtime = rt::RuntimeHandle::current()}] { return queues::Queues::attach(*manager, world); };
    auto queues = co_await rt::blocking(std::move(load_queues));
    manager->set_parts(std::move(queues), std::make_shared<status::StatusState>());
    options.attach->attached(*manager);

    // The service lock of the last run is settled before any tick or resumption may start work.
    auto restore_lock = [manager, version = options.version] { status::restore_at_start(*manager, version); };
    co_await rt::blocking(std::move(restore_lock));

    manager->start_ticks();

    // What a restart left runs first; the queues that start at launch come after it.
    auto resume = [manager] {
        restart::resume_after_start(*manager);
        manager->parts().queues()->start_on_launch();
    };
    co_await rt::blocking(std::move(resume));

    opening_log().debug("startup: manager ready after {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started).count());
    auto events = manager->take_events();
    co_return manager::Manager::Opened{.manager = std::move(manager), .events = std::move(*events)};
}

}  // namespace zorv_core::opening
