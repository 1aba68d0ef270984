// Imports of files that hold links: the per-file results of the link reader are merged into one
// pending link list and into the answer the import commands give (`ImportResult`).
#pragma once

#include "core/adds/linkfile.hpp"
#include "core/base/json_record.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace zorv_core::importexport {

// Where an import's links go: the adding code makes a pending link list of the source "import"
// from them (which opens the links window) and gives the list's id.
class PendingLinkLists {
public:
    virtual std::uint64_t new_import_list(std::vector<linkfile::FoundLink> links, linkfile::RequestDetails details) = 0;

protected:
    ~PendingLinkLists() = default;
};

struct ImportResult {
    std::optional<std::uint64_t> pending_links_id{};  // none when no link was found
    std::uint64_t count = 0;                          // links in that list
    std::uint64_t files = 0;                          // files handed in
    std::uint64_t files_with_links = 0;               // files that gave at least one link
    std::vector<linkfile::ImportFileError> errors{};  // the failed files, in input order
    bool truncated = false;                           // some links were left out

    bool operator==(ImportResult const&) const = default;
};

constexpr auto json_record(json::Tag<ImportResult>)
{
    using R = ImportResult;
    return json::record<R>("ImportResult", json::field<&R::pending_links_id>("pendingLinksId"),
                           json::field<&R::count>("count"), json::field<&R::files>("files"),
                           json::field<&R::files_with_links>("filesWithLinks"), json::field<&R::errors>("errors"),
                           json::field<&R::truncated>("truncated"));
}

// Merges the per-file results, in input order: each address once (compared byte for byte,
// across all files), at most linkfile::MaxLinks of them; the failures in `errors`. When links
// were kept, one list is made of them, with the file's request details when exactly one file
// gave links and none otherwise.
ImportResult collect_links(PendingLinkLists& lists, std::vector<linkfile::FileResult> results);

}  // namespace zorv_core::importexport
