// The downloads by target path, kept beside the download map under the state lock, so that the
// test whether a path is taken looks at the downloads of that path only, however long the list.
#pragma once

#include "core/store/download_record.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv_core::manager {

class TargetIndex {
public:
    // Files the download under its record's target (folder joined with file name), moving it from
    // where it was filed before. Every change of a record's folder or name refiles it.
    void file(std::uint64_t id, store::DownloadRecord const& record);
    // Forgets the download.
    void drop(std::uint64_t id);
    // Makes room for `count` downloads at once (the list loaded at start).
    void reserve(std::size_t count)
    {
        by_target_.reserve(count);
        target_of_.reserve(count);
    }
    // The downloads filed under `path` (as `local_names::same_path` compares paths), in filing order.
    // The caller checks each against the map: an entry removed from it without `drop` may linger.
    std::span<std::uint64_t const> at(std::filesystem::path const& path) const;
    // How many downloads `at` has handed out since the index was made: what a lookup cost.
    std::size_t visited() const { return visited_; }

private:
    // Almost every target holds one download: that one is kept in place, and the list is made
    // only for a second, so that a long list costs no allocation per download here.
    struct Filed {
        std::uint64_t one = 0;
        std::vector<std::uint64_t> many;  // empty, or every download of the target

        std::span<std::uint64_t const> ids() const
        {
            return many.empty() ? std::span<std::uint64_t const>{&one, 1} : std::span<std::uint64_t const>{many};
        }
    };

    std::unordered_map<std::string, Filed> by_target_;
    // The key in `by_target_` each download is filed under: the map's nodes stay where they are
    // while it grows, and a key is erased only with the last download filed under it.
    std::unordered_map<std::uint64_t, std::string const*> target_of_;
    mutable std::size_t visited_ = 0;
};

}  // namespace zorv_core::manager
