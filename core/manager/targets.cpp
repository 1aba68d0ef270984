/*
 * Keeps two maps in step: path key to download ids, and download id to its key. Filing and
 * dropping change both, while a lookup reads the first and adds to the cost counter. Nothing here
 * locks, so callers must hold the lock, for lookups too.
 */
#include "core/manager/targets.hpp"

#include "core/base/local_names.hpp"

#include <algorithm>
#include <utility>

namespace zorv_core::manager {

void TargetIndex::file(std::uint64_t id, store::DownloadRecord const& record)
{
    auto key = local_names::path_key(record.save_dir, record.file_name);
    auto const known = target_of_.find(id);
    if (known != target_of_.end()) {
        if (*known->second == key) {
            return;
        }
        // The old entry must go first: `emplace` below does not overwrite, so the id would stay
        // tied to its old key.
        drop(id);
    }
    auto [filed, added] = by_target_.try_emplace(std::move(key));
    if (added) {
        filed->second.one = id;
    } else {
        if (filed->second.many.empty()) {
            // The second download moves the first into the list: with 7 in `one`, filing 9 gives
            // 7, 9.
            filed->second.many.push_back(filed->second.one);
        }
        filed->second.many.push_back(id);
    }
    target_of_.emplace(id, &filed->first);
}

void TargetIndex::drop(std::uint64_t id)
{
    auto const known = target_of_.find(id);
    if (known == target_of_.end()) {
        return;
    }
    auto const filed = by_target_.find(*known->second);
    target_of_.erase(known);
    if (filed == by_target_.end()) {
        return;
    }
    auto& many = filed->second.many;
    if (many.empty()) {
        if (filed->second.one == id) {
            by_target_.erase(filed);
        }
        return;
    }
    std::erase(many, id);
    // Back to the single form: dropping 7 from 7, 9 leaves 9 in `one` and an empty list.
    if (many.size() == 1) {
        filed->second.one = many.front();
        many.clear();
    } else if (many.empty()) {
        by_target_.erase(filed);
    }
}

std::span<std::uint64_t const> TargetIndex::at(std::filesystem::path const& path) const
{
    auto const ids = by_target_.find(local_names::path_key(path));
    if (ids == by_target_.end()) {
        return {};
    }
    // The span points into the map's entry, so use it before the next `file` or `drop`.
    auto const filed = ids->second.ids();
    visited_ += filed.size();
    return filed;
}

}  // namespace zorv_core::manager
