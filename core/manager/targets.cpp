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
        if (known->second == key) {
            return;
        }
        drop(id);
    }
    by_target_[key].push_back(id);
    target_of_.emplace(id, std::move(key));
}

void TargetIndex::drop(std::uint64_t id)
{
    auto const known = target_of_.find(id);
    if (known == target_of_.end()) {
        return;
    }
    auto const ids = by_target_.find(known->second);
    if (ids != by_target_.end()) {
        std::erase(ids->second, id);
        if (ids->second.empty()) {
            by_target_.erase(ids);
        }
    }
    target_of_.erase(known);
}

std::span<std::uint64_t const> TargetIndex::at(std::filesystem::path const& path) const
{
    auto const ids = by_target_.find(local_names::path_key(path));
    if (ids == by_target_.end()) {
        return {};
    }
    visited_ += ids->second.size();
    return ids->second;
}

}  // namespace zorv_core::manager
