/*
 * Feeds small JSON documents to the functions of the site namespace and compares what comes back,
 * without running a tool or touching the network. Most cases go from text through site_json into
 * parse_info_json, whose result holds either the video variants, audio entries and page facts or a
 * MediaError. The later cases take the other readers in turn: the plan for a direct download,
 * single fragments and whole fragment lists, the stage shown once outputs are finished, and the
 * entries whose size is still unknown. Tables set an input beside its expected result, and each
 * row is parsed afresh, so rows do not depend on one another.
 */
#include "core/media/site_info.hpp"

#include "core/base/json_value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace site = zorv_core::media::site;
namespace records = zorv_core::media::records;
using records::MediaError;

namespace {

// Returns a default Value when the text does not parse, after recording a failure that names the
// text. EXPECT is needed here because the ASSERT macros return without a value and do not compile
// in a function that returns one.
zorv_core::json::Value site_json(std::string_view text)
{
    auto value = zorv_core::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : zorv_core::json::Value{};
}

// A malformed literal in a test shows up first as the failure from site_json; the reader then
// still runs on the default Value, so a second failure after it is only a consequence.
records::MediaResult<records::MediaInfo> site_read(std::string_view text, bool ffmpeg)
{
    return site::parse_info_json(site_json(text), ffmpeg);
}

// Joins the entries in their given order, as in "h1080=1080p,h360=360p", so one string comparison
// checks ids, labels, order and the absence of extra entries. No variants give an empty string.
std::string site_variant_ids(records::MediaInfo const& info)
{
    std::string ids;
    // The parentheses matter: without them the whole sum would belong to the else branch, the
    // first entry would add nothing, and ids would stay empty for good.
    for (auto const& v : info.variants) ids += (ids.empty() ? "" : ",") + v.id + "=" + v.label;
    return ids;
}

}  // namespace

TEST(SiteInfoReader, refusesWithTheTextOfEachCondition)
{
    struct SiteRefusal {
        char const* document;
        bool ffmpeg;
        MediaError error;
    };
    // The first two documents hold a format that would otherwise be offered, so the playlist and
    // live checks have to win over the formats. A document that is an array or a string, or whose
    // formats member is an object, counts as one without formats: it gives no_variant and not a
    // parse error.
    SiteRefusal const rows[] = {
        {R"({"_type":"playlist","formats":[{"vcodec":"avc1","acodec":"mp4a","height":720}]})", true,
         MediaError::other("This is a playlist. Open one of its videos and download that.")},
        {R"({"is_live":true,"formats":[{"vcodec":"avc1","acodec":"mp4a"}]})", true, MediaError::live()},
        // Every format protected; the DRM test comes before the storyboard and mhtml skips.
        {R"({"formats":[{"has_drm":true,"vcodec":"avc1"},{"has_drm":true,"ext":"mhtml"}]})", true,
         MediaError::encrypted()},
        {R"({"formats":[{"ext":"mhtml","vcodec":"avc1"},{"format_note":"storyboard","vcodec":"avc1"}]})", true,
         MediaError::no_variant()},
        {R"({"formats":[{"ext":"mp4"},{"ext":"webm","vcodec":null}]})", true, MediaError::no_variant()},
        {R"([{"formats":[]}])", true, MediaError::no_variant()},
        {R"("a page")", true, MediaError::no_variant()},
        {R"({"formats":{"0":{"vcodec":"avc1","acodec":"mp4a"}}})", true, MediaError::no_variant()},
        // Without ffmpeg: silent video and no audio-only format leaves nothing to offer.
        {R"({"formats":[{"vcodec":"avc1","acodec":"none","height":720}]})", false, MediaError::need_ffmpeg()},
    };
    for (auto const& row : rows) {
        auto const read = site_read(row.document, row.ffmpeg);
        // Has to end the test on an accepted document, because the next line reads the error,
        // which only a refusal holds.
        ASSERT_FALSE(read.has_value()) << row.document;
        EXPECT_EQ(read.error(), row.error) << row.document;
    }
}

// What Debian's yt-dlp answers for a page holding only `<video src="clip.mp4">`, trimmed: its
// generic reader names no codec and no height, and the tool's choice sits at the top level.
constexpr std::string_view GenericVideoPage = R"json({"id":"index-1","title":"Clip page (1)","thumbnail":null,
 "formats":[{"url":"http://127.0.0.1:1/clip.mp4","vcodec":null,"ext":"mp4","protocol":"http",
   "resolution":null,"video_ext":"mp4","audio_ext":"none","format_id":"0","format":"0 - unknown"}],
 "extractor":"html5","extractor_key":"HTML5MediaEmbed","webpage_url":"http://127.0.0.1:1/index.html",
 "playlist":null,"url":"http://127.0.0.1:1/clip.mp4","vcodec":null,"ext":"mp4","protocol":"http","format_id":"0",
 "format":"0 - unknown"})json";

// With no codec named anywhere, the formats cannot be sorted into picture and sound, so the reader
// offers the single entry "best=Default" from the facts at the top level of the document.
TEST(SiteInfoReader, offersTheToolsChoiceWhenNoFormatNamesItsCodecs)
{
    // The answer must be the same with and without ffmpeg, so the flag must not turn this page
    // into a need_ffmpeg refusal.
    for (bool const ffmpeg : {true, false}) {
        SCOPED_TRACE(ffmpeg ? "with ffmpeg" : "without ffmpeg");
        auto const info = site_read(GenericVideoPage, ffmpeg);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful read.
        ASSERT_TRUE(info.has_value()) << info.error().display();
        EXPECT_EQ(site_variant_ids(*info), "best=Default");
        // The document has neither a file size nor a bit rate with a duration, so the size stays
        // unknown instead of becoming zero.
        EXPECT_FALSE(info->variants[0].size.has_value());
        EXPECT_TRUE(info->audio.empty());
        ASSERT_TRUE(info->site.has_value());
        // The title loses its " (1)" because the id ends in "-1", the extractor is html5 and
        // playlist is null. The site name comes from extractor_key, which goes before the plain
        // extractor value "html5".
        EXPECT_EQ(info->site->title, "Clip page");
        EXPECT_EQ(info->site->site, "HTML5MediaEmbed");
    }
    // The size of the choice, when the tool knows it, exactly or roughly, and its picture size.
    struct Row {
        char const* top;
        std::optional<std::uint64_t> size;
    };
    // The third row is an estimate: 1000 kbit/s are 125,000 bytes a second, and 60 seconds of that
    // make 7,500,000 bytes. A picture size alone says nothing about the file, so the last row has
    // no size.
    Row const rows[] = {
        {R"("filesize":1234)", 1234},
        {R"("filesize_approx":99)", 99},
        {R"("tbr":1000,"duration":60)", 7'500'000},
        {R"("width":640,"height":360)", std::nullopt},
    };
    for (auto const& row : rows) {
        // The fixed part ends in a comma and the closing brace is added here, so a row must hold
        // complete members without a comma at either end. The format leaves its codec members out
        // altogether, which has to count the same as the nulls above.
        auto const text = std::string{R"({"formats":[{"ext":"mp4","format_id":"0"}],"format_id":"0",)"} + row.top + "}";
        auto const info = site_read(text, true);
        ASSERT_TRUE(info.has_value()) << text;
        ASSERT_EQ(info->variants.size(), 1u);
        EXPECT_EQ(info->variants[0].size, row.size) << text;
    }
    // The only format has no picture size of its own, so 640 by 360 can only have come from the
    // top level of the document.
    auto const sized = site_read(R"({"formats":[{"ext":"mp4"}],"format_id":"0","width":640,"height":360})", true);
    ASSERT_TRUE(sized.has_value());
    EXPECT_EQ(sized->variants[0].height, 360u);
    EXPECT_EQ(sized->variants[0].width, 640u);
    // A format that names its codecs still goes through the height choice, not the tool's pick.
    auto const named =
        site_read(R"({"formats":[{"vcodec":"avc1","acodec":"mp4a","height":720}],"format_id":"0"})", true);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(site_variant_ids(*named), "h720=720p");
}

// The plain-video reader numbers a page's only entry; the number is its own, not part of the title.
TEST(SiteInfoReader, takesThePageTitleWithoutTheNumberOfItsOnlyEntry)
{
    struct Row {
        // The rows use the raw-string delimiter j because a title ending in "(1)" is followed by a
        // quote, and that pair would close a plain raw string early.
        char const* facts;
        char const* title;
    };
    // The number is cut only when everything fits: the extractor is html5, playlist is null or
    // absent, the id ends in "-N", the title ends in " (N)" with the same digits, and some title
    // is left before it. So "Part (2) (3)" with the id "watch-3" loses just its last number, while
    // " (1)" stays whole because nothing would remain. Empty parentheses and "(x)" hold no digits
    // and stay as well.
    Row const rows[] = {
        {R"j("extractor":"html5","id":"watch-1","title":"A page with a video (1)","playlist":null)j",
         "A page with a video"},
        {R"j("extractor":"html5","id":"watch-1","title":"A page with a video (1)")j", "A page with a video"},
        {R"j("extractor":"html5","id":"watch-3","title":"Part (2) (3)")j", "Part (2)"},
        // One entry of several, another reader's title, or a number that is not the entry's.
        {R"j("extractor":"html5","id":"watch-1","title":"Talks (1)","playlist":"Talks")j", "Talks (1)"},
        {R"j("extractor":"generic","id":"watch-1","title":"Episode (1)")j", "Episode (1)"},
        {R"j("extractor":"html5","id":"watch-2","title":"Episode (1)")j", "Episode (1)"},
        {R"j("extractor":"html5","id":"watch","title":"Episode (1)")j", "Episode (1)"},
        {R"j("extractor":"html5","id":"watch-1","title":" (1)")j", " (1)"},
        {R"j("extractor":"html5","id":"watch-","title":"Episode ()")j", "Episode ()"},
        {R"j("extractor":"html5","id":"watch-x","title":"Episode (x)")j", "Episode (x)"},
    };
    for (auto const& row : rows) {
        auto const text =
            std::string{R"({"formats":[{"ext":"mp4","format_id":"0"}],"format_id":"0",)"} + row.facts + "}";
        auto const info = site_read(text, true);
        // The site facts are tested together with the result because the next line reads through
        // both.
        ASSERT_TRUE(info.has_value() && info->site.has_value()) << text;
        EXPECT_EQ(info->site->title, std::optional<std::string>{row.title}) << text;
    }
}

TEST(SiteInfoReader, readsOtherTypesAndLiveTextsAsOrdinaryPages)
{
    // Only the type "playlist" is refused, so "video" passes. is_live is here the text "true" and
    // not the boolean, and so does not make the page live.
    auto const read =
        site_read(R"({"_type":"video","is_live":"true","formats":[{"vcodec":"avc1","acodec":"mp4a","height":360},
                     {"has_drm":true,"vcodec":"avc1","acodec":"mp4a","height":1080}]})",
                  true);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(site_variant_ids(*read), "h360=360p");  // the protected 1080p format is dropped silently
}

// Formats are grouped by height, one is chosen from each group, and the entries are listed from
// the tallest down. Here three 720 formats and two 1080 formats shrink to one entry each, and the
// format with height 0 yields none.
TEST(SiteInfoReader, offersOneEntryPerHeightWithThePreferredFormat)
{
    auto const read = site_read(R"({"duration":60,"formats":[
        {"format_id":"a","vcodec":"none","acodec":"mp4a.40.2","ext":"m4a","abr":129.5,"filesize":1000},
        {"vcodec":"vp9","acodec":"none","ext":"webm","height":1080,"fps":60,"filesize":9000},
        {"vcodec":"avc1.640028","acodec":"none","ext":"mp4","height":1080,"width":1920,"fps":30,"filesize":8000},
        {"vcodec":"avc1.4d401f","acodec":"none","ext":"mp4","height":720,"width":1280,"fps":31.5,"tbr":1000},
        {"vcodec":"avc1.4d401f","acodec":"none","ext":"mp4","height":720,"width":1280,"fps":31.5,"tbr":500},
        {"vcodec":"avc1.4d401e","acodec":"mp4a.40.2","ext":"mp4","height":480,"fps":31,"filesize":1.5e6},
        {"vcodec":"avc1.4d401e","acodec":"none","ext":"mp4","height":720,"fps":24},
        {"vcodec":"vp9","acodec":"none","ext":"mp4","height":0}]})",
                                true);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    auto const& info = *read;
    // The label gains a frame rate only for fast formats: 31.5 is rounded and gives "720p32",
    // while 30 and 31 leave "1080p" and "480p" bare. The 720 format at 24 fps loses to those at
    // 31.5, otherwise the suffix would be missing.
    EXPECT_EQ(site_variant_ids(info), "h1080=1080p,h720=720p32,h480=480p");

    // 1080: the avc1 format at 30 fps beats vp9 at 60 fps; its size gains the audio's.
    EXPECT_EQ(info.variants[0].codecs, "avc1.640028");
    EXPECT_EQ(info.variants[0].width, 1920u);
    EXPECT_EQ(info.variants[0].height, 1080u);
    // 8000 bytes of picture plus the 1000 bytes of the m4a format that is merged into it.
    EXPECT_EQ(info.variants[0].size, 9000u);
    // The chosen format has no tbr, so there is no rate to report, and none is worked back from
    // the size.
    EXPECT_FALSE(info.variants[0].bandwidth.has_value());
    // 720: the larger of two otherwise equal formats, sized by its bit rate over the duration
    // (1000 kbit/s for 60 s), plus the audio.
    EXPECT_EQ(info.variants[1].size, 7'500'000u + 1000u);
    // 480: has its own sound, so no audio is added; a fractional filesize is no size.
    EXPECT_FALSE(info.variants[2].size.has_value());

    // All sound is offered as a single entry, made from the best audio-only format. Its label
    // rounds 129.5 to 130 kbps, while the bandwidth keeps the fraction: 129.5 times 1000 is
    // 129,500 bits a second.
    ASSERT_EQ(info.audio.size(), 1u);
    EXPECT_EQ(info.audio[0].id, "best");
    EXPECT_EQ(info.audio[0].label, "M4A · 130 kbps");
    EXPECT_EQ(info.audio[0].bandwidth, 129'500u);
    EXPECT_EQ(info.audio[0].codecs, "mp4a.40.2");
    EXPECT_EQ(info.audio[0].size, 1000u);
    EXPECT_EQ(info.duration, 60.0);
    EXPECT_FALSE(info.encrypted);
    EXPECT_FALSE(info.live);
}

// The same page is read twice with only the ffmpeg flag changed, so each difference between the
// two results comes from the flag.
TEST(SiteInfoReader, withoutFfmpegOffersOnlyFormatsWithTheirOwnSound)
{
    std::string const page = R"({"formats":[
        {"vcodec":"avc1","acodec":"none","height":1080,"filesize":5000},
        {"vcodec":"avc1","acodec":"mp4a","height":360,"filesize":700},
        {"vcodec":"none","acodec":"opus","ext":"webm","abr":160},
        {"vcodec":"none","acodec":"mp4a","ext":"m4a"}]})";
    auto const without = site_read(page, false);
    ASSERT_TRUE(without.has_value()) << without.error().display();
    EXPECT_EQ(site_variant_ids(*without), "h360=360p");
    // The format carries its own sound, so its 700 bytes stand alone and the audio format adds
    // nothing.
    EXPECT_EQ(without->variants[0].size, 700u);
    // Tells the caller that a height, here 1080, was left out because picture and sound could not
    // be merged.
    EXPECT_TRUE(without->site->needs_ffmpeg);
    // m4a is preferred to a higher rate in another container.
    EXPECT_EQ(without->audio.at(0).label, "M4A");
    // The chosen m4a format has no abr, so both the label and the bandwidth go without a rate. The
    // 160 of the opus format must not be borrowed for it.
    EXPECT_FALSE(without->audio.at(0).bandwidth.has_value());

    auto const with = site_read(page, true);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(site_variant_ids(*with), "h1080=1080p,h360=360p");
    EXPECT_EQ(with->variants[0].size, 5000u);  // the best audio's size is unknown: the pick's own
    EXPECT_FALSE(with->site->needs_ffmpeg);
}

TEST(SiteInfoReader, fallsBackToBestAndAudioWhereHeightsGiveNothing)
{
    // An empty variants text means that no video entry is expected, which is still a successful
    // read as long as audio remains. The audio member is the number of audio entries.
    struct SiteFallback {
        char const* document;
        bool ffmpeg;
        char const* variants;
        std::size_t audio;
        bool needs_ffmpeg;
    };
    // The first and third rows hold the same document, so the flag alone decides whether a silent
    // video without a height is offered. needs_ffmpeg marks lost heights only: it stays false in
    // the third row, whose video has no height, and turns true in the fifth, where 720 is lost.
    SiteFallback const rows[] = {
        // Video without heights: "best" when ffmpeg is there ...
        {R"({"formats":[{"vcodec":"avc1","acodec":"none"},{"vcodec":"none","acodec":"mp4a","ext":"m4a"}]})", true,
         "best=Best", 1, false},
        // ... or when some format has both; else only the audio remains.
        {R"({"formats":[{"vcodec":"avc1","acodec":"mp4a"}]})", false, "best=Best", 0, false},
        {R"({"formats":[{"vcodec":"avc1","acodec":"none"},{"vcodec":"none","acodec":"mp4a","ext":"m4a"}]})", false, "",
         1, false},
        // Silent video with ffmpeg: each height with its own size, no audio.
        {R"({"formats":[{"vcodec":"vp9","height":720,"acodec":"none"},{"vcodec":"vp9","height":480}]})", true,
         "h720=720p,h480=480p", 0, false},
        // Silent video without ffmpeg, audio-only present: audio alone, and the lost heights noted.
        {R"({"formats":[{"vcodec":"vp9","height":720,"acodec":"none"},{"vcodec":"none","acodec":"opus"}]})", false, "",
         1, true},
        // An audio-only page.
        {R"({"formats":[{"vcodec":"none","acodec":"mp4a","ext":"m4a","abr":128}]})", false, "", 1, false},
        // Heights 720, 1080, 720, 480 in that order give 1080, 720, 480.
        {R"({"formats":[{"vcodec":"avc1","acodec":"mp4a","height":720},{"vcodec":"avc1","acodec":"mp4a","height":1080},
                        {"vcodec":"avc1","acodec":"mp4a","height":720},{"vcodec":"avc1","acodec":"mp4a","height":480}]})",
         false, "h1080=1080p,h720=720p,h480=480p", 0, false},
    };
    for (auto const& row : rows) {
        auto const read = site_read(row.document, row.ffmpeg);
        // A row that is refused ends the test here, since the checks below read the value of a
        // successful result.
        ASSERT_TRUE(read.has_value()) << row.document << ": " << read.error().display();
        EXPECT_EQ(site_variant_ids(*read), row.variants) << row.document;
        EXPECT_EQ(read->audio.size(), row.audio) << row.document;
        EXPECT_EQ(read->site->needs_ffmpeg, row.needs_ffmpeg) << row.document;
    }
}

// An empty string or a value of the wrong type counts as missing, and the next source is tried
// where there is one: the empty uploader gives way to channel, and the empty extractor_key to
// extractor. The number given as thumbnail and the text "60" given as duration have no second
// source, so both stay without a value.
TEST(SiteInfoReader, takesThePageFactsOnlyFromNonEmptyStrings)
{
    auto const read = site_read(R"({"title":"","uploader":"","channel":"Chan","thumbnail":7,
        "extractor_key":"","extractor":"generic","webpage_url":"http://127.0.0.1/v","duration":"60",
        "formats":[{"vcodec":"avc1","acodec":"mp4a","height":240}]})",
                                false);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->site.has_value());
    auto const& page = *read->site;
    EXPECT_FALSE(page.title.has_value());
    EXPECT_EQ(page.uploader, "Chan");
    EXPECT_FALSE(page.thumbnail.has_value());
    EXPECT_EQ(page.site, "generic");
    EXPECT_EQ(page.page_url, "http://127.0.0.1/v");
    EXPECT_FALSE(read->duration.has_value());
    // Comparing the whole text also fixes the order and spelling of the keys, such as pageUrl and
    // needsFfmpeg. An unknown width or bandwidth is written as null, whereas the unknown size of
    // the variant has no key at all.
    EXPECT_EQ(records::to_json(*read),
              R"({"kind":"site","variants":[{"id":"h240","label":"240p","width":null,"height":240,"bandwidth":null,)"
              R"("codecs":"avc1"}],"audio":[],"duration":null,"encrypted":false,"live":false,"site":{"title":null,)"
              R"("uploader":"Chan","thumbnail":null,"site":"generic","pageUrl":"http://127.0.0.1/v",)"
              R"("needsFfmpeg":false}})");
}

// Numbers beyond the range of their type must stop at its limit instead of wrapping. The first
// height is the largest that fits 32 bits and is kept; the second is one more and counts as no
// height, so that format yields no entry.
TEST(SiteInfoReader, saturatesSizesAndLabelNumbers)
{
    auto const read = site_read(R"({"duration":1e300,"formats":[
        {"vcodec":"avc1","acodec":"none","height":4294967295,"fps":1e20,"tbr":1e10},
        {"vcodec":"avc1","acodec":"none","height":4294967296},
        {"vcodec":"none","acodec":"mp4a","ext":"aac","abr":-3,"filesize":18446744073709551615}]})",
                                true);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    ASSERT_EQ(read->variants.size(), 1u);  // a height beyond 32 bits is no height
    // The first number is the height itself; the second is the frame rate 1e20, held at the 32-bit
    // limit.
    EXPECT_EQ(read->variants[0].label, "4294967295p4294967295");
    // The estimate from rate and duration is already at the limit before the audio size, which is
    // also the limit, is added. A plain 64-bit sum of the two would wrap to UINT64_MAX - 1, so
    // this value shows that the addition saturates too.
    EXPECT_EQ(read->variants[0].size, UINT64_MAX);
    // A negative rate becomes 0 but is still a given rate, so the label shows "0 kbps" instead of
    // leaving the rate out as it does when abr is missing.
    EXPECT_EQ(read->audio.at(0).label, "AAC · 0 kbps");
    EXPECT_EQ(read->audio.at(0).bandwidth, 0u);
}

TEST(SiteInfoDocument, refusesOutputThatIsNotOneDocument)
{
    // In turn: no output at all, two documents in one output, a line of text ahead of the
    // document, and a document that is cut off.
    for (char const* text : {"", "{} {}", "WARNING: x\n{}", "[1,"}) {
        auto const read = site::read_info_document(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().kind(), MediaError::Kind::Parse);
        // Only the start of the message is compared, because what follows it differs with the text
        // that failed to parse.
        EXPECT_TRUE(read.error().display().starts_with("could not parse the playlist: yt-dlp output: "))
            << read.error().display();
    }
    // White space around the single document is allowed, including a line feed at its end.
    EXPECT_TRUE(site::read_info_document(" {\"formats\":[]}\n").has_value());
}

// ---------------------------------------------------------------------------------------------

TEST(SiteDirectPlan, readsTheSourcesOfTheListedFormats)
{
    struct SitePlanRow {
        char const* document;
        // Several formats are written in the order of the plan, for example "file,hls".
        char const* sources;  // "all-http", "unsupported" or the kinds of the formats
    };
    // A filled requested_formats list decides the answer; with an empty list or none, the protocol
    // at the top level does. When all formats are plain http or https the answer is all-http, even
    // if one has no url. Once another protocol is involved, each format needs a source that can be
    // read, and one bad entry makes the whole plan unsupported. Protocol names are matched by
    // exact case, so "HTTPS" is not known.
    SitePlanRow const rows[] = {
        {R"({"protocol":"https","url":"https://cdn/v.mp4"})", "all-http"},
        {R"({"requested_formats":[],"protocol":"http","url":"u"})", "all-http"},
        {R"({"requested_formats":[{"protocol":"https","url":"a"},{"protocol":"http"}]})", "all-http"},
        {R"({"requested_formats":[{"protocol":"https","url":"a"},{"protocol":"m3u8_native","url":"b"}]})", "file,hls"},
        {R"({"requested_formats":[{"protocol":"m3u8","url":"b"},{"protocol":"HTTPS","url":"a"}]})", "unsupported"},
        {R"({"requested_formats":[{"protocol":"m3u8","url":"b"},{"protocol":"f4m","url":"a"}]})", "unsupported"},
        {R"({"requested_formats":[{"protocol":"m3u8","url":"b"},{"url":"a"}]})", "unsupported"},
        {R"({"requested_formats":[{"protocol":"m3u8","url":"b"},"x"]})", "unsupported"},
        {R"({"requested_formats":[{"protocol":"m3u8"}]})", "unsupported"},
        {R"({"protocol":"http_dash_segments","fragments":[{"path":"a"},{"url":"b"}]})", "fragments"},
        {R"({"protocol":"http_dash_segments","fragments":[{"path":"a"},{"duration":1}]})", "unsupported"},
        {R"({"protocol":"http_dash_segments","fragments":{"path":"a"}})", "unsupported"},
        {R"({"protocol":"http_dash_segments"})", "unsupported"},
        {R"([{"protocol":"http"}])", "unsupported"},
    };
    for (auto const& row : rows) {
        auto const plan = site::direct_plan(site_json(row.document));
        // Stays empty if the plan holds an empty format list, and since no row expects an empty
        // text, that case fails as well.
        std::string kinds;
        if (std::holds_alternative<site::AllHttp>(plan.sources)) kinds = "all-http";
        if (std::holds_alternative<site::Unsupported>(plan.sources)) kinds = "unsupported";
        if (auto const* formats = std::get_if<site::Formats>(&plan.sources)) {
            for (auto const& f : formats->formats) {
                if (!kinds.empty()) kinds += ",";
                // The last branch takes whatever is neither a file nor a playlist. A new kind of
                // source would also be reported as "fragments" until it gets its own branch.
                kinds += std::holds_alternative<site::HttpFile>(f.source)      ? "file"
                         : std::holds_alternative<site::HlsPlaylist>(f.source) ? "hls"
                                                                               : "fragments";
            }
        }
        EXPECT_EQ(kinds, row.sources) << row.document;
    }
}

TEST(SiteDirectPlan, readsFormatFactsHeadersAndTheCookie)
{
    // The three formats have different kinds of source on purpose: the playlist and the fragments
    // keep the plan from becoming all-http, so the plain https file is listed as a format too.
    auto const plan = site::direct_plan(site_json(R"({"duration":12.5,"ext":"mkv","requested_formats":[
        {"protocol":"m3u8_native","url":"http://127.0.0.1/v.m3u8","tbr":128.5,"vcodec":"avc1.4d401f",
         "acodec":"mp4a.40.2","http_headers":{"User-Agent":"UA","Accept":"*/*","X-Num":5,"Cookie":"z=9"},
         "cookies":"a=1; Path=/; Secure; Domain=.example; b=2"},
        {"protocol":"http_dash_segments","vcodec":"none","acodec":"mp4a.40.2","ext":"",
         "fragment_base_url":"http://127.0.0.1/a/","fragments":[{"path":"init.mp4"},{"path":"s1.m4s","duration":4}]},
        {"protocol":"https","url":"https://x/v","vcodec":"","acodec":"none"}]})"));
    // The duration and extension come from the top level of the document, while the url is that of
    // the first requested format.
    EXPECT_EQ(plan.duration, 12.5);
    EXPECT_EQ(plan.ext, "mkv");
    EXPECT_EQ(plan.url, "http://127.0.0.1/v.m3u8");
    EXPECT_FALSE(plan.info_document.has_value());
    // The headers of the first format come in name order although the document starts with
    // User-Agent, and the number under X-Num is dropped because it is no string. The cookies text
    // adds a pair of its own at the end, so two Cookie pairs can stand side by side.
    std::vector<std::pair<std::string, std::string>> const headers = {
        {"Accept", "*/*"}, {"Cookie", "z=9"}, {"User-Agent", "UA"}, {"Cookie", "a=1; b=2"}};
    EXPECT_EQ(plan.headers, headers);

    auto const* formats = std::get_if<site::Formats>(&plan.sources);
    ASSERT_NE(formats, nullptr);
    ASSERT_EQ(formats->formats.size(), 3u);
    auto const& video = formats->formats[0];
    // 128.5 kbit/s times 1000; the fraction survives because the value is multiplied before it
    // becomes a whole number.
    EXPECT_EQ(video.bandwidth, 128'500u);
    EXPECT_EQ(video.codecs, "avc1.4d401f,mp4a.40.2");
    // The flag means sound alone, so a format with picture and sound together has it false.
    EXPECT_FALSE(video.audio);
    auto const& audio = formats->formats[1];
    // The video codec "none" makes this a sound format, and "none" is also left out of the codecs
    // text.
    EXPECT_TRUE(audio.audio);
    EXPECT_EQ(audio.codecs, "mp4a.40.2");
    EXPECT_FALSE(audio.bandwidth.has_value());
    // std::get throws when the source is of another kind, which fails the test instead of reading
    // a wrong member.
    auto const& pieces = std::get<site::FragmentList>(audio.source);
    EXPECT_EQ(pieces.ext, "");  // an empty extension is kept
    ASSERT_EQ(pieces.fragments.size(), 2u);
    // The address is the fragment base followed by the path. The first piece has no duration
    // member and keeps none; it does not take the 4 seconds of the next.
    EXPECT_EQ(pieces.fragments[0].url, "http://127.0.0.1/a/init.mp4");
    EXPECT_FALSE(pieces.fragments[0].duration.has_value());
    EXPECT_EQ(pieces.fragments[1].duration, 4.0);
    auto const& plain = formats->formats[2];
    EXPECT_FALSE(plain.codecs.has_value());  // an empty video codec counts as missing
    // Only the word "none" marks a missing picture. An empty video codec is merely unknown, so
    // this format is not taken for sound.
    EXPECT_FALSE(plain.audio);
    EXPECT_EQ(std::get<site::HttpFile>(plain.source).url, "https://x/v");
}

TEST(SiteDirectPlan, keepsCookiePiecesButNotAttributes)
{
    struct SiteCookieRow {
        char const* cookies;
        char const* header;
    };
    // The text is split at semicolons, each piece is trimmed at its ends, and attribute names are
    // dropped in upper or lower case, with or without a value. The spaces inside "a = 1" stay. A
    // closing semicolon leaves an empty last piece, which is joined like the others and gives
    // "a=1; ". When only attributes are present the pair remains, with an empty value.
    SiteCookieRow const rows[] = {
        {"a=1; Path=/; Secure; Domain=x; b=2", "a=1; b=2"},
        {"a=1;", "a=1; "},
        {"Path=/; HTTPONLY; samesite=Lax; max-age=5; Expires=Thu", ""},
        {" a = 1 ;\tb", "a = 1; b"},
        {"secure=yes", ""},
    };
    for (auto const& row : rows) {
        // Built as a value and not parsed from text, so the tab in one of the rows needs no JSON
        // escape.
        auto const document = zorv_core::json::Value{{"protocol", "https"}, {"cookies", row.cookies}};
        auto const plan = site::direct_plan(document);
        // back() on an empty vector is undefined, so the test has to stop here if no header was
        // made.
        ASSERT_FALSE(plan.headers.empty()) << row.cookies;
        EXPECT_EQ(plan.headers.back(), (std::pair<std::string, std::string>{"Cookie", row.header})) << row.cookies;
    }
    // No cookie text, or an empty one: no Cookie pair at all.
    EXPECT_TRUE(site::direct_plan(site_json(R"({"cookies":""})")).headers.empty());
    EXPECT_TRUE(site::direct_plan(site_json(R"({"cookies":5})")).headers.empty());
}

TEST(SiteFragmentReader, readsAddressRangeAndDuration)
{
    struct SiteFragmentRow {
        char const* entry;
        char const* base;
        char const* url;  // null: unusable
        std::optional<records::ByteRange> range;
        std::optional<double> duration;
    };
    SiteFragmentRow const rows[] = {
        {R"({"url":"http://h/u","path":"p"})", "http://b/", "http://h/u", std::nullopt, std::nullopt},
        {R"({"path":"seg1.m4s"})", "http://b/dir", "http://b/dirseg1.m4s", std::nullopt, std::nullopt},
        {R"({"path":"/abs"})", "", "/abs", std::nullopt, std::nullopt},
        {R"({"url":"u","byte_range":{"start":100,"end":200}})", "", "u", records::ByteRange{100, 199}, std::nullopt},
        {R"({"url":"u","byte_range":{"start":0,"end":1000}})", "", "u", records::ByteRange{0, 999}, std::nullopt},
        {R"({"url":"u","byte_range":{"end":0}})", "", "u", records::ByteRange{0, 0}, std::nullopt},
        {R"({"url":"u","byte_range":{"start":-5,"end":1.5}})", "", "u", records::ByteRange{0, std::nullopt},
         std::nullopt},
        {R"({"url":"u","byte_range":"0-10"})", "", "u", records::ByteRange{0, std::nullopt}, std::nullopt},
        {R"({"url":"u","duration":4})", "", "u", std::nullopt, 4.0},
        {R"({"url":"u","duration":"4"})", "", "u", std::nullopt, std::nullopt},
        {R"({"url":5,"path":"p"})", "b/", "b/p", std::nullopt, std::nullopt},
        {R"({"path":7})", "b/", nullptr, std::nullopt, std::nullopt},
        {R"(["u"])", "", nullptr, std::nullopt, std::nullopt},
    };
    for (auto const& row : rows) {
        auto const fragment = site::parse_fragment(site_json(row.entry), row.base);
        if (row.url == nullptr) {
            EXPECT_FALSE(fragment.has_value()) << row.entry;
            // An entry without a usable address has no fragment, so there is nothing further to
            // compare.
            continue;
        }
        ASSERT_TRUE(fragment.has_value()) << row.entry;
        EXPECT_EQ(fragment->url, row.url) << row.entry;
        EXPECT_EQ(fragment->range, row.range) << row.entry;
        EXPECT_EQ(fragment->duration, row.duration) << row.entry;
    }
    // The list is read all or nothing.
    EXPECT_EQ(site::collect_fragments(site_json(R"([{"url":"a"},{"path":"b"}])"), "x/")->size(), 2u);
    EXPECT_FALSE(site::collect_fragments(site_json(R"([{"url":"a"},{}])"), "x/").has_value());
    // An empty list is a successful read with no fragments, unlike a list with one unreadable
    // entry, which gives no value.
    EXPECT_EQ(site::collect_fragments(site_json("[]"), "")->size(), 0u);
}

TEST(SiteFinishedStage, waitsForEveryExpectedOutput)
{
    // The second argument is the number of outputs to wait for. With one of two files finished,
    // expecting 0 or 1 is enough for "Finishing", while expecting 2 gives no stage yet.
    site::FormatTable files{{"137", {.finished = true}}, {"140", {.finished = false}}};
    EXPECT_EQ(site::finished_stage(files, 0), "Finishing");
    EXPECT_EQ(site::finished_stage(files, 1), "Finishing");
    EXPECT_EQ(site::finished_stage(files, 2), std::nullopt);
    files["140"].finished = true;
    EXPECT_EQ(site::finished_stage(files, 2), "Merging audio and video");
    // With no outputs known nothing has finished, so even an expected count of 0 gives no stage.
    EXPECT_EQ(site::finished_stage({}, 0), std::nullopt);
}

// The entries whose size can still be asked: the tool's own pick, a quality and its merge, the
// sound; only plain files of the web's two schemes, with the headers the download would send.
TEST(SiteInfoAnswer, listsTheUnsizedEntriesWithTheirPlainFiles)
{
    // The entry is the tool's own pick, so the address to ask comes from the top level of the
    // document, and index 0 is its place among the variants.
    auto const generic = site::read_site_answer(site_json(GenericVideoPage), true);
    ASSERT_TRUE(generic.has_value()) << generic.error().display();
    ASSERT_EQ(generic->unsized.size(), 1u);
    EXPECT_EQ(generic->unsized[0],
              (site::UnsizedEntry{.audio = false, .index = 0, .files = {{.url = "http://127.0.0.1:1/clip.mp4"}}}));

    // No format has a bit rate, so the duration of 60 gives no estimate, and the sizes stay
    // unknown except where filesize is set.
    auto const heights = site::read_site_answer(site_json(R"({"duration":60,"formats":[
        {"vcodec":"none","acodec":"mp4a.40.2","ext":"m4a","protocol":"https","url":"https://m.example/a.m4a",
         "http_headers":{"User-Agent":"UA","Referer":"https://page.example/"},"cookies":"sid=1; Path=/"},
        {"vcodec":"avc1.640028","acodec":"none","ext":"mp4","height":1080,"protocol":"https",
         "url":"https://m.example/1080.mp4"},
        {"vcodec":"avc1.4d401f","acodec":"mp4a.40.2","ext":"mp4","height":720,"protocol":"m3u8_native",
         "url":"https://m.example/720.m3u8"},
        {"vcodec":"avc1.4d401e","acodec":"mp4a.40.2","ext":"mp4","height":480,"protocol":"http",
         "url":"file:///etc/passwd"},
        {"vcodec":"avc1.4d401e","acodec":"mp4a.40.2","ext":"mp4","height":360,"protocol":"http",
         "url":"HTTP://m.example/360.mp4","filesize":5},
        {"vcodec":"avc1.4d401e","acodec":"mp4a.40.2","ext":"mp4","height":240,"protocol":"http",
         "url":"HTTP://m.example/240.mp4"}]})"),
                                                true);
    ASSERT_TRUE(heights.has_value()) << heights.error().display();
    // All five heights are offered whether or not their size can be asked. The index of an unsized
    // entry counts in this list, which is why 240p is number 4 below.
    EXPECT_EQ(site_variant_ids(heights->info), "h1080=1080p,h720=720p,h480=480p,h360=360p,h240=240p");
    // The same file is expected twice, once behind the 1080p picture and once as the audio entry.
    // Its headers are in name order, followed by the Cookie pair with the Path attribute removed.
    site::FormatFile const sound{
        .url = "https://m.example/a.m4a",
        .headers = {{"Referer", "https://page.example/"}, {"User-Agent", "UA"}, {"Cookie", "sid=1"}}};
    std::vector<site::UnsizedEntry> const expected = {
        // The picture is saved merged with the sound: both are asked.
        {.audio = false, .index = 0, .files = {{.url = "https://m.example/1080.mp4"}, sound}},
        // 720 is a playlist and 480 no web address: neither is asked; 360 has its size.
        {.audio = false, .index = 4, .files = {{.url = "HTTP://m.example/240.mp4"}}},
        {.audio = true, .index = 0, .files = {sound}},
    };
    EXPECT_EQ(heights->unsized, expected);

    // Without ffmpeg the picture without sound is not offered, so only the sound and 240p remain.
    auto const alone =
        site::read_site_answer(site_json(R"({"formats":[{"vcodec":"avc1","acodec":"mp4a","height":240,"protocol":"http",
                                 "url":"http://m.example/240.mp4"},
                                {"vcodec":"avc1","acodec":"none","height":1080,"protocol":"http",
                                 "url":"http://m.example/1080.mp4"}]})"),
                               false);
    ASSERT_TRUE(alone.has_value());
    // The 240p format carries its own sound, so one file is asked for it, with no second one to
    // merge.
    ASSERT_EQ(alone->unsized.size(), 1u);
    EXPECT_EQ(alone->unsized[0].files, (std::vector<site::FormatFile>{{.url = "http://m.example/240.mp4"}}));
}
