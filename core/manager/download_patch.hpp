// The changes an edit of a download may carry. Every member is optional: a missing one leaves the
// field alone. For the fields that may be cleared (referrer, user, password, speed limit) the inner
// optional tells a clearing (empty) from a new value.
#pragma once

#include "core/store/download_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorv_core::manager {

struct DownloadPatch {
    std::optional<std::string> url;
    std::optional<std::string> description;
    std::optional<std::string> category;  // a category's id or name; ignored when none matches
    std::optional<std::string> file_name;
    std::optional<std::string> save_dir;
    std::optional<std::optional<std::string>> referer;
    std::optional<std::optional<std::string>> user;
    std::optional<std::optional<std::string>> password;
    std::optional<std::optional<std::uint64_t>> speed_limit;  // KiB per second; 0 clears it like null
    std::optional<std::uint32_t> max_connections;             // 0 gives 1, above 32 gives 32
    std::optional<store::CompletionOptions> completion;
};

}  // namespace zorv_core::manager
