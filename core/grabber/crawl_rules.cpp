// The crawl's rules: which links are pages and which are files, which pages are visited, which
// files are listed, and what a listed file is called. Pure functions of the `Crawler` and their
// arguments; nothing here blocks.
#include "core/grabber/crawl.hpp"

#include "core/base/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zorv_core::grabber::crawl {

namespace text = zorv_core::text;

namespace {

// The last path segment as written, or empty when the path is empty or opaque.
std::string_view last_path_segment(url::Url const& address)
{
    // Takes the path alone, so dots and slashes in a query string never reach the extension or the
    // file name.
    auto const path = address.pathname();
    if (path.empty() || path.front() != '/') {
        return {};
    }
    return path.substr(path.rfind('/') + 1);
}

bool is_extension_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The two limits and cancellation have fixed texts; the other kinds append `detail`.
std::string CrawlError::text() const
{
    switch (kind) {
    case Kind::invalid_start_url: return "invalid start URL: " + detail;
    case Kind::http: return "HTTP error: " + detail;
    case Kind::cancelled: return "cancelled";
    // The number is written out here, so a change to `MaxFiles` has to be repeated in this text.
    case Kind::too_many_files: return "the site links more than 50000 files; the first 50000 are kept";
    }
    return "cancelled";
}

std::string site_key(url::Url const& address)
{
    auto key = text::ascii_lower(address.hostname());
    if (key.size() >= 4 && key.starts_with("www.")) {
        key.erase(0, 4);
    }
    return key;
}

bool same_site(std::string_view start_key, url::Url const& address)
{
    if (start_key.empty()) {
        return false;
    }
    auto const key = site_key(address);
    if (key == start_key) {
        return true;
    }
    // A subdomain counts only at a label boundary. With start key "example.com" (11 characters),
    // "cdn.example.com" has 15, and the character at 15 - 11 - 1 = 3 is the dot; "notexample.com"
    // has a "t" at index 2 and fails. The test runs one way: a start on a subdomain does not take
    // in its parent.
    return key.size() > start_key.size() && key.ends_with(start_key) && key[key.size() - start_key.size() - 1] == '.';
}

bool sends_login(std::string_view start_key, url::Url const& start, url::Url const& address)
{
    // The same-site test alone would send a password that an https start page protects over
    // plain http to a same-site http link.
    return same_site(start_key, address) && (address.scheme() == "https" || start.scheme() == "http");
}

std::string url_extension(url::Url const& address)
{
    auto const segment = last_path_segment(address);
    auto const dot = segment.rfind('.');
    // A dot in first place marks a hidden name, not an extension: ".profile" gives none, while
    // "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    auto const extension = segment.substr(dot + 1);
    // The segment is still percent-encoded here, so an extension containing an escape fails on its
    // "%".
    if (extension.empty() || extension.size() > 10 || !std::ranges::all_of(extension, is_extension_char)) {
        return {};
    }
    return text::ascii_lower(extension);
}

// Expects the form `url_extension` returns: lower case, no dot. The empty extension is not in the
// list, so callers test for it separately.
bool is_page_extension(std::string_view extension)
{
    static constexpr std::array<std::string_view, 11> PageExtensions{"htm",  "php",  "asp",  "jsp",   "cfm",  "cgi",
                                                                     "html", "aspx", "jspx", "shtml", "xhtml"};
    return std::ranges::find(PageExtensions, extension) != PageExtensions.end();
}

std::string file_name_for(url::Url const& address)
{
    // The segment is cut out before decoding, so an encoded slash stays inside the name:
    // "a%2Fb.zip" becomes "a/b.zip". The result is a label to show, not a path.
    auto name = text::utf8_lossy(url::percent_decode(last_path_segment(address)));
    if (!name.empty()) {
        return name;
    }
    if (!address.hostname().empty()) {
        return std::string{address.hostname()};
    }
    return "download";
}

url::Url without_fragment(url::Url const& address)
{
    auto const fragment = address.fragment();
    if (!fragment) {
        return address;
    }
    auto const& href = address.href();
    // The extra 1 is the "#", which `fragment` leaves out: an href of 30 characters ending in
    // "#top" keeps 30 - 3 - 1 = 26.
    auto cut = url::parse(std::string_view{href}.substr(0, href.size() - fragment->size() - 1));
    if (!cut) return address;
    return std::move(*cut);
}

// Brings a user's entry into the form `url_extension` returns, since `handle_links` compares the
// two exactly: " .PDF" becomes "pdf". Blank entries and bare dots give none.
std::optional<std::string> next_file_type(std::string_view entry)
{
    auto text = text::trim_white_space(entry);
    while (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text::ascii_lower(text);
}

// A list of nothing but blank entries comes out empty, which `handle_links` reads as no type
// filter.
std::vector<std::string> normalize_file_types(std::vector<std::string> const& entries)
{
    std::vector<std::string> types;
    for (auto const& entry : entries) {
        if (auto type = next_file_type(entry)) {
            types.push_back(std::move(*type));
        }
    }
    return types;
}

bool excluded(std::vector<std::string> const& patterns, std::string_view text)
{
    return std::ranges::any_of(patterns, [text](std::string const& pattern) {
        auto const trimmed = text::trim_white_space(pattern);
        return !trimmed.empty() && text::wildcard_match(trimmed, text);
    });
}

bool included(std::vector<std::string> const& patterns, std::string_view text)
{
    bool any_pattern = false;
    for (auto const& pattern : patterns) {
        auto const trimmed = text::trim_white_space(pattern);
        if (trimmed.empty()) {
            continue;
        }
        any_pattern = true;
        if (text::wildcard_match(trimmed, text)) {
            return true;
        }
    }
    // Blank patterns do not count as patterns, so a list holding only those lets every address
    // through, just like an empty list.
    return !any_pattern;
}

// Both bounds are inclusive and 0 switches a bound off: with a minimum of 100 and a maximum of 0,
// 99 fails and 100 or more passes. An unknown size passes.
bool within_size_limits(CrawlSettings const& settings, std::optional<std::uint64_t> size)
{
    if (!size) {
        return true;
    }
    if (settings.min_size != 0 && *size < settings.min_size) {
        return false;
    }
    return settings.max_size == 0 || *size <= settings.max_size;
}

// ---------------------------------------------------------------------------------------------
// AddressSet

AddressSet::Digest AddressSet::digest_of(std::string_view address)
{
    // Fetched once: a lookup by name on every call would cost more than the digest itself.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (sha256 == nullptr || EVP_Digest(address.data(), address.size(), md.data(), &length, sha256, nullptr) != 1 ||
        length < 16) {
        throw std::runtime_error{"SHA-256 is not available"};
    }
    Digest digest;
    // The halves follow the machine's byte order, which does not matter while digests are only
    // compared with each other in memory.
    std::memcpy(&digest.high, md.data(), sizeof digest.high);
    std::memcpy(&digest.low, md.data() + sizeof digest.high, sizeof digest.low);
    return digest;
}

bool AddressSet::contains(std::string_view address) const { return digests_.contains(digest_of(address)); }

// True only when the address was new; `consider_file` relies on this to test and record in one
// step.
bool AddressSet::insert(std::string_view address) { return digests_.insert(digest_of(address)).second; }

// ---------------------------------------------------------------------------------------------
// Crawler

Crawler::Crawler(CrawlSettings settings, url::Url const& start, std::shared_ptr<CrawlReporter> reporter)
    : settings_(std::move(settings)),
      start_key_(site_key(start)),
      file_types_(normalize_file_types(settings_.file_types)),
      reporter_(std::move(reporter))
{
    // Later lookups use addresses without fragment, so `start` must have none for a link back to
    // it to be recognised.
    visited_.insert(start.href());
    page_queue_.push_back(PageEntry{.address = start, .page_address = start, .start = true});
}

void Crawler::handle_links(PageEntry const& entry, url::Url const& final_address, std::vector<std::string> const& links,
                           std::uint32_t budget)
{
    for (auto const& link : links) {
        if (too_many_files_) {
            return;
        }
        auto parsed = url::parse(link);
        if (!parsed) {
            continue;
        }
        auto address = without_fragment(*parsed);
        auto const extension = url_extension(address);
        bool is_file = false;
        // With types {"pdf"}, "a.pdf" is a file, "a.zip" is dropped, and "a.php" or a path without
        // extension goes on as a page. A page extension named in the list makes its links files,
        // which are then not crawled.
        if (!file_types_.empty()) {
            if (std::ranges::find(file_types_, extension) != file_types_.end()) {
                is_file = true;
            } else if (!extension.empty() && !is_page_extension(extension)) {
                continue;
            }
        } else {
            is_file = !extension.empty() && !is_page_extension(extension);
        }
        if (is_file) {
            consider_file(address, final_address, std::nullopt);
            continue;
        }

        // Skips only this link: later ones may still be files, which need no place in the page
        // queue.
        if (page_queue_.size() >= budget) {
            continue;
        }
        auto const& text = address.href();
        if (excluded(settings_.exclude_patterns, text) || visited_.contains(text)) {
            continue;
        }
        // The depths are at most 20 and 5, so adding one never wraps.
        PageEntry next{.address = address, .page_address = final_address, .depth = entry.depth + 1};
        // `depth` grows on every hop, other sites included, so a link back to the start site is
        // held to the whole distance travelled. `other_sites_depth` is not carried over to a
        // same-site page.
        if (same_site(start_key_, address)) {
            if (next.depth > settings_.depth) {
                continue;
            }
        } else {
            next.other_sites_depth = entry.other_sites_depth + 1;
            if (settings_.same_site_only || next.other_sites_depth > settings_.other_sites_depth) {
                continue;
            }
        }
        // Marked when queued, not when fetched, so two pages linking here queue it once. Links
        // refused above stay unmarked and can still be taken from a shallower page.
        visited_.insert(text);
        page_queue_.push_back(std::move(next));
    }
}

void Crawler::consider_file(url::Url const& file, url::Url const& page, std::optional<std::uint64_t> size)
{
    auto const& text = file.href();
    // Exclusion wins when both lists match.
    if (!included(settings_.include_patterns, text) || excluded(settings_.exclude_patterns, text)) {
        return;
    }
    if (!seen_files_.insert(text)) {
        return;
    }
    GrabbedFile record{.url = text,
                       .file_name = file_name_for(file),
                       .ext = url_extension(file),
                       .size = size,
                       .page_url = page.href()};
    // A probe is needed only when a size limit is set and the size is unknown; everything else is
    // listed at once.
    if (size || !settings_.has_size_limit) {
        add_file(std::move(record));
    } else {
        probe_queue_.push_back(std::move(record));
    }
}

void Crawler::add_file(GrabbedFile file)
{
    if (too_many_files_) {
        return;
    }
    if (settings_.has_size_limit && !within_size_limits(settings_, file.size)) {
        return;
    }
    // Checked after the size limits, so the flag is raised by the first acceptable file beyond
    // `MaxFiles`, not by reaching that number exactly. `handle_links` then stops at its next link.
    if (files_found_ >= MaxFiles) {
        too_many_files_ = true;
        return;
    }
    ++files_found_;
    reporter_->file_found(std::move(file));
}

}  // namespace zorv_core::grabber::crawl
