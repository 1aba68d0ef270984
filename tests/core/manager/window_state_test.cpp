// The registry of grabber runs: runs read by id, cancelled by id or all at once, and finished
// ones dropped beyond their limit.
#include "core/manager/window_state.hpp"
#include <gtest/gtest.h>
#include "core/base/json.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace json = zorv_core::json;
using zorv_core::manager::GrabberRun;
using zorv_core::manager::GrabberState;
using zorv_core::manager::WindowState;

std::shared_ptr<GrabberRun> registry_run(std::uint64_t id, bool running)
{
    auto run = std::make_shared<GrabberRun>();
    run->state.id = id;
    run->state.running = running;
    run->state.done = !running;
    return run;
}

std::vector<std::uint64_t> registered_runs(WindowState const& w, std::uint64_t last)
{
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= last; ++id) {
        if (w.grabber_state(id).has_value()) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::uint64_t> run_ids(std::uint64_t first, std::uint64_t last)
{
    std::vector<std::uint64_t> ids;
    for (auto id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// Finished grabber runs beyond five go oldest first; running runs neither go nor count. A
// finished run stays readable, with `done` set, until then.
TEST(WindowStateTest, oldestFinishedGrabberRunsGoBeyondTheLimit)
{
    struct Case {
        char const* name;
        std::uint64_t finished;  // ids 1..finished
        std::uint64_t running;   // the ids after them
        std::vector<std::uint64_t> left;
    };
    Case const cases[] = {
        {"at the limit", 5, 0, run_ids(1, 5)},
        {"over the limit, some running", 7, 3, run_ids(3, 10)},
        {"running ones do not count", 4, 6, run_ids(1, 10)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WindowState w;
        for (std::uint64_t id = 1; id <= c.finished + c.running; ++id) {
            w.put_grabber(id, registry_run(id, id > c.finished));
        }
        w.expire();
        EXPECT_EQ(registered_runs(w, c.finished + c.running), c.left);
    }
}

TEST(WindowStateTest, grabberStateIsACopyTakenUnderTheRunsLock)
{
    WindowState w;
    EXPECT_FALSE(w.grabber_state(9));
    auto run = registry_run(9, true);
    w.put_grabber(9, run);
    {
        std::lock_guard lock{run->mutex};
        run->state.running = false;
        run->state.done = true;
        run->state.files.push_back({.url = "http://h/a.zip",
                                    .file_name = "a.zip",
                                    .ext = "zip",
                                    .size = std::nullopt,
                                    .page_url = "http://h/"});
    }
    auto const state = w.grabber_state(9).value();
    EXPECT_TRUE(state.done);
    EXPECT_EQ(json::to_text(state),
              R"({"id":9,"running":false,"pagesExplored":0,"pagesQueued":0,"files":[{"url":"http://h/a.zip",)"
              R"("fileName":"a.zip","ext":"zip","size":null,"pageUrl":"http://h/"}],"errors":0,"currentUrl":null,)"
              R"("done":true})");
}

// Cancelling reaches only the named run's token, an unknown id is no failure, and cancelling
// every run leaves each registered with its state.
TEST(WindowStateTest, cancellingAGrabberRunFlagsItsTokenAndKeepsTheRun)
{
    WindowState w;
    auto first = registry_run(1, true);
    auto second = registry_run(2, true);
    w.put_grabber(1, first);
    w.put_grabber(2, second);
    w.cancel_grabber(7);
    w.cancel_grabber(1);
    EXPECT_TRUE(first->token.cancelled());
    EXPECT_FALSE(second->token.cancelled());
    w.cancel_grabbers();
    EXPECT_TRUE(second->token.cancelled());
    EXPECT_EQ(w.grabber_count(), 2u);
    EXPECT_TRUE(w.grabber_state(2).has_value());
}

}  // namespace
