/*
 * Writes download records out as ef2, JSON or plain address text, and gathers links from files
 * into a pending list. On the way in, read_link_file or the linkfile reader gives one result per
 * file, either links or an error, and collect_links merges these and registers the list. One bad
 * file therefore does not stop the others. On the way out, select_for_export picks records,
 * export_content makes the text and write_export puts it on disk. parse_ef2 and parse_json_export
 * read the two structured formats back.
 */
#include "core/adds/importexport.hpp"

#include "core/base/json_codecs.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace zorv_core::importexport {
namespace {

// ---------------------------------------------------------------------------------------------
// JSON forms that are only read or only written here.

// An item as read: the three required keys are told apart from absent ones.
struct JsonItemIn {
    std::optional<std::string> url{};
    std::optional<std::string> file_name{};
    std::optional<std::string> save_dir{};
    std::optional<std::string> referer{};
    std::string description{};
    std::string category{};
    std::optional<std::uint64_t> size{};
    bool completed = false;
};

constexpr auto json_record(json::Tag<JsonItemIn>)
{
    using I = JsonItemIn;
    return json::record<I>("JsonItem", json::field<&I::url>("url"), json::field<&I::file_name>("fileName"),
                           json::field<&I::save_dir>("saveDir"), json::field<&I::referer>("referer"),
                           json::field<&I::description>("description"), json::field<&I::category>("category"),
                           json::field<&I::size>("size"), json::field<&I::completed>("completed"));
}

// The fields are optional so that parse_json_export can refuse a document that lacks one of them.
struct JsonExportIn {
    std::optional<std::string> app{};
    std::optional<std::uint32_t> version{};
    std::optional<std::vector<JsonItemIn>> downloads{};
};

constexpr auto json_record(json::Tag<JsonExportIn>)
{
    using E = JsonExportIn;
    return json::record<E>("JsonExport", json::field<&E::app>("app"), json::field<&E::version>("version"),
                           json::field<&E::downloads>("downloads"));
}

// The reader asks only that app and version be present; it does not compare their values with
// these.
struct JsonExportOut {
    std::string app = "Zorv";
    std::uint32_t version = 1;
    std::vector<JsonItem> downloads{};
};

constexpr auto json_record(json::Tag<JsonExportOut>)
{
    using E = JsonExportOut;
    return json::record<E>("JsonExport", json::field<&E::app>("app"), json::field<&E::version>("version"),
                           json::field<&E::downloads>("downloads"));
}

// One entry of the header that precedes dropped bytes. size says how many of the following bytes
// belong to the file, so the entries must stand in the order of the bytes.
struct DroppedHeader {
    std::optional<std::string> name{};
    std::optional<std::uint64_t> size{};
};

constexpr auto json_record(json::Tag<DroppedHeader>)
{
    using H = DroppedHeader;
    return json::record<H>("DroppedFile", json::field<&H::name>("name"), json::field<&H::size>("size"));
}

// The address with the download's own user name written into it, as the URL standard's user
// name setter would; an address that cannot carry one stays as it is.
std::string address_with_user(std::string const& address, std::optional<std::string> const& user)
{
    // No user leaves the address as it is, along with any user name it already has. A user that is
    // present but empty replaces that name with nothing.
    if (!user) {
        return address;
    }
    auto const parsed = url::parse(address);
    if (!parsed || parsed->hostname().empty() || parsed->scheme() == "file") {
        return address;
    }
    // An "@" or ":" in the name would otherwise be read as a separator; "a@b" is written as
    // "a%40b".
    std::string const name = url::percent_encode(*user, url::EncodeSet::userinfo);
    std::string rebuilt = fmt::format("{}//", parsed->protocol());
    // The "@" is needed as soon as there is a name or a password. The password is the one already
    // in the address, and with an empty name it still follows its colon.
    if (!name.empty() || !parsed->password().empty()) {
        rebuilt += name;
        if (!parsed->password().empty()) {
            rebuilt += fmt::format(":{}", parsed->password());
        }
        rebuilt += '@';
    }
    rebuilt += fmt::format("{}{}{}{}", parsed->host(), parsed->pathname(), parsed->search(), parsed->hash());
    // Parsing once more brings the result into normal form, and the original address is returned
    // if the rebuilt one does not parse.
    auto const again = url::parse(rebuilt);
    return again ? again->href() : address;
}

// Only the line is lowered, so the prefix must be given in lower case or it cannot match.
bool starts_with_ascii_ci(std::string_view line, std::string_view lower_prefix)
{
    return line.size() >= lower_prefix.size() && text::ascii_lower(line.substr(0, lower_prefix.size())) == lower_prefix;
}

std::string const& error_text(int error)
{
    // The reference stays good until the next call on the same thread replaces the text, so
    // callers must use or copy it at once.
    thread_local std::string text;
    text = std::generic_category().message(error);
    return text;
}

// The result of closing is dropped here, which suits reading; write_export closes by hand because
// it needs that result.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

linkfile::ImportFileError unreadable(std::filesystem::path const& path, std::string const& name, std::string_view why)
{
    return {.name = name, .kind = "unreadable", .message = fmt::format("cannot read {}: {}", path.string(), why)};
}

linkfile::ImportFileError too_large(std::string const& name)
{
    return {.name = name,
            .kind = "tooLarge",
            .message = fmt::format("{} is larger than {} MB", name, linkfile::MaxFileBytes / (1024 * 1024))};
}

}  // namespace

// Goes through the files in the given order and keeps the first link of each address, even across
// files. Errors are moved into the result beside the links.
ImportResult collect_links(PendingLinkLists& lists, std::vector<linkfile::FileResult> results)
{
    ImportResult result;
    // Counts the unreadable files too, whereas files_with_links counts those that held at least
    // one link, even if each was a repeat.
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
        // Taken over before the test for no links, so a file without links can still mark the
        // result as truncated.
        result.truncated = result.truncated || file.truncated;
        if (file.links.empty()) {
            continue;
        }
        ++result.files_with_links;
        // Points into results, which this function owns and does not resize, so it stays valid
        // after the loop.
        single_details = &file.details;

        for (auto& link : file.links) {
            if (seen.contains(link.url)) {
                continue;
            }
            if (kept.size() >= linkfile::MaxLinks) {
                // The first new address past the limit ends this file; a repeated one does not.
                result.truncated = true;
                // Leaves only this file's loop. The remaining files are still visited, so that
                // their errors and counts reach the result.
                break;
            }
            // The address has to be copied into seen before the link is moved away on the next
            // line.
            seen.insert(link.url);
            kept.push_back(std::move(link));
        }
    }

    result.count = kept.size();
    // With no links no list is created, and pending_links_id keeps its initial value.
    if (!kept.empty()) {
        linkfile::RequestDetails details;
        // The details apply to the list as a whole, so they are used only when a single file
        // supplied links. With two or more, the list gets default details.
        if (result.files_with_links == 1) {
            details = *single_details;
        }
        result.pending_links_id = lists.new_import_list(std::move(kept), std::move(details));
    }
    return result;
}

}  // namespace zorv_core::importexport

namespace zorv_core::importexport {

// ---------------------------------------------------------------------------------------------
// ef2

std::string write_ef2(std::span<store::DownloadRecord const> records)
{
    std::string out;
    for (auto const& record : records) {
        out += "<\r\n";
        // The block has no line for the user name, so it travels inside the address. The address
        // must come first, since parse_ef2 takes the first line that is not a referer for it.
        out += address_with_user(record.url, record.user);
        out += "\r\n";
        auto const line = [&](std::string_view prefix, std::optional<std::string> const& value) {
            if (value) {
                out += fmt::format("{}{}\r\n", prefix, *value);
            }
        };
        line("referer: ", record.referer);
        line("cookie: ", record.cookies);
        line("pd: ", record.post_data);
        line("User-Agent: ", record.user_agent);
        out += ">\r\n";
    }
    return out;
}

// Reads line by line, with block set only between "<" and ">". Lines outside a block are ignored,
// and a block still open at the end of the text is dropped.
std::vector<Ef2Item> parse_ef2(std::string_view text)
{
    std::vector<Ef2Item> items;
    std::optional<Ef2Item> block;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        // The last line may lack its newline and then ends with the text.
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        at = next;
        while (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::string_view const trimmed = text::trim_white_space(line);
        if (trimmed == "<") {
            // A "<" inside an open block discards what that block had gathered and begins anew.
            block = Ef2Item{};
            continue;
        }
        if (trimmed == ">") {
            // A block that never got an address yields no item.
            if (block && !block->url.empty()) {
                items.push_back(std::move(*block));
            }
            block.reset();
            continue;
        }
        if (!block) {
            continue;
        }
        // A referer line may stand before the address. A blank line stores an empty text, so the
        // next line is tried as the address again.
        if (block->url.empty() && !starts_with_ascii_ci(line, "referer:")) {
            block->url = std::string(trimmed);
            continue;
        }
        struct Field {
            std::string_view prefix;
            std::optional<std::string> Ef2Item::*member;
        };
        // The prefixes are in lower case for starts_with_ascii_ci and carry no space, since the
        // value is trimmed: "referer:x" and "Referer: x" read the same. Other lines match nothing
        // and are passed over, and a repeated field keeps its last value.
        static constexpr std::array<Field, 4> Fields = {{
            {"referer:", &Ef2Item::referer},
            {"cookie:", &Ef2Item::cookie},
            {"pd:", &Ef2Item::pd},
            {"user-agent:", &Ef2Item::user_agent},
        }};
        for (auto const& field : Fields) {
            if (starts_with_ascii_ci(line, field.prefix)) {
                (*block).*(field.member) = std::string(text::trim_white_space(line.substr(field.prefix.size())));
                break;
            }
        }
    }
    return items;
}

// ---------------------------------------------------------------------------------------------
// JSON export

std::string write_json_export(std::span<store::DownloadRecord const> records)
{
    JsonExportOut document;
    for (auto const& record : records) {
        // Unlike the ef2 form, this one leaves the address without the separate user name, and
        // cookies, post data and user agent are not written.
        document.downloads.push_back({
            .url = record.url,
            .file_name = record.file_name,
            .save_dir = record.save_dir,
            .referer = record.referer,
            .description = record.description,
            .category = record.category,
            .size = record.size,
            .completed = record.status == store::DownloadStatus::completed,
        });
    }
    return json::to_pretty_text(document);
}

// All or nothing: a text that does not parse, a missing top-level key or a single item without
// address, file name or folder gives no value at all.
std::optional<std::vector<JsonItem>> parse_json_export(std::string_view text)
{
    auto document = json::from_text<JsonExportIn>(text);
    if (!document || !document->app || !document->version || !document->downloads) {
        return std::nullopt;
    }
    std::vector<JsonItem> items;
    items.reserve(document->downloads->size());
    for (auto& in : *document->downloads) {
        if (!in.url || !in.file_name || !in.save_dir) {
            return std::nullopt;
        }
        items.push_back({
            .url = std::move(*in.url),
            .file_name = std::move(*in.file_name),
            .save_dir = std::move(*in.save_dir),
            .referer = std::move(in.referer),
            .description = std::move(in.description),
            .category = std::move(in.category),
            .size = in.size,
            .completed = in.completed,
        });
    }
    return items;
}

// ---------------------------------------------------------------------------------------------
// Export

std::vector<store::DownloadRecord> select_for_export(std::vector<store::DownloadRecord> all,
                                                     std::span<std::uint64_t const> ids)
{
    // An empty selection means the whole list, not an empty export.
    if (ids.empty()) {
        return all;
    }
    // The records keep their order in the list whatever the order of the ids; repeated or unknown
    // ids have no effect.
    std::set<std::uint64_t> const wanted(ids.begin(), ids.end());
    std::erase_if(all, [&](store::DownloadRecord const& record) { return !wanted.contains(record.id); });
    return all;
}

// A format other than "json" and "ef2" gives the plain form, one address to a line.
std::string export_content(std::span<store::DownloadRecord const> records, std::string_view format)
{
    if (format == "json") {
        return write_json_export(records);
    }
    if (format == "ef2") {
        return write_ef2(records);
    }
    std::string out;
    for (auto const& record : records) {
        out += record.url;
        out += '\n';
    }
    // An export without records is a single newline, not an empty text.
    return out.empty() ? std::string("\n") : out;
}

zorv::Expected<void> write_export(std::filesystem::path const& path, std::string_view content)
{
    auto const fail = [&](int error) {
        return zorv::unexpected(fmt::format("cannot write {}: {}", path.string(), error_text(error)));
    };
    // The "e" in the mode closes the descriptor on exec, so that child processes do not inherit
    // it.
    std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "wbe")};
    if (!file) {
        return fail(errno);
    }
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) {
        return fail(errno);
    }
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here for the
    // first time. release gives up ownership first, or the closer would close the file twice.
    if (std::fclose(file.release()) != 0) {
        return fail(errno);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Reading link files

linkfile::FileResult read_link_file(std::filesystem::path const& path)
{
    // File names may hold bytes that are not UTF-8, while this name goes into messages. A path
    // ending in a slash has an empty last part, and the whole path then serves as the name.
    std::string name = text::utf8_lossy(path.filename().string());
    if (name.empty()) {
        name = text::utf8_lossy(path.string());
    }
    std::error_code ec;
    auto const status = std::filesystem::status(path, ec);
    if (ec) {
        return unreadable(path, name, ec.message());
    }
    if (std::filesystem::is_directory(status)) {
        return linkfile::ImportFileError{
            .name = name, .kind = "folder", .message = fmt::format("{} is a folder", name)};
    }
    // An early refusal that saves reading a large file. If the size cannot be told, the reading
    // loop below still enforces the limit.
    auto const size = std::filesystem::file_size(path, ec);
    if (!ec && size > linkfile::MaxFileBytes) {
        return too_large(name);
    }
    std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "rbe")};
    if (!file) {
        return unreadable(path, name, error_text(errno));
    }
    // One byte past the limit tells a file that grew since its size was read.
    std::string bytes;
    std::array<char, 64 * 1024> chunk{};
    while (bytes.size() <= linkfile::MaxFileBytes) {
        // The last request is cut so that the total never goes beyond the limit plus one. With a
        // limit of 10, at most 11 bytes are read, and the eleventh is what makes the file too
        // large.
        std::size_t const want = std::min(chunk.size(), linkfile::MaxFileBytes + 1 - bytes.size());
        std::size_t const got = std::fread(chunk.data(), 1, want, file.get());
        bytes.append(chunk.data(), got);
        if (got < want) {
            // A short read means either the end of the file or an error, and only ferror tells
            // which.
            if (std::ferror(file.get()) != 0) {
                return unreadable(path, name, error_text(errno));
            }
            break;
        }
    }
    if (bytes.size() > linkfile::MaxFileBytes) {
        return too_large(name);
    }
    auto links = linkfile::extract_file(name, bytes);
    if (!links) {
        return linkfile::ImportFileError{
            .name = name, .kind = "unreadable", .message = fmt::format("{}: {}", name, links.error())};
    }
    return std::move(*links);
}

// The body is a four-byte header length, lowest byte first, then a JSON array with name and size
// per file, then the files' bytes back to back. Any mismatch refuses the body as a whole.
zorv::Expected<std::vector<linkfile::NamedBytes>> decode_dropped_files(std::string_view body)
{
    auto const damaged = [] { return zorv::unexpected(std::string("the dropped files did not arrive intact")); };
    if (body.size() < 4) {
        return damaged();
    }
    std::uint64_t header_length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up from turning negative and filling the
        // higher bits. The bytes 2C 01 00 00 give 44 + 256 = 300.
        header_length |= static_cast<std::uint64_t>(static_cast<unsigned char>(body[i])) << (8 * i);
    }
    // The size is known to be at least 4 here, so the subtraction cannot wrap.
    if (body.size() - 4 < header_length) {
        return damaged();
    }
    auto header = json::from_text<std::vector<DroppedHeader>>(body.substr(4, header_length));
    if (!header) {
        return damaged();
    }
    std::vector<linkfile::NamedBytes> files;
    files.reserve(header->size());
    std::uint64_t at = 4 + header_length;
    for (auto& entry : *header) {
        // at never exceeds body.size(): the header check ensures it at the start and this test
        // before each advance. The subtraction therefore cannot wrap, however large a size the
        // header claims.
        if (!entry.name || !entry.size || *entry.size > body.size() - at) {
            return damaged();
        }
        files.push_back({.name = std::move(*entry.name), .bytes = body.substr(at, *entry.size)});
        at += *entry.size;
    }
    return files;
}

ImportResult import_paths(PendingLinkLists& lists, std::span<std::filesystem::path const> paths)
{
    std::vector<linkfile::FileResult> results;
    results.reserve(paths.size());
    for (auto const& path : paths) {
        results.push_back(read_link_file(path));
    }
    return collect_links(lists, std::move(results));
}

// Only a damaged body fails the call; trouble with a single file inside it is reported in the
// result's errors.
zorv::Expected<ImportResult> import_dropped(PendingLinkLists& lists, std::string_view body)
{
    auto files = decode_dropped_files(body);
    if (!files) {
        return zorv::unexpected(files.error());
    }
    return collect_links(lists, linkfile::read_files(*files));
}

// With just one file, its read error becomes the error of the call rather than an entry in a list.
zorv::Expected<ImportListAnswer> import_list(PendingLinkLists& lists, std::filesystem::path const& path)
{
    std::vector<linkfile::FileResult> results;
    results.push_back(read_link_file(path));
    std::optional<std::string> failure;
    if (auto const* error = std::get_if<linkfile::ImportFileError>(&results.front())) {
        // Copied now because collect_links takes over the results.
        failure = error->message;
    }
    ImportResult const imported = collect_links(lists, std::move(results));
    if (imported.count > 0) {
        return ImportListAnswer{.pending_links_id = imported.pending_links_id, .count = imported.count};
    }
    if (failure) {
        return zorv::unexpected(std::move(*failure));
    }
    // A file that was read but held no links is not an error; the answer is the default one.
    return ImportListAnswer{};
}

}  // namespace zorv_core::importexport
