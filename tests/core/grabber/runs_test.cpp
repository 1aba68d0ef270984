// The registry of grabber runs: runs read by id, cancelled by id or all at once, and finished
// ones dropped beyond their limit.
#include "core/grabber/runs.hpp"
#include <gtest/gtest.h>
#include "core/base/json_codecs.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = zorv_core::json;
using GrabberRun = zorv_core::grabber::runs::Run;
using zorv_core::grabber::records::GrabberState;
using zorv_core::grabber::runs::Registry;

std::shared_ptr<GrabberRun> registry_run(std::uint64_t id, bool running)
{
    auto run = std::make_shared<GrabberRun>();
    run->state.id = id;
    run->state.running = running;
    run->state.done = !running;
    return run;
}

std::vector<std::uint64_t> registered_runs(Registry const& w, std::uint64_t last)
{
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= last; ++id) {
        if (w.find_state(id).has_value()) {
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
TEST(GrabberRunsTest, oldestFinishedGrabberRunsGoBeyondTheLimit)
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
        Registry w;
        for (std::uint64_t id = 1; id <= c.finished + c.running; ++id) {
            w.put(id, registry_run(id, id > c.finished));
        }
        w.expire();
        EXPECT_EQ(registered_runs(w, c.finished + c.running), c.left);
    }
}

TEST(GrabberRunsTest, grabberStateIsACopyTakenUnderTheRunsLock)
{
    Registry w;
    EXPECT_FALSE(w.find_state(9));
    EXPECT_FALSE(w.state_json(9));
    auto run = registry_run(9, true);
    w.put(9, run);
    {
        std::lock_guard lock{run->mutex};
        run->state.running = false;
        run->state.done = true;
    }
    run->add_file(
        {.url = "http://h/a.zip", .file_name = "a.zip", .ext = "zip", .size = std::nullopt, .page_url = "http://h/"});
    auto const state = w.find_state(9).value();
    EXPECT_TRUE(state.done);
    auto const text =
        R"({"id":9,"running":false,"pagesExplored":0,"pagesQueued":0,"files":[{"url":"http://h/a.zip",)"
        R"("fileName":"a.zip","ext":"zip","size":null,"pageUrl":"http://h/"}],"errors":0,"currentUrl":null,)"
        R"("done":true})";
    EXPECT_EQ(json::to_text(state), text);
    EXPECT_EQ(*w.state_json(9), text);
}

// The run keeps its files as JSON text; what it answers must be, byte for byte, the text of the
// whole state written as one record, and the records must read back from it.
TEST(GrabberRunsTest, grabberStateTextIsTheWholeStateRecordsText)
{
    using zorv_core::grabber::records::GrabbedFile;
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
        EXPECT_EQ(*run.json_text(), json::to_text(expected));
        EXPECT_EQ(run.copy(), expected);
    }
}

// The run shares one text of its state between reads and rewrites it in place when nobody holds
// it: after every kind of change the text read must be the whole state's, and a text a reader
// still holds must not move.
TEST(GrabberRunsTest, sharedGrabberStateTextFollowsEveryChangeAndHeldTextsStay)
{
    using zorv_core::grabber::records::GrabbedFile;
    auto const file_named = [](std::string const& name) {
        return GrabbedFile{
            .url = "http://h/" + name, .file_name = name, .ext = "zip", .size = 4096, .page_url = "http://h/"};
    };
    struct SharedTextStep {
        char const* name;
        bool hold_previous;  // a reader keeps the text read before this step
        std::vector<GrabbedFile> files_found;
        void (*change)(GrabberState&);
    };
    SharedTextStep const steps[] = {
        {"first file", false, {file_named("a.zip")}, [](GrabberState&) {}},
        {"a counter moves", false, {}, [](GrabberState& s) { s.pages_explored = 1; }},
        {"a counter moves while read", true, {}, [](GrabberState& s) { s.pages_queued = 12; }},
        {"files while read", true, {file_named("b.zip"), file_named("c.zip")}, [](GrabberState&) {}},
        {"a longer head and a file", false, {file_named("d.zip")}, [](GrabberState& s) { s.pages_explored = 123456; }},
        {"a shorter head", false, {}, [](GrabberState& s) { s.pages_explored = 7; }},
        {"the page in work", false, {}, [](GrabberState& s) { s.current_url = "http://h/p/1.html"; }},
        {"a file and an error while read", true, {file_named("e.zip")}, [](GrabberState& s) { ++s.errors; }},
        {"done",
         false,
         {},
         [](GrabberState& s) {
             s.running = false;
             s.done = true;
             s.current_url.reset();
         }},
    };
    GrabberRun run;
    GrabberState expected{.id = 3, .running = true};
    {
        std::lock_guard lock{run.mutex};
        run.state = expected;
    }
    auto previous = run.json_text();
    EXPECT_EQ(*previous, json::to_text(expected));
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        auto const held_text = *previous;
        if (!step.hold_previous) previous.reset();
        for (auto const& file : step.files_found) {
            run.add_file(file);
            expected.files.push_back(file);
        }
        {
            std::lock_guard lock{run.mutex};
            step.change(run.state);
        }
        step.change(expected);
        auto const now = run.json_text();
        EXPECT_EQ(*now, json::to_text(expected));
        EXPECT_EQ(run.json_text(), now) << "an unchanged state shares its text";
        if (previous) {
            EXPECT_EQ(*previous, held_text);
        }
        previous = now;
    }
    EXPECT_EQ(run.copy(), expected);
}

// Cancelling reaches only the named run's token, an unknown id is no failure, and cancelling
// every run leaves each registered with its state.
TEST(GrabberRunsTest, cancellingAGrabberRunFlagsItsTokenAndKeepsTheRun)
{
    Registry w;
    auto first = registry_run(1, true);
    auto second = registry_run(2, true);
    w.put(1, first);
    w.put(2, second);
    w.cancel(7);
    w.cancel(1);
    EXPECT_TRUE(first->token.cancelled());
    EXPECT_FALSE(second->token.cancelled());
    w.cancel_all();
    EXPECT_TRUE(second->token.cancelled());
    EXPECT_EQ(w.count(), 2u);
    EXPECT_TRUE(w.find_state(2).has_value());
}

}  // namespace
