/*
 * Turns a download id or a list of inputs into one action on the manager's records, the disk or
 * the desktop's opener, and hands the failure back as a sentence. The three opening commands share
 * download_path, so an unknown id ends them before the disk or the opener is touched. The starting
 * commands ask the run control for permission first. The four tasks at the end pack their
 * arguments into a closure, run it on the blocking pool and return its result.
 */
#include "app/commands/downloads.hpp"

#include "core/adds/pending.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/runs.hpp"
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace zorv_lib::commands::downloads {

namespace fs = std::filesystem;
namespace importexport = zorv_core::importexport;
namespace manager_ns = zorv_core::manager;

namespace {

zorv::Unexpected<std::string> failure(std::string_view sentence) { return zorv::unexpected(std::string{sentence}); }

// Whether the path's details can be read, following links: what "there" means to the opening
// commands.
bool readable(fs::path const& path)
{
    // The error is set for a missing file too, and for a link whose target is gone or a parent
    // folder that may not be searched, so testing it alone covers them all.
    std::error_code error;
    (void)fs::status(path, error);
    return !error;
}

}  // namespace

zorv::Expected<fs::path> download_path(DownloadReads const& downloads, std::uint64_t id)
{
    auto const record = downloads.get_download(id);
    if (!record) return failure(NoSuchDownload);
    return manager_ns::save_path(*record);
}

zorv::Expected<manager_ns::DownloadDetail> get_download(DownloadReads const& downloads, std::uint64_t id)
{
    auto detail = downloads.download_detail(id);
    if (!detail) return failure(NoSuchDownload);
    return std::move(*detail);
}

zorv::Expected<void> start_downloads(RunControl& runs, std::vector<std::uint64_t> const& ids)
{
    // The refusal is returned as it came, before any id is looked at, which is why an empty list
    // is refused too.
    if (auto allowed = runs.may_start_work(); !allowed) return allowed;
    runs.start(ids);
    return {};
}

zorv::Expected<void> resume_all(RunControl& runs)
{
    if (auto allowed = runs.may_start_work(); !allowed) return allowed;
    runs.resume_all();
    return {};
}

zorv::Expected<void> open_file(DownloadReads const& downloads, zorv_platform::Opener& opener, std::uint64_t id)
{
    auto target = download_path(downloads, id);
    if (!target) return zorv::unexpected(std::move(target.error()));
    if (!readable(*target)) return zorv::unexpected(fmt::format("{} does not exist", target->string()));
    return opener.open_path(*target);
}

zorv::Expected<void> open_folder(DownloadReads const& downloads, zorv_platform::Opener& opener, std::uint64_t id)
{
    auto target = download_path(downloads, id);
    if (!target) return zorv::unexpected(std::move(target.error()));
    if (readable(*target)) return opener.reveal(*target);
    // Not finished yet (or moved away): the folder it goes to opens, made first when needed.
    auto const folder = target->parent_path();
    // A target that is a bare name such as "a.zip" has an empty parent, while "/d/x/a.zip" gives
    // "/d/x". An empty path can be neither made nor opened, so it stops here.
    if (folder.empty()) return failure("no folder");
    std::error_code error;
    // A folder that already exists makes this return false without setting the error, so the error
    // decides and not the return value.
    fs::create_directories(folder, error);
    if (error) return zorv::unexpected(zorv_platform::os_error_text(error.value()));
    return opener.open_path(folder);
}

zorv::Expected<void> open_with(DownloadReads const& downloads, zorv_platform::Opener& opener, std::uint64_t id,
                               std::string const& program)
{
    auto target = download_path(downloads, id);
    if (!target) return zorv::unexpected(std::move(target.error()));
    return opener.start_with(program, {target->string()});
}

zorv::Expected<std::uint64_t> export_list(DownloadReads const& downloads, fs::path const& path, std::string_view format,
                                          std::span<std::uint64_t const> ids)
{
    auto const chosen = importexport::select_for_export(downloads.records(), ids);
    if (auto written = importexport::write_export(path, importexport::export_content(chosen, format)); !written) {
        return zorv::unexpected(written.error());
    }
    // Counted from the selection, not from the ids: an empty id list selects every record, so with
    // 5 downloads it answers 5 and not 0.
    return static_cast<std::uint64_t>(chosen.size());
}

std::vector<std::string> window_labels(std::span<std::uint64_t const> ids)
{
    std::vector<std::string> labels;
    // Two labels for each id: 7 and 8 give progress-7, complete-7, progress-8, complete-8.
    labels.reserve(2 * ids.size());
    for (auto const id : ids) {
        labels.push_back(fmt::format("progress-{}", id));
        labels.push_back(fmt::format("complete-{}", id));
    }
    return labels;
}

rt::Task<zorv::Expected<manager_ns::DownloadInfo>> update_download(std::shared_ptr<DownloadEdits> edits,
                                                                   std::uint64_t id, manager_ns::DownloadPatch patch)
{
    // The closure holds its own share of the edits object and its own patch, so both live until
    // the pool has finished with them, whatever the caller lets go meanwhile.
    auto work = [edits, id, patch = std::move(patch)] { return edits->update_download(id, patch); };
    co_return co_await rt::blocking(std::move(work));
}

rt::Task<zorv::Expected<manager_ns::DownloadInfo>> move_download(std::shared_ptr<DownloadEdits> edits, std::uint64_t id,
                                                                 std::string new_path)
{
    auto work = [edits, id, new_path = std::move(new_path)] { return edits->move_download(id, new_path); };
    co_return co_await rt::blocking(std::move(work));
}

rt::Task<importexport::ImportResult> import_link_files(importexport::PendingLinkLists& lists,
                                                       std::vector<std::string> paths)
{
    // The lists are captured by reference, unlike the paths, so they must outlive the task.
    auto work = [&lists, paths = std::move(paths)] {
        std::vector<fs::path> files(paths.begin(), paths.end());
        return importexport::import_paths(lists, files);
    };
    co_return co_await rt::blocking(std::move(work));
}

rt::Task<zorv::Expected<importexport::ImportResult>> import_dropped_files(importexport::PendingLinkLists& lists,
                                                                          std::vector<std::uint8_t> body)
{
    auto work = [&lists, body = std::move(body)] {
        // The view points into the closure's own copy of the body and is valid only while the
        // closure lives, so it is made inside the job.
        std::string_view const bytes{reinterpret_cast<char const*>(body.data()), body.size()};
        return importexport::import_dropped(lists, bytes);
    };
    co_return co_await rt::blocking(std::move(work));
}

}  // namespace zorv_lib::commands::downloads
