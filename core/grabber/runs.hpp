// The registry of grabber runs, which the grabber window polls and the service lock stops. The map
// has a lock of its own, held only to insert, look up, cancel or remove, and never together with
// another lock of the program; a run's own lock is taken after it, never before.
//
// Finished grabber runs beyond the newest few go whenever a run is put in and on the manager's
// once-a-second housekeeping.
#pragma once

#include "core/base/cancel.hpp"
#include "core/grabber/records.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::grabber::runs {

using records::GrabbedFile;
using records::GrabberState;

// A grabber run as the registry holds it; the run's task shares it and updates the state under
// its lock. Cancelling the token ends the crawl; the state stays.
//
// The window reads the whole state, files and all, on every change, and a run may list tens of
// thousands of files (megabytes of text). So the files are kept only as JSON text, written once as
// each is found, inside one text of the whole state that every reader shares: a read rebuilds it
// only when the state differs from the one it was built from, and then in place when no reader
// still holds it, so the run keeps one such text instead of a fresh one per read.
struct Run {
    mutable std::mutex mutex;
    GrabberState state;  // guarded by mutex; its `files` stays empty (see `add_file`)
    rt::CancelToken token;

    // Lists one more file; takes the lock.
    void add_file(GrabbedFile const& file);
    // The state's compact JSON text, files included, as `json::to_text` writes the full record.
    // Never null; the text stays as it is while held, and a later change makes a new one.
    std::shared_ptr<std::string const> json_text() const;
    // The state with its files, read back from their text: for callers that want the records.
    GrabberState copy() const;
    bool running() const;

private:
    // All by mutex. `text_` holds the state as it was when `head_` (its text without files) was
    // written, with `files_size_` bytes of files at `files_at_`; files found since wait in
    // `pending_`, joined by commas.
    mutable std::shared_ptr<std::string> text_;
    mutable std::string head_;
    mutable std::size_t files_at_ = 0;
    mutable std::size_t files_size_ = 0;
    mutable std::string pending_;
};

// At most this many finished grabber runs are kept; running ones always stay.
inline constexpr std::size_t MaxFinishedGrabberRuns = 5;

class Registry {
public:
    Registry() = default;
    Registry(Registry const&) = delete;
    Registry& operator=(Registry const&) = delete;

    // The id of a new run: 1, 2, ... never reused, taken only by a run that starts.
    std::uint64_t next_id() { return next_id_.fetch_add(1); }

    // Puts the run in, then lets finished runs beyond the limit go (`expire`).
    void put(std::uint64_t id, std::shared_ptr<Run> run);
    // A copy of the run's state, taken under the run's lock, or none.
    std::optional<GrabberState> find_state(std::uint64_t id) const;
    // The same state as its shared JSON text (`Run::json_text`), or null: what the window
    // reads.
    std::shared_ptr<std::string const> state_json(std::uint64_t id) const;
    // Cancels the run's token under the registry lock; an unknown id changes nothing. The run
    // stays registered with its files.
    void cancel(std::uint64_t id) const;
    // The same for every registered run (the service lock engaging).
    void cancel_all() const;

    // Drops the oldest finished grabber runs beyond 5; running ones neither go nor count. Run ids
    // grow with age.
    void expire();

    std::size_t count() const;

private:
    std::atomic<std::uint64_t> next_id_{1};
    mutable std::mutex grabber_mutex_;
    std::map<std::uint64_t, std::shared_ptr<Run>> grabbers_;  // by grabber_mutex_; then a run's lock
};

}  // namespace zorv_core::grabber::runs
