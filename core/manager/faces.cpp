#include "core/manager/faces.hpp"

#include "core/manager/grabber_task.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/queue_room.hpp"
#include "core/manager/tool_host.hpp"
#include "core/pac/load.hpp"

namespace zorv_core::manager {

void Manager::enter_queue_room(EntryCall<QueueRoom> call)
{
    with_state([&](State& state) {
        QueueRoom room{state};
        call(room);
    });
}

std::shared_ptr<DownloadReads const> Manager::shared_downloads() { return shared_reads(shared_from_this()); }

SourceContext Manager::sources()
{
    return {.clients = &clients(), .credentials = &credentials(), .pac = pac::loader()};
}

std::shared_ptr<media::tools::ToolHost> Manager::tools() { return tool_host(shared_from_this()); }

Faces faces_of(std::shared_ptr<Manager> const& manager)
{
    if (!manager) return {};
    return Faces{
        .session = manager,
        .events = manager,
        .settings_in_force = manager,
        .clock = std::shared_ptr<clock::Clock const>{manager, &manager->clock()},
        .downloads = shared_reads(manager),
        .records = std::shared_ptr<Downloads>{manager, &manager->downloads()},
        .player = manager,
        .texts = std::shared_ptr<store::NamedTexts>{manager, &manager->store()},
        .segments = std::shared_ptr<store::SegmentReader>{manager, &manager->store()},
        .runs = manager,
        .sources = {.clients = &manager->clients(), .credentials = &manager->credentials(), .pac = pac::loader()},
        .browsers = std::shared_ptr<BrowserRegistry>{manager, &manager->browsers()},
        .tools = tool_host(manager),
        .grabber = grabber_task::grabber_runs(manager),
        .settings = manager->settings_snapshot(),
    };
}

}  // namespace zorv_core::manager
