// The request parsers both doors share, the reply constructors and the play-session table.
#include "core/play/state.hpp"

#include "core/engine/download_run.hpp"
#include "core/media/remux.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace play = zorv_core::play;
namespace rt = zorv_core::rt;

// "<id> <route words>", or "none": one text per parse, so that a table row reads at a glance.
std::string describe_play_path(std::string_view path)
{
    auto const parsed = play::PlayRoute::parse(path);
    if (!parsed) {
        return "none";
    }
    auto const& [id, route] = *parsed;
    // std::visit compiles only when the visitor accepts each alternative of the variant, so a new
    // kind of route needs an overload here before the tests build again. The numbers printed are
    // the parsed ones, not the text of the path: "+0" in a segment path shows as 0.
    struct Words {
        std::string operator()(play::PlayRoute::File const&) const { return "file"; }
        std::string operator()(play::PlayRoute::Track const& t) const
        {
            return fmt::format("track {}", play::track_kind_name(t.kind));
        }
        std::string operator()(play::PlayRoute::HlsMaster const&) const { return "master"; }
        std::string operator()(play::PlayRoute::HlsPlaylist const& p) const
        {
            return fmt::format("playlist {}", play::track_kind_name(p.kind));
        }
        std::string operator()(play::PlayRoute::HlsSegment const& s) const
        {
            return fmt::format("segment {} {}", play::track_kind_name(s.kind), s.number);
        }
        std::string operator()(play::PlayRoute::Remux const& r) const { return fmt::format("remux {}", r.run); }
    };
    return fmt::format("{} {}", id, std::visit(Words{}, route.value));
}

// The rows fix how lenient the parser is. Before the id it accepts slashes, a plus sign and
// leading zeros, but no space or minus sign, and an id without digits is refused. Text after a
// complete file, track, master or segment route is ignored, so "7/hls/audio/+0/x" is still segment
// 0 of the audio, while a route that lacks its last part gives no result.
TEST(PlayRouteTest, pathsParseIntoADownloadAndARoute)
{
    struct PlayPathRow {
        std::string_view path;
        std::string_view parsed;
    };
    // The two long ids sit on both sides of the 64-bit limit: 18446744073709551615 is 2^64 - 1 and
    // parses, one more must be refused rather than wrap round to download 0. The remux run number
    // has the same upper row.
    PlayPathRow const rows[] = {
        {"7/file", "7 file"},
        {"7/file/Movie (1).mp4", "7 file"},  // the name is for the player only
        {"7/file/", "7 file"},
        {"7/FILE/x", "none"},  // route words are case-sensitive
        {"7", "none"},
        {"7/", "none"},
        {"+7/file", "7 file"},
        {"07/file", "7 file"},
        {"///7/file", "7 file"},
        {"7//file", "none"},
        {"/file", "none"},
        {"+/file", "none"},
        {"-7/file", "none"},
        {"7a/file", "none"},
        {" 7/file", "none"},
        {"18446744073709551615/file", "18446744073709551615 file"},
        {"18446744073709551616/file", "none"},  // one above the largest 64-bit value
        {"7/track/video", "7 track video"},
        {"7/track/audio/extra", "7 track audio"},
        {"7/track/Video", "none"},
        {"7/track", "none"},
        {"7/track/", "none"},
        {"7/hls/master.m3u8", "7 master"},
        {"7/hls/master.m3u8/x", "7 master"},
        {"7/hls/audio.m3u8", "7 playlist audio"},
        {"7/hls/video.M3U8", "none"},
        {"7/hls/other.m3u8", "none"},
        {"7/hls/.m3u8", "none"},
        {"7/hls/video/12", "7 segment video 12"},
        {"7/hls/audio/+0/x", "7 segment audio 0"},
        {"7/hls/video", "none"},
        {"7/hls/video/", "none"},
        {"7/hls/video/-1", "none"},
        {"7/hls", "none"},
        {"7/hls/", "none"},
        {"7/remux/3", "7 remux 3"},
        {"7/remux/x", "none"},
        {"7/remux", "none"},
        {"7/remux/18446744073709551616", "none"},
        {"7/other", "none"},
        {"", "none"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(describe_play_path(row.path), row.parsed);
    }
}

// Blanks are dropped around the whole value and around the two numbers, but not between "bytes"
// and the equals sign. An open end leaves last empty. Since 9-5 comes back as first 9 and last 5,
// a caller must compare the two itself before it computes a length from them.
TEST(PlayRouteTest, rangeHeadersTakeOneByteRangeOnly)
{
    struct RangeRow {
        std::string_view value;
        std::optional<play::RangeRequest> range;
    };
    using R = play::RangeRequest;
    RangeRow const rows[] = {
        {"bytes=0-", R{.first = 0, .last = std::nullopt}},
        {"bytes=100-199", R{.first = 100, .last = 199}},
        {"bytes= 5 - 9", R{.first = 5, .last = 9}},
        {"  bytes=5-9\t", R{.first = 5, .last = 9}},
        {"bytes=9-5", R{.first = 9, .last = 5}},  // no order is enforced here
        {"bytes=+5-", R{.first = 5, .last = std::nullopt}},
        {"bytes=0-18446744073709551615", R{.first = 0, .last = 18446744073709551615u}},
        {"Bytes=0-1", std::nullopt},
        {"bytes=-5", std::nullopt},  // a suffix range
        {"bytes=0-1,4-5", std::nullopt},
        {"items=0-1", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes=5", std::nullopt},
        {"bytes=a-", std::nullopt},
        {"bytes=0-x", std::nullopt},
        {"bytes=0-18446744073709551616", std::nullopt},
        {"bytes =0-1", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.value);
        auto const got = play::parse_range_header(row.value);
        // The presence check has to be an ASSERT and come first: once it holds, a parsed result
        // means that the row has a range too, and both can be dereferenced below.
        ASSERT_EQ(got.has_value(), row.range.has_value());
        if (got) {
            EXPECT_EQ(got->first, row.range->first);
            EXPECT_EQ(got->last, row.range->last);
        }
    }
}

// Both constructors mark the size as Whole. A status reply has an empty body and plain text as its
// type, and a reply with a body has status 200 and no file, so the body is the one source of its
// content.
TEST(PlayRouteTest, repliesOfAStatusOrABodyAreWholeAnswers)
{
    auto const status = play::Reply::status_text(404);
    EXPECT_EQ(status.status, 404);
    EXPECT_EQ(status.content_type, "text/plain");
    EXPECT_TRUE(status.body.empty());
    EXPECT_EQ(status.size.kind, play::ReplySize::Kind::Whole);

    auto const body = play::Reply::with_body("application/vnd.apple.mpegurl", "#EXTM3U\n");
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.content_type, "application/vnd.apple.mpegurl");
    EXPECT_EQ(body.body, "#EXTM3U\n");
    EXPECT_EQ(body.size.kind, play::ReplySize::Kind::Whole);
    EXPECT_FALSE(body.file);
}

// GoogleTest builds a new fixture for each test, so the tests share no sessions and the run
// counter starts afresh in each.
class PlaySessionTest : public ::testing::Test {
protected:
    // The number is the run's own and has nothing to do with the download's id: the replacement
    // test below puts runs 1 and 2 under download 3. The map of paths stays empty, as these tests
    // look at the run's token and identity alone.
    std::shared_ptr<zorv_core::media::remux::RemuxRun> remux_run(std::uint64_t number)
    {
        return std::make_shared<zorv_core::media::remux::RemuxRun>(io.get_executor(), number,
                                                                   std::map<std::uint32_t, std::filesystem::path>{});
    }

    // Declared before the server and so destroyed after it: a run still held in the server's table
    // is let go while the context behind its executor exists. Nothing here calls io.run(), so no
    // handler posted to it would execute.
    boost::asio::io_context io;
    play::PlayServer server;
};

// The token is lowercase hexadecimal, and 48 digits stand for 24 bytes. The temporary second
// server shows that the value is made per instance and is not a constant of the program.
TEST_F(PlaySessionTest, theTokenIsFortyEightHexDigitsAndDiffersPerServer)
{
    EXPECT_EQ(server.token.size(), 48u);
    EXPECT_EQ(server.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(server.token, play::PlayServer{}.token);
}

// A download without a session still gets a token (the loopback server serves downloads with no
// player open), but one that nothing else shares; asking inserts nothing.
TEST_F(PlaySessionTest, aSessionTokenIsSharedWhileOneWithoutASessionStandsAlone)
{
    auto const loose = server.session(7);
    EXPECT_FALSE(server.has_session(7));
    auto const other = server.session(7);
    loose.cancel();
    EXPECT_FALSE(other.cancelled());
    // find_session yields the session's remux run, not the session. An empty result therefore does
    // not tell that no session is open; has_session answers that, as the checks after open_session
    // show.
    EXPECT_FALSE(server.find_session(7));

    EXPECT_TRUE(server.open_session(7));
    EXPECT_FALSE(server.open_session(7));  // the session that is there stays
    // Copies of a token share one cancelled state, and a child follows its parent. That is why one
    // cancel on the taken session further down reaches a, b and the request made from a.
    auto const a = server.session(7);
    auto const request = a.child();
    auto const b = server.session(7);
    EXPECT_TRUE(server.has_session(7));
    EXPECT_FALSE(server.has_session(8));
    EXPECT_FALSE(server.find_session(7));  // no remux run yet

    // Taking moves the session out of the table, so a second take finds nothing and one caller
    // alone gets to end it. The token stays usable in the taken session, and it is the caller who
    // cancels it.
    auto const taken = server.take_session(7);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(server.has_session(7));
    EXPECT_FALSE(server.take_session(7));
    taken->token.cancel();
    EXPECT_TRUE(a.cancelled());
    EXPECT_TRUE(b.cancelled());
    EXPECT_TRUE(request.cancelled());
}

TEST_F(PlaySessionTest, aNewRunReplacesAndCancelsTheCurrentOne)
{
    // The session must be open first, or set_current_run would cancel the run on the spot, as the
    // next test shows.
    server.open_session(3);
    auto const first = remux_run(1);
    server.set_current_run(3, first);
    EXPECT_EQ(server.find_session(3), first);
    EXPECT_FALSE(first->token.cancelled());

    auto const second = remux_run(2);
    server.set_current_run(3, second);
    EXPECT_TRUE(first->token.cancelled());
    EXPECT_FALSE(second->token.cancelled());
    EXPECT_EQ(server.find_session(3), second);

    // The same run again is no replacement.
    server.set_current_run(3, second);
    // The server has to compare the runs before it cancels the old one; otherwise setting the
    // current run again would stop the very run it is meant to keep.
    EXPECT_FALSE(second->token.cancelled());
}

// The window closed between the remux command's check and the run's start: nobody will read
// the run, so it ends at once and the table stays without the download.
TEST_F(PlaySessionTest, aRunForADownloadWithoutASessionIsCancelledAtOnce)
{
    auto const run = remux_run(4);
    server.set_current_run(5, run);
    EXPECT_TRUE(run->token.cancelled());
    EXPECT_FALSE(server.has_session(5));
    EXPECT_FALSE(server.find_session(5));
}

// What arrives without an open session is turned away by kind: a feed is simply released, while
// work is cancelled, since no later end of a session would reach it.
TEST_F(PlaySessionTest, feedsAndWorkGoToOpenSessionsOnly)
{
    auto const lost = std::make_shared<zorv_core::engine::LiveFeed>();
    server.set_feed(1, lost);
    EXPECT_FALSE(server.session_feed(1));
    EXPECT_EQ(lost.use_count(), 1);  // let go, not kept anywhere
    EXPECT_FALSE(server.has_session(1));

    rt::CancelToken const orphan_work;
    // The server gets a copy of the token, and the cancellation shows through the test's own copy
    // because both share their state.
    server.add_work(1, orphan_work);
    EXPECT_TRUE(orphan_work.cancelled());

    server.open_session(1);
    auto const first = std::make_shared<zorv_core::engine::LiveFeed>();
    auto const second = std::make_shared<zorv_core::engine::LiveFeed>();
    server.set_feed(1, first);
    server.set_feed(1, second);
    EXPECT_EQ(server.session_feed(1), second);
    EXPECT_EQ(first.use_count(), 1);

    rt::CancelToken const work;
    server.add_work(1, work);
    EXPECT_FALSE(work.cancelled());
    // The taken session carries the feed and the list of work with it, so whoever ends the session
    // can still reach them after the table has forgotten the download.
    auto const taken = server.take_session(1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->feed, second);
    ASSERT_EQ(taken->work.size(), 1u);
}

// One counter serves all downloads, so a run number names one run across the whole server.
TEST_F(PlaySessionTest, runNumbersRiseAcrossDownloadsAndThreads)
{
    EXPECT_EQ(server.next_remux_run(), 1u);
    // The four lists exist before the first thread starts and the outer vector does not grow
    // afterwards, so the references the threads capture stay valid. With a list per thread, the
    // server's counter is the one thing they share.
    std::vector<std::vector<std::uint64_t>> taken(4);
    {
        // The destructor of std::jthread joins, so the end of this block waits for all four
        // threads and the lists can then be read without a lock.
        std::vector<std::jthread> threads;
        for (auto& list : taken) {
            threads.emplace_back([&list, this] {
                for (int i = 0; i < 100; ++i) list.push_back(server.next_remux_run());
            });
        }
    }
    // A set drops duplicates, so a number handed out twice would leave fewer than 400. Number 1
    // was taken above; 4 x 100 more are 2 to 401, and 400 different values with those two ends
    // leave no gap.
    std::set<std::uint64_t> all;
    for (auto const& list : taken) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin(), 401u);
}

}  // namespace
