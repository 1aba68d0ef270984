/*
 * Checks plan_advance, which decides for one pass over a queue what to start, what to mark as
 * queued, whether the queue has ended and which settled items at its front the next pass may skip.
 * A Case holds both the queue and the expected plan; plan_for turns it into the planner's input
 * and expect_plans compares the results. The time is a constant and downloads are looked up
 * through a callback, so no manager or clock takes part. An expectation left out of a Case is
 * checked too, as an empty result.
 */
#include "core/queues/advance.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace store = zorv_core::store;
using namespace zorv_core::queues;
using store::DownloadStatus;

// A fixed time in milliseconds, larger than the ages passed to failed(), so that last_try_at stays
// positive.
constexpr std::int64_t Now = 10'000'000;

ItemState waiting()
{
    return {.running = false, .status = DownloadStatus::queued, .queue_failures = 0, .last_try_at = {}};
}
// Differs from waiting() in its status alone, and that decides the marking: a stopped item that
// finds no free place goes into to_queue, while a waiting one is already marked and is left out.
ItemState stopped()
{
    return {.running = false, .status = DownloadStatus::stopped, .queue_failures = 0, .last_try_at = {}};
}
ItemState running()
{
    return {.running = true, .status = DownloadStatus::downloading, .queue_failures = 0, .last_try_at = {}};
}
ItemState done()
{
    return {.running = false, .status = DownloadStatus::completed, .queue_failures = 0, .last_try_at = {}};
}
// Both arguments count: a failed item starts again when its failures are below the queue's limit
// of 3 and its last try lies at least 30 s back.
ItemState failed(std::uint32_t failures, std::int64_t ago_ms)
{
    return {
        .running = false, .status = DownloadStatus::failed, .queue_failures = failures, .last_try_at = Now - ago_ms};
}

using Ids = std::vector<std::uint64_t>;

using Items = std::vector<std::pair<std::uint64_t, std::optional<ItemState>>>;

// One pass: the queue and what the manager shows of it, then what the plan must hold.
struct Case {
    // The queue's items in order; an item without a state is no download any more.
    Case(std::string name, Items items) : name(std::move(name)), items(std::move(items)) {}

    Case& limit(std::uint32_t n) { return set(limit_, n); }
    Case& held(Ids ids) { return set(held_, std::move(ids)); }
    Case& sync() { return set(sync_, true); }
    Case& quota() { return set(quota_, true); }
    // A fill after a run ended, with the manager's runs (which may include downloads outside the
    // queue) and the prefix the last pass left.
    Case& fill(Ids runs, std::optional<SettledPrefix> settled = std::nullopt)
    {
        // Runs may name downloads that are not among the items, such as 99 below; plan_for gives
        // those a running state of their own.
        fill_ = true;
        runs_ = std::move(runs);
        return set(settled_, std::move(settled));
    }
    Case& reopened(std::uint64_t n) { return set(reopened_, n); }

    Case& starts(Ids ids) { return set(starts_, std::move(ids)); }
    Case& to_queue(Ids ids) { return set(to_queue_, std::move(ids)); }
    // Leaving this out expects the queue to go on, whereas finished(WhenDone{}) expects it to end
    // without an action.
    Case& finished(WhenDone w) { return set(finished_, std::optional{w}); }
    // Copies the reopened count as it stands at this call, so reopened() has to come earlier in
    // the chain; otherwise the expected prefix would carry the default 5.
    Case& settled_after(Ids ids)
    {
        return set(settled_after_, SettledPrefix{.items = std::move(ids), .at_count = reopened_});
    }

    std::string name;
    Items items;
    std::uint32_t limit_ = 2;
    Ids held_;
    bool sync_ = false;
    bool quota_ = false;
    bool fill_ = false;
    Ids runs_;
    std::optional<SettledPrefix> settled_;
    // Equals the at_count of the prefix used in the fill tests, so that prefix holds unless a case
    // calls reopened().
    std::uint64_t reopened_ = 5;
    Ids starts_;
    Ids to_queue_;
    std::optional<WhenDone> finished_;
    // Empty expects the plan to carry no prefix, which is not the same as settled_after({}), where
    // a prefix without items is expected.
    std::optional<SettledPrefix> settled_after_;

private:
    // Returns the Case itself so that the calls can be chained on a temporary; the finished Case
    // is then copied into the list before that temporary ends.
    template <typename T, typename V>
    Case& set(T& field, V&& value)
    {
        field = std::forward<V>(value);
        return *this;
    }
};

// Set as the done-action of each queue in plan_for, so a case that expects it shows that the
// queue's own action is passed on.
WhenDone const Shutdown{.action = WhenDoneAction::shutdown, .force = true};

AdvancePlan plan_for(Case const& c, int* lookups = nullptr)
{
    QueueRuntime q;
    q.queue.id = c.sync_ ? std::string{SyncQueueId} : "q-00000001";
    q.queue.files_at_once = c.limit_;
    q.queue.max_retries = 3;
    q.queue.when_done = Shutdown;
    std::map<std::uint64_t, ItemState> downloads;
    for (auto const& [id, state] : c.items) {
        q.queue.items.push_back(id);
        // An item without a state stays in the queue's list but gets no download, so its lookup
        // comes back empty, as for a download that was removed.
        if (state) {
            downloads.emplace(id, *state);
        }
    }
    for (auto const id : c.runs_) {
        // try_emplace leaves a state given by the items untouched and adds just the runs from
        // outside the queue.
        downloads.try_emplace(id, running());
    }
    q.held = {c.held_.begin(), c.held_.end()};
    // The callback refers to local variables and the settled pointer leads into the Case, so the
    // view is good for the call below and must not be kept.
    AdvanceView const view{
        .item = [&](std::uint64_t id) -> std::optional<ItemState> {
            if (lookups) {
                ++*lookups;
            }
            auto const it = downloads.find(id);
            return it == downloads.end() ? std::nullopt : std::optional{it->second};
        },
        .fill_only = c.fill_,
        .runs = c.runs_,
        .settled = c.settled_ ? &*c.settled_ : nullptr,
        .reopened_count = c.reopened_,
        .quota_used_up = c.quota_,
    };
    return plan_advance(q, view, Now);
}

void expect_plans(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const plan = plan_for(c);
        EXPECT_EQ(plan.starts, c.starts_);
        EXPECT_EQ(plan.to_queue, c.to_queue_);
        EXPECT_TRUE(plan.finished == c.finished_);
        // ASSERT leaves expect_plans altogether, so after a mismatch here the remaining cases of
        // the list do not run.
        ASSERT_EQ(plan.settled.has_value(), c.settled_after_.has_value());
        if (plan.settled) {
            EXPECT_EQ(plan.settled->items, c.settled_after_->items);
            EXPECT_EQ(plan.settled->at_count, c.settled_after_->at_count);
        }
    }
}

// The settled prefix ends at the first item that may still change: completed and vanished items
// belong to it, while a running, stopped, held or failed one stops it.
TEST(PlanAdvanceTest, startsRetriesMarksAndEndsAsTheItemsSay)
{
    // In the first case item 2 takes one of two places, item 3 gets the other, item 4 is marked
    // and item 5 is marked already. In the third, items 1 and 2 are passed over without using a
    // place, so 3 and 4 both start. At 29,999 ms a failed item may not start yet, but it keeps the
    // queue from ending.
    expect_plans({
        Case("running items count against the limit; the rest wait marked queued",
             {{1, done()}, {2, running()}, {3, waiting()}, {4, stopped()}, {5, waiting()}})
            .starts({3})
            .to_queue({4})
            .settled_after({1}),
        Case("a limit of 0 still starts one", {{1, stopped()}, {2, stopped()}})
            .limit(0)
            .starts({1})
            .to_queue({2})
            .settled_after({}),
        Case("held items and items out of retries are passed over",
             {{1, stopped()}, {2, failed(3, 60'000)}, {3, failed(2, 60'000)}, {4, stopped()}})
            .held({1})
            .starts({3, 4})
            .settled_after({}),
        Case("a failure under 30 s ago waits and keeps the queue running", {{1, done()}, {2, failed(1, 29'999)}})
            .settled_after({1}),
        Case("a failure 30 s ago starts again", {{1, done()}, {2, failed(1, 30'000)}}).starts({2}).settled_after({1}),
        Case("completed and gone items end the queue with its done-action",
             {{1, done()}, {2, std::nullopt}, {3, done()}})
            .finished(Shutdown)
            .settled_after({1, 2, 3}),
        Case("an empty queue ends", {}).finished(Shutdown).settled_after({}),
        Case("an item the user holds ends the queue without its done-action", {{1, done()}, {2, stopped()}})
            .held({2})
            .finished(WhenDone{})
            .settled_after({1}),
        Case("the synchronisation queue never ends", {{1, done()}}).sync().settled_after({1}),
        Case("a used-up quota starts and marks nothing", {{1, stopped()}, {2, stopped()}, {3, stopped()}})
            .quota()
            .settled_after({}),
        Case("a used-up quota does not keep a done queue running", {{1, done()}})
            .quota()
            .finished(Shutdown)
            .settled_after({1}),
    });
}

// After a run ended the advance fills the free places only: it skips the prefix settled by the
// last pass while nothing was reopened since, counts the running items from the manager's runs,
// and neither marks anything queued nor walks further than it must.
TEST(PlanAdvanceTest, fillStartsAfterTheSettledPrefixUpToTheFreePlaces)
{
    SettledPrefix const prefix{.items = {1, 2}, .at_count = 5};
    // With a limit of 2, run 10 takes a place and run 99 does not, as it is not in the queue; so
    // one item starts and item 4 is not marked. When the count is 6 instead of 5, the walk begins
    // at item 1 again. With both places taken, the settled prefix comes back empty although item 1
    // is done: the walk does not get that far.
    expect_plans({
        // Items 1 and 2 look waiting again only to show that they are not looked at.
        Case("the settled prefix is skipped",
             {{1, stopped()}, {2, stopped()}, {3, stopped()}, {10, running()}, {4, stopped()}})
            .fill({10, 99}, prefix)
            .starts({3}),
        Case("a reopened download voids the prefix",
             {{1, stopped()}, {2, done()}, {3, stopped()}, {10, running()}, {4, stopped()}})
            .fill({10, 99}, prefix)
            .reopened(6)
            .starts({1})
            .settled_after({}),
        Case("a list that no longer begins with the prefix voids it", {{2, done()}, {1, stopped()}, {3, stopped()}})
            .fill({}, prefix)
            .starts({1, 3})
            .settled_after({2}),
        Case("runs filling the limit start nothing and do not end the queue",
             {{1, done()}, {10, running()}, {11, running()}, {3, stopped()}})
            .fill({10, 11})
            .settled_after({}),
        Case("a fill that reaches the end with nothing left ends the queue", {{1, done()}, {2, done()}, {3, done()}})
            .fill({99}, prefix)
            .finished(Shutdown)
            .settled_after({1, 2, 3}),
    });
}

TEST(PlanAdvanceTest, fillOfALongQueueLooksAtFewItems)
{
    // Three running items and the stopped ones from 4 to 1999, which are 1996. A limit of 4 leaves
    // one place, so the fill can stop at item 4; the bound on lookups fails if it walks the whole
    // list.
    Items items{{1, running()}, {2, running()}, {3, running()}};
    for (std::uint64_t id = 4; id < 2000; ++id) {
        items.emplace_back(id, stopped());
    }
    int lookups = 0;
    EXPECT_EQ(plan_for(Case("fill", items).limit(4).fill({1, 2, 3}), &lookups).starts, Ids{4});
    EXPECT_LT(lookups, 10);

    // A full pass has to reach the end, because the stopped items without a place are to be
    // marked: 1996 less the one started are 1995.
    auto const whole = plan_for(Case("whole list", items).limit(4));
    EXPECT_EQ(whole.starts, Ids{4});
    EXPECT_EQ(whole.to_queue.size(), 1995u);
}

}  // namespace
