#include "core/opening/opening.hpp"

#include "core/adds/intake.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/refresh_target.hpp"
#include "core/ipc/messages.hpp"
#include "core/manager/browsers.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/lists.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/queue_host.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/session.hpp"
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

// Once a second: drops additions older than their lifetime and the link lists beyond the newest
// few, by the manager's clock, on which the additions were made.
rt::Task<> sweep_pending(std::shared_ptr<adds::PendingTables> pending, std::shared_ptr<clock::Clock> clock,
                         std::chrono::milliseconds interval)
{
    while (true) {
        co_await rt::sleep(interval);
        pending->expire(clock->now());
    }
}

}  // namespace

rt::Task<zorv::Expected<Opened>> open(manager::ManagerOptions options)
{
    auto const clock = options.clock ? options.clock : clock::real();
    auto const started = clock->now();
    auto loaded = co_await manager::Manager::load(options);
    if (!loaded) {
        co_return zorv::unexpected(loaded.error());
    }
    auto opened = co_await compose(*loaded, options);
    opening_log().debug("startup: manager ready after {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started).count());
    co_return opened;
}

rt::Task<Opened> compose(manager::Manager const& manager, manager::ManagerOptions const& options)
{
    auto const& faces = manager.faces();
    auto const clock = options.clock ? options.clock : clock::real();

    // The queues: loaded (only ids of existing downloads kept, none running), saved back when
    // every stored row was readable, their hooks filled and the wake timer armed.
    // The job owns what it uses: an opening stopped meanwhile stops waiting for it, not the job.
    auto load_queues = [faces, world = queues::QueueWorld{.power = options.power,
                                                          .wake_timer = options.wake_timer,
                                                          .countdown = options.countdown,
                                                          .sync_check = options.sync_check,
                                                          .runtime = rt::RuntimeHandle::current()}] {
        return queues::Queues::attach(*faces.queue_host, *faces.events, *faces.clock, world);
    };
    std::shared_ptr<queues::Queues> queues = co_await rt::blocking(std::move(load_queues));
    auto lists = std::make_shared<restart::ResumeLists>(*faces.texts);
    auto service = std::make_shared<status::Service>(
        faces.events, *faces.settings_in_force, *faces.clock, faces.session->runtime(), *faces.runs, *faces.downloads,
        *faces.texts, *faces.grabber_registry, *faces.config_push, queues, lists, *faces.credentials);
    options.attach->attached(*faces.queue_host);

    // The service lock of the last run is settled before any tick or resumption may start work.
    auto restore_lock = [service, version = options.version] { service->restore_at_start(version); };
    co_await rt::blocking(std::move(restore_lock));

    manager.start_ticks();
    auto pending = std::make_shared<adds::PendingTables>();
    rt::spawn(sweep_pending(pending, clock, options.scheduler_interval));

    // What a restart left runs first; the queues that start at launch come after it.
    auto resume = [faces, queues, lists] {
        restart::resume_after_start(*lists, *faces.texts, *faces.downloads, *faces.run_control);
        queues->start_on_launch(*lists);
    };
    co_await rt::blocking(std::move(resume));

    auto events = manager.take_events();
    auto refresh = std::make_shared<adds::RefreshTarget>();
    // The intake's faces are the manager's and the opening's own, which it keeps beside it.
    auto intake = std::make_shared<adds::Intake>(*faces.events, *faces.clock, *faces.settings_in_force, *faces.records,
                                                 *faces.store, *faces.runs, *faces.lists, *pending, *refresh,
                                                 *faces.credentials, faces.settings.get(), queues.get());
    co_return Opened{.faces = faces,
                     .events = std::move(*events),
                     .queues = std::move(queues),
                     .service = std::move(service),
                     .resume_lists = std::move(lists),
                     .pending = std::move(pending),
                     .refresh = std::move(refresh),
                     .intake = std::move(intake)};
}

std::shared_ptr<ipc::ChannelFaces const> browser_channel_faces(manager::Faces const& faces,
                                                               std::shared_ptr<adds::Intake> intake,
                                                               adds::MediaProbes media)
{
    adds::ProbeEnv probes;
    probes.settings_in_force = faces.settings_in_force;
    probes.downloads = faces.downloads;
    probes.sources = *faces.sources;
    probes.media = std::move(media);
    probes.transfer_domain = faces.loaded->transfer_domain;
    return std::make_shared<ipc::ChannelFaces const>(ipc::ChannelFaces{.events = faces.events,
                                                                       .settings_in_force = *faces.settings_in_force,
                                                                       .clock = *faces.clock,
                                                                       .runtime = faces.session->runtime(),
                                                                       .runs = *faces.run_control,
                                                                       .browsers = *faces.browsers,
                                                                       .intake = std::move(intake),
                                                                       .probes = std::move(probes),
                                                                       .stats = faces.stats,
                                                                       .version = faces.loaded->version,
                                                                       .data_dir = faces.loaded->data_dir});
}

}  // namespace zorv_core::opening
