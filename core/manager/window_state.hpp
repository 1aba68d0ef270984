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
struct GrabberRun {
    mutable std::mutex mutex;
    GrabberState state;  // guarded by mutex
    rt::CancelToken token;

    GrabberState copy() const;
    bool running() const;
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
