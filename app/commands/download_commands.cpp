// The rows of the download commands: each names its arguments' record and calls its body
// (downloads.hpp, or the manager directly where the body is one call) to write the answer.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/downloads.hpp"

#include "core/adds/refresh_target.hpp"
#include "core/base/clock.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/store/faces.hpp"
#include "platform/opener.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv_lib::commands {

namespace {

namespace importexport = zorv_core::importexport;
namespace manager_ns = zorv_core::manager;
using Ids = std::vector<std::uint64_t>;

// Answered by import_dropped_files when its call carries JSON text instead of raw bytes.
constexpr std::string_view NotIntact = "the dropped files did not arrive intact";

// Neither member is a std::optional, so both keys must be present: the initial `id = 0` never
// stands in for a missing key.
struct OpenWithArgs {
    std::uint64_t id = 0;
    std::string program;
};
// Args::record finds this through the json::Tag argument, so it has to stay in the record's own
// namespace. The field order is the reading order: a call with neither key is refused for `id`,
// not for `appPath`.
constexpr auto json_record(json::Tag<OpenWithArgs>)
{
    using A = OpenWithArgs;
    return json::record<A>("OpenWithArgs", json::field<&A::id>("id"), json::field<&A::program>("appPath"));
}

// `ids` is a plain list, so it is a required key too: a caller with no ids to name must still send
// [], since leaving the key out or sending null is refused.
struct ExportListArgs {
    std::string path;
    std::string format;
    Ids ids;
};
constexpr auto json_record(json::Tag<ExportListArgs>)
{
    using A = ExportListArgs;
    return json::record<A>("ExportListArgs", json::field<&A::path>("path"), json::field<&A::format>("format"),
                           json::field<&A::ids>("ids"));
}

// The flag has to be stated: {"ids":[4]} answers "command delete_downloads missing required key
// deleteFiles" before the body runs, so nothing is deleted on an assumed choice.
struct DeleteArgs {
    Ids ids;
    bool delete_files = false;
};
constexpr auto json_record(json::Tag<DeleteArgs>)
{
    using A = DeleteArgs;
    return json::record<A>("DeleteArgs", json::field<&A::ids>("ids"), json::field<&A::delete_files>("deleteFiles"));
}

// The id stands beside the patch, not in it: the page sends {"id":7,"patch":{...}}, and a patch
// that does not read is refused under the key `patch`.
struct UpdateArgs {
    std::uint64_t id = 0;
    manager_ns::DownloadPatch patch;
};
constexpr auto json_record(json::Tag<UpdateArgs>)
{
    using A = UpdateArgs;
    return json::record<A>("UpdateArgs", json::field<&A::id>("id"), json::field<&A::patch>("patch"));
}

struct MoveArgs {
    std::uint64_t id = 0;
    std::string new_path;
};
constexpr auto json_record(json::Tag<MoveArgs>)
{
    using A = MoveArgs;
    // The quoted names are what the page sends and what refusals quote; renaming a C++ member
    // leaves the page alone, renaming a key breaks its calls.
    return json::record<A>("MoveArgs", json::field<&A::id>("id"), json::field<&A::new_path>("newPath"));
}

using RunControl = manager_ns::RunControl;
using SharedEdits = std::shared_ptr<manager_ns::DownloadEdits>;
using EventSink = manager_ns::EventSink;
using SharedSettings = std::shared_ptr<manager_ns::SettingsInForce const>;
using Reads = manager_ns::DownloadReads;
using SharedReads = std::shared_ptr<Reads const>;
using Opener = zorv_platform::Opener;
using LinkLists = std::shared_ptr<importexport::PendingLinkLists>;

// Rows that only read the manager's memory.
void register_plain_rows(Table& table)
{
    table.plain("list_downloads",
                [](Call const&, NoArgs,
                   Reads const& downloads) -> zorv::Expected<KeptText<std::vector<manager_ns::DownloadInfo>>> {
                    // The list type only gives the page its shape; the text from list_answer() is
                    // sent as it stands, so it must already be the JSON of such a list. The
                    // pointer is filled here because write_answer dereferences it unchecked.
                    return KeptText<std::vector<manager_ns::DownloadInfo>>{
                        std::make_shared<std::string const>(downloads.list_answer())};
                });
    table.plain("refresh_address",
                [](Call const&, IdArgs const& a, EventSink const& events, zorv_core::clock::Clock const& clock,
                   Reads const& downloads, zorv_core::adds::RefreshTarget& target) -> zorv::Expected<void> {
                    // This runs on the window thread, so whatever it calls must not wait on the
                    // disk or the network.
                    return zorv_core::adds::refresh_address(events, clock, downloads, target, a.id);
                });
}

// Rows that write the store or reach the files and the desktop's services.
void register_blocking_rows(Table& table)
{
    // A stopped download's detail reads its saved ranges from the store.
    table.blocking(
        "get_download",
        [](Call const&, IdArgs const& a, Reads const& downloads) -> zorv::Expected<manager_ns::DownloadDetail> {
            // The parameter `downloads` does not hide the namespace of that name: before `::` the
            // language looks only for namespaces and types.
            return downloads::get_download(downloads, a.id);
        });
    // The plain reference to RunControl holds for the whole body, because the table keeps the
    // shared pointer it found until the body returns.
    table.blocking("start_downloads", [](Call const&, IdsArgs const& a, RunControl& runs) -> zorv::Expected<void> {
        return downloads::start_downloads(runs, a.ids);
    });
    table.blocking("pause_downloads", [](Call const&, IdsArgs const& a, RunControl& runs) -> zorv::Expected<void> {
        runs.pause(a.ids);
        return null_answer();
    });
    table.blocking("stop_all", [](Call const&, NoArgs, RunControl& runs) -> zorv::Expected<void> {
        runs.stop_everything();
        return null_answer();
    });
    table.blocking("resume_all", [](Call const&, NoArgs, RunControl& runs) -> zorv::Expected<void> {
        // Unlike stop_all, this can be refused, and the refusal goes to the page unchanged.
        return downloads::resume_all(runs);
    });
    table.blocking("open_file",
                   [](Call const&, IdArgs const& a, Reads const& downloads, Opener& opener) -> zorv::Expected<void> {
                       return downloads::open_file(downloads, opener, a.id);
                   });
    table.blocking("open_folder",
                   [](Call const&, IdArgs const& a, Reads const& downloads, Opener& opener) -> zorv::Expected<void> {
                       return downloads::open_folder(downloads, opener, a.id);
                   });
    table.blocking(
        "open_with",
        [](Call const&, OpenWithArgs const& a, Reads const& downloads, Opener& opener) -> zorv::Expected<void> {
            return downloads::open_with(downloads, opener, a.id, a.program);
        });
    table.blocking("export_list",
                   [](Call const&, ExportListArgs const& a, Reads const& downloads) -> zorv::Expected<std::uint64_t> {
                       return downloads::export_list(downloads, a.path, a.format, a.ids);
                   });
}

// These bodies are coroutines, so they take the call, the records and the faces by value: the
// copies live in the task's frame across each await, where a reference could outlast what it
// names.
void register_async_rows(Table& table)
{
    // Deleting waits for running transfers to end.
    table.async("delete_downloads",
                [](Call, DeleteArgs a, SharedEdits edits, std::shared_ptr<Desktop> desktop,
                   std::shared_ptr<MainThread const> main) -> rt::Task<zorv::Expected<void>> {
                    // Its windows go first, so none is left showing a download that is gone.
                    auto close = [desktop, labels = downloads::window_labels(a.ids)] {
                        // The labels were made from the ids when the job was built, so moving the
                        // ids out later does not touch them. A close that fails is ignored and
                        // stops neither the other windows nor the deletion.
                        for (auto const& label : labels) {
                            (void)desktop->close_window(label);
                        }
                        return true;
                    };
                    // Awaited before the deletion starts, which keeps the order; the task is
                    // suspended meanwhile and holds no thread.
                    co_await on_main(*main, std::move(close));
                    // The ids may be moved only here, after the window labels were taken from
                    // them.
                    co_await edits->delete_downloads(std::move(a.ids), a.delete_files);
                    co_return null_answer();
                });
    table.async("delete_completed", [](Call, NoArgs, SharedEdits edits) -> rt::Task<zorv::Expected<std::uint64_t>> {
        auto const count = co_await edits->delete_completed();
        // The cast makes answer() deduce exactly the std::uint64_t that the row declares, whatever
        // integer type the count has.
        co_return answer(static_cast<std::uint64_t>(count));
    });
    table.async("update_download",
                [](Call, UpdateArgs a, SharedEdits edits) -> rt::Task<zorv::Expected<manager_ns::DownloadInfo>> {
                    // Only the patch is moved out of `a`, so `a.id` stays readable in the same
                    // call.
                    auto const row = co_await downloads::update_download(std::move(edits), a.id, std::move(a.patch));
                    co_return row;
                });
    table.async("move_download",
                [](Call, MoveArgs a, SharedEdits edits) -> rt::Task<zorv::Expected<manager_ns::DownloadInfo>> {
                    auto const row = co_await downloads::move_download(std::move(edits), a.id, std::move(a.new_path));
                    co_return row;
                });
    table.async("redownload", [](Call, IdArgs a, SharedEdits edits) -> rt::Task<zorv::Expected<void>> {
        auto work = edits->download_again(a.id, RunControl::StopWaitLimit);
        // `done` holds either success or the refusal, and both pass to the page as they are.
        auto const done = co_await std::move(work);
        co_return done;
    });
    table.async("zip_preview",
                [](Call, IdArgs a, SharedSettings settings_in_force, std::shared_ptr<manager_ns::Downloads> records,
                   std::shared_ptr<zorv_core::store::SegmentReader> segments,
                   std::shared_ptr<manager_ns::SourceContext const> sources)
                    -> rt::Task<zorv::Expected<zorv_core::zippreview::ZipListing>> {
                    // The work gets references to three of the faces; the shared pointers in this
                    // task's frame keep them alive until the await ends, so they must not be moved
                    // away or reset before it.
                    auto work = zorv_core::zippreview::preview(std::move(settings_in_force), *records, *segments,
                                                               *sources, a.id, zorv_core::zippreview::PreviewOptions{});
                    auto const listing = co_await std::move(work);
                    co_return listing;
                });
    table.async(
        "find_orphan_parts",
        [](Call, NoArgs, SharedReads downloads,
           SharedSettings settings_in_force) -> rt::Task<zorv::Expected<std::vector<zorv_core::orphans::OrphanPart>>> {
            auto const parts = co_await zorv_core::orphans::find_leftovers(settings_in_force->settings(), *downloads);
            // The parts come as a plain list with no refusal of their own; finding none answers
            // [], not null.
            co_return answer(parts);
        });
    table.async("import_link_files",
                [](Call, PathsArgs a, LinkLists lists) -> rt::Task<zorv::Expected<importexport::ImportResult>> {
                    // `lists` is lent by reference and stays owned by this frame until the import
                    // is over.
                    auto const result = co_await downloads::import_link_files(*lists, std::move(a.paths));
                    co_return answer(result);
                });
    // The body is the dropped files' bytes, not a JSON object of arguments.
    table.async<ByteBody>(
        "import_dropped_files",
        [](Call call, NoArgs, LinkLists lists) -> rt::Task<zorv::Expected<importexport::ImportResult>> {
            // ByteBody only declares the shape for the page. The record actually read is NoArgs,
            // which has no keys, so a byte body gets this far without being refused. JSON must be
            // turned away here, because bytes() is empty for it and would pass for an empty drop.
            if (!call.args.is_bytes()) co_return fail(std::string{NotIntact});
            auto const bytes = call.args.bytes();
            // bytes() is only a view into the call's arguments, so the import gets a copy of its
            // own; a 3 MB drop takes 6 MB while both exist.
            std::vector<std::uint8_t> body(bytes.begin(), bytes.end());
            auto const result = co_await downloads::import_dropped_files(*lists, std::move(body));
            co_return result;
        });
}

}  // namespace

// The three groups can be added in any order because their names differ; a name used twice would
// silently keep only the row added last.
void register_download_commands(Table& table)
{
    register_plain_rows(table);
    register_blocking_rows(table);
    register_async_rows(table);
}

}  // namespace zorv_lib::commands
