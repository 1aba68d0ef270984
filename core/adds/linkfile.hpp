// What the link reader gives for each imported or dropped file: the file's links with what the
// file says about all of them, or the reason it could not be read. The readers themselves (text,
// HTML, PDF, office files, link lists) build on these types.
#pragma once

#include "core/base/json_record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorv_core::linkfile {

// Links kept per file, and per import.
inline constexpr std::size_t MaxLinks = 50'000;

struct FoundLink {
    std::string url{};
    std::string text{};  // the link's text; empty when none is known

    bool operator==(FoundLink const&) const = default;
};

// What a file says about all its links (only link lists carry any); it becomes the request
// template of the pending link list made from the file.
struct RequestDetails {
    std::optional<std::string> referer{};
    std::optional<std::string> cookies{};
    std::optional<std::string> user_agent{};

    bool operator==(RequestDetails const&) const = default;
};

// A file that was read.
struct FileLinks {
    std::vector<FoundLink> links{};  // in the order found
    RequestDetails details{};
    bool truncated = false;  // the file held more links than were kept
};

// A file that gave no result.
struct ImportFileError {
    std::string name{};     // the file's name, unchanged
    std::string kind{};     // "folder", "tooLarge" or "unreadable"
    std::string message{};  // one sentence

    bool operator==(ImportFileError const&) const = default;
};

constexpr auto json_record(json::Tag<ImportFileError>)
{
    using E = ImportFileError;
    return json::record<E>("ImportFileError", json::field<&E::name>("name"), json::field<&E::kind>("kind"),
                           json::field<&E::message>("message"));
}

using FileResult = std::variant<FileLinks, ImportFileError>;

}  // namespace zorv_core::linkfile
