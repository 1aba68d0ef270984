// The queue commands: the list and its edits, starting and stopping, membership and order of
// downloads, and the done-action countdown. The queues live beside the downloads in the manager;
// these rows read the arguments and hand them over.
#include "app/commands/dispatcher.hpp"

#include "core/base/json_record.hpp"
#include "core/manager/runs.hpp"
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

using Queues = queues::Queues;
using zorv_core::manager::RunControl;
namespace json = zorv_core::json;

struct NameArgs {
    std::string name;
};
constexpr auto json_record(json::Tag<NameArgs>)
{
    return json::record<NameArgs>("NameArgs", json::field<&NameArgs::name>("name"));
}

struct QueueArgs {
    queues::Queue queue;
};
constexpr auto json_record(json::Tag<QueueArgs>)
{
    return json::record<QueueArgs>("QueueArgs", json::field<&QueueArgs::queue>("queue"));
}

struct QueueIdArgs {
    std::string id;
};
constexpr auto json_record(json::Tag<QueueIdArgs>)
{
    return json::record<QueueIdArgs>("QueueIdArgs", json::field<&QueueIdArgs::id>("id"));
}

struct SetQueueArgs {
    std::vector<std::uint64_t> ids;
    std::optional<std::string> queue_id;
};
constexpr auto json_record(json::Tag<SetQueueArgs>)
{
    using A = SetQueueArgs;
    return json::record<A>("SetQueueArgs", json::field<&A::ids>("ids"), json::field<&A::queue_id>("queueId"));
}

struct MoveInQueueArgs {
    std::string queue_id;
    std::vector<std::uint64_t> ids;
    std::string direction;
};
constexpr auto json_record(json::Tag<MoveInQueueArgs>)
{
    using A = MoveInQueueArgs;
    return json::record<A>("MoveInQueueArgs", json::field<&A::queue_id>("queueId"), json::field<&A::ids>("ids"),
                           json::field<&A::direction>("direction"));
}

}  // namespace

void register_queue_commands(Table& table)
{
    table.plain("list_queues", [](Call const&, NoArgs, Queues& list) -> zorv::Expected<std::vector<queues::Queue>> {
        return answer(list.list());
    });

    // Why a schedule cannot wake the computer, or null; the Scheduler asks when it opens, as the
    // refusal usually comes at start-up before any page listens.
    table.plain("wake_timer_state", [](Call const&, NoArgs, Queues& list) -> zorv::Expected<WakeTimerState> {
        return answer(WakeTimerState{.refused = list.wake_refusal()});
    });

    table.plain("cancel_when_done", [](Call const&, NoArgs, Queues& list) -> zorv::Expected<void> {
        list.cancel_when_done();
        return null_answer();
    });

    // The edits are saved, and starting or stopping a queue starts or stops its downloads, which
    // writes their state: all of them run on the blocking pool.
    table.blocking("create_queue", [](Call const&, NameArgs const& a, Queues& list) -> zorv::Expected<queues::Queue> {
        return answer(list.create(a.name));
    });

    table.blocking("update_queue", [](Call const&, QueueArgs const& a, Queues& list) -> zorv::Expected<queues::Queue> {
        auto stored = list.update(a.queue);
        if (!stored) return fail(stored.error());
        return answer(*stored);
    });

    table.blocking("delete_queue", [](Call const&, QueueIdArgs const& a, Queues& list) -> zorv::Expected<void> {
        if (auto removed = list.remove(a.id); !removed) return fail(removed.error());
        return null_answer();
    });

    table.blocking("start_queue",
                   [](Call const&, QueueIdArgs const& a, Queues& list, RunControl const& runs) -> zorv::Expected<void> {
                       // The service lock is the manager's pause: a start is refused, not silently dropped.
                       if (runs.paused()) return fail(std::string{queues::PausedRefusal});
                       list.start(a.id);
                       return null_answer();
                   });

    table.blocking("stop_queue", [](Call const&, QueueIdArgs const& a, Queues& list) -> zorv::Expected<void> {
        list.stop(a.id);
        return null_answer();
    });

    table.blocking("set_queue", [](Call const&, SetQueueArgs const& a, Queues& list) -> zorv::Expected<void> {
        list.set_queue(a.ids, a.queue_id);
        return null_answer();
    });

    table.blocking("move_in_queue", [](Call const&, MoveInQueueArgs const& a, Queues& list) -> zorv::Expected<void> {
        list.move_items(a.queue_id, a.ids, a.direction);
        return null_answer();
    });
}

}  // namespace zorv_lib::commands
