/*
 * Checks how a download's record, its published tracks and its site outputs become the addresses a
 * player opens, and that such an address really delivers the file. The PlayAddresses tests feed
 * plain functions with rows of input and compare the results with literal text. The
 * PreparePlayback tests build live state instead: a record is added, usually a run is attached,
 * files or tracks appear, and prepare() runs the coroutine to its end. An answer describes only
 * the moment of the call, so those tests call prepare() again after a change of state.
 */
#include "core/play/prepare.hpp"

#include "core/play/state.hpp"
#include "tests/core/play/play_downloads.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <iterator>

namespace {

namespace play = zorv_core::play;
namespace engine = zorv_core::engine;
namespace store = zorv_core::store;
using zorv::test::play_be;
using zorv::test::play_box;

// Port 4321 and the path abc must stay equal to the arguments given to loopback_base below. There
// is no slash at the end, because the expected addresses append "/7/..." or "/9/..." themselves.
constexpr std::string_view Loopback = "http://127.0.0.1:4321/abc";

TEST(PlayAddresses, fileRoutesEncodeEveryByteButLettersAndDigits)
{
    // Even the dot, which a URL may carry as it is, gets escaped.
    EXPECT_EQ(play::file_route("My film.mp4"), "file/My%20film%2Emp4");
    // Escaping works on bytes, not characters: é is two bytes in UTF-8 and becomes %C3%A9. The
    // slash becomes %2F, so a file name cannot add a path segment to the route.
    EXPECT_EQ(play::file_route("a-b_c/é?#"), "file/a%2Db%5Fc%2F%C3%A9%3F%23");
    EXPECT_EQ(play::file_route(""), "file/");

    // With no loopback base the list holds the scheme address alone.
    EXPECT_EQ(play::player_urls(7, std::nullopt, "hls/master.m3u8"),
              std::vector<std::string>{"zazidode://localhost/7/hls/master.m3u8"});
    // The scheme address comes first and the loopback one second. The fixture tests further down
    // rely on this order when they read front() and [1].
    EXPECT_EQ(
        play::player_urls(7, std::string{Loopback}, "track/audio"),
        (std::vector<std::string>{"zazidode://localhost/7/track/audio", "http://127.0.0.1:4321/abc/7/track/audio"}));
    EXPECT_EQ(play::loopback_base({boost::asio::ip::make_address("127.0.0.1"), 4321}, "abc"), Loopback);
}

TEST(PlayAddresses, theModeFollowsTracksAndSiteOutputs)
{
    using K = store::DownloadKind;
    using S = store::DownloadStatus;
    // The routes are stored without id or base; with_routes and lb below turn them into full
    // addresses. `site` lists the kinds of the outputs in the order they are handed over, which
    // need not be video first.
    struct ModeRow {
        char const* what;
        K kind;
        S status;
        std::size_t tracks;
        std::vector<std::string_view> site;
        play::PlayMode mode;
        std::vector<std::string> video_routes;
        std::vector<std::string> audio_routes;
        std::optional<std::string> external;
        std::optional<std::string> external_audio;
    };
    // With tracks the player gets the master playlist whatever the download's kind, but a site
    // download's external addresses name its outputs directly. A single output goes to `external`
    // even when it is audio, and of two the video goes there although audio is listed first. Three
    // outputs without tracks fit neither the one-file nor the two-file case and stay Preparing.
    ModeRow const rows[] = {
        {"published tracks",
         K::hls,
         S::downloading,
         2,
         {},
         play::PlayMode::Stream,
         {"hls/master.m3u8"},
         {},
         "hls/master.m3u8",
         std::nullopt},
        {"tracks built from one site output",
         K::site,
         S::downloading,
         1,
         {"audio"},
         play::PlayMode::Stream,
         {"hls/master.m3u8"},
         {},
         "track/audio",
         std::nullopt},
        {"tracks built from two site outputs",
         K::site,
         S::downloading,
         2,
         {"audio", "video"},
         play::PlayMode::Stream,
         {"hls/master.m3u8"},
         {},
         "track/video",
         "track/audio"},
        {"one unfragmented site output",
         K::site,
         S::downloading,
         0,
         {"video"},
         play::PlayMode::File,
         {"track/video"},
         {},
         "track/video",
         std::nullopt},
        {"two unfragmented site outputs",
         K::site,
         S::downloading,
         0,
         {"video", "audio"},
         play::PlayMode::Tracks,
         {"track/video"},
         {"track/audio"},
         "track/video",
         "track/audio"},
        {"a running stream with nothing published",
         K::dash,
         S::downloading,
         0,
         {},
         play::PlayMode::Preparing,
         {},
         {},
         std::nullopt,
         std::nullopt},
        {"three site outputs of a running download",
         K::site,
         S::downloading,
         0,
         {"video", "audio", "audio"},
         play::PlayMode::Preparing,
         {},
         {},
         std::nullopt,
         std::nullopt},
        {"a completed stream",
         K::hls,
         S::completed,
         0,
         {},
         play::PlayMode::File,
         {"file/a%20b%2Emp4"},
         {},
         "file/a%20b%2Emp4",
         std::nullopt},
        {"a running plain download",
         K::http,
         S::downloading,
         0,
         {},
         play::PlayMode::File,
         {"file/a%20b%2Emp4"},
         {},
         "file/a%20b%2Emp4",
         std::nullopt},
    };
    // One record serves all rows: kind and status are overwritten each time, and the name stays "a
    // b.mp4", which gives the route file/a%20b%2Emp4.
    store::DownloadRecord record;
    record.file_name = "a b.mp4";
    for (auto const& row : rows) {
        record.kind = row.kind;
        record.status = row.status;
        // One route expands to two neighbouring addresses with loopback and to one without. A row
        // with no routes therefore expects an empty list in both cases.
        auto with_routes = [](std::vector<std::string> const& routes, bool loopback) {
            std::vector<std::string> urls;
            for (auto const& route : routes) {
                for (auto const& url :
                     play::player_urls(9, loopback ? std::optional{std::string{Loopback}} : std::nullopt, route)) {
                    urls.push_back(url);
                }
            }
            return urls;
        };
        // External addresses are loopback addresses only, never the scheme form, so they vanish
        // when there is no base. The 9 must match the id passed to choose_playback.
        auto lb = [](std::optional<std::string> const& route) -> std::optional<std::string> {
            return route ? std::optional{std::string{Loopback} + "/9/" + *route} : std::nullopt;
        };
        // The final argument is the sound-only flag, which comes back unchanged in
        // info.audio_only.
        auto const info = play::choose_playback(record, 9, row.tracks, row.site, std::string{Loopback}, true);
        EXPECT_EQ(info.mode, row.mode) << row.what;
        EXPECT_EQ(info.video, with_routes(row.video_routes, true)) << row.what;
        EXPECT_EQ(info.audio, with_routes(row.audio_routes, true)) << row.what;
        EXPECT_EQ(info.external, lb(row.external)) << row.what;
        EXPECT_EQ(info.external_audio, lb(row.external_audio)) << row.what;
        EXPECT_EQ(info.name, "a b.mp4");
        EXPECT_TRUE(info.audio_only);

        // Without the loopback server only the scheme addresses remain.
        auto const alone = play::choose_playback(record, 9, row.tracks, row.site, std::nullopt, false);
        // The same row is used again, so the choice of routes must not depend on the loopback
        // server; just the second address of each pair is gone.
        EXPECT_EQ(alone.video, with_routes(row.video_routes, false)) << row.what;
        EXPECT_EQ(alone.external, std::nullopt) << row.what;
        EXPECT_EQ(alone.external_audio, std::nullopt) << row.what;
    }
}

TEST(PlayAddresses, soundOnlyByChoiceByNameOrByRecordedType)
{
    struct AudioRow {
        char const* name;
        std::optional<std::string> mime;
        bool chosen;
        bool audio_only;
    };
    // The user's choice wins over a video name, and .m4a is enough without any type. The bare word
    // "audio" has no subtype and does not count as a sound type, so song.xyz stays false.
    AudioRow const rows[] = {
        {"film.mp4", std::nullopt, true, true},
        {"song.m4a", std::nullopt, false, true},
        {"song.xyz", "audio", false, false},
        {"film.mkv", "video/x-matroska", false, false},
    };
    for (auto const& row : rows) {
        store::DownloadRecord record;
        record.file_name = row.name;
        record.mime = row.mime;
        record.media_audio_only = row.chosen;
        EXPECT_EQ(play::is_audio_only(record), row.audio_only) << row.name << " " << row.mime.value_or("-");
    }
}

TEST(PlayAddresses, playInfoJsonKeepsItsKeyOrder)
{
    // The quotes in the name test the escaping, the empty list must be written as [], and the
    // missing address as null rather than left out. The comparison is on exact text, so a changed
    // key order or an added space fails.
    play::PlayInfo const info{.name = "a \"b\".mp4",
                              .video = {"zazidode://localhost/1/track/video"},
                              .audio = {},
                              .external = "http://127.0.0.1:1/t/1/track/video",
                              .external_audio = std::nullopt,
                              .audio_only = false,
                              .mode = play::PlayMode::Tracks};
    EXPECT_EQ(play::serialize_play_info(info),
              R"({"mode":"tracks","name":"a \"b\".mp4","audioOnly":false,)"
              R"("video":["zazidode://localhost/1/track/video"],"audio":[],)"
              R"("external":"http://127.0.0.1:1/t/1/track/video","externalAudio":null})");
}

// A fragmented MP4 head: ftyp, moov, then an index of two fragments of 2 s.
std::string prepare_fragmented_head()
{
    // The index opens with 24 bytes of fixed fields: 1000 is the number of time units per second,
    // and the closing 2 is the count of entries, which must match the loop below.
    std::string sidx = play_be(0, 4) + play_be(1, 4) + play_be(1000, 4) + play_be(0, 4) + play_be(0, 4) +
                       play_be(0, 2) + play_be(2, 2);
    // Each entry takes 12 bytes: a fragment of 5000 bytes lasting 2000 units, which is 2 s at 1000
    // units per second.
    for (int i = 0; i < 2; ++i) {
        sidx += play_be(5000, 4) + play_be(2000, 4) + play_be(0x9000'0000u, 4);
    }
    // A box size counts its own 8-byte header: 8 + 24 + 2 * 12 = 56. The whole head is 24 + 1000 +
    // 56 = 1080 bytes, and the ranges expected in the two-output test follow from these sums.
    return play_box("ftyp", 24) + play_box("moov", 1000) + play_be(8 + sidx.size(), 4) + "sidx" + sidx;
}

// The whole answer (head and body) to a GET of a loopback address with a Range header.
std::string prepare_fetch(std::string const& url, std::string_view range)
{
    auto const after_scheme = url.substr(std::string_view{"http://"}.size());
    auto const colon = after_scheme.find(':');
    auto const slash = after_scheme.find('/');
    boost::asio::ip::tcp::iostream stream{after_scheme.substr(0, colon),
                                          after_scheme.substr(colon + 1, slash - colon - 1)};
    // "Connection: close" is needed because the read below ends only when the server closes the
    // connection; on a connection kept open it would go on waiting.
    stream << "GET " << after_scheme.substr(slash) << " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " << range
           << "\r\nConnection: close\r\n\r\n"
           << std::flush;
    // Stream buffer iterators skip no white space, so the body arrives byte for byte.
    return {std::istreambuf_iterator<char>{stream}, std::istreambuf_iterator<char>{}};
}

class PreparePlayback : public zorv::test::PlayDownloadsFixture {
protected:
    zorv::Expected<play::PlayInfo> prepare(std::uint64_t id)
    {
        // wait() blocks until the coroutine has ended, so a test can change state between two
        // calls without racing the previous one.
        return runtime.spawn(play::prepare_playback(*session, *server, id)).wait();
    }

    // A running site download whose outputs appear in a folder of their own.
    std::shared_ptr<engine::DownloadRun> site_download(std::uint64_t id, std::vector<engine::SiteStreamFile> files)
    {
        add(play_record(id, store::DownloadKind::site, "clip.mp4"));
        auto run = give_run(id);
        // Every site download of a test uses this one folder and the stem "clip". A second one in
        // the same test would find the first one's files, so the folder has to be emptied in
        // between.
        std::filesystem::create_directories(site_folder());
        run->live_feed.set_site_files(std::move(files), {.folder = site_folder(), .stem = "clip"});
        return run;
    }

    std::filesystem::path site_folder() const { return temp / "site"; }

    // The addresses of `route`, whether or not the loopback server came up.
    std::vector<std::string> urls_of(std::uint64_t id, std::string_view route) const
    {
        // The expectation follows the server's actual state, so comparing with it does not prove
        // that a loopback address exists. Tests that need one assert it separately.
        auto const address = server->address();
        return play::player_urls(
            id, address ? std::optional{play::loopback_base(*address, server->token)} : std::nullopt, route);
    }
};

TEST_F(PreparePlayback, aCompletedFileIsServedUnderItsEncodedName)
{
    EXPECT_EQ(prepare(5).error(), "no such download");

    add(play_record(1, store::DownloadKind::http, "My film.mp4", store::DownloadStatus::completed));
    auto const info = prepare(1).value();
    EXPECT_EQ(info.mode, play::PlayMode::File);
    EXPECT_EQ(info.video, urls_of(1, "file/My%20film%2Emp4"));
    EXPECT_EQ(info.video.front(), "zazidode://localhost/1/file/My%20film%2Emp4");
    // This must be an ASSERT, since [1] is read next and urls_of would also have accepted a list
    // of one.
    ASSERT_EQ(info.video.size(), 2u) << "the loopback server started";
    EXPECT_TRUE(info.video[1].starts_with("http://127.0.0.1:")) << info.video[1];
    EXPECT_EQ(info.external, info.video[1]);
    EXPECT_FALSE(info.audio_only);

    // The address reaches the file's bytes.
    auto const bytes = std::string(300, 'm') + std::string(300, 'n');
    zorv::test::write_file(temp / "My film.mp4", bytes);
    // Both ends of a range are inclusive, so 250-349 is 100 bytes: 50 of 'm' and 50 of 'n'. A
    // range shifted by a single byte would change that balance.
    auto const answer = prepare_fetch(*info.external, "bytes=250-349");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 206")) << answer.substr(0, 200);
    // Including the blank line that ends the head shows that the body is exactly these 100 bytes,
    // with nothing before them.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + bytes.substr(250, 100))) << answer.substr(0, 200);
}

TEST_F(PreparePlayback, aStreamPreparesUntilItPublishesAndARefusedOneIsUnavailableUntilDone)
{
    add(play_record(1, store::DownloadKind::hls, "stream.mp4"));
    auto run = give_run(1);
    EXPECT_EQ(prepare(1).value().mode, play::PlayMode::Preparing);
    EXPECT_TRUE(prepare(1).value().video.empty());
    // One track, even a default one without segments, is enough to turn Preparing into Stream.
    run->live_feed.publish({engine::StreamTrack{}}, 10.0);
    auto const info = prepare(1).value();
    EXPECT_EQ(info.mode, play::PlayMode::Stream);
    EXPECT_EQ(info.video, urls_of(1, "hls/master.m3u8"));

    add(play_record(2, store::DownloadKind::dash, "refused.webm"));
    auto refused = give_run(2);
    // Refusal turns a running stream without tracks from Preparing into Unavailable, and no
    // address of either sort is offered.
    refused->live_feed.set_live_refused();
    auto const unavailable = prepare(2).value();
    EXPECT_EQ(unavailable.mode, play::PlayMode::Unavailable);
    EXPECT_TRUE(unavailable.video.empty());
    EXPECT_EQ(unavailable.external, std::nullopt);

    // Completed, with the run's media handed to the still open player.
    mgr->with_state([](auto& state) {
        // Dropping the entry's run does not destroy it, because `refused` still holds it.
        auto& entry = state.downloads.at(2);
        entry.run.reset();
        entry.record.status = store::DownloadStatus::completed;
    });
    server->open_session(2);
    // This shared_ptr points at the feed but shares ownership of the whole run, so the feed, a
    // member of the run, stays valid as long as the server keeps the pointer.
    server->set_feed(2, std::shared_ptr<engine::LiveFeed>{refused, &refused->live_feed});
    // The feed still says refused, but the completed record decides, so the finished file is
    // offered.
    auto const done = prepare(2).value();
    EXPECT_EQ(done.mode, play::PlayMode::File);
    EXPECT_EQ(done.video, urls_of(2, "file/refused%2Ewebm"));
}

TEST_F(PreparePlayback, aSiteOutputWithoutIndexPlaysAsAFileOnceEnoughIsThere)
{
    site_download(1, {{.size = std::nullopt, .format_id = "18", .kind = "video"}});
    EXPECT_EQ(prepare(1).value().mode, play::PlayMode::Preparing) << "no output yet";
    // With a single output the file name carries no format id, unlike clip.f140.m4a.part in the
    // next test.
    zorv::test::write_file(site_folder() / "clip.mp4.part", std::string(100'000, '\0'));
    EXPECT_EQ(prepare(1).value().mode, play::PlayMode::Preparing) << "too little to tell";
    // Exactly SiteHeadBytes is already enough. The zeros hold no index, and size and finished are
    // unset, so only the length of the head decides here.
    zorv::test::write_file(site_folder() / "clip.mp4.part", std::string(play::SiteHeadBytes, '\0'));
    auto const info = prepare(1).value();
    EXPECT_EQ(info.mode, play::PlayMode::File);
    EXPECT_EQ(info.video, urls_of(1, "track/video"));
}

TEST_F(PreparePlayback, twoSiteOutputsBecomeTracksOrTwoFiles)
{
    // Audio is listed first so that the order checked further down cannot come from the list
    // itself.
    auto run = site_download(1, {{.size = std::nullopt, .format_id = "140", .kind = "audio"},
                                 {.size = std::nullopt, .format_id = "137", .kind = "video"}});
    // The file ends after the index at byte 1080, so tracks are built from the index alone, before
    // any fragment has arrived. A readable index also decides without waiting for SiteHeadBytes.
    zorv::test::write_file(site_folder() / "clip.f140.m4a.part", prepare_fragmented_head());
    zorv::test::write_file(site_folder() / "clip.f137.mp4.part", prepare_fragmented_head());
    auto const info = prepare(1).value();
    EXPECT_EQ(info.mode, play::PlayMode::Stream);
    auto const address = server->address();
    ASSERT_TRUE(address);
    auto const base = play::loopback_base(*address, server->token);
    EXPECT_EQ(info.external, base + "/1/track/video");
    EXPECT_EQ(info.external_audio, base + "/1/track/audio");
    // prepare() published these tracks into the run's feed as a side effect.
    auto const tracks = run->live_feed.tracks();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].kind, "video") << "video first, whatever the outputs' order";
    EXPECT_EQ(tracks[1].kind, "audio");
    auto const& segments = tracks[0].segments;
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_TRUE(segments[0].init);
    // A range is an offset and a length. The init segment covers ftyp and moov: 24 + 1000 = 1024
    // bytes.
    EXPECT_EQ(segments[0].range, (std::pair<std::uint64_t, std::uint64_t>{0, 1024}));
    // The first fragment starts right behind the 56-byte index, at 1080.
    EXPECT_EQ(segments[1].range, (std::pair<std::uint64_t, std::uint64_t>{1024 + 56, 5000}));
    EXPECT_EQ(segments[2].start, 2.0);
    EXPECT_EQ(segments[2].duration, 2.0);
    // The path is empty because the segment is a range of the output, not a file of its own.
    EXPECT_TRUE(segments[2].path.empty());

    // With finished set, the outputs are looked up under their final names without .part, and 14
    // bytes are enough to judge them although SiteHeadBytes is far larger.
    auto plain = site_download(2, {{.size = std::nullopt, .format_id = "137", .kind = "video", .finished = true},
                                   {.size = std::nullopt, .format_id = "140", .kind = "audio", .finished = true}});
    // Download 1 left its fragmented heads here under the same stem, so they must go before
    // download 2 is prepared.
    std::filesystem::remove_all(site_folder());
    std::filesystem::create_directories(site_folder());
    zorv::test::write_file(site_folder() / "clip.f137.mp4", "not fragmented");
    zorv::test::write_file(site_folder() / "clip.f140.m4a", "not fragmented");
    auto const separate = prepare(2).value();
    EXPECT_EQ(separate.mode, play::PlayMode::Tracks);
    EXPECT_EQ(separate.video, urls_of(2, "track/video"));
    EXPECT_EQ(separate.audio, urls_of(2, "track/audio"));
    // Playing two outputs as separate files publishes no tracks.
    EXPECT_TRUE(plain->live_feed.tracks().empty());
}

}  // namespace
