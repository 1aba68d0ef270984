// Imports and exports of link and download lists: the two list formats (ef2 and the JSON export),
// the export of downloads in text, ef2 or JSON, the reading of link files by path and of dropped
// files, and the merging of per-file results into one pending link list (`ImportResult`).
//
//   auto content = importexport::export_content(records, "ef2");    // pure
//   importexport::write_export(path, content);                      // "cannot write {}: {}"
//   auto result = importexport::read_link_file(path);              // FileLinks or ImportFileError
#pragma once

#include "core/adds/linkfile.hpp"
#include "core/base/json_record.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// ---------------------------------------------------------------------------------------------
// ef2 lists: blocks of "<", the address, optional "referer: ", "cookie: ", "pd: " and
// "User-Agent: " lines, and ">", each line ended by CR LF. Values are written as stored, without
// escaping: a value holding a line break splits its block when read back.

struct Ef2Item {
    std::string url{};  // never empty in a result
    std::optional<std::string> referer{};
    std::optional<std::string> cookie{};
    std::optional<std::string> pd{};
    std::optional<std::string> user_agent{};

    bool operator==(Ef2Item const&) const = default;
};

// The list of the records, in the order given; empty text for none. A record with a user name
// has it written into its address.
std::string write_ef2(std::span<store::DownloadRecord const> records);

// The complete blocks of the text, in file order; lines outside blocks and unfinished blocks are
// dropped. Never fails.
std::vector<Ef2Item> parse_ef2(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The JSON export: {"app": "Zorv", "version": 1, "downloads": [JsonItem...]}.

struct JsonItem {
    std::string url{};
    std::string file_name{};
    std::string save_dir{};
    std::optional<std::string> referer{};
    std::string description{};
    std::string category{};
    std::optional<std::uint64_t> size{};
    bool completed = false;

    bool operator==(JsonItem const&) const = default;
};

constexpr auto json_record(json::Tag<JsonItem>)
{
    using I = JsonItem;
    return json::record<I>("JsonItem", json::field<&I::url>("url"), json::field<&I::file_name>("fileName"),
                           json::field<&I::save_dir>("saveDir"), json::field<&I::referer>("referer"),
                           json::field<&I::description>("description"), json::field<&I::category>("category"),
                           json::field<&I::size>("size"), json::field<&I::completed>("completed"));
}

// The document for the records, pretty-printed with two blanks per level.
std::string write_json_export(std::span<store::DownloadRecord const> records);

// The items of a JSON export, or none when the text is not one ("app", "version", "downloads"
// and each item's "url", "fileName" and "saveDir" are required; other keys are ignored).
std::optional<std::vector<JsonItem>> parse_json_export(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Export

// The records chosen by `ids` from `all` (ascending id order, as the manager's map holds them):
// every record when `ids` is empty; unknown ids are skipped and a repeated id counts once.
std::vector<store::DownloadRecord> select_for_export(std::vector<store::DownloadRecord> all,
                                                     std::span<std::uint64_t const> ids);

// The file's content: "json" the JSON export, "ef2" an ef2 list, any other format (compared
// exactly) the addresses one per line, each ended by LF.
std::string export_content(std::span<store::DownloadRecord const> records, std::string_view format);

// Writes the file directly, creating or replacing it; the error is
// "cannot write {path}: {reason}".
zorv::Expected<void> write_export(std::filesystem::path const& path, std::string_view content);

// ---------------------------------------------------------------------------------------------
// Reading link files

// One file by path: "unreadable" ("cannot read {path}: {reason}"), "folder" ("{name} is a
// folder"), "tooLarge" ("{name} is larger than 100 MB"; at most one byte more than the limit is
// read, so a growing file is caught too), else its links.
linkfile::FileResult read_link_file(std::filesystem::path const& path);

// Splits the payload of a drop: first a header size (4 bytes, little-endian), then that many bytes
// of JSON listing each file's {"name", "size"}, then all file contents back to back. Returned
// views refer into `body`. A malformed payload yields this function's single corruption error.
zorv::Expected<std::vector<linkfile::NamedBytes>> decode_dropped_files(std::string_view body);

// The answer of importing one list file: the pending list's id and size, or the file's error
// text when it gave no link and failed.
struct ImportListAnswer {
    std::optional<std::uint64_t> pending_links_id{};
    std::uint64_t count = 0;

    bool operator==(ImportListAnswer const&) const = default;
};

constexpr auto json_record(json::Tag<ImportListAnswer>)
{
    using A = ImportListAnswer;
    return json::record<A>("ImportListAnswer", json::field<&A::pending_links_id>("pendingLinksId"),
                           json::field<&A::count>("count"));
}

// The two roads of importing link files: chosen paths, read one after another, and the body of
// dropped files (refused whole when damaged). Both end in one pending list of the merged links.
ImportResult import_paths(PendingLinkLists& lists, std::span<std::filesystem::path const> paths);
zorv::Expected<ImportResult> import_dropped(PendingLinkLists& lists, std::string_view body);

zorv::Expected<ImportListAnswer> import_list(PendingLinkLists& lists, std::filesystem::path const& path);

}  // namespace zorv_core::importexport
