// The bodies of the commands that act on downloads already in the list: reading, starting,
// deleting, editing, moving, opening their files, exporting, importing link
// files, listing a ZIP archive and the leftover partial files.
//
// Each takes what it works on as parameters and answers a value or one English sentence; the
// rows in download_commands.cpp read the arguments and write the answers. The asynchronous
// bodies run their disk work on the blocking pool.
#pragma once

#include "core/adds/importexport.hpp"
#include "core/adds/zippreview.hpp"
#include "core/base/rt.hpp"
#include "core/manager/download_patch.hpp"
#include "core/manager/download_views.hpp"
#include "core/orphans/orphans.hpp"
#include "platform/expected.hpp"
#include "platform/opener.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class DownloadEdits;
class DownloadReads;
class RunControl;
}  // namespace zorv_core::manager

namespace zorv_lib::commands::downloads {

using zorv_core::manager::DownloadEdits;
using zorv_core::manager::DownloadReads;
using zorv_core::manager::RunControl;

inline constexpr std::string_view NoSuchDownload = "no such download";

// The download's target: its folder joined with its name (the finished file, never the partial
// one), or "no such download".
zorv::Expected<std::filesystem::path> download_path(DownloadReads const& downloads, std::uint64_t id);

zorv::Expected<zorv_core::manager::DownloadDetail> get_download(DownloadReads const& downloads, std::uint64_t id);
// Refused while the service lock holds the manager paused, also for an empty list; unknown,
// running and completed ids are passed over.
zorv::Expected<void> start_downloads(RunControl& runs, std::vector<std::uint64_t> const& ids);
zorv::Expected<void> resume_all(RunControl& runs);

// Opens the target with its default program; "{path} does not exist" when it is not there.
zorv::Expected<void> open_file(DownloadReads const& downloads, zorv_platform::Opener& opener, std::uint64_t id);
// Shows the target selected in its folder; when it is not there yet, makes its folder (and the
// ones above) and opens that. "no folder" for a target without a folder.
zorv::Expected<void> open_folder(DownloadReads const& downloads, zorv_platform::Opener& opener, std::uint64_t id);
// Starts the program with the target as its one argument, whether the file exists or not.
zorv::Expected<void> open_with(DownloadReads const& downloads, zorv_platform::Opener& opener, std::uint64_t id,
                               std::string const& program);

// Writes the chosen downloads (every one for an empty list) to `path` in `format`; the number
// written, or "cannot write {path}: {reason}".
zorv::Expected<std::uint64_t> export_list(DownloadReads const& downloads, std::filesystem::path const& path,
                                          std::string_view format, std::span<std::uint64_t const> ids);

// ---- Asynchronous bodies: each runs as a task on the runtime --------------------------------

namespace rt = zorv_core::rt;

// The edit of a patch and the move of the file, on the blocking pool (a move may copy a whole
// file across file systems).
rt::Task<zorv::Expected<zorv_core::manager::DownloadInfo>> update_download(std::shared_ptr<DownloadEdits> edits,
                                                                           std::uint64_t id,
                                                                           zorv_core::manager::DownloadPatch patch);
rt::Task<zorv::Expected<zorv_core::manager::DownloadInfo>> move_download(std::shared_ptr<DownloadEdits> edits,
                                                                         std::uint64_t id, std::string new_path);

// The labels of the windows that show one download (its progress and its "Download complete"
// window), which close before the downloads go.
std::vector<std::string> window_labels(std::span<std::uint64_t const> ids);

// Link files by path, and the body of dropped files, into one pending link list.
rt::Task<zorv_core::importexport::ImportResult> import_link_files(zorv_core::importexport::PendingLinkLists& lists,
                                                                  std::vector<std::string> paths);
rt::Task<zorv::Expected<zorv_core::importexport::ImportResult>> import_dropped_files(
    zorv_core::importexport::PendingLinkLists& lists, std::vector<std::uint8_t> body);
}  // namespace zorv_lib::commands::downloads
