// Lists a ZIP archive's contents, possibly before it has been downloaded: per entry the name,
// compressed/uncompressed sizes, timestamp and directory flag. Only the end-of-central-directory
// data and the central directory are fetched; entry payloads are never read.
//
//   zippreview::HttpRangeSource remote{source, total_size};          // ranged requests
//   auto listing = co_await zippreview::read_listing(remote);
//   if (!listing) return fail(listing.error());                     // one sentence
//
// Up to three sequential range reads are made. First the archive's last 65,577 bytes (enough for
// the EOCD record, a maximal comment and the ZIP64 locator); then, if present, the ZIP64 EOCD;
// finally the central directory, capped at 64 MiB. Any range already covered by the tail is
// sliced from it, so small archives need only one fetch. The directory's location is derived
// from where the EOCD sits minus the directory size rather than trusting the recorded offset,
// which keeps self-extracting archives (with an executable prepended) listable.
//
// Against crafted archives: lengths are validated against the bytes actually fetched before use,
// the declared entry count merely hints the initial (capped) reservation, and any record
// overrunning the directory aborts with an error. Reads, allocations and iterations therefore
// stay within the limits stated above and the size of the directory. A name may hold up to
// 65,535 bytes and any number of levels, more than any page can lay out as a tree: names are cut
// at MaxNameLevels levels and MaxNameBytes bytes, and a cut name ends in CutMark.
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/http/source.hpp"
#include "core/manager/download_source.hpp"
#include "core/store/store.hpp"
#include "platform/expected.hpp"

#include <zorv/build_config.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::manager {
class Downloads;
class SettingsInForce;
}  // namespace zorv_core::manager

namespace zorv_core::zippreview {

// The tail read first: end record, longest comment, ZIP64 locator.
inline constexpr std::uint64_t MaxTailBytes = 22 + 65'535 + 20;
// Largest central directory read.
inline constexpr std::uint64_t MaxDirectoryBytes = 64ull * 1024 * 1024;
// The entry count of the end record reserves at most this many entries up front.
inline constexpr std::uint64_t MaxReservedEntries = 100'000;
// The deepest and the longest name listed; '/' and '\\' separate levels, and empty and "."
// levels do not count.
inline constexpr std::size_t MaxNameLevels = 64;
inline constexpr std::size_t MaxNameBytes = 4096;
// Ends a name cut at one of those bounds (U+2026, three bytes in UTF-8).
inline constexpr std::string_view CutMark = "\xE2\x80\xA6";
// How long one ranged read from a server may take, from the request to the last byte.
inline constexpr std::chrono::milliseconds HttpReadLimit{30'000};

struct ZipEntry {
    std::string name;  // path inside the archive, as UTF-8
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::optional<std::int64_t> modified;  // Unix milliseconds; none when the entry has no valid time
    bool is_dir = false;

    bool operator==(ZipEntry const&) const = default;
};

constexpr auto json_record(json::Tag<ZipEntry>)
{
    using E = ZipEntry;
    return json::record<E>("ZipEntry", json::field<&E::name>("name"), json::field<&E::size>("size"),
                           json::field<&E::compressed_size>("compressedSize"), json::field<&E::modified>("modified"),
                           json::field<&E::is_dir>("isDir"));
}

struct ZipListing {
    std::vector<ZipEntry> entries;  // in directory order
    std::uint64_t total_size = 0;   // sizes of the entries that are not folders
    std::string comment;            // the archive's comment; empty when none

    bool operator==(ZipListing const&) const = default;
};

constexpr auto json_record(json::Tag<ZipListing>)
{
    using L = ZipListing;
    return json::record<L>("ZipListing", json::field<&L::entries>("entries"), json::field<&L::total_size>("totalSize"),
                           json::field<&L::comment>("comment"));
}

// Where the archive's bytes come from.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    // The archive's total length in bytes.
    virtual std::uint64_t size() const = 0;
    // Up to `length` bytes from `offset` (fewer only at the end of what the source has), or a
    // sentence saying why not.
    virtual rt::Task<zorv::Expected<std::string>> read(std::uint64_t offset, std::uint64_t length) = 0;
};

// A local file; each read runs on the runtime's blocking pool. Failures: "cannot read {}: {}"
// (the path, the system's error text).
class FileSource final : public ZipSource {
public:
    // The file's length is taken now.
    static zorv::Expected<std::unique_ptr<FileSource>> open(std::filesystem::path path);
    // A file whose length the caller knows.
    FileSource(std::filesystem::path path, std::uint64_t size) : path_{std::move(path)}, size_{size} {}

    std::uint64_t size() const override { return size_; }
    rt::Task<zorv::Expected<std::string>> read(std::uint64_t offset, std::uint64_t length) override;

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

// A download's byte source, asked for one closed range per read; the body is taken up to the
// requested length and a body that ends early gives fewer bytes. Each read, request included,
// runs under its own deadline (`limit`, HttpReadLimit by default; `read` words the expiry), and
// `adds::resume_error_text` phrases whatever the source itself reports.
class HttpRangeSource final : public ZipSource {
public:
    HttpRangeSource(std::shared_ptr<http_source::RangeSource> source, std::uint64_t size,
                    std::chrono::milliseconds limit = HttpReadLimit)
        : source_{std::move(source)}, size_{size}, limit_{limit}
    {
    }

    std::uint64_t size() const override { return size_; }
    rt::Task<zorv::Expected<std::string>> read(std::uint64_t offset, std::uint64_t length) override;

private:
    rt::Task<zorv::Expected<std::string>> fetch(std::uint64_t offset, std::uint64_t length);

    std::shared_ptr<http_source::RangeSource> source_;
    std::uint64_t size_ = 0;
    std::chrono::milliseconds limit_;
};

// A half-open byte range [start, end) of a partial file that holds downloaded data.
struct PresentRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(PresentRange const&) const = default;
};

// The present ranges of a download's saved rows, in row order, neither sorted nor joined: from
// each row's start for as many bytes as it has, cut after its inclusive end when it has one.
// Rows with nothing downloaded give none.
std::vector<PresentRange> present_ranges(std::span<store::SavedSegment const> rows);

// A download in progress: a read that lies wholly inside one present range comes from the
// partial file, any other from the server when there is an HTTP part, else fails with
// NotDownloadedYet. Ranges are used as the store hands them over, unjoined, so a read spanning
// two neighbouring ranges still goes to the server.
class PartialSource final : public ZipSource {
public:
    struct FilePart {
        std::filesystem::path path;
        std::vector<PresentRange> present;
    };

    // `size` is the archive's total length (the download's size, not the partial file's).
    PartialSource(std::uint64_t size, std::optional<FilePart> file, std::unique_ptr<HttpRangeSource> http)
        : size_{size}, file_{std::move(file)}, http_{std::move(http)}
    {
    }

    std::uint64_t size() const override { return size_; }
    rt::Task<zorv::Expected<std::string>> read(std::uint64_t offset, std::uint64_t length) override;
    bool has_http() const { return http_ != nullptr; }

private:
    std::uint64_t size_ = 0;
    std::optional<FilePart> file_;
    std::unique_ptr<HttpRangeSource> http_;
};

inline constexpr std::string_view NotDownloadedYet = "that part of the archive is not downloaded yet";

// Lists the archive that `source` reads.
rt::Task<zorv::Expected<ZipListing>> read_listing(ZipSource& source);

// What a preview of a stored download may vary: the file-transfer service's domain (its links
// are resolved to the direct address first) and how long the size probe may take.
struct PreviewOptions {
    std::string transfer_domain = std::string{zorv::build::TransferServiceDomain};
    std::chrono::milliseconds probe_limit = HttpReadLimit;
};

// Lists the archive of download `id` without waiting for it to finish: a completed one from its
// file; any other from the bytes its partial file holds, the rest through ranged requests when the
// server answers them. The size is probed only when the record does not know both the size and
// whether ranges work. A link of the file-transfer service is resolved first, and an unlocked
// name takes the service's name (that rename stays when the listing fails). Fails with one
// sentence: "no such download", "video streams are not ZIP archives", "cannot open {}: {}", the
// client's, the service's or the probe's text, the two texts of an archive that cannot be listed
// yet, or the reader's.
// No default for `options`: a defaulted argument is a temporary inside the caller's co_await, which
// g++ 12 destroys twice (core/base/rt.hpp).
// `downloads`, `segments` and `sources` are the manager's, which `settings_in_force` keeps alive
// while the preview and its jobs run.
rt::Task<zorv::Expected<ZipListing>> preview(std::shared_ptr<manager::SettingsInForce const> settings_in_force,
                                             manager::Downloads& downloads, store::SegmentReader& segments,
                                             manager::SourceContext sources, std::uint64_t id, PreviewOptions options);

// `name` within MaxNameLevels and MaxNameBytes: the levels past the last one allowed are dropped
// and the name is cut at the last whole character that leaves room for CutMark, which then ends it.
std::string bound_name(std::string name);

// A name or comment as UTF-8: with the UTF-8 flag, invalid sequences become U+FFFD; without it,
// ASCII and valid UTF-8 stay, anything else is read as code page 437.
std::string decode_name(std::string_view bytes, bool utf8_flag);

}  // namespace zorv_core::zippreview
