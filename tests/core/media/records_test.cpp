/*
 * Pins the text that media records turn into: the JSON of a MediaInfo, the shown form of a
 * MediaError, the value of a byte range header, and the addresses that dash::resolve_url accepts.
 * The cases build plain values, share no state and need no file or network. The JSON is compared
 * as one string, so a change in key order or in how a missing value is written fails here.
 */
#include "core/media/records.hpp"
#include "core/media/dash.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace records = zorv_core::media::records;
using records::MediaError;

TEST(MediaRecordsJson, writesEveryKeyInOrderWithNullsAndLeavesOutSizeAndSite)
{
    records::MediaInfo info{.kind = records::MediaKind::dash};
    info.variants.push_back({.id = "v0",
                             .label = "720p",
                             .width = 1280,
                             .height = 720,
                             .bandwidth = 2'000'000,
                             .codecs = "avc1.64001f",
                             .size = 5});
    // With only id and label given, width, height, bandwidth and codecs still appear as null,
    // while size vanishes from the text. The first variant shows size written when it is set.
    info.variants.push_back({.id = "v1", .label = "Best"});
    EXPECT_EQ(records::to_json(info),
              R"({"kind":"dash","variants":[{"id":"v0","label":"720p","width":1280,"height":720,"bandwidth":2000000,)"
              R"("codecs":"avc1.64001f","size":5},{"id":"v1","label":"Best","width":null,"height":null,)"
              R"("bandwidth":null,"codecs":null}],"audio":[],"duration":null,"encrypted":false,"live":false})");

    records::MediaInfo site{.kind = records::MediaKind::site, .duration = 12.5, .site = records::SiteInfo{}};
    EXPECT_EQ(
        records::to_json(site),
        R"({"kind":"site","variants":[],"audio":[],"duration":12.5,"encrypted":false,"live":false,)"
        R"("site":{"title":null,"uploader":null,"thumbnail":null,"site":null,"pageUrl":null,"needsFfmpeg":false}})");
}

TEST(MediaRecordsJson, writesADurationThatIsNotFiniteAsNull)
{
    // JSON has no spelling for infinity or NaN, so both must come out as null. The record names no
    // kind, which also pins hls as the default.
    for (double d : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        records::MediaInfo info{.duration = d, .live = true};
        EXPECT_EQ(records::to_json(info),
                  R"({"kind":"hls","variants":[],"audio":[],"duration":null,"encrypted":false,"live":true})");
    }
}

TEST(MediaErrorText, prefixesThePayloadAndLeavesItUnchanged)
{
    struct Row {
        MediaError error;
        char const* shown;
    };
    Row const rows[] = {
        {MediaError::http(" 404 Not Found. "), "HTTP error:  404 Not Found. "},
        {MediaError::parse("\"x\""), "could not parse the playlist: \"x\""},
        {MediaError::encrypted(), "this stream is encrypted (DRM or AES); Zorv does not download protected streams"},
        {MediaError::live(), "live streams are not supported yet"},
        {MediaError::no_variant(), "no playable variant found"},
        {MediaError::need_ffmpeg(), "ffmpeg is needed to merge audio and video but was not found"},
        {MediaError::ffmpeg(""), "ffmpeg failed: "},
        {MediaError::io("No space left on device"), "I/O error: No space left on device"},
        {MediaError::cancelled(), "cancelled"},
        {MediaError::other("as it stands"), "as it stands"},
    };
    for (auto const& row : rows) EXPECT_EQ(row.error.display(), row.shown);
}

TEST(ByteRangeHeader, namesTheLastByteOrLeavesTheEndOpen)
{
    // The inner parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((records::ByteRange{0, std::nullopt}.header_value()), "bytes=0-");
    EXPECT_EQ((records::ByteRange{100, 199}.header_value()), "bytes=100-199");
}

TEST(StreamAddresses, resolveAgainstTheBaseAndRefuseEverySchemeButHttp)
{
    auto const base = zorv_core::url::parse("https://cdn.example/v/master.m3u8?t=1").value();
    struct Row {
        char const* address;
        char const* resolved;  // or the error shown
    };
    // A relative address replaces what follows the last slash of the base: "../k/b.m4s" against
    // /v/master.m3u8 becomes /k/b.m4s, and the base's query is dropped. Blanks around an address
    // are trimmed for parsing, yet the error quotes it untrimmed.
    Row const rows[] = {
        {"  seg 1.ts\n", "https://cdn.example/v/seg%201.ts"},
        {"http://other.example/a.ts", "http://other.example/a.ts"},
        {"../k/b.m4s", "https://cdn.example/k/b.m4s"},
        {"file:///etc/passwd",
         "could not parse the playlist: bad URL file:///etc/passwd: only http and https addresses are fetched"},
        {" data:text/plain,x",
         "could not parse the playlist: bad URL  data:text/plain,x: only http and https addresses are fetched"},
        {"http://[::1", "could not parse the playlist: bad URL http://[::1: "},
    };
    for (auto const& row : rows) {
        auto got = zorv_core::media::dash::resolve_url(base, row.address);
        auto const shown = got ? got->href() : got.error().display();
        // Only the start is compared, because the last row leaves the parser's own reason after
        // the colon open.
        EXPECT_TRUE(shown.starts_with(row.resolved)) << row.address << " gave " << shown;
    }
}
