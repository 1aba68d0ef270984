// The downloads added together from one link list (a page's links, a batch pattern, pasted
// addresses, an imported file, the grabber's finds). A list's downloads open no windows of their
// own: their starts and ends show in the main window's rows, and the list says once, when every
// one of them has ended, how many finished and how many failed.
//
//   auto const list = watch.begin();
//   for (...) watch.join(list, id);              // before the download can start
//   if (auto end = watch.seal(list)) send(...);  // all of them ended already
//
// A download has ended when it completed or failed; one that is stopped, queued or not yet
// started keeps its list open, and one that fails and is started again is open again. A deleted
// download leaves its list. Once a list has told its end it is forgotten, and its downloads are
// single downloads from then on. Nothing of it is stored: after a restart the downloads of an
// unfinished list are single downloads.
//
// Any thread; one mutex of its own, never held while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zorv_core::manager {

class ListWatch {
public:
    // What a list tells at its end.
    struct End {
        std::uint64_t list = 0;
        std::size_t completed = 0;
        std::size_t failed = 0;
        bool operator==(End const&) const = default;
    };

    // A new list, open until `seal`; ids start at 1.
    std::uint64_t begin();
    // The download belongs to the list from now on. A download already in another list moves.
    void join(std::uint64_t list, std::uint64_t id);
    // No more downloads join: the list's end when all of its downloads have ended already. A list
    // that no download joined ends without a word.
    std::optional<End> seal(std::uint64_t list);

    // Whether the download belongs to a list that has not told its end.
    bool watched(std::uint64_t id) const;
    // The download runs again: open again in its list. Gives whether it belongs to one.
    bool started(std::uint64_t id);
    // The download completed or failed: its list's end when it was the last one open.
    std::optional<End> ended(std::uint64_t id, bool completed);
    // The downloads were deleted: the ends of the lists they leave with nothing open.
    std::vector<End> removed(std::vector<std::uint64_t> const& ids);

private:
    enum class Outcome : std::uint8_t { open, completed, failed };
    struct List {
        std::map<std::uint64_t, Outcome> members;
        std::size_t open = 0;
        bool sealed = false;
    };

    // The list's end when it is sealed and nothing is open; forgets the list then. Holds the mutex.
    std::optional<End> finish_if_done(std::uint64_t list);
    void set(List& list, std::uint64_t id, Outcome outcome);

    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, List> lists_;
    std::unordered_map<std::uint64_t, std::uint64_t> member_of_;
};

class EventSink;

// Tells a link list's end to the front end.
void send_list_end(EventSink const& events, ListWatch::End const& end);

}  // namespace zorv_core::manager
