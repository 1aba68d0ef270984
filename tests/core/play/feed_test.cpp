// The reader's side of the live media: generated HLS playlists and the search for a video-page
// download's current output file.
#include "core/play/feed.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace engine = zorv_core::engine;
namespace play = zorv_core::play;

// Leaves the segment list empty. The master playlist rows need no more than this, and the media
// playlist test fills the list in afterwards.
engine::StreamTrack feed_track(std::string_view kind, std::optional<std::uint64_t> bandwidth,
                               std::optional<std::string> codecs)
{
    engine::StreamTrack track;
    track.kind = kind;
    track.bandwidth = bandwidth;
    track.codecs = std::move(codecs);
    return track;
}

// Sets just the duration, because the expected playlists depend on durations, the init mark and
// the place in the list, not on start times.
engine::StreamSegment media_segment(double duration)
{
    engine::StreamSegment segment;
    segment.duration = duration;
    return segment;
}
engine::StreamSegment init_segment()
{
    engine::StreamSegment segment;
    // An init segment has no place on the timeline, so it carries -1 instead of a time in seconds.
    segment.start = -1;
    segment.init = true;
    return segment;
}

constexpr std::string_view MasterHead = "#EXTM3U\n#EXT-X-VERSION:7\n";
// Expected only when a video and an audio track are both present. With audio alone, audio.m3u8 is
// itself the stream and no group is declared.
constexpr std::string_view AudioGroup =
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",DEFAULT=YES,AUTOSELECT=YES,URI=\"audio.m3u8\"\n";

// The single stream's bandwidth is the sum of the first video and the first audio track, where a
// missing video figure counts as 2000000 and a missing audio one as 128000: 1500000 + 128000 gives
// 1628000, and 2000000 + 96000 gives 2096000. Audio alone without a figure also gets 2000000.
// CODECS appears only when each track used states its codecs.
TEST(PlayFeedTest, masterPlaylistsNameOneStreamOverTheFirstVideoAndAudio)
{
    struct MasterRow {
        std::string_view name;
        std::vector<engine::StreamTrack> tracks;
        std::string text;
    };
    // Adding 5 to this in plain unsigned arithmetic would wrap round to 4, so the last row shows
    // that the sum saturates.
    auto const max = std::numeric_limits<std::uint64_t>::max();
    MasterRow const rows[] = {
        {"no tracks", {}, std::string{MasterHead}},
        {"audio alone, no bandwidth",
         {feed_track("audio", std::nullopt, std::nullopt)},
         std::string{MasterHead} + "#EXT-X-STREAM-INF:BANDWIDTH=2000000\naudio.m3u8\n"},
        {"video alone with codecs",
         {feed_track("video", 800000, "avc1.4d401f")},
         std::string{MasterHead} + "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f\"\nvideo.m3u8\n"},
        {"video and audio without its bandwidth",
         {feed_track("video", 1500000, "avc1.64001f"), feed_track("audio", std::nullopt, "mp4a.40.2")},
         std::string{MasterHead} + std::string{AudioGroup} +
             "#EXT-X-STREAM-INF:BANDWIDTH=1628000,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"audio\"\nvideo.m3u8\n"},
        {"audio without codecs: no partial list",
         {feed_track("audio", 96000, std::nullopt), feed_track("video", std::nullopt, "avc1.64001f")},
         std::string{MasterHead} + std::string{AudioGroup} +
             "#EXT-X-STREAM-INF:BANDWIDTH=2096000,AUDIO=\"audio\"\nvideo.m3u8\n"},
        {"a second video track is left out",
         {feed_track("video", 1000, std::nullopt), feed_track("video", 9000, "hvc1")},
         std::string{MasterHead} + "#EXT-X-STREAM-INF:BANDWIDTH=1000\nvideo.m3u8\n"},
        {"a sum beyond 64 bits stays at the largest value",
         {feed_track("video", max, std::nullopt), feed_track("audio", 5, std::nullopt)},
         std::string{MasterHead} + std::string{AudioGroup} +
             "#EXT-X-STREAM-INF:BANDWIDTH=18446744073709551615,AUDIO=\"audio\"\nvideo.m3u8\n"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(play::master_playlist(row.tracks), row.text);
    }
    // The attribute brings its own leading comma, so it can be appended straight after BANDWIDTH
    // and adds nothing at all when there are no codecs.
    EXPECT_EQ(play::codecs_attribute(std::nullopt), "");
    EXPECT_EQ(play::codecs_attribute(std::vector<std::string>{"a", "b"}), ",CODECS=\"a,b\"");
}

// The target duration is the longest segment rounded up, and at least 1: 6.01 gives 7, 0.9 gives
// 1, and an empty list gives 1. A segment's address is its index in the whole list with init
// segments counted, so after an init segment at video/0 the first media segment is video/1.
// Numbering the media segments separately would make the playlist point at the wrong entries.
TEST(PlayFeedTest, mediaPlaylistsListEverySegmentAndAlwaysEnd)
{
    constexpr std::string_view Tail = "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    auto const head = [&](int target) {
        return "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n" + std::string{Tail};
    };
    struct MediaRow {
        std::string_view name;
        std::string_view kind;
        std::vector<engine::StreamSegment> segments;
        std::string text;
    };
    // A discontinuity is expected only before an init segment that follows an earlier one. The
    // first init segment gets a bare EXT-X-MAP even when media segments come before it.
    MediaRow const rows[] = {
        {"no segments", "video", {}, head(1) + "#EXT-X-ENDLIST\n"},
        {"an init segment and three media segments",
         "video",
         {init_segment(), media_segment(4), media_segment(4), media_segment(2.5)},
         head(4) + "#EXT-X-MAP:URI=\"video/0\"\n#EXTINF:4.000,\nvideo/1\n#EXTINF:4.000,\nvideo/2\n"
                   "#EXTINF:2.500,\nvideo/3\n#EXT-X-ENDLIST\n"},
        {"short segments still say one second",
         "audio",
         {media_segment(0.5), media_segment(0.9)},
         head(1) + "#EXTINF:0.500,\naudio/0\n#EXTINF:0.900,\naudio/1\n#EXT-X-ENDLIST\n"},
        {"a fraction rounds the target up, three digits in EXTINF",
         "audio",
         {media_segment(6.01), media_segment(3.14159)},
         head(7) + "#EXTINF:6.010,\naudio/0\n#EXTINF:3.142,\naudio/1\n#EXT-X-ENDLIST\n"},
        {"a later init segment starts a discontinuity",
         "video",
         {init_segment(), media_segment(2), media_segment(2), media_segment(2), media_segment(2), init_segment(),
          media_segment(2)},
         head(2) + "#EXT-X-MAP:URI=\"video/0\"\n#EXTINF:2.000,\nvideo/1\n#EXTINF:2.000,\nvideo/2\n"
                   "#EXTINF:2.000,\nvideo/3\n#EXTINF:2.000,\nvideo/4\n#EXT-X-DISCONTINUITY\n"
                   "#EXT-X-MAP:URI=\"video/5\"\n#EXTINF:2.000,\nvideo/6\n#EXT-X-ENDLIST\n"},
        {"a single init segment in the middle has no discontinuity",
         "video",
         {media_segment(1), init_segment(), media_segment(1)},
         head(1) + "#EXTINF:1.000,\nvideo/0\n#EXT-X-MAP:URI=\"video/1\"\n#EXTINF:1.000,\nvideo/2\n#EXT-X-ENDLIST\n"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto track = feed_track(row.kind, std::nullopt, std::nullopt);
        track.segments = row.segments;
        EXPECT_EQ(play::media_playlist(track), row.text);
    }

    // A duration that is not a number does not make the target; one beyond 64 bits caps it.
    auto track = feed_track("video", std::nullopt, std::nullopt);
    track.segments = {media_segment(std::nan("")), media_segment(3)};
    // Only the head is compared, so the EXTINF text for the NaN segment is left open here.
    EXPECT_TRUE(play::media_playlist(track).starts_with(head(3)));
    track.segments = {media_segment(1e300)};
    // Searched for as text because head() takes an int, which cannot hold this value.
    EXPECT_NE(play::media_playlist(track).find("#EXT-X-TARGETDURATION:18446744073709551615\n"), std::string::npos);
}

// The lookup has two inputs, the names on disk and the tool's report held by the feed. Each test
// starts with an empty folder and a feed that has no report.
class PlaySiteOutputTest : public ::testing::Test {
protected:
    // A feed of a video-page download writing into the temporary folder with the stem "clip".
    engine::LiveFeed& site_feed(std::vector<engine::SiteStreamFile> files)
    {
        feed.set_site_files(std::move(files), {.folder = temp.path(), .stem = "clip"});
        return feed;
    }
    void put(std::initializer_list<std::string_view> names)
    {
        // The content is a single byte because the expected sizes come from the report, not from
        // the disk.
        for (auto const name : names) zorv::test::write_file(temp / std::string{name}, "x");
    }
    std::optional<std::string> found(std::string_view kind)
    {
        auto const output = play::site_output_file(feed, kind);
        if (!output) return std::nullopt;
        // Relative to the temporary folder, so that expectations can be plain names, while a file
        // in a subfolder still shows its folder.
        return output->path.lexically_relative(temp.path()).string();
    }

    zorv::test::TempFolder temp;
    engine::LiveFeed feed;
};

// Two outputs of one download, told apart on disk by the format id in the name: 137 is found as
// "clip.f137.", 140 as "clip.f140.".
std::vector<engine::SiteStreamFile> separate_site_files()
{
    return {{.size = 1000, .format_id = "137", .kind = "video", .finished = false},
            {.size = std::nullopt, .format_id = "140", .kind = "audio", .finished = true}};
}

TEST_F(PlaySiteOutputTest, theFinishedFileOfTheTrackIsPreferredToTheOneStillWritten)
{
    struct SiteOutputRow {
        std::string_view name;
        std::vector<std::string_view> files;
        std::optional<std::string> video;
    };
    // The order of preference is the finished name, then ".part"; a "-Frag" piece is not chosen
    // over the ".part" file, and a ".ytdl" file alone counts as no output.
    SiteOutputRow const rows[] = {
        {"finished and part", {"clip.f137.mp4.part", "clip.f137.mp4"}, "clip.f137.mp4"},
        {"part and its fragments", {"clip.f137.mp4.part", "clip.f137.mp4.part-Frag12"}, "clip.f137.mp4.part"},
        {"only the other track", {"clip.f140.m4a"}, std::nullopt},
        {"only the tool's state", {"clip.f137.mp4.ytdl"}, std::nullopt},
        {"another stem", {"other.f137.mp4"}, std::nullopt},
        {"the merged file has no marker", {"clip.mp4"}, std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one folder. Without emptying it, the finished file of the first row would
        // be found in the second, which expects the ".part" file.
        for (auto const& entry : std::filesystem::directory_iterator{temp.path()}) {
            std::filesystem::remove(entry.path());
        }
        for (auto const name : row.files) put({name});
        site_feed(separate_site_files());
        EXPECT_EQ(found("video"), row.video);
    }

    // The size and the finished mark come from the tool's report.
    put({"clip.f140.m4a"});
    auto const audio = play::site_output_file(feed, "audio");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->size, std::nullopt);
    EXPECT_TRUE(audio->finished);
}

// One output: any file of the stem will do, and with none the finished file stands in. Separate
// outputs never fall back to it: it is the merged file, not one track.
TEST_F(PlaySiteOutputTest, aSingleOutputFallsBackToTheFinishedFile)
{
    site_feed({{.size = 5, .format_id = "18", .kind = "video", .finished = false}});
    EXPECT_EQ(found("video"), std::nullopt);
    EXPECT_EQ(found("audio"), std::nullopt);
    put({"clip.mp4.part"});
    // With a single output the name needs no ".f18" marker, unlike the names of separate outputs.
    EXPECT_EQ(found("video"), "clip.mp4.part");
    std::filesystem::remove(temp / "clip.mp4.part");
    // Nothing is created at this path, so the next check shows that the reported path is returned
    // without the file having to exist, even in another folder and under another stem.
    feed.finish_site_files(temp / "elsewhere" / "Clip.mp4");
    EXPECT_EQ(found("video"), "elsewhere/Clip.mp4");
    auto const output = play::site_output_file(feed, "video");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size, 5u);
    // The output was reported with finished = false; finish_site_files turns that round while the
    // size of 5 stays.
    EXPECT_TRUE(output->finished);

    site_feed(separate_site_files());
    EXPECT_EQ(found("video"), std::nullopt);
}

TEST_F(PlaySiteOutputTest, nothingIsFoundWithoutOutputsOrTheirFolder)
{
    EXPECT_FALSE(play::site_output_file(feed, "video"));  // not a video-page download
    // The folder "gone" is never created. A missing folder must give an empty result, not a
    // filesystem exception.
    feed.set_site_files(separate_site_files(), {.folder = temp / "gone", .stem = "clip"});
    EXPECT_FALSE(play::site_output_file(feed, "video"));
}

}  // namespace
