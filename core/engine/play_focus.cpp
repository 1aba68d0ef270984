/*
 * Keeps a short list of the positions a player reads and hands it out in the order they are
 * wanted. A touch either moves a nearby entry or adds one, and only an added one calls the
 * listener. Entries, table and listener share one mutex. The listener is copied under it and
 * called after its release, so that it can call back into this object without deadlock.
 */
#include "core/engine/play_focus.hpp"

#include <algorithm>

namespace zorv_core::engine {

namespace {

// The smaller is taken from the larger because an unsigned difference would wrap.
std::uint64_t focus_distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void PlayFocus::forget_stale(Clock::time_point now)
{
    // An entry touched "later than now" (a caller's clock behind another's) stays.
    std::erase_if(entries_, [&](Entry const& e) { return e.touched_at <= now && now - e.touched_at >= Expiry; });
}

void PlayFocus::touch(std::uint64_t position, Read read, Clock::time_point now)
{
    std::optional<Clock::time_point> const waited = read == Read::Waiting ? std::optional{now} : std::nullopt;
    std::function<void()> listener;
    {
        std::lock_guard lock{mutex_};
        // With an entry at 4000000, a read at 10000000 is 6000000 away and moves it; a read at
        // 13000000 is 9000000 away and becomes a new position.
        auto const near = std::find_if(entries_.begin(), entries_.end(), [&](Entry const& e) {
            return focus_distance(e.position, position) <= MergeDistance;
        });
        if (near != entries_.end()) {
            near->touched_at = now;
            // A served read leaves an earlier waiting mark in place; the mark lapses by age.
            if (waited) near->waited_at = waited;
            // Reading the same position again keeps its set_at, so repeated reads do not lift it
            // in the order.
            if (near->position != position) {
                near->position = position;
                near->set_at = now;
            }
            return;
        }
        // Stale entries go first, so that a live one gives way only when the list is still full.
        forget_stale(now);
        if (entries_.size() >= MaxPositions) {
            auto const oldest = std::min_element(entries_.begin(), entries_.end(), [](Entry const& a, Entry const& b) {
                return a.touched_at < b.touched_at;
            });
            entries_.erase(oldest);
        }
        entries_.push_back({position, now, now, waited});
        listener = listener_;
    }
    if (listener) {
        listener();
    }
}

std::vector<std::uint64_t> PlayFocus::wanted_positions(Clock::time_point now)
{
    std::lock_guard lock{mutex_};
    forget_stale(now);
    // A reader stamped "later than now" waits as well.
    auto const waits = [now](Entry const& e) { return e.waited_at && now - *e.waited_at < WaitingWindow; };
    auto ordered = entries_;
    // A position taken up 5 s ago whose reader found no bytes 0.2 s ago comes before one taken up
    // 1 s ago and served.
    std::stable_sort(ordered.begin(), ordered.end(), [&](Entry const& a, Entry const& b) {
        if (waits(a) != waits(b)) return waits(a);
        return a.set_at > b.set_at;
    });
    std::vector<std::uint64_t> positions;
    positions.reserve(ordered.size());
    for (auto const& e : ordered) {
        positions.push_back(e.position);
    }
    return positions;
}

void PlayFocus::notify()
{
    std::function<void()> listener;
    {
        std::lock_guard lock{mutex_};
        listener = listener_;
    }
    if (listener) {
        listener();
    }
}

void PlayFocus::set_table(segments::SharedTable table)
{
    std::lock_guard lock{mutex_};
    table_ = std::move(table);
}

segments::SharedTable PlayFocus::table() const
{
    std::lock_guard lock{mutex_};
    return table_;
}

void PlayFocus::clear()
{
    std::lock_guard lock{mutex_};
    entries_.clear();
}

// Replaces the one listener; a call already under way still runs the copy it took.
void PlayFocus::on_change(std::function<void()> listener)
{
    std::lock_guard lock{mutex_};
    listener_ = std::move(listener);
}

}  // namespace zorv_core::engine
