// Additions that wait for the user's answer: pending additions (one address, with what its
// probe found) and pending link lists (a list of addresses). Each is a plain record by id; which
// window shows it is the shell's business. Neither is persisted: a restart closes those windows
// anyway.
//
// Each table has a lock of its own, held only for one insertion, look-up, copy, removal or sweep;
// none of them is ever held together with the state lock or with the other table's. Ids come from
// one counter that starts at 1 for both tables, so an addition and a list never share an id.
//
// The adding code fills and consumes the tables; the opening's once-a-second sweep drops additions
// older than an hour and keeps at most `MaxPendingLists` lists.
#pragma once

#include "core/base/json_record.hpp"
#include "core/manager/add_request.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::adds {

using manager::AddRequest;
using store::DownloadKind;

// Where a pending addition came from.
enum class PendingSource : std::uint8_t { browser, clipboard, cli, deeplink, manual, media };
constexpr std::array<std::string_view, 6> json_names(PendingSource)
{
    return {"browser", "clipboard", "cli", "deeplink", "manual", "media"};
}

// Where a pending link list came from.
enum class LinksSource : std::uint8_t { browser, batch, clipboard, import, grabber };
constexpr std::array<std::string_view, 5> json_names(LinksSource)
{
    return {"browser", "batch", "clipboard", "import", "grabber"};
}

// What the file-information window is shown of a pending addition.
struct PendingView {
    std::uint64_t id = 0;
    std::string url;
    std::optional<std::string> referer;
    std::optional<std::string> file_name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> mime;
    PendingSource source = PendingSource::manual;
    std::optional<std::string> page_url;
    std::optional<std::string> page_title;
    std::optional<DownloadKind> kind;
    bool has_cookies = false;
    // A download an intake matched as waiting for a new address.
    std::optional<std::uint64_t> refresh_target;

    bool operator==(PendingView const&) const = default;
};

constexpr auto json_record(json::Tag<PendingView>)
{
    using V = PendingView;
    return json::record<V>(
        "PendingAdd", json::field<&V::id>("id"), json::field<&V::url>("url"), json::field<&V::referer>("referer"),
        json::field<&V::file_name>("fileName"), json::field<&V::size>("size"), json::field<&V::mime>("mime"),
        json::field<&V::source>("source"), json::field<&V::page_url>("pageUrl"),
        json::field<&V::page_title>("pageTitle"), json::field<&V::kind>("kind"),
        json::field<&V::has_cookies>("hasCookies"), json::field<&V::refresh_target>("refreshTarget"));
}

struct PendingAdd {
    PendingView view;
    // Prepared from what the intake knew; a confirmation fills in what the user's request lacks.
    AddRequest request;
    std::chrono::steady_clock::time_point created;
};

// One row of a link list.
struct PendingLink {
    std::string url;                      // as the source gave it
    std::string text;                     // the link's text; empty when the source has none
    std::string file_name;                // the name the address suggests
    std::string ext;                      // that name's extension in lower case; empty when it has none
    std::optional<std::uint64_t> size{};  // bytes, when the source knows them

    bool operator==(PendingLink const&) const = default;
};

constexpr auto json_record(json::Tag<PendingLink>)
{
    using L = PendingLink;
    return json::record<L>("PendingLink", json::field<&L::url>("url"), json::field<&L::text>("text"),
                           json::field<&L::file_name>("fileName"), json::field<&L::ext>("ext"),
                           json::field<&L::size>("size"));
}

struct PendingLinks {
    std::uint64_t id = 0;
    LinksSource source = LinksSource::browser;
    std::optional<std::string> page_url;
    std::optional<std::string> referer;
    std::vector<PendingLink> links;  // in the source's order, no address text twice
    // What the source knew for every link (referrer, page, cookies, user agent ...).
    AddRequest request;

    bool operator==(PendingLinks const&) const = default;
};

// What the links window reads: the list without its template.
constexpr auto json_record(json::Tag<PendingLinks>)
{
    using P = PendingLinks;
    return json::record<P>("PendingLinks", json::field<&P::id>("id"), json::field<&P::source>("source"),
                           json::field<&P::page_url>("pageUrl"), json::field<&P::referer>("referer"),
                           json::field<&P::links>("links"));
}

// An addition this old or older is dropped by the housekeeping.
inline constexpr std::chrono::seconds PendingLifetime{3600};
// The housekeeping keeps the newest this many link lists.
inline constexpr std::size_t MaxPendingLists = 20;

class PendingTables {
public:
    using Clock = std::chrono::steady_clock;

    // The next id for an addition or a list; never 0, never reused while the program runs.
    std::uint64_t next_id() { return next_id_.fetch_add(1); }

    // An entry with the same id is replaced.
    void put(PendingAdd add);
    // A copy, the table unchanged.
    std::optional<PendingAdd> find(std::uint64_t id) const;
    // Removes and gives the addition; none when there is none.
    std::optional<PendingAdd> take(std::uint64_t id);

    void put_links(PendingLinks list);
    std::optional<PendingLinks> find_links(std::uint64_t id) const;
    std::optional<PendingLinks> take_links(std::uint64_t id);

    // Drops the additions created `PendingLifetime` or more before `now` (a creation after `now`
    // counts as age 0), then the oldest lists beyond `MaxPendingLists`; one table at a time.
    void expire(Clock::time_point now);

private:
    std::atomic<std::uint64_t> next_id_{1};
    mutable std::mutex adds_mutex_;
    std::map<std::uint64_t, PendingAdd> adds_;  // guarded by adds_mutex_
    mutable std::mutex links_mutex_;
    std::map<std::uint64_t, PendingLinks> links_;  // guarded by links_mutex_; ids grow with age
};

}  // namespace zorv_core::adds
