// The records the site grabber hands between its crawl and the rest of the program: one found
// file (`GrabbedFile`), the state of one run as the grabber window sees it (`GrabberState`), and
// the crawl's reporting interface (`CrawlReporter` with its `CrawlProgress`). The crawl knows
// the program only through `CrawlReporter`; the run's owner implements it.
//
//   struct Sink : records::CrawlReporter {
//       void file_found(records::GrabbedFile file) override { ... append under the state's lock ... }
//       void progress(records::CrawlProgress const& p) override { ... copy the counters ... }
//   };
//   std::string text = json::to_text(state);   // keys in the order of `json_record`
#pragma once

#include "core/base/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::grabber::records {

namespace json = zorv_core::json;

// One file a grabber run found.
struct GrabbedFile {
    std::string url{};                    // without fragment
    std::string file_name{};              // only shown: may hold any character
    std::string ext{};                    // lower case, possibly empty
    std::optional<std::uint64_t> size{};  // bytes; none when nobody said
    std::string page_url{};               // the page the link was found on
    bool operator==(GrabbedFile const&) const = default;
};

constexpr auto json_record(json::Tag<GrabbedFile>)
{
    using G = GrabbedFile;
    return json::record<G>("GrabbedFile", json::field<&G::url>("url"), json::field<&G::file_name>("fileName"),
                           json::field<&G::ext>("ext"), json::field<&G::size>("size"),
                           json::field<&G::page_url>("pageUrl"));
}

// What the grabber window shows of one run. The defaults are the state of a run just started.
struct GrabberState {
    std::uint64_t id = 0;
    bool running = true;
    std::uint32_t pages_explored = 0;
    std::uint32_t pages_queued = 0;
    std::vector<GrabbedFile> files{};
    std::uint32_t errors = 0;
    std::optional<std::string> current_url{};
    bool done = false;
    bool operator==(GrabberState const&) const = default;
};

constexpr auto json_record(json::Tag<GrabberState>)
{
    using G = GrabberState;
    return json::record<G>("GrabberState", json::field<&G::id>("id"), json::field<&G::running>("running"),
                           json::field<&G::pages_explored>("pagesExplored"),
                           json::field<&G::pages_queued>("pagesQueued"), json::field<&G::files>("files"),
                           json::field<&G::errors>("errors"), json::field<&G::current_url>("currentUrl"),
                           json::field<&G::done>("done"));
}

// The crawl's counters as it reports them after every turn of its loop and once at its end.
struct CrawlProgress {
    std::optional<std::string> current_url{};  // the page fetch started last; none at the end
    std::uint32_t pages_explored = 0;          // fetches that gave an HTML page
    // Pages still to come: min(budget left, queue length) + fetches in flight.
    std::uint32_t pages_queued = 0;
    std::uint32_t files_found = 0;  // files listed so far
    std::uint32_t errors = 0;       // failed page fetches
    bool operator==(CrawlProgress const&) const = default;
};

// Where a crawl reports. Called only from the crawl's own task, one call at a time; the
// calls must be quick (they run between network completions) and never throw.
class CrawlReporter {
public:
    virtual ~CrawlReporter() = default;
    // One listed file, in the order listed; each file once per run.
    virtual void file_found(GrabbedFile file) = 0;
    virtual void progress(CrawlProgress const& progress) = 0;
};

}  // namespace zorv_core::grabber::records
