// The ready check as the opened manager runs it, and the restart that a player opened on a running
// download asks for.
#include "core/play/ready.hpp"

#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

namespace manager = zorv_core::manager;

class ReadyTick : public zorv::test::OpenedManagerTest {
protected:
    void open_with(manager::ManagerOptions o)
    {
        auto opened = try_open(std::move(o));
        ASSERT_TRUE(opened) << opened.error();
        mgr = opened->manager;
        receiver.emplace(std::move(opened->events));
    }

    std::shared_ptr<manager::DownloadRun> run_of(std::uint64_t id)
    {
        return mgr->with_state([&](manager::Manager::State& s) { return s.downloads.at(id).run; });
    }
};

TEST_F(ReadyTick, theSchedulerTickRunsTheCheck)
{
    auto const calls = std::make_shared<std::atomic<int>>(0);
    auto o = options();
    o.scheduler_interval = std::chrono::milliseconds{5};
    o.player.ready_check = [calls](manager::Manager&) { ++*calls; };
    open_with(std::move(o));
    EXPECT_TRUE(zorv::test::eventually([&] { return calls->load() >= 3; }));
}

TEST_F(ReadyTick, aRestartEndsTheRunAndStartsANewOne)
{
    // The server's handler may still run after the test's body, so it owns what it serves.
    auto const file = std::make_shared<zorv::test::Resource>(zorv::test::Resource::generated(4 << 20));
    server.route("/file", [file](auto const& request) {
        auto reply = zorv::test::serve_resource(request, *file);
        reply.bytes_per_second = 64 << 10;
        return reply;
    });
    open_with(options());
    add(record(1, "/file"));
    mgr->start({1});
    ASSERT_TRUE(zorv::test::eventually([&] { return run_of(1) != nullptr; }));
    auto const first = run_of(1);

    runtime.spawn(zorv_core::play::restart_download(mgr, 1)).wait();
    EXPECT_TRUE(first->ended.is_open()) << "the first run ended before the start";
    EXPECT_TRUE(zorv::test::eventually([&] {
        auto const now = run_of(1);
        return now != nullptr && now != first;
    }));
}

}  // namespace
