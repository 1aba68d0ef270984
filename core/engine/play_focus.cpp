#include "core/engine/play_focus.hpp"

#include <algorithm>

namespace zorv_core::play {

void PlayFocus::touch(std::uint64_t position, Clock::time_point now)
{
    std::function<void()> listener;
    {
        std::lock_guard lock{mutex_};
        auto it =
            std::find_if(entries_.begin(), entries_.end(), [&](Entry const& e) { return e.position == position; });
        if (it == entries_.end()) {
            entries_.push_back({position, now, now});
        } else {
            it->touched_at = now;
        }
        listener = listener_;
    }
    if (listener) {
        listener();
    }
}

std::vector<std::uint64_t> PlayFocus::wanted_positions(Clock::time_point now)
{
    std::lock_guard lock{mutex_};
    std::erase_if(entries_, [&](Entry const& e) { return e.touched_at <= now && now - e.touched_at > Expiry; });
    auto ordered = entries_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](Entry const& a, Entry const& b) { return a.set_at > b.set_at; });
    std::vector<std::uint64_t> positions;
    positions.reserve(ordered.size());
    for (auto const& e : ordered) {
        positions.push_back(e.position);
    }
    return positions;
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
    table_.reset();
}

void PlayFocus::on_change(std::function<void()> listener)
{
    std::lock_guard lock{mutex_};
    listener_ = std::move(listener);
}

}  // namespace zorv_core::play
