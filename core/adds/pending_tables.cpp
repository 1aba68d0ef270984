/*
 * Keeps additions and link lists in two maps keyed by id, each behind a mutex of its own. An entry
 * goes in with a put, can be read as a copy by a find, and leaves through a take or the sweep in
 * `expire`. Callers get values, not references, so what they hold needs no lock.
 */
#include "core/adds/pending_tables.hpp"

#include <utility>

namespace zorv_core::adds {

namespace {

template <class Map>
auto take_from(std::mutex& mutex, Map& map, std::uint64_t id) -> std::optional<typename Map::mapped_type>
{
    // Declared outside the locked block so that the value is moved out and the node destroyed
    // after the lock is released. Of two callers racing for one id, one gets the entry and the
    // other none.
    typename Map::node_type node;
    {
        std::lock_guard lock{mutex};
        node = map.extract(id);
    }
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace

void PendingTables::put(PendingAdd add)
{
    // Copied out first: the key must not refer into the record that the same call moves from.
    auto const id = add.view.id;
    std::lock_guard lock{adds_mutex_};
    adds_.insert_or_assign(id, std::move(add));
}

std::optional<PendingAdd> PendingTables::find(std::uint64_t id) const
{
    std::lock_guard lock{adds_mutex_};
    auto const it = adds_.find(id);
    if (it == adds_.end()) return std::nullopt;
    return it->second;
}

std::optional<PendingAdd> PendingTables::take(std::uint64_t id) { return take_from(adds_mutex_, adds_, id); }

void PendingTables::put_links(PendingLinks list)
{
    auto const id = list.id;
    std::lock_guard lock{links_mutex_};
    links_.insert_or_assign(id, std::move(list));
}

std::optional<PendingLinks> PendingTables::find_links(std::uint64_t id) const
{
    std::lock_guard lock{links_mutex_};
    auto const it = links_.find(id);
    if (it == links_.end()) return std::nullopt;
    return it->second;
}

std::optional<PendingLinks> PendingTables::take_links(std::uint64_t id) { return take_from(links_mutex_, links_, id); }

void PendingTables::expire(Clock::time_point now)
{
    {
        std::lock_guard lock{adds_mutex_};
        std::erase_if(adds_, [now](auto const& item) {
            auto const age = now > item.second.created ? now - item.second.created : Clock::duration::zero();
            // The cast drops fractions: an age of 3599.9 s counts as 3599 and stays, 3600 s goes.
            return std::chrono::duration_cast<std::chrono::seconds>(age) >= PendingLifetime;
        });
    }
    // The block above has already released the other lock. The map's first key is the lowest id,
    // hence the oldest list: with 22 lists, two go.
    std::lock_guard lock{links_mutex_};
    while (links_.size() > MaxPendingLists) links_.erase(links_.begin());
}

}  // namespace zorv_core::adds
