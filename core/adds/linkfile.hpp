// Link extraction from imported or dropped files. For every file the result is either the URLs
// found in it, together with any file-wide details that apply to them all, or why it failed.
//
//   auto links = linkfile::extract_file("page.html", bytes);   // sniffed by content, then by name
//   if (!links) return links.error();                          // only unopenable containers fail
//
// Supported inputs: plain text; HTML/XML markup; ZIP-packaged office files (via their XML parts);
// OLE compound files (.doc, .xls); PDF (URI annotations plus text, Flate streams included);
// binary plists; and both importexport list formats (ef2, JSON).
//
// All parsing is defensive against crafted input. Size is validated up front; results stop at
// MaxLinks; inflated data has per-entry and per-file caps; no more than MaxZipEntries directory
// records get loaded; nested archives stay closed; and scanning is a single forward pass, so no
// pattern can backtrack across the text. Failure is reserved for containers we cannot open at
// all; corruption within a container or in plain text merely reduces what is found.
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zorv_core::linkfile {

// Links kept per file, and per import.
inline constexpr std::size_t MaxLinks = 50'000;
// Longest address considered, in bytes, before and after it is normalised.
inline constexpr std::size_t MaxAddressBytes = 2'000;
// Largest file read (100 MiB); larger files are refused as "tooLarge".
inline constexpr std::size_t MaxFileBytes = 104'857'600;
// Decompressed bytes read per file (ZIP entries, PDF streams, compound-document streams together)
// and from any one entry or stream.
inline constexpr std::size_t MaxInflatedPerFile = 209'715'200;
inline constexpr std::size_t MaxInflatedPerEntry = 52'428'800;
// ZIP entries looked at per archive, in directory order.
inline constexpr std::size_t MaxZipEntries = 20'000;
// An anchor's text is cut to this many characters (and "…" appended).
inline constexpr std::size_t MaxAnchorTextChars = 300;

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

// The links of one file being collected: each normalised address once, in the order first seen,
// at most MaxLinks of them.
class LinkSet {
public:
    // Offers an address: trimmed, parsed as an absolute http, https or ftp URL with a host, and
    // kept in its serialised form. A repeated address keeps its place and takes `text` only when
    // it had none. Anything else is dropped without a word.
    void add(std::string_view address, std::string_view text);
    // Gives the link with this normalised address `text` when it has none yet.
    void set_text_if_empty(std::string const& normalised, std::string_view text);

    // Set once an address was refused because the set was full; readers stop then.
    bool truncated() const { return truncated_; }
    std::vector<FoundLink> const& links() const { return links_; }
    std::vector<FoundLink> take_links() { return std::move(links_); }

private:
    std::vector<FoundLink> links_;
    std::unordered_map<std::string, std::size_t> index_;
    bool truncated_ = false;
};

// ---------------------------------------------------------------------------------------------
// Text

// The bytes as text: a byte-order mark decides (UTF-8, UTF-16 of either order); without one, a
// pattern of zero bytes in the first 4 KiB marks UTF-16; valid UTF-8 stays UTF-8; anything else
// is windows-1252. Bad sequences become U+FFFD.
std::string decode_text(std::string_view bytes);

// Reads text by the file's lower-cased extension (empty for none): Internet shortcuts, HTML,
// XML, CSV, JSON text, or a sniff of the first characters for anything else.
void extract_text(std::string_view extension, std::string_view text, LinkSet& links);

// Addresses written as plain text. With `csv` an address ends at the first ',' or ';'.
void scan_plain(std::string_view text, LinkSet& links, bool csv);

// The character references of a file's markup replaced, as the link reader reads them: "&lt;",
// "&gt;", "&amp;", "&quot;", "&apos;", "&nbsp;" (a plain space) and numeric references to a
// Unicode scalar value ("&#38;", "&#x26;", a "+" after "#" or "#x" allowed), each with its ";".
// Anything else stays as written, so that a query such as "?x=&copy;" keeps its text where a
// browser's whole table would turn it into a sign. Linear in the text.
std::string decode_entities(std::string_view text);

// Addresses in HTML (`html`: a <base> element resolves relative links) or XML markup: link
// attributes, other attribute values, text (joined across inline elements such as word-processor
// runs), comments and CDATA; anchors give their links a text. The tokens are those the crawl
// reads in a page (html::read_markup).
void scan_markup(std::string_view text, LinkSet& links, bool html);

// ---------------------------------------------------------------------------------------------
// Files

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

// A dropped file: its name and a view of its bytes.
struct NamedBytes {
    std::string name{};
    std::string_view bytes{};
};

// Reads each file in order: "tooLarge" above MaxFileBytes, "unreadable" with "{name}: {reason}"
// when its container cannot be opened, else its links.
std::vector<FileResult> read_files(std::span<NamedBytes const> files);

// One file's links, chosen by content first ("PK\3\4", "%PDF-", "bplist", a compound document),
// then by name (ef2 lists, JSON exports, then the text readers). The error is the reason the
// container cannot be read. The caller checks the size limit first.
zorv::Expected<FileLinks> extract_file(std::string_view name, std::string_view bytes);

// ZIP containers, PDFs, binary property lists and compound documents into `links`; the error is
// the reason the container cannot be read.
zorv::Expected<void> extract_binary(std::string_view name, std::string_view bytes, LinkSet& links);

// PDF content (the raw file or one decompressed stream): /URI strings and the text of literal
// strings, pieces of one text-showing array joined.
void scan_pdf(std::string_view bytes, LinkSet& links);

// A PDF string's bytes as text: UTF-16 big-endian after FE FF, else one character per byte.
std::string decode_pdf_string(std::string_view bytes);

}  // namespace zorv_core::linkfile
