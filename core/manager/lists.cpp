/*
 * Keeps two maps in step under one mutex: the members of a list with their latest outcomes, and
 * the list a download belongs to. Starts and ends rewrite an outcome through `set`, which also
 * adjusts the list's open count. Sealing, an end or a deletion then asks `finish_if_done`, which
 * erases a finished list, so that its end is told once.
 */
#include "core/manager/lists.hpp"

#include "core/manager/events.hpp"

#include <utility>

namespace zorv_core::manager {

std::uint64_t ListWatch::begin()
{
    std::lock_guard lock{mutex_};
    auto const id = next_++;
    lists_.emplace(id, List{});
    return id;
}

// Keeps `open` equal to the number of members whose outcome is open: the old outcome is taken off
// before the new one counts. Setting an open member open again goes from 1 to 0 and back to 1. The
// caller holds the mutex.
void ListWatch::set(List& list, std::uint64_t id, Outcome outcome)
{
    auto [it, added] = list.members.try_emplace(id, outcome);
    if (!added) {
        if (it->second == Outcome::open) --list.open;
        it->second = outcome;
    }
    if (outcome == Outcome::open) ++list.open;
}

void ListWatch::join(std::uint64_t list, std::uint64_t id)
{
    std::lock_guard lock{mutex_};
    auto const found = lists_.find(list);
    if (found == lists_.end()) return;
    // Joining the same list again skips the move; `set` below then only reopens the member.
    if (auto const before = member_of_.find(id); before != member_of_.end() && before->second != list) {
        if (auto const old = lists_.find(before->second); old != lists_.end()) {
            if (auto const member = old->second.members.find(id); member != old->second.members.end()) {
                if (member->second == Outcome::open) --old->second.open;
                old->second.members.erase(member);
            }
        }
    }
    member_of_[id] = list;
    set(found->second, id, Outcome::open);
}

std::optional<ListWatch::End> ListWatch::finish_if_done(std::uint64_t list)
{
    auto const found = lists_.find(list);
    if (found == lists_.end() || !found->second.sealed || found->second.open > 0) return std::nullopt;
    End end{.list = list};
    for (auto const& [id, outcome] : found->second.members) {
        if (outcome == Outcome::completed) ++end.completed;
        if (outcome == Outcome::failed) ++end.failed;
        // Without this, `watched` would still answer true for downloads of a forgotten list.
        member_of_.erase(id);
    }
    lists_.erase(found);
    // The list is forgotten by now, but with no member left there is nothing to tell.
    if (end.completed + end.failed == 0) return std::nullopt;
    return end;
}

std::optional<ListWatch::End> ListWatch::seal(std::uint64_t list)
{
    std::lock_guard lock{mutex_};
    auto const found = lists_.find(list);
    if (found == lists_.end()) return std::nullopt;
    found->second.sealed = true;
    return finish_if_done(list);
}

bool ListWatch::watched(std::uint64_t id) const
{
    std::lock_guard lock{mutex_};
    return member_of_.contains(id);
}

bool ListWatch::started(std::uint64_t id)
{
    std::lock_guard lock{mutex_};
    auto const member = member_of_.find(id);
    if (member == member_of_.end()) return false;
    // A failed download that starts again raises the count from 0 to 1, which holds the end back.
    if (auto const list = lists_.find(member->second); list != lists_.end()) set(list->second, id, Outcome::open);
    return true;
}

std::optional<ListWatch::End> ListWatch::ended(std::uint64_t id, bool completed)
{
    std::lock_guard lock{mutex_};
    auto const member = member_of_.find(id);
    if (member == member_of_.end()) return std::nullopt;
    auto const list_id = member->second;
    auto const list = lists_.find(list_id);
    if (list == lists_.end()) return std::nullopt;
    set(list->second, id, completed ? Outcome::completed : Outcome::failed);
    return finish_if_done(list_id);
}

std::vector<ListWatch::End> ListWatch::removed(std::vector<std::uint64_t> const& ids)
{
    std::lock_guard lock{mutex_};
    std::vector<std::uint64_t> touched;
    for (auto const id : ids) {
        auto const member = member_of_.find(id);
        if (member == member_of_.end()) continue;
        auto const list_id = member->second;
        member_of_.erase(member);
        auto const list = lists_.find(list_id);
        if (list == lists_.end()) continue;
        if (auto const it = list->second.members.find(id); it != list->second.members.end()) {
            if (it->second == Outcome::open) --list->second.open;
            list->second.members.erase(it);
        }
        touched.push_back(list_id);
    }
    // Asked only after all the ids have left: with 5 open and 7 completed, deleting both must not
    // tell an end that counts 7. A list touched twice ends once, as the second call no longer
    // finds it.
    std::vector<End> ends;
    for (auto const list : touched) {
        if (auto end = finish_if_done(list)) ends.push_back(*end);
    }
    return ends;
}

void send_list_end(EventSink const& events, ListWatch::End const& end)
{
    events.send(ManagerEvent::ListFinished{.completed = end.completed, .failed = end.failed});
}

}  // namespace zorv_core::manager
