// What the shell keeps only while a window shows it: the grabber runs, which the grabber window
// polls. The map has a lock of its own, held only for one lookup, copy or removal and never
// together with one of the manager's locks.
//
// Finished grabber runs beyond the newest few go whenever a run is put in.
#pragma once

#include "grabber/records.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_lib::shell {

// The records of a run are the grabber's own; the shell keeps its names for them.
using GrabbedFile = zorv_grabber::records::GrabbedFile;
using GrabberState = zorv_grabber::records::GrabberState;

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
