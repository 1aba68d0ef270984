// The site grabber's commands: runs (start, stop, state) and project files (save, load). The
// project argument is read as a free JSON object first and then as the record, so a key given
// twice counts as it does in a file: the last one wins. The file rows run as tasks with the file
// work on the blocking pool, since a slow disk or a named pipe must not stop the window thread.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/grabber/records.hpp"
#include "core/manager/grabber_task.hpp"

#include <memory>
#include <string>
#include <utility>

namespace zorv_lib::commands {

namespace {

namespace grabber_task = zorv_core::grabber_task;

struct GrabberProjectArgs {
    json::Box project;
};
constexpr auto json_record(json::Tag<GrabberProjectArgs>)
{
    using A = GrabberProjectArgs;
    return json::record<A>("GrabberProjectArgs", json::field<&A::project, json::AnyObject>("project"));
}

struct GrabberSaveArgs {
    std::string path;
    json::Box project;
};
constexpr auto json_record(json::Tag<GrabberSaveArgs>)
{
    using A = GrabberSaveArgs;
    return json::record<A>("GrabberSaveArgs", json::field<&A::path>("path"),
                           json::field<&A::project, json::AnyObject>("project"));
}

// The record in the argument's object, or the shell's argument error naming the key.
zorv::Expected<grabber_task::GrabberProject> project_argument(Call const& call, json::Box const& value)
{
    auto project = json::from_value<grabber_task::GrabberProject>(*value);
    if (!project) return zorv::unexpected(call.args.invalid("project", project.error()));
    return project;
}

}  // namespace

void register_grabber_commands(Table& table)
{
    table.async("grabber_start",
                [](Call call, GrabberProjectArgs a,
                   std::shared_ptr<grabber_task::GrabberRuns> runs) -> rt::Task<zorv::Expected<std::uint64_t>> {
                    auto project = project_argument(call, a.project);
                    if (!project) co_return fail(std::move(project.error()));
                    auto id = co_await runs->start(std::move(*project));
                    if (!id) co_return fail(std::move(id.error()));
                    co_return answer(*id);
                });

    // Stopping a run that is gone, or never was, is no failure; before the manager opens no run
    // exists at all.
    table.plain("grabber_stop",
                [](Call const&, IdArgs const& a, grabber_task::GrabberRuns& runs) -> zorv::Expected<void> {
                    runs.stop(a.id);
                    return null_answer();
                });

    table.plain("grabber_state",
                [](Call const&, IdArgs const& a, grabber_task::GrabberRuns const& runs)
                    -> zorv::Expected<KeptText<zorv_core::grabber::records::GrabberState>> {
                    auto state = runs.state_json(a.id);
                    if (!state) return fail("no such grabber run");
                    return KeptText<zorv_core::grabber::records::GrabberState>{std::move(state)};
                });

    table.async("grabber_save_project", [](Call call, GrabberSaveArgs a) -> rt::Task<zorv::Expected<std::string>> {
        auto project = project_argument(call, a.project);
        if (!project) co_return fail(std::move(project.error()));
        auto save = [path = std::move(a.path), project = std::move(*project)] {
            return grabber_task::save_project(path, project);
        };
        auto written = co_await rt::blocking(std::move(save));
        if (!written) co_return fail(std::move(written.error()));
        co_return answer(*written);
    });

    table.async("grabber_load_project", [](Call, PathArgs a) -> rt::Task<zorv::Expected<grabber_task::GrabberProject>> {
        auto load = [path = std::move(a.path)] { return grabber_task::load_project(path); };
        auto project = co_await rt::blocking(std::move(load));
        if (!project) co_return fail(std::move(project.error()));
        co_return answer(*project);
    });
}

}  // namespace zorv_lib::commands
