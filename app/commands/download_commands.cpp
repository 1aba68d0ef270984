// The rows of the download commands: each reads its arguments in order, calls its body
// (downloads.hpp, or the manager directly where the body is one call) and writes the answer.
#include "app/commands/dispatcher.hpp"
#include "app/commands/downloads.hpp"

#include "core/manager/manager.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv_lib::commands {

namespace {

namespace importexport = zorv_core::importexport;
namespace manager_ns = zorv_core::manager;
using Ids = std::vector<std::uint64_t>;

constexpr std::string_view NotIntact = "the dropped files did not arrive intact";

// A body's value or sentence as the call's answer.
template <class T>
Answer answer_of(zorv::Expected<T> const& result)
{
    if (!result) return fail(result.error());
    if constexpr (std::is_void_v<T>) {
        return null_answer();
    } else {
        return answer(*result);
    }
}

zorv_platform::Opener& opener_of(Context const& context)
{
    return context.opener ? *context.opener : zorv_platform::system_opener();
}

// Where imported links go: the context's lists when a test set some, else the manager's.
std::shared_ptr<importexport::PendingLinkLists> link_lists_of(Context const& context)
{
    if (context.link_lists) return context.link_lists;
    if (context.manager) return std::make_shared<downloads::ManagerLinkLists>(context.manager);
    return nullptr;
}

// The id argument of the rows that take only an id.
using IdBody = std::function<Answer(manager_ns::Manager& manager, Context& context, std::uint64_t id)>;
PlainBody with_id(IdBody body)
{
    return [body = std::move(body)](Call const& call) -> Answer {
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) return fail(id.error());
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        return body(*manager, call.ctx(), *id);
    };
}

void register_plain_rows(Table& table)
{
    table.plain("list_downloads", [](Call const& call) -> Answer {
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        return answer(manager->list_rows());
    });
    table.plain("get_download", with_id([](manager_ns::Manager& manager, Context&, std::uint64_t id) {
                    return answer_of(downloads::get_download(manager, id));
                }));
    table.plain("start_downloads", [](Call const& call) -> Answer {
        auto ids = call.args.required<Ids>("ids");
        if (!ids) return fail(ids.error());
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        return answer_of(downloads::start_downloads(*manager, *ids));
    });
    table.plain("pause_downloads", [](Call const& call) -> Answer {
        auto ids = call.args.required<Ids>("ids");
        if (!ids) return fail(ids.error());
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        manager->pause(*ids);
        return null_answer();
    });
    table.plain("stop_all", [](Call const& call) -> Answer {
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        manager->stop_everything();
        return null_answer();
    });
    table.plain("resume_all", [](Call const& call) -> Answer {
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        return answer_of(downloads::resume_all(*manager));
    });
    table.plain("refresh_address", with_id([](manager_ns::Manager& manager, Context&, std::uint64_t id) {
                    return answer_of(manager.refresh_address(id));
                }));
    table.plain("open_file", with_id([](manager_ns::Manager& manager, Context& context, std::uint64_t id) {
                    return answer_of(downloads::open_file(manager, opener_of(context), id));
                }));
    table.plain("open_folder", with_id([](manager_ns::Manager& manager, Context& context, std::uint64_t id) {
                    return answer_of(downloads::open_folder(manager, opener_of(context), id));
                }));
    table.plain("open_with", [](Call const& call) -> Answer {
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) return fail(id.error());
        auto program = call.args.required<std::string>("appPath");
        if (!program) return fail(program.error());
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        return answer_of(downloads::open_with(*manager, opener_of(call.ctx()), *id, *program));
    });
    table.plain("export_list", [](Call const& call) -> Answer {
        auto path = call.args.required<std::string>("path");
        if (!path) return fail(path.error());
        auto format = call.args.required<std::string>("format");
        if (!format) return fail(format.error());
        auto ids = call.args.required<Ids>("ids");
        if (!ids) return fail(ids.error());
        auto manager = call.ctx().manager;
        if (!manager) return fail(std::string{ManagerMissing});
        return answer_of(downloads::export_list(*manager, *path, *format, *ids));
    });
}

void register_async_rows(Table& table)
{
    // Deleting waits for running transfers to end, so it runs as a task although the page
    // expects no more than a plain call's answer.
    table.async("delete_downloads", [](Call call) -> rt::Task<Answer> {
        auto ids = call.args.required<Ids>("ids");
        if (!ids) co_return fail(ids.error());
        auto delete_files = call.args.required<bool>("deleteFiles");
        if (!delete_files) co_return fail(delete_files.error());
        auto manager = call.ctx().manager;
        if (!manager) co_return fail(std::string{ManagerMissing});
        // Its windows go first, so none is left showing a download that is gone.
        if (auto desktop = call.ctx().desktop) {
            auto close = [desktop, labels = downloads::window_labels(*ids)] {
                for (auto const& label : labels) {
                    (void)desktop->close_window(label);
                }
                return true;
            };
            co_await on_main(call.ctx(), std::move(close));
        }
        co_await manager->delete_downloads(std::move(*ids), *delete_files);
        co_return null_answer();
    });
    table.async("delete_completed", [](Call call) -> rt::Task<Answer> {
        auto manager = call.ctx().manager;
        if (!manager) co_return fail(std::string{ManagerMissing});
        auto const count = co_await manager->delete_completed();
        co_return answer(static_cast<std::uint64_t>(count));
    });
    table.async("update_download", [](Call call) -> rt::Task<Answer> {
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) co_return fail(id.error());
        auto patch = call.args.required<manager_ns::DownloadPatch>("patch");
        if (!patch) co_return fail(patch.error());
        auto manager = call.ctx().manager;
        if (!manager) co_return fail(std::string{ManagerMissing});
        auto const row = co_await downloads::update_download(manager, *id, std::move(*patch));
        co_return answer_of(row);
    });
    table.async("move_download", [](Call call) -> rt::Task<Answer> {
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) co_return fail(id.error());
        auto path = call.args.required<std::string>("newPath");
        if (!path) co_return fail(path.error());
        auto manager = call.ctx().manager;
        if (!manager) co_return fail(std::string{ManagerMissing});
        auto const row = co_await downloads::move_download(manager, *id, std::move(*path));
        co_return answer_of(row);
    });
    table.async("redownload", [](Call call) -> rt::Task<Answer> {
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) co_return fail(id.error());
        auto manager = call.ctx().manager;
        if (!manager) co_return fail(std::string{ManagerMissing});
        auto work = downloads::redownload(manager, *id, downloads::StopWait{});
        auto const done = co_await std::move(work);
        co_return answer_of(done);
    });
    table.async("zip_preview", [](Call call) -> rt::Task<Answer> {
        auto id = call.args.required<std::uint64_t>("id");
        if (!id) co_return fail(id.error());
        auto manager = call.ctx().manager;
        if (!manager) co_return fail(std::string{ManagerMissing});
        auto work = zorv_core::zippreview::preview(manager, *id, zorv_core::zippreview::PreviewOptions{});
        auto const listing = co_await std::move(work);
        co_return answer_of(listing);
    });
    table.async("find_orphan_parts", [](Call call) -> rt::Task<Answer> {
        auto manager = call.ctx().manager;
        if (!manager) co_return fail(std::string{ManagerMissing});
        auto const parts = co_await manager->find_orphan_parts();
        co_return answer(parts);
    });
    table.async("import_link_files", [](Call call) -> rt::Task<Answer> {
        auto paths = call.args.required<std::vector<std::string>>("paths");
        if (!paths) co_return fail(paths.error());
        auto lists = link_lists_of(call.ctx());
        if (!lists) co_return fail(std::string{ManagerMissing});
        auto const result = co_await downloads::import_link_files(*lists, std::move(*paths));
        co_return answer(result);
    });
    table.async("import_dropped_files", [](Call call) -> rt::Task<Answer> {
        if (!call.args.is_bytes()) co_return fail(std::string{NotIntact});
        auto lists = link_lists_of(call.ctx());
        if (!lists) co_return fail(std::string{ManagerMissing});
        auto const bytes = call.args.bytes();
        std::vector<std::uint8_t> body(bytes.begin(), bytes.end());
        auto const result = co_await downloads::import_dropped_files(*lists, std::move(body));
        co_return answer_of(result);
    });
}

}  // namespace

void register_download_commands(Table& table)
{
    register_plain_rows(table);
    register_async_rows(table);
}

}  // namespace zorv_lib::commands
