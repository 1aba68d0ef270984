/*
 * Searches the download folders and their direct subfolders for entries named like partial data,
 * subtracts those the downloads may still own, and then either describes the rest or deletes the
 * requested ones. Both commands take the same path: they gather folders and owned paths first,
 * then scan on the blocking pool with copies, so no disk work happens while the downloads are
 * being read. Whether two paths mean the same entry is decided through canonical_key. Deletion
 * runs the search again and does not rely on an earlier list.
 */
#include "core/orphans/orphans.hpp"

#include "core/base/local_names.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/finishing.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace zorv_core::orphans {

namespace fs = std::filesystem;

namespace {

spdlog::logger& orphans_log() { return *zorv::log::logger<"zorv_core::orphans">(); }

// The key under which a path is compared: its components, with repeated separators, a final
// separator and "." components making no difference, and the letter case significant (the same
// rule as local_names::same_path).
std::string path_key(fs::path const& path)
{
    // The zero byte after each component keeps the boundaries in the key, as it cannot occur in a
    // file name; without it "/a/bc" and "/ab/c" would collide. "/a//b/" and "/a/./b" both become
    // "/", "a", "b", each followed by a zero. A ".." stays as it is, so only the canonical form
    // settles it.
    std::string key;
    for (auto const& component : path) {
        auto const text = component.string();
        // Iterating a path yields an empty component for a final separator.
        if (text.empty() || text == ".") {
            continue;
        }
        key += text;
        key.push_back('\0');
    }
    return key;
}

// Needs the disk: links are resolved as they stand at the moment of the call. A path that cannot
// be resolved is keyed as written.
std::string canonical_key(fs::path const& path) { return path_key(canonical_or_same(path)); }

// Whether `name` is `suffix` with at least one character before it.
bool has_part_ending(std::string const& name, std::string_view suffix)
{
    return name.size() > suffix.size() && name.ends_with(suffix);
}

// Sizes are best effort: an unreadable file counts as zero, and a walk that stops early returns
// the sum so far. A failing size call returns the largest value of its type, so the error is
// checked before the number is used.
std::uint64_t size_of(PartCandidate const& candidate)
{
    std::error_code error;
    if (!candidate.folder) {
        auto const size = fs::file_size(candidate.path, error);
        return error ? 0 : size;
    }
    // A work folder's files count down to FolderSizeDepth levels of subfolders; a deeper tree
    // (a crafted or runaway one) is not walked. Links are neither followed nor counted.
    std::uint64_t total = 0;
    fs::recursive_directory_iterator it{candidate.path, fs::directory_options::skip_permission_denied, error};
    // The walk reports through `error`, an entry through its own `entry_error`: an unreadable
    // entry is left out of the sum, while a failed step of the iterator ends the loop.
    for (fs::recursive_directory_iterator const end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        auto const type = it->symlink_status(entry_error).type();
        if (type == fs::file_type::regular) {
            auto const size = it->file_size(entry_error);
            total += entry_error ? 0 : size;
        } else if (type == fs::file_type::directory && it.depth() >= FolderSizeDepth) {
            // Entries directly in the work folder have depth 0. With FolderSizeDepth at 4, a
            // folder at depth 3 is entered and its files, at depth 4, are counted; a folder at
            // depth 4 is not entered.
            it.disable_recursion_pending();
        }
    }
    return total;
}

}  // namespace

fs::path canonical_or_same(fs::path const& path)
{
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

void list_part_entries(fs::path const& folder, std::vector<PartCandidate>& candidates,
                       std::vector<fs::path>& subfolders)
{
    std::error_code error;
    fs::directory_iterator it{folder, error};
    for (fs::directory_iterator const end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        // Asks about the entry itself, so a link to a folder reports as a link and matches neither
        // branch below. Following it could lead the search outside the download folders.
        auto const type = it->symlink_status(entry_error).type();
        auto const name = it->path().filename().string();
        if (type == fs::file_type::directory) {
            if (has_part_ending(name, local_names::WorkFolderSuffix)) {
                // A work folder is taken whole. It does not go to `subfolders`, so the caller does
                // not list partial files inside it as leftovers of their own.
                candidates.push_back({.path = it->path(), .folder = true});
            } else {
                subfolders.push_back(it->path());
            }
        } else if (type == fs::file_type::regular && has_part_ending(name, local_names::PartSuffix)) {
            candidates.push_back({.path = it->path(), .folder = false});
        }
    }
}

std::vector<PartCandidate> collect_part_candidates(std::vector<fs::path> const& folders)
{
    // The roots are all known before the first search, so their order does not matter. Given /d
    // and /d/video, the pass over /d skips /d/video; its own pass covers it together with
    // /d/video/new, which the pass over /d would not reach.
    std::unordered_set<std::string> roots;
    for (auto const& folder : folders) {
        roots.insert(canonical_key(folder));
    }

    std::vector<PartCandidate> found;
    std::unordered_set<std::string> searched;
    for (auto const& folder : folders) {
        if (!searched.insert(canonical_key(folder)).second) {
            continue;
        }
        std::vector<fs::path> subfolders;
        list_part_entries(folder, found, subfolders);
        for (auto const& subfolder : subfolders) {
            if (roots.contains(canonical_key(subfolder))) {
                continue;  // searched as a root of its own
            }
            // Dropping these folders is what holds the search to one level below a root.
            std::vector<fs::path> deeper_ignored;
            list_part_entries(subfolder, found, deeper_ignored);
        }
    }

    std::unordered_set<std::string> seen;
    std::vector<PartCandidate> result;
    for (auto& candidate : found) {
        if (seen.insert(canonical_key(candidate.path)).second) {
            result.push_back(std::move(candidate));
        }
    }
    return result;
}

// Two categories may share a folder. The repetition stays in here, and collect_part_candidates
// searches such a folder once.
std::vector<fs::path> download_folders(settings::Settings const& settings)
{
    std::vector<fs::path> folders;
    if (!settings.default_save_dir.empty()) {
        folders.emplace_back(settings.default_save_dir);
    }
    for (auto const& category : settings.categories) {
        if (!category.save_dir.empty()) {
            folders.emplace_back(category.save_dir);
        }
    }
    return folders;
}

void add_owned_paths(std::vector<fs::path>& owned, manager::DownloadEntry const& entry)
{
    auto const& record = entry.record;
    // The recorded path counts whatever the status, even for a completed download.
    if (record.temp_path) {
        owned.emplace_back(*record.temp_path);
    }
    // Both names are built from the target without looking whether either exists, so they also
    // cover data whose path the record does not hold. A completed download that is not running
    // leaves them out.
    if (record.status != store::DownloadStatus::completed || entry.running()) {
        auto const target = manager::save_path(record);
        owned.push_back(local_names::part_path(target));
        owned.emplace_back(target.string() + std::string{local_names::WorkFolderSuffix});
    }
}

std::vector<PartCandidate> find_orphan_parts(std::vector<fs::path> const& owned, std::vector<fs::path> const& folders)
{
    // An owned path need not exist on disk; its key is then the path as written.
    std::unordered_set<std::string> known;
    for (auto const& path : owned) {
        known.insert(canonical_key(path));
    }
    auto candidates = collect_part_candidates(folders);
    std::erase_if(candidates, [&](PartCandidate const& c) { return known.contains(canonical_key(c.path)); });
    return candidates;
}

std::vector<OrphanPart> orphan_parts(std::vector<PartCandidate> const& leftovers)
{
    std::vector<OrphanPart> parts;
    parts.reserve(leftovers.size());
    for (auto const& leftover : leftovers) {
        // The text keeps the path as listed. When it comes back in a delete request,
        // delete_orphan_parts matches it by canonical key.
        OrphanPart part{.path = leftover.path.string(), .size = size_of(leftover), .modified = std::nullopt};
        if (auto const time = zorv_platform::modified_time(leftover.path);
            time && time->time_since_epoch() >= zorv_platform::FileTime::duration::zero()) {
            part.modified = std::chrono::floor<std::chrono::milliseconds>(time->time_since_epoch()).count();
        }
        parts.push_back(std::move(part));
    }
    // Sizes 5 for "b", 9 for "c" and 5 for "a" sort as c, a, b. The tie on the path keeps the
    // order independent of how the file system lists a folder.
    std::sort(parts.begin(), parts.end(), [](OrphanPart const& a, OrphanPart const& b) {
        return a.size != b.size ? a.size > b.size : a.path < b.path;
    });
    return parts;
}

std::size_t delete_orphan_parts(std::vector<fs::path> const& owned, std::vector<fs::path> const& folders,
                                std::vector<std::string> const& requested)
{
    // Holds what may be deleted. A requested text serves just to look up an entry here, and the
    // path removed is the one this search listed.
    std::unordered_map<std::string, PartCandidate> leftovers;
    for (auto& candidate : find_orphan_parts(owned, folders)) {
        auto key = canonical_key(candidate.path);
        leftovers.emplace(std::move(key), std::move(candidate));
    }

    std::size_t deleted = 0;
    for (auto const& text : requested) {
        auto const found = leftovers.find(canonical_key(fs::path{text}));
        if (found == leftovers.end()) {
            orphans_log().warn("not deleting {}: not an unused partial file", text);
            continue;
        }
        // Refers into the map, so it must not be used after the erase at the end of the loop.
        auto const& leftover = found->second;
        // Neither call follows a link that has taken the leftover's place meanwhile: the link
        // itself would go, never what it points to.
        std::error_code error;
        if (leftover.folder) {
            fs::remove_all(leftover.path, error);
        } else {
            fs::remove(leftover.path, error);
        }
        // A leftover that failed stays in the map, so a second request for it tries again. A work
        // folder may have lost part of its contents by then.
        if (error) {
            orphans_log().warn("cannot delete {}: {}", leftover.path.string(), manager::error_text(error));
            continue;
        }
        ++deleted;
        leftovers.erase(found);  // a repeated request finds nothing left to delete
    }
    return deleted;
}

namespace {

// The paths the downloads may still own, gathered under the state lock without disk access.
std::vector<fs::path> owned_paths(manager::DownloadReads const& downloads)
{
    std::vector<fs::path> owned;
    downloads.for_each_entry([&](manager::DownloadEntry const& entry) { add_owned_paths(owned, entry); });
    return owned;
}

}  // namespace

rt::Task<std::vector<OrphanPart>> find_leftovers(settings::Settings settings, manager::DownloadReads const& downloads)
{
    auto const folders = download_folders(settings);
    auto owned = owned_paths(downloads);
    // The work holds values alone, so the blocking thread does not touch `downloads`.
    auto scan = [owned = std::move(owned), folders] { return orphan_parts(find_orphan_parts(owned, folders)); };
    co_return co_await rt::blocking(std::move(scan));
}

rt::Task<std::size_t> delete_leftovers(settings::Settings settings, manager::DownloadReads const& downloads,
                                       std::vector<std::string> requested)
{
    auto const folders = download_folders(settings);
    // Gathered afresh, so a file a download took up since the list was shown stays.
    auto owned = owned_paths(downloads);
    auto remove = [owned = std::move(owned), folders, requested = std::move(requested)] {
        return delete_orphan_parts(owned, folders, requested);
    };
    co_return co_await rt::blocking(std::move(remove));
}

}  // namespace zorv_core::orphans
