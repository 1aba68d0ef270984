#include "core/adds/importexport.hpp"

#include <string>
#include <unordered_set>
#include <utility>

namespace zorv_core::importexport {

ImportResult collect_links(PendingLinkLists& lists, std::vector<linkfile::FileResult> results)
{
    ImportResult result;
    result.files = results.size();

    std::vector<linkfile::FoundLink> kept;
    std::unordered_set<std::string> seen;
    linkfile::RequestDetails const* single_details = nullptr;

    for (auto& item : results) {
        if (auto* failure = std::get_if<linkfile::ImportFileError>(&item)) {
            result.errors.push_back(std::move(*failure));
            continue;
        }
        auto& file = std::get<linkfile::FileLinks>(item);
        result.truncated = result.truncated || file.truncated;
        if (file.links.empty()) {
            continue;
        }
        ++result.files_with_links;
        single_details = &file.details;

        for (auto& link : file.links) {
            if (seen.contains(link.url)) {
                continue;
            }
            if (kept.size() >= linkfile::MaxLinks) {
                // The first new address past the limit ends this file; a repeated one does not.
                result.truncated = true;
                break;
            }
            seen.insert(link.url);
            kept.push_back(std::move(link));
        }
    }

    result.count = kept.size();
    if (!kept.empty()) {
        linkfile::RequestDetails details;
        if (result.files_with_links == 1) {
            details = *single_details;
        }
        result.pending_links_id = lists.new_import_list(std::move(kept), std::move(details));
    }
    return result;
}

}  // namespace zorv_core::importexport
