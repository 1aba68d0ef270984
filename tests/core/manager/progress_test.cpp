// The manager's bookkeeping without any transfer: record updates, the progress tick, the end of
// a run, and the rules by which saved ranges are continued or a run starts over.
#include "core/base/json_value.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/run_resume.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace manager = zorv_core::manager;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using manager::ManagerCore;
using manager::ManagerEvent;
using store::DownloadRecord;
using store::DownloadStatus;

// Fixture that runs a real manager core over a store file in a temporary folder. Nothing ticks by
// itself here: a test changes state, calls emit_progress or finish_run by hand, then drains the
// events to see what that one call sent.
class BookkeepingTest : public ::testing::Test {
protected:
    BookkeepingTest()
    {
        auto opened = store::Store::open(temp / "zorv.db");
        EXPECT_TRUE(opened.has_value());
        mgr = std::make_shared<ManagerCore>(std::move(*opened), [] { return settings::Settings::defaults(); });
        events.emplace(*mgr->take_events());
    }

    // Builds a record in memory; a test has to insert it or commit it before the manager or the
    // store knows it. Records for different ids share one address and one file name, so the id is
    // what tells them apart.
    DownloadRecord record(std::uint64_t id) const
    {
        DownloadRecord r;
        r.id = id;
        r.url = "http://127.0.0.1:1/f";
        r.file_name = "f.bin";
        r.save_dir = (temp / "dl").string();
        r.category = "general";
        return r;
    }

    // Takes what is already waiting and returns at once when nothing is left. Events not drained
    // here would be counted with those of the next tick.
    std::vector<ManagerEvent> drain()
    {
        std::vector<ManagerEvent> out;
        while (auto e = events->try_receive()) {
            out.push_back(std::move(*e));
        }
        return out;
    }

    // Makes the entry running as a start would, without a task.
    std::shared_ptr<manager::DownloadRun> fake_run(std::uint64_t id)
    {
        // The record must have been inserted before, because begin_run gets the existing entry
        // through at(). The id goes into the running set and the entry gets its run under one
        // with_state call, so both agree when it returns.
        return mgr->with_state([&](ManagerCore::State& s) {
            s.running.insert(id);
            return manager::begin_run(s.downloads.at(id));
        });
    }

    // Members are destroyed in reverse order, so the folder has to stay declared first: it must
    // outlast the manager whose store file lies in it.
    zorv::test::TempFolder temp;
    std::shared_ptr<ManagerCore> mgr;
    // Optional because the receiver can be taken only after the constructor body has made the
    // manager.
    std::optional<manager::EventReceiver> events;
};

TEST_F(BookkeepingTest, recordUpdatesChangeMarkAndSave)
{
    // The fields start with values other than their defaults, so that the redownload case further
    // down has something to clear.
    auto r = record(1);
    r.size = 100;
    r.downloaded = 40;
    r.etag = "\"e\"";
    r.final_url = "http://127.0.0.1:1/g";
    r.temp_path = "/tmp/f.bin.zorvpart";
    r.resumable = true;
    r.queue_failures = 2;
    r.completion.action = store::WhenDoneAction::sleep;
    mgr->downloads().insert(r);

    // `update` makes the change through the manager, `expect` makes the same change by hand on the
    // expected record.
    struct Case {
        char const* what;
        std::function<bool()> update;
        std::function<void(DownloadRecord&)> expect;
    };
    // The cases run in order on one record, so each builds on the result of those before it. The
    // record starts with 40 of 100 bytes: a stop that reports 0 or 10 leaves 40, and one that
    // reports 500 is cut to the size, 100. Moving a case changes what the later ones must expect.
    Case const cases[] = {
        {"stopped with 0 bytes keeps the count", [&] { return mgr->downloads().mark_stopped(1, 0); },
         [](DownloadRecord& e) { e.status = DownloadStatus::stopped; }},
        {"stopped with fewer bytes never lowers", [&] { return mgr->downloads().mark_stopped(1, 10); },
         [](DownloadRecord&) {}},
        {"stopped with more bytes than the size", [&] { return mgr->downloads().mark_stopped(1, 500); },
         [](DownloadRecord& e) { e.downloaded = 100; }},
        {"failed by hand", [&] { return mgr->downloads().mark_failed(1, "boom", false); },
         [](DownloadRecord& e) {
             e.status = DownloadStatus::failed;
             e.error = "boom";
         }},
        {"failed in a queue", [&] { return mgr->downloads().mark_failed_in_queue(1, "again", std::string{"main"}); },
         [](DownloadRecord& e) {
             // The count goes from 2 to 3 here, while the failure by hand before it left the count
             // at 2. The status is already failed from that case.
             e.error = "again";
             e.queue_failures = 3;
         }},
        {"name", [&] { return mgr->downloads().set_file_name(1, "g.bin"); },
         [](DownloadRecord& e) { e.file_name = "g.bin"; }},
        {"locked name", [&] { return mgr->downloads().lock_file_name(1, "h.bin"); },
         [](DownloadRecord& e) {
             // Unlike the plain rename, this also sets the lock flag, which stays set through the
             // remaining cases.
             e.file_name = "h.bin";
             e.name_locked = true;
         }},
        {"work folder", [&] { return mgr->downloads().set_temp_path(1, "/tmp/x.zorvpart.d", "x.mp4"); },
         [](DownloadRecord& e) {
             e.temp_path = "/tmp/x.zorvpart.d";
             e.file_name = "x.mp4";
         }},
        {"done-action", [&] { return mgr->downloads().clear_done_action(1); },
         [](DownloadRecord& e) { e.completion.action = store::WhenDoneAction::none; }},
        {"redownload", [&] { return mgr->downloads().reset_for_redownload(1); },
         [](DownloadRecord& e) {
             // What is not listed stays: the size of 100, the name "x.mp4" and its lock survive
             // the reset, while the byte count and the three queue failures return to 0.
             e.downloaded = 0;
             e.status = DownloadStatus::stopped;
             e.error.reset();
             e.temp_path.reset();
             e.etag.reset();
             e.final_url.reset();
             e.resumable.reset();
             e.queue_failures = 0;
         }},
    };
    DownloadRecord expected = r;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Taking the marks also empties the set, so the check at the end of the loop sees just
        // what this update marked.
        mgr->downloads().take_changed();
        // Stops the test on failure, since every later case would compare against a record that is
        // already off.
        ASSERT_TRUE(c.update());
        c.expect(expected);
        EXPECT_EQ(*mgr->downloads().get_download(1), expected);
        // Read back from the store without any tick in between: the update itself has to write the
        // whole record.
        EXPECT_EQ(mgr->store().load_downloads(), std::vector{expected});
        EXPECT_EQ(mgr->downloads().take_changed(), std::unordered_set<std::uint64_t>{1});
    }

    // After the redownload case the record has size 100 and 0 bytes. Completion replaces both with
    // the final size, 123, and takes the name and folder it is given.
    EXPECT_TRUE(mgr->downloads().mark_completed(1, {.file_name = "final.bin", .save_dir = "/tmp/out", .size = 123}));
    auto const done = *mgr->downloads().get_download(1);
    EXPECT_EQ(done.status, DownloadStatus::completed);
    EXPECT_EQ(done.size, 123u);
    EXPECT_EQ(done.downloaded, 123u);
    EXPECT_EQ(done.file_name, "final.bin");
    EXPECT_EQ(done.save_dir, "/tmp/out");
    EXPECT_TRUE(done.completed_at);
    EXPECT_FALSE(done.temp_path);

    // A missing id changes nothing and says so.
    mgr->downloads().take_changed();
    EXPECT_FALSE(mgr->downloads().mark_failed(9, "x", true));
    EXPECT_FALSE(mgr->downloads().reset_for_redownload(9));
    EXPECT_TRUE(mgr->downloads().take_changed().empty());
    EXPECT_EQ(mgr->store().load_downloads().size(), 1u);
}

TEST_F(BookkeepingTest, progressTickSendsMarkedRunningAndRemovedOnce)
{
    for (std::uint64_t id : {1, 2, 3}) {
        mgr->downloads().insert(record(id));
    }
    // Three inserts have gone before, so this also shows that inserting a record does not mark it
    // for the tick.
    manager::emit_progress(*mgr);
    EXPECT_TRUE(drain().empty());  // nothing marked, running or removed: nothing sent

    auto run = fake_run(2);
    // Three ways into a tick at once: 1 is marked, 2 is running but unmarked, 3 is marked though
    // its record is gone. The tick must skip the mark of 3 instead of looking up a record, and
    // report that id as removed.
    mgr->with_state([](ManagerCore::State& s) {
        s.changed.insert(1);
        s.changed.insert(3);
        s.downloads.erase(3);  // marked, then deleted before the tick
        s.removed.push_back(3);
    });
    manager::emit_progress(*mgr);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    auto const* change = sent[0].get<ManagerEvent::DownloadsChanged>();
    ASSERT_TRUE(change);
    // Collected in a set because the order of the rows in the event is not part of the rule.
    std::set<std::uint64_t> rows;
    for (auto const& row : change->items) {
        rows.insert(row.id);
    }
    EXPECT_EQ(rows, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(change->removed, std::vector<std::uint64_t>{3});
    ASSERT_TRUE(sent[1].get<ManagerEvent::ActivityChanged>());
    EXPECT_TRUE(sent[1].get<ManagerEvent::ActivityChanged>()->active);

    // The running download is sent at every tick; activity is not repeated.
    manager::emit_progress(*mgr);
    // One row instead of two: the mark of 1 was used up by the tick before, and 2 is back because
    // it still runs.
    sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get<ManagerEvent::DownloadsChanged>()->items.size(), 1u);

    // The end of the run: sent one last time with the entry's own status, then activity off.
    run->log.push("last line");
    mgr->finish_run(2, *run);
    // The run's log has to be readable through the entry after the run has ended. The stored line
    // carries nine characters ahead of the pushed text, which the comparison skips.
    EXPECT_EQ(mgr->downloads().download_detail(2)->log.back().substr(9), "last line");
    manager::emit_progress(*mgr);
    sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].get<ManagerEvent::DownloadsChanged>()->items.at(0).id, 2u);
    EXPECT_FALSE(sent[1].get<ManagerEvent::ActivityChanged>()->active);
    manager::emit_progress(*mgr);
    EXPECT_TRUE(drain().empty());

    // A change of the queues goes out once, when marked.
    mgr->with_state([](ManagerCore::State& s) { s.queues_changed = true; });
    manager::emit_progress(*mgr);
    sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].get<ManagerEvent::QueuesChanged>(), nullptr);
    manager::emit_progress(*mgr);
    EXPECT_TRUE(drain().empty());
}

TEST_F(BookkeepingTest, finishOfAnOlderRunLeavesTheNewOneAlone)
{
    mgr->downloads().insert(record(1));
    auto old_run = fake_run(1);
    // Set by hand so that the first finish has a queue origin to clear.
    mgr->with_state([](ManagerCore::State& s) { s.downloads.at(1).started_by_queue = "main"; });
    mgr->finish_run(1, *old_run);
    EXPECT_FALSE(mgr->with_state([](ManagerCore::State& s) { return s.downloads.at(1).started_by_queue; }));
    auto new_run = fake_run(1);
    // The id is running again, but with another run. finish_run has to compare the run it gets
    // with the one the entry holds; going by the id alone, a late end of the old run would stop
    // the new one.
    mgr->finish_run(1, *old_run);
    EXPECT_TRUE(mgr->with_state([](ManagerCore::State& s) { return s.downloads.at(1).running(); }));
    mgr->finish_run(1, *new_run);
    EXPECT_FALSE(mgr->with_state([](ManagerCore::State& s) { return s.downloads.at(1).running(); }));
}

// ---------------------------------------------------------------------------------------------
// Restarts and saved ranges

TEST(RestartRule, changingFileAndRefusedRangesEachGiveThreeRestarts)
{
    struct Case {
        char const* what;
        bool refused;
        std::vector<char const*> prefixes;
    };
    // A changed file first restarts as before, the second time drops to one connection, the third
    // time starts over with that one. Refused ranges drop to one connection at once. In both cases
    // a fourth call returns nothing, which ends the restarts.
    Case const cases[] = {
        {"file changes every time",
         false,
         {"Restarting from the beginning: ", "Restarting with a single connection: ",
          "Restarting from the beginning: "}},
        {"ranges refused every time",
         true,
         {"Restarting with a single connection: ", "Restarting with a single connection: ",
          "Restarting with a single connection: "}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        manager::RestartState state;
        for (auto const* prefix : c.prefixes) {
            auto const line = manager::next_restart(state, c.refused, "why");
            ASSERT_TRUE(line);
            EXPECT_EQ(*line, std::string{prefix} + "why");
        }
        EXPECT_TRUE(state.single_connection);
        EXPECT_FALSE(manager::next_restart(state, c.refused, "why"));
    }
    // Refused ranges after a fresh start keep the one connection for good.
    manager::RestartState state;
    manager::next_restart(state, true, "r");
    // This is the second restart, where a changing file would normally cause the switch to one
    // connection. The refusal has already made it, so the plain wording comes instead.
    EXPECT_EQ(*manager::next_restart(state, false, "c"), "Restarting from the beginning: c");
}

TEST_F(BookkeepingTest, savedRangesAreContinuedOnlyWhenTheyFitTheFile)
{
    auto const part = temp / "f.bin.zorvpart";
    // The temporary stream closes at the end of the statement, so the file exists before the cases
    // run. Its single byte matches none of the saved counts; the cases depend on its presence.
    std::ofstream{part} << "x";
    using S = store::SavedSegment;
    struct Case {
        char const* what;
        std::optional<std::uint64_t> size;
        std::vector<S> rows;
        bool continues;
        std::optional<bool> resumable = true;
        bool has_part = true;
    };
    // `end` is inclusive, so 0 to 49 and 50 to 99 cover 100 bytes, while a second range from 51
    // leaves byte 50 out. A range from 0 to 99 holds 100 bytes, which makes 101 impossible.
    // Without a known size, the accepted form is a single open range from 0.
    Case const cases[] = {
        {"exact cover, stored out of order",
         100,
         {{.start = 50, .end = 99, .downloaded = 10}, {.start = 0, .end = 49, .downloaded = 50}},
         true},
        {"gap between ranges",
         100,
         {{.start = 0, .end = 49, .downloaded = 50}, {.start = 51, .end = 99, .downloaded = 0}},
         false},
        {"last end short of the size", 100, {{.start = 0, .end = 98, .downloaded = 5}}, false},
        {"range without end under a size", 100, {{.start = 0, .end = std::nullopt, .downloaded = 5}}, false},
        {"more bytes than the range holds", 100, {{.start = 0, .end = 99, .downloaded = 101}}, false},
        {"nothing saved", 100, {}, false},
        {"not resumable", 100, {{.start = 0, .end = 99, .downloaded = 5}}, false, false},
        {"resumability unknown", 100, {{.start = 0, .end = 99, .downloaded = 5}}, false, std::nullopt},
        {"partial file missing", 100, {{.start = 0, .end = 99, .downloaded = 5}}, false, true, false},
        {"empty file, complete ranges", 0, {{.start = 0, .end = std::nullopt, .downloaded = 0}}, true},
        {"empty file, incomplete range", 0, {{.start = 0, .end = 9, .downloaded = 3}}, false},
        {"no size, one open range", std::nullopt, {{.start = 0, .end = std::nullopt, .downloaded = 7}}, true},
        {"no size, open range later on", std::nullopt, {{.start = 5, .end = std::nullopt, .downloaded = 7}}, false},
        {"no size, two ranges",
         std::nullopt,
         {{.start = 0, .end = 4, .downloaded = 5}, {.start = 5, .end = std::nullopt, .downloaded = 0}},
         false},
    };
    std::uint64_t id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh id per case keeps the ranges saved by one case out of the next.
        auto r = record(++id);
        r.size = c.size;
        r.resumable = c.resumable;
        r.temp_path = (c.has_part ? part : temp / "missing.zorvpart").string();
        mgr->store().commit_progress(r, c.rows);
        auto const resume = manager::saved_progress(mgr->store(), r);
        ASSERT_EQ(resume.has_value(), c.continues);
        if (resume) {
            EXPECT_EQ(resume->part_path, part);
            EXPECT_EQ(resume->size, c.size);
            // The table comes back sorted by start, with ids equal to positions, whatever the
            // stored order: in the first case the range from 50 was saved first and gets id 1.
            ASSERT_EQ(resume->table.list.size(), c.rows.size());
            for (std::size_t i = 0; i < resume->table.list.size(); ++i) {
                EXPECT_EQ(resume->table.list[i].id, i);
                EXPECT_TRUE(resume->table.list[i].idle());
                if (i > 0) {
                    EXPECT_GT(resume->table.list[i].start, resume->table.list[i - 1].start);
                }
            }
        }
    }
}

}  // namespace
