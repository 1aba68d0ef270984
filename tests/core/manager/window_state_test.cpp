// The registry of grabber runs: runs read by id, cancelled by id or all at once, and finished
// ones dropped beyond their limit.
#include "core/manager/window_state.hpp"
#include <gtest/gtest.h>
#include "core/base/json.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
    EXPECT_FALSE(w.grabber_state_json(9));
    auto run = registry_run(9, true);
    w.put_grabber(9, run);
    {
        std::lock_guard lock{run->mutex};
        run->state.running = false;
        run->state.done = true;
    }
    run->add_file(
        {.url = "http://h/a.zip", .file_name = "a.zip", .ext = "zip", .size = std::nullopt, .page_url = "http://h/"});
    auto const state = w.grabber_state(9).value();
    EXPECT_TRUE(state.done);
    auto const text =
        R"({"id":9,"running":false,"pagesExplored":0,"pagesQueued":0,"files":[{"url":"http://h/a.zip",)"
        R"("fileName":"a.zip","ext":"zip","size":null,"pageUrl":"http://h/"}],"errors":0,"currentUrl":null,)"
        R"("done":true})";
    EXPECT_EQ(json::to_text(state), text);
    EXPECT_EQ(w.grabber_state_json(9), text);
}

// The run keeps its files as JSON text; what it answers must be, byte for byte, the text of the
// whole state written as one record, and the records must read back from it.
TEST(WindowStateTest, grabberStateTextIsTheWholeStateRecordsText)
{
    using zorv_core::manager::GrabbedFile;
    auto const numbered = [](int count) {
        std::vector<GrabbedFile> files;
        for (int i = 0; i < count; ++i) {
            auto const name = std::to_string(i) + ".zip";
            files.push_back({.url = "http://h/" + name,
                             .file_name = name,
                             .ext = "zip",
                             .size = i % 2 == 0 ? std::optional<std::uint64_t>{4096u * i} : std::nullopt,
                             .page_url = "http://h/"});
        }
        return files;
    };
    struct StateTextCase {
        char const* name;
        std::vector<GrabbedFile> files;
        std::optional<std::string> current_url;
        bool running;
    };
    StateTextCase const cases[] = {
        {"no files", {}, std::nullopt, true},
        {"one file, a page in work", numbered(1), "http://h/p?q=\"files\":[]", true},
        {"many files, finished", numbered(300), std::nullopt, false},
        {"names JSON must escape",
         {{.url = "http://h/q%22.zip",
           .file_name = "quote \" back \\ tab \t nl \n bell \x07 del \x7f é 😀",
           .ext = "",
           .size = 0,
           .page_url = "http://h/\u2028"},
          {.url = "http://h/b", .file_name = "", .ext = "zip", .size = UINT64_MAX, .page_url = "http://h/"}},
         "http://h/\"files\":[]",
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GrabberRun run;
        GrabberState expected{.id = 4,
                              .running = c.running,
                              .pages_explored = 17,
                              .pages_queued = 3,
                              .files = c.files,
                              .errors = 2,
                              .current_url = c.current_url,
                              .done = !c.running};
        {
            std::lock_guard lock{run.mutex};
            run.state = expected;
            run.state.files.clear();
        }
        for (auto const& file : c.files) run.add_file(file);
        EXPECT_EQ(run.json_text(), json::to_text(expected));
        EXPECT_EQ(run.copy(), expected);
    }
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
