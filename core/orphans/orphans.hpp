// Partial files and stream work folders that no download uses any more: left behind by a
// download deleted while unfinished, or by a program that ended abruptly. They are found in the
// download folders and deleted only when the user picks them and they are still unused.
//
// The manager gathers the paths its downloads may still own under its state lock (no disk access
// there), then calls these functions without any lock, on the blocking pool:
//
//   std::vector<fs::path> owned;
//   downloads.for_each_entry([&](auto const& entry) { orphans::add_owned_paths(owned, entry); });
//   auto const folders = orphans::download_folders(settings);
//   auto const answer = orphans::orphan_parts(orphans::find_orphan_parts(owned, folders));
//
// `find_leftovers` and `delete_leftovers` do exactly that for the commands.
//
// Paths are compared component by component with the letter case significant, after each is
// made canonical where the file system can (links resolved, absolute).
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/manager/download_entry.hpp"
#include "core/settings/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class DownloadReads;
}

namespace zorv_core::orphans {

// A partial file or work folder found on disk.
struct PartCandidate {
    std::filesystem::path path;  // as listed, not canonical
    bool folder = false;         // a work folder (".zorvpart.d") rather than a partial file (".zorvpart")

    bool operator==(PartCandidate const&) const = default;
};

// The canonical form of a path (absolute, links resolved), or the path unchanged when it has none
// (it does not exist, or cannot be read).
std::filesystem::path canonical_or_same(std::filesystem::path const& path);

// Lists one folder: a file named "<something>.zorvpart" and a folder named "<something>.zorvpart.d"
// (endings compared exactly) go to `candidates`, every other folder to `subfolders`. Symbolic
// links are neither. A folder that cannot be read adds nothing.
void list_part_entries(std::filesystem::path const& folder, std::vector<PartCandidate>& candidates,
                       std::vector<std::filesystem::path>& subfolders);

// The candidates in the given folders and in the folders directly inside them, never deeper. A
// folder given twice (in canonical form) is searched once; a subfolder that is itself given is
// searched as a given folder only. Each canonical path is listed once, in the order found.
std::vector<PartCandidate> collect_part_candidates(std::vector<std::filesystem::path> const& folders);

// The folders to search: the default download folder, then each category's folder, in the order
// of the settings; empty ones left out.
std::vector<std::filesystem::path> download_folders(settings::Settings const& settings);

// Appends the paths a download may still own: its recorded partial file or work folder; and while
// it is unfinished or running, its target's partial file and work folder. The disk is not
// consulted, so this may run under the state lock.
void add_owned_paths(std::vector<std::filesystem::path>& owned, manager::DownloadEntry const& entry);

// The candidates in `folders` that are none of the `owned` paths.
std::vector<PartCandidate> find_orphan_parts(std::vector<std::filesystem::path> const& owned,
                                             std::vector<std::filesystem::path> const& folders);

// How many levels of subfolders a work folder's size takes in.
inline constexpr int FolderSizeDepth = 4;

// A leftover as the front end shows it.
struct OrphanPart {
    std::string path;
    std::uint64_t size = 0;  // a file's length; a folder's files down to FolderSizeDepth levels below it
    // Last write, whole Unix milliseconds rounded down; none when unreadable or before 1970.
    std::optional<std::int64_t> modified;

    bool operator==(OrphanPart const&) const = default;
};

constexpr auto json_record(json::Tag<OrphanPart>)
{
    using O = OrphanPart;
    return json::record<O>("OrphanPart", json::field<&O::path>("path"), json::field<&O::size>("size"),
                           json::field<&O::modified>("modified"));
}

// The leftovers with their sizes and times, largest first, equal sizes by path in byte order.
std::vector<OrphanPart> orphan_parts(std::vector<PartCandidate> const& leftovers);

// Deletes those of the `requested` paths (texts as the front end got them) that are leftovers
// now: the leftovers are found afresh, so `owned` must be gathered for this call, and a file that
// a download took up again since the list was shown is refused. A work folder goes with all it
// holds. Refusals and failures are logged as warnings; the answer is the number deleted.
std::size_t delete_orphan_parts(std::vector<std::filesystem::path> const& owned,
                                std::vector<std::filesystem::path> const& folders,
                                std::vector<std::string> const& requested);

// The two above over the downloads and the download folders of `settings`: the owned
// paths are gathered under the state lock, the disk is searched without it, on the blocking pool.
// The downloads must outlive the task; the settings are its own copy.
rt::Task<std::vector<OrphanPart>> find_leftovers(settings::Settings settings, manager::DownloadReads const& downloads);
rt::Task<std::size_t> delete_leftovers(settings::Settings settings, manager::DownloadReads const& downloads,
                                       std::vector<std::string> requested);

}  // namespace zorv_core::orphans
