// The scheduling policy on a fake clock: connections are not run, only started and ended by the
// test, so each rule (growth steps, holds, the player's focus, stalls) shows in the exact tick
// where it acts.
#include "core/engine/policy.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace std::chrono_literals;
namespace engine = zorv_core::engine;
namespace segments = zorv_core::segments;
namespace rt = zorv_core::rt;
using engine::ConnectionOutcome;
using engine::RunResult;
using zorv::test::FakeClock;

constexpr std::uint64_t MiB = 1 << 20;

class NullSink final : public engine::ProgressSink {
public:
    zorv::Expected<engine::FirstAnswer> apply_first_answer(std::uint64_t, zorv_core::http_source::OpenAnswer const&,
                                                           segments::SegmentTable const&) override
    {
        return engine::FirstAnswer{};
    }
    zorv::Expected<void> save_progress(std::uint64_t, std::optional<std::uint64_t>,
                                       segments::SegmentTable const&) override
    {
        return {};
    }
    zorv_core::limiter::Limiter& global_limiter() override { return limiter_; }
    void count_traffic(std::uint64_t) override {}

private:
    zorv_core::limiter::Limiter limiter_;
};

// One run's policy with a launcher that only records what it starts. At every tick each running
// connection receives 64 KiB (or what `bytes_per_tick` says) unless the test silences it.
class PolicyHarness {
public:
    PolicyHarness(segments::SegmentTable table, std::uint32_t target, bool dynamic)
    {
        zorv_core::store::DownloadRecord record;
        record.max_connections = target;
        run = std::make_shared<engine::DownloadRun>(record, std::vector<std::string>{}, clock);
        auto shared = std::make_shared<segments::SharedSegmentTable>();
        shared->table = std::move(table);
        auto file = zorv_platform::File::open(folder / "part", {.write = true, .create = true});
        EXPECT_TRUE(file.has_value());
        auto [sender, receiver] = rt::channel<engine::Event>();
        receiver_.emplace(std::move(receiver));
        engine::RunParams params;
        params.clock = clock;
        ctx = std::make_shared<engine::RunContext>(params, run, sink, nullptr, shared, 1, std::move(*file),
                                                   std::nullopt, dynamic, sender);
        policy = std::make_unique<engine::Policy>(
            ctx, [this](std::uint32_t id, std::uint32_t segment, std::unique_ptr<zorv_core::http_source::BodyStream>) {
                tokens.emplace(id, ctx->connection_token(id));
                segment_of[id] = segment;
                running.insert(id);
                ++launches;
            });
    }

    // Moves the clock by `step`, lets the running connections receive, and runs one management
    // step as the run's tick does.
    void tick(std::chrono::milliseconds step = 250ms)
    {
        clock->advance(step);
        for (auto const id : running) {
            if (!silent.contains(id)) {
                auto const it = bytes_per_tick.find(id);
                ctx->received(id, it == bytes_per_tick.end() ? 64 << 10 : it->second);
            }
        }
        std::uint64_t largest = 0;
        {
            std::lock_guard lock{ctx->table->mutex};
            largest = segments::largest_remaining(ctx->table->table);
        }
        policy->manage(0, largest);
    }

    void end(std::uint32_t id, ConnectionOutcome const& outcome)
    {
        running.erase(id);
        policy->connection_ended(id, outcome);
    }

    // Connections stopped by the policy (their token cancelled).
    std::size_t cancelled() const
    {
        return static_cast<std::size_t>(
            std::count_if(tokens.begin(), tokens.end(), [](auto const& entry) { return entry.second.cancelled(); }));
    }

    bool logged(std::string_view text) const
    {
        auto const lines = run->log.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](std::string const& line) { return line.find(text) != std::string::npos; });
    }

    zorv::test::TempFolder folder;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    NullSink sink;
    std::shared_ptr<engine::DownloadRun> run;
    std::shared_ptr<engine::RunContext> ctx;
    std::unique_ptr<engine::Policy> policy;
    std::set<std::uint32_t> running;
    std::set<std::uint32_t> silent;
    std::map<std::uint32_t, std::uint64_t> bytes_per_tick;
    std::map<std::uint32_t, rt::CancelToken> tokens;
    std::map<std::uint32_t, std::uint32_t> segment_of;
    int launches = 0;

    // The next event a connection sent the run, waiting up to `limit` for it.
    std::optional<engine::Event> next_event(std::chrono::milliseconds limit = 5s)
    {
        std::optional<engine::Event> event;
        zorv::test::eventually([&] { return (event = receiver_->try_receive()).has_value(); }, limit);
        return event;
    }

private:
    std::optional<rt::Receiver<engine::Event>> receiver_;
};

segments::SegmentTable idle_ranges(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges)
{
    segments::SegmentTable table;
    for (auto const& [start, end] : ranges) {
        table.list.push_back(
            {.end = end, .connection = std::nullopt, .start = start, .downloaded = 0, .id = table.next_id++});
    }
    return table;
}

TEST(PolicyTest, connectionsDoubleEveryHalfSecondWhileEveryOneReceives)
{
    struct Case {
        char const* name;
        std::uint64_t size;
        std::uint32_t target;
        bool dynamic;
        bool first_silent;                  // the first connection never receives a byte
        std::vector<std::uint32_t> counts;  // running after each 250 ms tick
    };
    Case const cases[] = {
        {"target 8: 1, 2, 4, 8", 64 * MiB, 8, true, false, {2, 2, 4, 4, 8, 8, 8, 8}},
        {"target 3 stops at 3", 64 * MiB, 3, true, false, {2, 2, 3, 3, 3, 3}},
        {"a connection without data blocks every addition", 64 * MiB, 8, true, true, {1, 1, 1, 1, 1, 1}},
        {"less than 128 KiB left: no addition", 100 << 10, 8, true, false, {1, 1, 1, 1}},
        {"no dynamic splitting: one connection for good", 64 * MiB, 8, false, false, {1, 1, 1, 1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyHarness h{segments::initial_plan(c.size), c.target, c.dynamic};
        h.policy->start_first_connections(nullptr, false);
        ASSERT_EQ(h.running.size(), 1u);
        if (c.first_silent) {
            h.silent.insert(0);
        }
        std::vector<std::uint32_t> counts;
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            h.tick();
            counts.push_back(h.policy->running());
        }
        EXPECT_EQ(counts, c.counts);
    }
}

TEST(PolicyTest, failuresAndRefusalsLowerTheTargetAndHoldGrowthBack)
{
    struct Case {
        char const* name;
        std::uint32_t connections;                  // running before one of them ends
        std::optional<std::uint32_t> limit_before;  // the limit set just before the end, if changed
        ConnectionOutcome outcome;
        std::uint32_t limit_after;
        std::chrono::seconds hold;
        char const* log;  // a line the end must log, or none
    };
    Case const cases[] = {
        {"a failed connection among 4",
         4,
         std::nullopt,
         {ConnectionOutcome::Kind::Error, "timeout", false},
         3,
         20s,
         "Connection 2 stopped: timeout"},
        {"a refused connection among 4",
         4,
         std::nullopt,
         {ConnectionOutcome::Kind::RefusedAnother, "HTTP 503"},
         3,
         60s,
         "The server refused another connection (HTTP 503); continuing with 3"},
        {"a refusal while one other runs",
         2,
         std::nullopt,
         {ConnectionOutcome::Kind::RefusedAnother, "HTTP 429"},
         1,
         60s,
         "The server refused another connection (HTTP 429); continuing with 1"},
        {"a refusal when the target already is 1",
         2,
         1,
         {ConnectionOutcome::Kind::RefusedAnother, "HTTP 429"},
         1,
         60s,
         nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = idle_ranges({});
        for (std::uint32_t i = 0; i < c.connections; ++i) {
            table.list.push_back({.end = (i + 1) * 16 * MiB - 1,
                                  .connection = std::nullopt,
                                  .start = i * 16 * MiB,
                                  .downloaded = 0,
                                  .id = table.next_id++});
        }
        PolicyHarness h{std::move(table), c.connections, true};
        h.policy->start_first_connections(nullptr, true);  // resumed: all at once
        ASSERT_EQ(h.running.size(), c.connections);
        h.tick();
        if (c.limit_before) {
            h.run->connection_limit = *c.limit_before;
        }
        h.end(1, c.outcome);
        EXPECT_EQ(h.run->connection_limit.load(), c.limit_after);
        if (c.log != nullptr) {
            EXPECT_TRUE(h.logged(c.log));
        } else {
            EXPECT_FALSE(h.logged("refused another connection"));
        }

        // The user raises the limit at once: growth must still wait for the hold to pass.
        h.run->connection_limit = 8;
        auto const ended_at = h.clock->now();
        auto const before = h.policy->running();
        while (h.policy->running() == before && h.clock->now() - ended_at < 2 * c.hold) {
            h.tick();
        }
        auto const waited = h.clock->now() - ended_at;
        EXPECT_GE(waited, c.hold);
        EXPECT_LT(waited, c.hold + 500ms);
    }
}

TEST(PolicyTest, stallsRestartAConnectionUntilThreeBringNoProgress)
{
    struct Case {
        char const* name;
        ConnectionOutcome outcome;           // how every connection ends
        bool progress_between;               // each connection wrote bytes before it ended
        int restarts;                        // stalls that started a connection before the run ended
        std::optional<RunResult::Kind> end;  // none: still going after `restarts`
        char const* text;
    };
    Case const cases[] = {
        {"a final error fails at the first stall",
         {ConnectionOutcome::Kind::Error, "HTTP 404 Not Found", true},
         false,
         0,
         RunResult::Kind::failed,
         "HTTP 404 Not Found"},
        {"three stalls without a new byte fail with the last error",
         {ConnectionOutcome::Kind::Error, "connection reset", false},
         false,
         2,
         RunResult::Kind::failed,
         "connection reset"},
        {"progress between stalls starts the count again",
         {ConnectionOutcome::Kind::Error, "connection reset", false},
         true,
         6,
         std::nullopt,
         ""},
        {"ranges refused ends the run without a save",
         {ConnectionOutcome::Kind::RangesRefused},
         false,
         0,
         RunResult::Kind::ranges_refused,
         "the server does not accept ranged requests"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyHarness h{idle_ranges({{0, 8 * MiB - 1}}), 1, true};
        h.policy->start_first_connections(nullptr, true);
        int restarts = 0;
        std::optional<engine::Policy::StallVerdict> ended;
        for (int round = 0; round < 7 && !ended; ++round) {
            auto const id = *h.running.begin();
            if (c.progress_between) {
                std::lock_guard lock{h.ctx->table->mutex};
                h.ctx->table->table.find(h.segment_of[id])->downloaded += 1000;
            }
            h.end(id, c.outcome);
            ASSERT_EQ(h.policy->running(), 0u);
            auto verdict = h.policy->stall();
            if (verdict.end) {
                ended = std::move(verdict);
            } else {
                ASSERT_EQ(h.policy->running(), 1u);
                ++restarts;
            }
        }
        if (c.end) {
            ASSERT_TRUE(ended.has_value());
            EXPECT_EQ(restarts, c.restarts);
            EXPECT_EQ(ended->end->kind, *c.end);
            EXPECT_EQ(ended->end->text, c.text);
            EXPECT_EQ(ended->save_first, *c.end == RunResult::Kind::failed);
        } else {
            EXPECT_FALSE(ended.has_value());
            EXPECT_GE(restarts, c.restarts);
        }
    }
}

// Eight connections, one at the start of each 8 MiB range of a 64 MiB file: the download runs at
// its limit when the player arrives.
segments::SegmentTable eight_ranges()
{
    return idle_ranges({{0, 8 * MiB - 1},
                        {8 * MiB, 16 * MiB - 1},
                        {16 * MiB, 24 * MiB - 1},
                        {24 * MiB, 32 * MiB - 1},
                        {32 * MiB, 40 * MiB - 1},
                        {40 * MiB, 48 * MiB - 1},
                        {48 * MiB, 56 * MiB - 1},
                        {56 * MiB, 64 * MiB - 1}});
}

// Ends every connection the policy stopped, as their tasks do soon after; returns how many.
int end_stopped(PolicyHarness& h)
{
    int ended = 0;
    for (auto const& [id, token] : h.tokens) {
        if (token.cancelled() && h.running.contains(id)) {
            h.end(id, {ConnectionOutcome::Kind::Released});
            ++ended;
        }
    }
    return ended;
}

// The ranges of the connections started since `first_launch`, in file order.
std::vector<segments::Segment> started_since(PolicyHarness& h, std::uint32_t first_connection)
{
    std::vector<segments::Segment> started;
    std::lock_guard lock{h.ctx->table->mutex};
    for (auto const& [id, segment] : h.segment_of) {
        if (id >= first_connection) {
            if (auto const* s = h.ctx->table->table.find(segment)) {
                started.push_back(*s);
            }
        }
    }
    std::sort(started.begin(), started.end(), [](auto const& a, auto const& b) { return a.start < b.start; });
    return started;
}

// The ranges tile the file in order without overlap: no byte is owed twice.
void expect_tiled(PolicyHarness& h, std::uint64_t size)
{
    std::lock_guard lock{h.ctx->table->mutex};
    std::uint64_t next = 0;
    for (auto const& s : h.ctx->table->table.list) {
        EXPECT_EQ(s.start, next);
        next = *s.end + 1;
    }
    EXPECT_EQ(next, size);
}

TEST(PolicyTest, theReadAheadWindowGetsEveryConnectionItNeedsInSmallPieces)
{
    struct Case {
        char const* name;
        bool play_while_downloading;
        std::optional<std::uint64_t> seek;
        std::uint64_t first_piece;  // where the first moved connection starts
        std::size_t moved;          // connections taken off their ranges
    };
    // At rest the pieces are the smallest (`MinPiece`) and the window 4 MiB. A connection at the reader's byte stays
    // (keeping one piece); every other one moves: those behind the reader, and those ahead of
    // bytes of the window that nobody fetches.
    Case const cases[] = {
        {"a seek into the middle of a range", false, 20 * MiB + 100'000, 20 * MiB + 100'000, 8},
        {"a seek just ahead of a connection keeps it", false, 16 * MiB + 4096, 16 * MiB + engine::MinPiece, 7},
        {"play while downloading fills the file's start first", true, std::nullopt, engine::MinPiece, 7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyHarness h{eight_ranges(), 8, true};
        h.run->play_while_downloading = c.play_while_downloading;
        h.policy->start_first_connections(nullptr, true);
        ASSERT_EQ(h.running.size(), 8u);
        if (c.seek) {
            h.run->play_focus.touch(*c.seek, zorv_core::engine::PlayFocus::Read::Waiting, h.clock->now() + 250ms);
        }
        h.tick();
        // Stopped, not replaced yet: a place goes to the window only when its connection ended.
        EXPECT_EQ(h.cancelled(), c.moved);
        EXPECT_EQ(h.launches, 8);
        EXPECT_EQ(h.policy->running(), 8u);
        auto const first_new = static_cast<std::uint32_t>(h.launches);
        EXPECT_EQ(end_stopped(h), static_cast<int>(c.moved));
        EXPECT_EQ(h.policy->running(), 8u);
        // Each moved place took the next piece of the window, in order from the reader's byte.
        auto const started = started_since(h, first_new);
        ASSERT_EQ(started.size(), c.moved);
        auto expected = c.first_piece;
        for (auto const& s : started) {
            EXPECT_EQ(s.frontier(), expected);
            EXPECT_LE(*s.end + 1 - s.start, engine::MinPiece);
            expected = *s.end + 1;
        }
        EXPECT_LE(expected, c.first_piece + engine::DefaultReadAhead);
        expect_tiled(h, 64 * MiB);
    }
}

TEST(PolicyTest, theWindowFollowsANewPositionAtOnceAndSeeksArePaced)
{
    PolicyHarness h{eight_ranges(), 8, true};
    h.policy->start_first_connections(nullptr, true);
    h.run->play_focus.touch(20 * MiB, h.clock->now() + 250ms);
    h.tick();
    ASSERT_EQ(end_stopped(h), 8);
    auto const after_first = static_cast<std::uint32_t>(h.launches);

    // A second seek 100 ms later waits for the pace of moves ...
    h.run->play_focus.touch(44 * MiB + 1, zorv_core::engine::PlayFocus::Read::Waiting, h.clock->now() + 100ms);
    h.tick(100ms);
    EXPECT_EQ(end_stopped(h), 0);
    // ... and 300 ms after the first, every connection moves to the new one: none works near it.
    // The old reader keeps its window, but gives way to the new one.
    h.tick(200ms);
    EXPECT_EQ(end_stopped(h), 8);
    auto const moved = started_since(h, after_first);
    ASSERT_EQ(moved.size(), 8u);
    EXPECT_EQ(moved.front().start, 44 * MiB + 1);
    EXPECT_LE(moved.back().start, 48 * MiB);
    EXPECT_EQ(h.policy->running(), 8u);
    expect_tiled(h, 64 * MiB);

    // A connection done with its piece takes the window's next free one, not a block after it.
    auto const piece_owner = h.segment_of.rbegin()->first;
    auto const next = h.ctx->next_work(piece_owner);
    ASSERT_TRUE(next.has_value());
    std::lock_guard lock{h.ctx->table->mutex};
    auto const* s = h.ctx->table->table.find(*next);
    ASSERT_NE(s, nullptr);
    EXPECT_LT(s->start, 44 * MiB + 1 + engine::DefaultReadAhead);
    EXPECT_LE(*s->end + 1 - s->start, engine::MinPiece);
}

TEST(PolicyTest, aTricklingRangeGetsASecondConnectionOnlyWhenItIsFarBehind)
{
    struct Case {
        char const* name;
        std::uint64_t owner_per_tick;      // what the owner of the small first range receives
        std::uint64_t neighbour_per_tick;  // what the connection on the rest of the file receives
        int neighbour_ends_at;             // tick after which the neighbour's range is done
        std::uint32_t limit_after;         // the connection limit once the neighbour ended
        std::optional<int> challenge_at;   // the tick that sends a second connection, if any
    };
    Case const cases[] = {
        {"1 byte a tick beside 256 KiB a tick", 1, 256 << 10, 16, 2, 17},
        {"an owner that has not run 3 s yet is not judged", 1, 256 << 10, 2, 2, 12},
        {"an owner as fast as its neighbour", 256 << 10, 256 << 10, 16, 2, std::nullopt},
        {"neighbours that received too little to judge by", 1, 1 << 10, 16, 2, std::nullopt},
        {"no free connection slot", 1, 256 << 10, 16, 1, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A first range below the size that may be split, and the rest of the file.
        PolicyHarness h{idle_ranges({{0, (100 << 10) - 1}, {100 << 10, 8 * MiB - 1}}), 2, true};
        h.policy->start_first_connections(nullptr, true);
        ASSERT_EQ(h.running.size(), 2u);
        auto const owner = h.segment_of[0] == 0 ? 0u : 1u;
        auto const neighbour = 1 - owner;
        h.bytes_per_tick[owner] = c.owner_per_tick;
        h.bytes_per_tick[neighbour] = c.neighbour_per_tick;
        std::optional<int> challenged;
        for (int tick = 1; tick <= 40 && !challenged; ++tick) {
            h.tick();
            if (h.launches > 2) {
                challenged = tick;
            }
            if (tick == c.neighbour_ends_at) {
                {
                    std::lock_guard lock{h.ctx->table->mutex};
                    auto* rest = h.ctx->table->table.find(h.segment_of[neighbour]);
                    rest->downloaded = *rest->end - rest->start + 1;
                }
                h.end(neighbour, {ConnectionOutcome::Kind::Done});
                h.run->connection_limit = c.limit_after;
            }
        }
        EXPECT_EQ(challenged, c.challenge_at);
        if (challenged) {
            std::lock_guard lock{h.ctx->table->mutex};
            ASSERT_TRUE(h.ctx->challenge.has_value());
            EXPECT_EQ(h.ctx->challenge->owner, owner);
            EXPECT_EQ(h.ctx->challenge->segment, h.segment_of[owner]);
            EXPECT_EQ(h.segment_of[2], h.segment_of[owner]);
        }
    }
}

TEST(PolicyTest, aLostChallengeIsTriedAgainAfterHalfASecond)
{
    PolicyHarness h{idle_ranges({{0, (100 << 10) - 1}, {100 << 10, 8 * MiB - 1}}), 2, true};
    h.policy->start_first_connections(nullptr, true);
    // The larger range goes first, so connection 1 holds the small one.
    std::uint32_t const owner = h.segment_of[1] == 0 ? 1 : 0;
    h.bytes_per_tick[owner] = 1;
    h.bytes_per_tick[1 - owner] = 256 << 10;
    for (int tick = 0; tick < 4; ++tick) {
        h.tick();
    }
    {
        std::lock_guard lock{h.ctx->table->mutex};
        auto* rest = h.ctx->table->table.find(1);
        rest->downloaded = *rest->end - rest->start + 1;
    }
    h.end(1 - owner, {ConnectionOutcome::Kind::Done});
    std::vector<int> challenges;
    for (int tick = 5; tick <= 24; ++tick) {
        auto const launches = h.launches;
        h.tick();
        if (h.launches > launches) {
            challenges.push_back(tick);
            // The owner's next byte comes first: the second connection is stopped and ends.
            auto const challenger = static_cast<std::uint32_t>(h.launches - 1);
            ASSERT_TRUE(h.ctx->write_segment_data(owner, 0, std::string(1, 'x')).has_value());
            EXPECT_TRUE(h.tokens.at(challenger).cancelled());
            h.end(challenger, {ConnectionOutcome::Kind::Released});
        }
    }
    // Judged from 3 s on, then every 500 ms.
    EXPECT_EQ(challenges, (std::vector<int>{12, 14, 16, 18, 20, 22, 24}));
}

TEST(PolicyTest, whicheverConnectionDeliversFirstKeepsTheChallengedRange)
{
    for (bool const challenger_first : {true, false}) {
        SCOPED_TRACE(challenger_first ? "the second connection answers first" : "the owner delivers first");
        PolicyHarness h{idle_ranges({{0, (100 << 10) - 1}}), 2, true};
        h.policy->start_first_connections(nullptr, true);
        {
            std::lock_guard lock{h.ctx->table->mutex};
            h.ctx->challenge = engine::RunContext::Challenge{.segment = 0, .owner = 0, .challenger = 1};
        }
        h.tokens.emplace(1, h.ctx->connection_token(1));
        std::string const first(challenger_first ? 4096 : 1, 'x');
        auto const winner = challenger_first ? 1u : 0u;
        auto const loser = 1 - winner;
        auto written = h.ctx->write_segment_data(winner, 0, first);
        ASSERT_TRUE(written.has_value());
        EXPECT_FALSE(*written);
        // The loser's bytes are dropped; its token is cancelled so that it stops.
        auto late = h.ctx->write_segment_data(loser, 0, std::string(8192, 'y'));
        ASSERT_TRUE(late.has_value());
        EXPECT_TRUE(*late);
        EXPECT_TRUE(h.tokens.at(loser).cancelled());
        EXPECT_FALSE(h.tokens.at(winner).cancelled());
        std::lock_guard lock{h.ctx->table->mutex};
        auto const& segment = *h.ctx->table->table.find(0);
        EXPECT_EQ(segment.connection, winner);
        EXPECT_EQ(segment.downloaded, first.size());
        EXPECT_FALSE(h.ctx->challenge.has_value());
    }
}

}  // namespace

namespace {

// A stop that arrives just as a connection is spawned cancels its token before the task's body
// runs; the run still has to hear that the connection ended, or its stop waits for ever.
TEST(PolicyTest, aConnectionStoppedBeforeItStartsStillEndsAndFreesItsRange)
{
    struct Case {
        char const* name;
        bool spawn;  // spawned with its token already cancelled, or dropped without being spawned
    };
    Case const cases[] = {{"cancelled before the task started", true}, {"task dropped unrun", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        rt::Runtime runtime;
        PolicyHarness h{segments::initial_plan(64 * MiB), 8, true};
        h.policy->start_first_connections(nullptr, false);
        ASSERT_EQ(h.policy->running(), 1u);
        h.ctx->token.cancel();
        auto task = engine::connection_task(h.ctx, 0, h.segment_of[0], nullptr);
        if (c.spawn) {
            runtime.spawn(h.tokens[0], std::move(task));
        } else {
            auto dropped = std::move(task);
        }
        auto const event = h.next_event();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->kind, engine::Event::Kind::ended);
        EXPECT_EQ(event->connection, 0u);
        EXPECT_EQ(event->outcome.kind, ConnectionOutcome::Kind::Released);
        h.end(0, event->outcome);
        EXPECT_EQ(h.policy->running(), 0u);
        std::lock_guard lock{h.ctx->table->mutex};
        for (auto const& segment : h.ctx->table->table.list) {
            EXPECT_FALSE(segment.connection.has_value());
        }
        EXPECT_FALSE(h.next_event(0ms).has_value());
    }
}

}  // namespace
