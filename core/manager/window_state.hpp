// What the shell keeps only while a window shows it: the grabber runs, which the grabber window
// polls. The map has a lock of its own, held only for one lookup, copy or removal and never
// together with one of the manager's locks.
//
// Finished grabber runs beyond the newest few go whenever a run is put in.
#pragma once

#include "core/base/json_record.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_lib::shell {

namespace json = zorv_core::json;

// One file a grabber run found.
struct GrabbedFile {
    std::string url;
    std::string file_name;
    std::string ext;
    std::optional<std::uint64_t> size;
    std::string page_url;
    bool operator==(GrabbedFile const&) const = default;
};

constexpr auto json_record(json::Tag<GrabbedFile>)
{
    using G = GrabbedFile;
    return json::record<G>("GrabbedFile", json::field<&G::url>("url"), json::field<&G::file_name>("fileName"),
                           json::field<&G::ext>("ext"), json::field<&G::size>("size"),
                           json::field<&G::page_url>("pageUrl"));
}

// What the grabber window shows of one run.
struct GrabberState {
    std::uint64_t id = 0;
    bool running = true;
    std::uint32_t pages_explored = 0;
    std::uint32_t pages_queued = 0;
    std::vector<GrabbedFile> files;
    std::uint32_t errors = 0;
    std::optional<std::string> current_url;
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

// A grabber run as the shell holds it; the run's task shares it and updates the state under
// its lock.
struct GrabberRun {
    mutable std::mutex mutex;
    GrabberState state;  // guarded by mutex

    GrabberState copy() const;
    bool running() const;
};

// At most this many finished grabber runs are kept; running ones always stay.
inline constexpr std::size_t MaxFinishedGrabberRuns = 5;

class WindowRecords {
public:
    // ---- Grabber runs ----------------------------------------------------------------------

    // Puts the run in, then lets finished runs beyond the limit go (`expire`).
    void put_grabber(std::uint64_t id, std::shared_ptr<GrabberRun> run);
    // A copy of the run's state, taken under the run's lock, or none.
    std::optional<GrabberState> grabber_state(std::uint64_t id) const;

    // ---- Expiry ----------------------------------------------------------------------------

    // Drops the oldest finished grabber runs beyond 5; running ones neither go nor count. Run ids
    // grow with age.
    void expire();

    std::size_t grabber_count() const;

private:
    mutable std::mutex grabber_mutex_;
    std::map<std::uint64_t, std::shared_ptr<GrabberRun>> grabbers_;  // by grabber_mutex_; then a run's lock
};

}  // namespace zorv_lib::shell
