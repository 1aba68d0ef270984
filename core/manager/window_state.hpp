// The registry of grabber runs, which the grabber window polls and the service lock stops. The map
// has a lock of its own, held only to insert, look up, cancel or remove, and never together with
// one of the manager's other locks; a run's own lock is taken after it, never before.
//
// Finished grabber runs beyond the newest few go whenever a run is put in and on the manager's
// housekeeping tick.
#pragma once

#include "core/base/cancel.hpp"
#include "grabber/records.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::manager {

// The records of a run are the grabber's own; the manager keeps its names for them.
using GrabbedFile = zorv_grabber::records::GrabbedFile;
using GrabberState = zorv_grabber::records::GrabberState;

// A grabber run as the registry holds it; the run's task shares it and updates the state under
// its lock. Cancelling the token ends the crawl; the state stays.
//
// The window reads the whole state, files and all, on every change, and a run may list tens of
// thousands of files: so the files are kept only as their JSON text, written once as each is
// found, and a read writes the few other fields around that text instead of copying records.
struct GrabberRun {
    mutable std::mutex mutex;
    GrabberState state;  // guarded by mutex; its `files` stays empty (see `add_file`)
    rt::CancelToken token;

    // Lists one more file; takes the lock.
    void add_file(GrabbedFile const& file);
    // The state's compact JSON text, files included, as `json::to_text` writes the full record.
    std::string json_text() const;
    // The state with its files, read back from their text: for callers that want the records.
    GrabberState copy() const;
    bool running() const;

private:
    std::string files_text_;  // by mutex: the files' JSON objects joined by commas, in order found
};

// At most this many finished grabber runs are kept; running ones always stay.
inline constexpr std::size_t MaxFinishedGrabberRuns = 5;

class WindowState {
public:
    // ---- Grabber runs ----------------------------------------------------------------------

    // Puts the run in, then lets finished runs beyond the limit go (`expire`).
    void put_grabber(std::uint64_t id, std::shared_ptr<GrabberRun> run);
    // A copy of the run's state, taken under the run's lock, or none.
    std::optional<GrabberState> grabber_state(std::uint64_t id) const;
    // The same state as its JSON text (`GrabberRun::json_text`), or none: what the window reads.
    std::optional<std::string> grabber_state_json(std::uint64_t id) const;
    // Cancels the run's token under the registry lock; an unknown id changes nothing. The run
    // stays registered with its files.
    void cancel_grabber(std::uint64_t id) const;
    // The same for every registered run (the service lock engaging).
    void cancel_grabbers() const;

    // ---- Expiry ----------------------------------------------------------------------------

    // Drops the oldest finished grabber runs beyond 5; running ones neither go nor count. Run ids
    // grow with age.
    void expire();

    std::size_t grabber_count() const;

private:
    mutable std::mutex grabber_mutex_;
    std::map<std::uint64_t, std::shared_ptr<GrabberRun>> grabbers_;  // by grabber_mutex_; then a run's lock
};

}  // namespace zorv_core::manager
