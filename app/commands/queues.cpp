// The queue commands: the list and its edits, starting and stopping, membership and order of
// downloads, and the done-action countdown. The queues live beside the downloads in the manager;
// these rows read the arguments and hand them over.
#include "app/commands/dispatcher.hpp"

#include "core/base/json_record.hpp"
#include "core/manager/manager.hpp"
#include "core/queues/queue_control.hpp"
#include "core/queues/queues.hpp"

#include <optional>
#include <string>

namespace zorv_lib::commands {

namespace queues = zorv_core::queues;

namespace {

struct WakeTimerState {
    std::optional<std::string> refused;
};

constexpr auto json_record(zorv_core::json::Tag<WakeTimerState>)
{
    return zorv_core::json::record<WakeTimerState>("WakeTimerState",
                                                   zorv_core::json::field<&WakeTimerState::refused>("refused"));
}

zorv::Expected<queues::Queues*> queues_of(Call const& call)
{
    auto const& manager = call.ctx().manager;
    if (!manager || manager->queues() == nullptr) return zorv::unexpected(std::string{ManagerMissing});
    return manager->queues();
}

}  // namespace

void register_queue_commands(Table& table)
{
    table.plain("list_queues", [](Call const& call) -> Answer {
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        return answer((*list)->list());
    });

    table.plain("create_queue", [](Call const& call) -> Answer {
        auto name = call.args.required<std::string>("name");
        if (!name) return fail(name.error());
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        return answer((*list)->create(*name));
    });

    table.plain("update_queue", [](Call const& call) -> Answer {
        auto queue = call.args.required<queues::Queue>("queue");
        if (!queue) return fail(queue.error());
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        auto stored = (*list)->update(*queue);
        if (!stored) return fail(stored.error());
        return answer(*stored);
    });

    table.plain("delete_queue", [](Call const& call) -> Answer {
        auto id = call.args.required<std::string>("id");
        if (!id) return fail(id.error());
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        if (auto removed = (*list)->remove(*id); !removed) return fail(removed.error());
        return null_answer();
    });

    table.plain("start_queue", [](Call const& call) -> Answer {
        auto id = call.args.required<std::string>("id");
        if (!id) return fail(id.error());
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        // The service lock is the manager's pause: a start is refused, not silently dropped.
        if (call.ctx().manager->paused()) return fail(std::string{queues::PausedRefusal});
        (*list)->start(*id);
        return null_answer();
    });

    table.plain("stop_queue", [](Call const& call) -> Answer {
        auto id = call.args.required<std::string>("id");
        if (!id) return fail(id.error());
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        (*list)->stop(*id);
        return null_answer();
    });

    table.plain("set_queue", [](Call const& call) -> Answer {
        auto ids = call.args.required<std::vector<std::uint64_t>>("ids");
        if (!ids) return fail(ids.error());
        auto queue_id = call.args.optional<std::string>("queueId");
        if (!queue_id) return fail(queue_id.error());
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        (*list)->set_queue(*ids, *queue_id);
        return null_answer();
    });

    table.plain("move_in_queue", [](Call const& call) -> Answer {
        auto queue_id = call.args.required<std::string>("queueId");
        if (!queue_id) return fail(queue_id.error());
        auto ids = call.args.required<std::vector<std::uint64_t>>("ids");
        if (!ids) return fail(ids.error());
        auto direction = call.args.required<std::string>("direction");
        if (!direction) return fail(direction.error());
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        (*list)->move_items(*queue_id, *ids, *direction);
        return null_answer();
    });

    // Why a schedule cannot wake the computer, or null; the Scheduler asks when it opens, as the
    // refusal usually comes at start-up before any page listens.
    table.plain("wake_timer_state", [](Call const& call) -> Answer {
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        return answer(WakeTimerState{.refused = (*list)->wake_refusal()});
    });

    table.plain("cancel_when_done", [](Call const& call) -> Answer {
        auto list = queues_of(call);
        if (!list) return fail(list.error());
        (*list)->cancel_when_done();
        return null_answer();
    });
}

}  // namespace zorv_lib::commands
