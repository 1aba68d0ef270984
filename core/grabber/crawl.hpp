// The site grabber's crawl: from a start page, breadth-first over the links of the site's pages,
// listing the files they link to and, when the run has size limits, asking each file's size.
//
//   crawl::HeaderSet headers{.base = http::request_headers(...), .login = {{"cookie", c}}};
//   auto summary = co_await crawl::run(headers, settings, client, reporter, token);
//   if (!summary) toast("Grabber: " + summary.error().text());
//
// One coroutine, `run`, owns the crawl's whole state (the `Crawler` and the loop's counters).
// Page fetches and size probes run beside it on its own strand and hand their outcome back to it
// there, so nothing here needs a lock. Extraction of a large page's links runs on the blocking
// pool.
//
// Bounds on what a remote site can make a run hold or do: a page body is read up to 8 MiB,
// every request (connection, redirects, head and body) ends after 30 seconds, a page gives at
// most 50,000 links, a run lists at most 50,000 files, fetches at most `max_pages` pages (500 by
// default) and keeps at most 10 fetches and 10 probes in flight.
//
// The rules that sort links into pages and files (`Crawler`, `site_key`, `url_extension`, ...)
// are pure functions over parsed addresses, tested without a network.
#pragma once

#include "core/base/cancel.hpp"
#include "core/base/rt.hpp"
#include "core/base/url.hpp"
#include "core/grabber/records.hpp"
#include "core/http/client.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zorv_core::grabber::crawl {

namespace rt = zorv_core::rt;
namespace url = zorv_core::url;
namespace http = zorv_core::http;
using records::CrawlProgress;
using records::CrawlReporter;
using records::GrabbedFile;

// ---------------------------------------------------------------------------------------------
// Limits

inline constexpr std::uint32_t DefaultMaxPages = 500;  // when the settings say 0
inline constexpr std::uint32_t MaxConcurrency = 10;    // page fetches, and separately probes
inline constexpr std::size_t MaxPageBytes = 8'388'608;
inline constexpr std::size_t MaxFiles = 50'000;                   // the 50,001st ends the run
inline constexpr std::chrono::milliseconds RequestLimit{30'000};  // every request, whole exchange

// ---------------------------------------------------------------------------------------------
// What a run is given

// A run's settings, already normalised by the run's owner from the project.
struct CrawlSettings {
    std::string start_url{};
    std::vector<std::string> include_patterns{};  // blank entries left out; trimmed at each use
    std::vector<std::string> exclude_patterns{};  // the same
    std::vector<std::string> file_types{};        // `normalize_file_types` of the project's
    std::uint64_t min_size = 0;                   // bytes; 0: no lower limit
    std::uint64_t max_size = 0;                   // bytes; 0: no upper limit
    std::uint32_t depth = 0;                      // on the start site; at most 20
    std::uint32_t other_sites_depth = 0;          // consecutive hops off the start site; at most 5
    std::uint32_t max_pages = 0;                  // 0: `DefaultMaxPages`
    std::uint32_t concurrency = 0;                // 0: 1; above `MaxConcurrency`: `MaxConcurrency`
    bool same_site_only = false;
    bool has_size_limit = false;  // min_size or max_size is not 0
};

// The run's request headers. `base` goes with every request; `login` (Cookie, Authorization)
// only where `sends_login` allows, and then as the request's origin headers, so that the client
// also drops it on a redirect to another scheme, host or port.
struct HeaderSet {
    http::Headers base{};
    http::Headers login{};
};

// The headers of one request as `fetch_page` and `probe_file` send them.
struct RequestHeaders {
    http::Headers headers{};         // every hop
    http::Headers origin_headers{};  // only while on the origin of the requested address
};

// How a run ended when it did not run to its end.
struct CrawlError {
    enum class Kind {
        invalid_start_url,  // "invalid start URL: {detail}"
        http,               // "HTTP error: {detail}"
        cancelled,          // "cancelled"
        too_many_files,     // "the site links more than 50000 files; the first 50000 are kept"
    };
    Kind kind = Kind::cancelled;
    std::string detail{};

    // The text form the run's owner shows after "Grabber: ".
    std::string text() const;
    bool operator==(CrawlError const&) const = default;
};

// A crawl that ran to its end.
struct CrawlSummary {
    std::uint32_t files_found = 0;  // the files were reported one by one; only their count stays
    std::uint32_t pages_explored = 0;
    std::uint32_t failures = 0;
};

// ---------------------------------------------------------------------------------------------
// The crawl

// Crawls the site of `settings.start_url`. Reports every listed file and, after every turn of
// its loop, its counters to `reporter`. Ends with the summary, or with the error:
// `invalid_start_url` (nothing requested), `http` (the start page failed or is not HTML; the
// files stay reported), `too_many_files` (the 50,001st file; the first 50,000 stay reported),
// `cancelled` (`token` was cancelled: the work in flight is abandoned and nothing more is
// reported). Never throws for anything a site does.
//
// `token` is the run's; the task that awaits `run` should not carry it itself, since every
// await of a task whose own token is cancelled throws. `request_limit` replaces the 30 s limit
// of every request (tests shorten it).
rt::Task<zorv::Expected<CrawlSummary, CrawlError>> run(HeaderSet headers, CrawlSettings settings,
                                                       std::shared_ptr<http::Client const> client,
                                                       std::shared_ptr<CrawlReporter> reporter, rt::CancelToken token,
                                                       std::chrono::milliseconds request_limit = RequestLimit);

// ---------------------------------------------------------------------------------------------
// One page, one probe

// One entry of the page queue. Addresses are without fragment.
struct PageEntry {
    url::Url address;                     // the page to fetch
    url::Url page_address;                // the page that linked it; the start address for the start page
    std::uint32_t depth = 0;              // 0 for the start page
    std::uint32_t other_sites_depth = 0;  // 0 on the start site
    bool start = false;
};

// A page that is HTML: the address that answered (after redirects) and its links.
struct HtmlPage {
    url::Url final_address;
    std::vector<std::string> links{};  // `extract_links` against the final address
};
// A page that is something else: the address that answered and the size it declared.
struct NotHtmlPage {
    url::Url final_address;
    std::optional<std::uint64_t> size{};
};
// A fetch that failed: the client's text, or "HTTP {status}".
struct PageFailure {
    std::string error{};
};
using PageOutcome = std::variant<HtmlPage, NotHtmlPage, PageFailure>;

struct FetchedPage {
    PageEntry entry;  // as given
    PageOutcome outcome;
};

struct ProbedFile {
    GrabbedFile file;  // as given
    std::optional<std::uint64_t> size{};
};

// GETs the entry's address within `limit` for the whole exchange. A non-HTML answer is not
// read; an HTML body is read up to `MaxPageBytes` (the rest is dropped, not an error), decoded
// as UTF-8 with U+FFFD and handed to `extract_links` (on the blocking pool unless the page is
// small). Every problem is a `PageFailure`; cancellation of the awaiting task ends the request at
// once.
rt::Task<FetchedPage> fetch_page(std::shared_ptr<http::Client const> client, RequestHeaders headers, PageEntry entry,
                                 std::chrono::milliseconds limit = RequestLimit);

// The size of a file without reading it: a HEAD's Content-Length, else a GET of "bytes=0-0"
// (the Content-Range total of a 206, the Content-Length of another 2xx). Each request within
// `limit`. Every problem means no size; an address that does not parse is not requested.
rt::Task<ProbedFile> probe_file(std::shared_ptr<http::Client const> client, RequestHeaders headers, GrabbedFile file,
                                std::chrono::milliseconds limit = RequestLimit);

// Whether an answer with this Content-Type (none: absent or not visible ASCII) is a page to read.
bool is_html_content_type(std::optional<std::string_view> content_type);

// A size header's number: the value counts only when visible ASCII; then an unsigned 64-bit
// decimal with an optional "+" and white space around it. None for anything else.
std::optional<std::uint64_t> declared_size(std::optional<std::string_view> value);

// The total of a Content-Range ("bytes 0-0/500" gives 500): the text after the first "/" read
// like `declared_size`. None for "*", no "/", or a value that is not visible ASCII.
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value);

// ---------------------------------------------------------------------------------------------
// The rules

// The site an address belongs to: its host, lower case, without a leading "www."; empty
// without a host. IPv6 hosts keep their brackets.
std::string site_key(url::Url const& address);

// Whether the address is on the start site: its key is the start key or a sub-domain of it
// ("." + start key at the end). Scheme and port play no part; an empty start key gives false.
bool same_site(std::string_view start_key, url::Url const& address);

// Whether a request for `address` may carry the run's login: on the start site and either
// https or from a run whose start page is itself http (never a downgrade from https).
bool sends_login(std::string_view start_key, url::Url const& start, url::Url const& address);

// The extension of the address's last path segment as written (not decoded): 1 to 10 ASCII
// letters or digits after the last dot, lower case; empty otherwise (no dot, dot first).
std::string url_extension(url::Url const& address);

// Whether an extension names a page to fetch and read rather than a file to list (the usual
// static and server-side page extensions, compared exactly in lower case).
bool is_page_extension(std::string_view extension);

// The name shown for a file: the last path segment percent-decoded and read as UTF-8 with
// U+FFFD, else the host, else "download". Only shown, so any character may be in it.
std::string file_name_for(url::Url const& address);

// The address without its "#" and what follows.
url::Url without_fragment(url::Url const& address);

// One entry of a file-type list: trimmed, every leading "." removed, ASCII lower case; none
// when nothing is left.
std::optional<std::string> next_file_type(std::string_view entry);
// Every entry through `next_file_type`, in order; duplicates stay.
std::vector<std::string> normalize_file_types(std::vector<std::string> const& entries);

// Whether a pattern list rejects a text: some pattern, trimmed and not empty, matches it.
bool excluded(std::vector<std::string> const& patterns, std::string_view text);
// Whether a pattern list admits a text: every pattern blank, or some non-blank one matches.
bool included(std::vector<std::string> const& patterns, std::string_view text);

// Whether a size passes the run's limits (both inclusive; 0 is no limit on that side; no size
// always passes).
bool within_size_limits(CrawlSettings const& settings, std::optional<std::uint64_t> size);

// A set of addresses kept as their SHA-256 digests cut to 128 bits: on a large site a sixth of
// the memory of the texts, and no page can make two addresses meet the way it could under a
// quick hash.
class AddressSet {
public:
    bool contains(std::string_view address) const;
    // False when the address was there already.
    bool insert(std::string_view address);

private:
    struct Digest {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        friend bool operator==(Digest const&, Digest const&) = default;
    };
    struct DigestHash {
        std::size_t operator()(Digest const& digest) const noexcept { return digest.low; }
    };
    static Digest digest_of(std::string_view address);
    std::unordered_set<Digest, DigestHash> digests_;
};

// The state of one crawl: the queues, the sets and the found files, with the rules that fill
// them. Owned by the crawl's task alone.
class Crawler {
public:
    // `start` is the start address without fragment; it is put in the visited set and queued
    // as the start entry.
    Crawler(CrawlSettings settings, url::Url const& start, std::shared_ptr<CrawlReporter> reporter);

    // Sorts the links of a fetched HTML page into files (to `consider_file`), pages to queue, or
    // nothing. `budget` is the page fetches the run may still start; no more pages than that are
    // queued, and a page link skipped for the budget stays unvisited.
    void handle_links(PageEntry const& entry, url::Url const& final_address, std::vector<std::string> const& links,
                      std::uint32_t budget);
    // The file rules: include and exclude patterns, listed once per run, then listed at once
    // (size known, or no size limits) or queued for a probe.
    void consider_file(url::Url const& file, url::Url const& page, std::optional<std::uint64_t> size);
    // Applies the size limits and lists the file. Listing a file beyond `MaxFiles` lists
    // nothing and sets `too_many_files`, after which nothing more is listed.
    void add_file(GrabbedFile file);

    std::string const& start_key() const { return start_key_; }
    std::vector<std::string> const& file_types() const { return file_types_; }
    std::deque<PageEntry>& page_queue() { return page_queue_; }
    std::deque<GrabbedFile>& probe_queue() { return probe_queue_; }
    // The files listed so far; the files themselves went to the reporter.
    std::uint32_t files_found() const { return files_found_; }
    bool visited(std::string_view address) const { return visited_.contains(address); }
    void mark_visited(std::string_view address) { visited_.insert(address); }
    bool too_many_files() const { return too_many_files_; }

private:
    CrawlSettings settings_;
    std::string start_key_;
    std::vector<std::string> file_types_;
    std::shared_ptr<CrawlReporter> reporter_;
    std::deque<PageEntry> page_queue_;
    std::deque<GrabbedFile> probe_queue_;
    std::uint32_t files_found_ = 0;
    AddressSet visited_;
    AddressSet seen_files_;
    bool too_many_files_ = false;
};

}  // namespace zorv_core::grabber::crawl
