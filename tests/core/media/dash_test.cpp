/*
 * Checks how DASH manifests become periods, representations and lists of segment addresses, and
 * with which error text an unusable one is refused. Manifest texts are built in memory and read by
 * dash::parse_mpd, in many tests through dash_parse, which supplies one fixed manifest address;
 * the readers for durations, byte ranges and template strings are also called directly. Most cases
 * sit in tables whose rows pair an input with the expected values or error, and a loop runs them
 * and streams the input into the failure message. A parse yields either a manifest or an error, so
 * tests assert which one they got before reading it. The helpers keep no state between calls, so
 * the tests do not depend on their order.
 */
#include "core/media/dash.hpp"
#include "core/base/text.hpp"

#include "tests/support/cpu_time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace dash = zorv_core::media::dash;
namespace records = zorv_core::media::records;
namespace url = zorv_core::url;

namespace {

// The base against which relative addresses in the test manifests resolve. Its last path part is
// replaced, so "media/" ends up below /v/, while an empty reference gives the address of
// manifest.mpd itself; several expected values rest on both. The parse result is dereferenced
// unchecked, so the literal has to stay a valid URL.
url::Url dash_manifest_url() { return *url::parse("https://cdn.example/v/manifest.mpd"); }

// Reads a manifest against the fixed base. Tests that vary the base call dash::parse_mpd
// themselves.
records::MediaResult<dash::Mpd> dash_parse(std::string const& text)
{
    return dash::parse_mpd(text, dash_manifest_url());
}

// A manifest of one period and one adaptation set around `inside` (the set's children).
std::string dash_one_set(std::string const& inside, std::string const& set_attrs = R"(mimeType="video/mp4")",
                         std::string const& period_attrs = R"(duration="PT60S")")
{
    // `inside` goes in as a format argument, so braces within it are plain text. An empty
    // `period_attrs` gives a period of unknown length, because the MPD element written here
    // carries no presentation duration to fall back on.
    return fmt::format(R"(<?xml version="1.0"?><MPD type="static"><Period {}><AdaptationSet {}>{}</AdaptationSet>)"
                       R"(</Period></MPD>)",
                       period_attrs, set_attrs, inside);
}

// Gives the error text of a manifest that should be refused. A manifest that parses yields
// "(parsed)", which matches no expected error, so the caller's comparison fails readably instead
// of reading an error that is not there.
std::string dash_parse_error(std::string const& text)
{
    auto mpd = dash_parse(text);
    if (mpd) return "(parsed)";
    // EXPECT and not ASSERT: the fatal GoogleTest macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(mpd.error().kind(), records::MediaError::Kind::Parse);
    return mpd.error().text();
}

// Keeps order and number, initialization segments included, so comparing the result with a list
// also catches missing, extra or swapped segments.
std::vector<std::string> dash_urls(std::vector<records::SegmentRef> const& segments)
{
    std::vector<std::string> out;
    for (auto const& s : segments) out.push_back(s.url);
    return out;
}

// Builds `levels` open elements, the root among them: the loop starts at 1, so 65 gives one MPD
// and 64 nested "a" elements.
std::string dash_nested(std::size_t levels)
{
    std::string text = "<MPD>";
    for (std::size_t i = 1; i < levels; ++i) text += "<a>";
    return text;  // the open elements are closed by the end of the input
}

}  // namespace

TEST(DashXml, refusesWhatIsNoManifestWithTheReasonAndTheByteOffset)
{
    struct DashErrorRow {
        std::string text;
        std::string error;
    };
    // Offsets count bytes from 0 and point at the start of the construct that failed, not at where
    // the input ran out. With 65 levels, the root takes 5 bytes and 63 inner tags take 3 each, so
    // the tag that goes too deep starts at 5 + 189 = 194. In the row with the cut attribute value,
    // 16 is the place of its opening quote: 5 for the root tag, 8 for "<Period " and 3 for "id=".
    DashErrorRow const rows[] = {
        {"", "empty XML document"},
        {"<?xml version=\"1.0\"?>\n<!-- nothing here -->\n", "empty XML document"},
        {R"(<mpd:MPD xmlns:mpd="urn:mpeg:dash:schema:mpd:2011"/>)", "not a DASH manifest (root element <mpd:MPD>)"},
        {"<!DOCTYPE html><html><body>Not found</body></html>", "not a DASH manifest (root element <html>)"},
        {dash_nested(65), "XML nested too deeply at 194 (more than 64 levels)"},
        {"<MPD></MPD></Period>", "XML error at 11: an end tag without an open element"},
        {"<MPD>fish & chips</MPD>", "XML error at 10: \"&\" without its \";\""},
        {"<MPD><!-- open", "XML error at 5: the input ends inside a comment"},
        {"<MPD><Period id=\"1", "XML error at 16: the input ends inside an attribute value"},
        {"<MPD><Period", "XML error at 5: the input ends inside a tag"},
        {"<MPD>< Period/></MPD>", "XML error at 5: a tag without a name"},
    };
    // The error is compared as a whole, so a change to the wording or to an offset in the parser
    // has to be made in the table too.
    for (auto const& row : rows) EXPECT_EQ(dash_parse_error(row.text), row.error) << row.text;
    // One level less is still read.
    EXPECT_TRUE(dash_parse(dash_nested(64)));
}

// One deliberately untidy manifest, read once; the expectations then pick out what each
// irregularity must leave behind. The parse must succeed, since none of these irregularities
// counts as an error.
TEST(DashXml, readsLenientlyAndExpandsOnlyThePredefinedEntities)
{
    // Byte-order marks, an end tag whose name differs from its element, a document type whose
    // entity must not be expanded, references and CDATA in text, CR LF line ends.
    std::string const text =
        "\xEF\xBB\xBF\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n"
        "<!DOCTYPE MPD [ <!ENTITY big \"expanded\"> <!-- a comment with > in it --> ]>"
        "<MPD><Period duration=\"PT6S\"><AdaptationSet mimeType=\"audio/mp4\" lang=\"en&amp;fr\">"
        "<Label> a &amp; b &#x41;&#66; &big; &#0; <![CDATA[<x>&amp;]]>\r\nz </Label>"
        "<Representation id=\"r&big;\" lang=\"&bogus;x\" broken bare=yes codecs=\"mp4a.40.2\"></Label>"
        "</AdaptationSet></Period></MPD>";
    auto mpd = dash_parse(text);
    ASSERT_TRUE(mpd) << mpd.error().text();
    ASSERT_EQ(mpd->periods.size(), 1u);
    // The Representation is ended by "</Label>": an end tag closes the innermost open element
    // whatever name it carries. If names had to match, the tags after it would close the wrong
    // elements.
    ASSERT_EQ(mpd->periods[0].representations.size(), 1u);
    auto const& rep = mpd->periods[0].representations[0];
    // White space is trimmed at both ends but kept inside. "&#x41;&#66;" becomes "AB", while
    // "&big;" and "&#0;" stay as written. CDATA is copied without expansion, so its "&amp;"
    // survives, and the CR LF behind it turns into a single line feed.
    EXPECT_EQ(rep.label, "a & b AB &big; &#0; <x>&amp;\nz");
    // The document type declares "big", yet the reference stays: declared entities are not
    // expanded in attribute values either.
    EXPECT_EQ(rep.id, "r&big;");
    EXPECT_EQ(rep.lang, "&bogus;x");  // a value with a reference that stands for nothing stays as written
    // This attribute stands behind one without a value and one without quotes, so reading it shows
    // that neither stops the rest of the tag from being read.
    EXPECT_EQ(rep.codecs, "mp4a.40.2");
    EXPECT_EQ(rep.kind, dash::RepresentationKind::Audio);
}

// Covers the accepted forms, the fixed lengths given to calendar units, and the malformed texts
// that must give no value rather than a partial one.
TEST(DashManifest, readsDurationsInIso8601)
{
    struct DurationRow {
        char const* text;
        std::optional<double> seconds;
    };
    // Months count as 30 days and years as 365: "P1M" is 30 * 86400 = 2592000, and "P1Y2W" is
    // 31536000 + 1209600 = 32745600. A comma works as the decimal sign, so "PT1,5M" is 90. Hours
    // need the "T" before them and days must not follow it, so "P5H" and "PT1D" fail. A "T" with
    // nothing behind it passes once a value was read ("PT1HT"), but "PT" alone does not.
    DurationRow const rows[] = {
        {"PT1H2M3.5S", 3723.5}, {"P0DT1H", 3600},        {"PT1,5M", 90},       {"P1M", 2'592'000},
        {"-PT10S", -10},        {" P1Y2W ", 32'745'600}, {"PT", std::nullopt}, {"PT5", std::nullopt},
        {"P5H", std::nullopt},  {"1H", std::nullopt},    {"P", std::nullopt},  {"PT1.2.3S", std::nullopt},
        {"PT1HT", 3600},        {"PT1D", std::nullopt},  {"-", std::nullopt},
    };
    // Comparing doubles exactly works here because the expected values are whole or end in .5,
    // which binary floating point holds without rounding.
    for (auto const& row : rows) EXPECT_EQ(dash::parse_duration(row.text), row.seconds) << row.text;
}

// Checks the manifest-wide results and the length worked out for the periods, whether stated,
// derived from neighbouring starts or left open.
TEST(DashManifest, takesFlagsAndPeriodDurationsFromTheManifest)
{
    struct PeriodRow {
        std::string text;
        // One entry per period in document order, with nullopt for a period whose length stays
        // unknown. An empty list means that no period was found.
        std::vector<std::optional<double>> periods;
        // Length of the whole presentation. It is nullopt for a live manifest even when one is
        // stated, and also when a period of unknown length makes the sum impossible.
        std::optional<double> duration;
        bool live = false;
        bool encrypted = false;
    };
    // Periods without a duration of their own are measured by their starts: with starts at 0 and
    // 30 in a presentation of 50 s, the first lasts 30 - 0 and the last 50 - 30 = 20. The type "
    // Dynamic " shows that white space and case are ignored. Encryption is found even when the
    // ContentProtection element sits below an unknown element inside the representation.
    PeriodRow const rows[] = {
        {R"(<MPD mediaPresentationDuration="PT1H"><Period/></MPD>)", {3600}, 3600},
        {R"(<MPD mediaPresentationDuration="PT50S"><Period start="PT0S"/><Period start="PT30S"/></MPD>)", {30, 20}, 50},
        // Without a presentation duration the periods' own add up.
        {R"(<MPD><Period duration="PT10S"/><Period duration="PT5S"/></MPD>)", {10, 5}, 15},
        {R"(<MPD><Period duration="PT10S"/><Period/></MPD>)", {10, std::nullopt}, std::nullopt},
        // A negative or zero duration leaves the period without one.
        {R"(<MPD><Period duration="-PT10S"/><Period duration="PT0S"/></MPD>)",
         {std::nullopt, std::nullopt},
         std::nullopt},
        {R"(<MPD type=" Dynamic " mediaPresentationDuration="PT1H"><Period/></MPD>)", {3600}, std::nullopt, true},
        {R"(<MPD><Period><AdaptationSet><Representation><x><ContentProtection/></x></Representation>)"
         R"(</AdaptationSet></Period></MPD>)",
         {std::nullopt},
         std::nullopt,
         false,
         true},
        // A Period that is not a child of the root does not count.
        {R"(<MPD><Other><Period/></Other></MPD>)", {}, std::nullopt},
    };
    for (auto const& row : rows) {
        auto mpd = dash_parse(row.text);
        // ASSERT leaves the whole test at the first row that does not parse, because the lines
        // below read through the result.
        ASSERT_TRUE(mpd) << row.text << ": " << mpd.error().text();
        std::vector<std::optional<double>> periods;
        for (auto const& p : mpd->periods) periods.push_back(p.duration);
        EXPECT_EQ(periods, row.periods) << row.text;
        EXPECT_EQ(mpd->duration, row.duration) << row.text;
        EXPECT_EQ(mpd->live, row.live) << row.text;
        EXPECT_EQ(mpd->encrypted, row.encrypted) << row.text;
    }
}

// A single manifest covers which representations are kept, what they inherit from their set, and
// how their ids are made unique. The expectations go by position, so adding or moving an element
// in the text shifts the indexes and the generated ids.
TEST(DashManifest, keepsVideoAndAudioRepresentationsUnderUniqueIds)
{
    auto mpd = dash_parse(R"(<MPD mediaPresentationDuration="PT6S">
      <Period>
        <BaseURL> media/ </BaseURL>
        <Representation id="outside"/>
        <AdaptationSet mimeType="text/vtt"><Representation id="sub"/></AdaptationSet>
        <AdaptationSet mimeType="image/jpeg"><Representation id="thumbs"/></AdaptationSet>
        <AdaptationSet contentType="text"><Representation id="t"/></AdaptationSet>
        <AdaptationSet mimeType="application/ttml+xml"><Representation id="ttml"/></AdaptationSet>
        <AdaptationSet mimeType="application/mp4" codecs="stpp"><Representation id="stpp"/></AdaptationSet>
        <AdaptationSet contentType="audio" mimeType="video/mp4" width="640" lang="en">
          <Role value="main"/><Label> English </Label>
          <Representation id="1" contentType="" mimeType="video/mp4" width="x" height="360" bandwidth="800000"/>
          <Representation id="1" codecs="" lang="de"><BaseURL>http://other.example/a.mp4</BaseURL></Representation>
          <Representation mimeType="audio/mpeg"><BaseURL>file:///etc/passwd</BaseURL></Representation>
        </AdaptationSet>
        <AdaptationSet mimeType="application/mp4" codecs="stpp" width="1">
          <Representation id="1" mimeType="video/webm"/>
          <Representation/>
        </AdaptationSet>
      </Period>
      <Period><AdaptationSet codecs="avc1.64001f,mp4a.40.2"><Representation id="1"/></AdaptationSet></Period>
    </MPD>)");
    ASSERT_TRUE(mpd) << mpd.error().text();
    ASSERT_EQ(mpd->periods.size(), 2u);
    auto const& reps = mpd->periods[0].representations;
    // Three come from the audio set and two from the last set of the period. The representation
    // outside any set and those in the text, image and subtitle sets are dropped.
    ASSERT_EQ(reps.size(), 5u);

    // An empty contentType is the representation's own: its mimeType decides, not the set's.
    EXPECT_EQ(reps[0].id, "1");
    EXPECT_EQ(reps[0].kind, dash::RepresentationKind::Video);
    EXPECT_EQ(reps[0].width, 640u);  // its own width does not read, so the set's counts
    EXPECT_EQ(reps[0].height, 360u);
    EXPECT_EQ(reps[0].bandwidth, 800'000u);
    EXPECT_EQ(reps[0].label, "English");
    EXPECT_TRUE(reps[0].main);
    EXPECT_EQ(reps[0].lang, "en");
    // The period's BaseURL is trimmed and resolved against the manifest address. A representation
    // without segment information gets one segment, and its address is the base in force.
    EXPECT_EQ(dash_urls(reps[0].segments), std::vector<std::string>{"https://cdn.example/v/media/"});

    // The second "1" in the period gets the suffix "_2". The count runs across sets, which is why
    // the "1" in the next set becomes "1_3".
    EXPECT_EQ(reps[1].id, "1_2");
    EXPECT_EQ(reps[1].kind, dash::RepresentationKind::Audio);  // the set's contentType
    EXPECT_EQ(reps[1].codecs, "");
    EXPECT_EQ(reps[1].lang, "de");
    EXPECT_EQ(dash_urls(reps[1].segments), std::vector<std::string>{"http://other.example/a.mp4"});

    // A BaseURL that may not be fetched is ignored: the parent's base stands.
    EXPECT_EQ(reps[2].id, "p0a5r2");
    // The representation's own audio/mpeg replaces the set's video/mp4, and the container follows
    // from it.
    EXPECT_EQ(reps[2].container, records::ContainerKind::Mp3);
    EXPECT_EQ(dash_urls(reps[2].segments), std::vector<std::string>{"https://cdn.example/v/media/"});

    // Subtitles in an mp4 are dropped unless a width says video.
    EXPECT_EQ(reps[3].id, "1_3");
    EXPECT_EQ(reps[3].container, records::ContainerKind::Webm);
    EXPECT_EQ(reps[4].id, "p0a6r1");
    // This representation has no attributes at all. Its set says application/mp4 with a subtitle
    // codec, so the inherited width of 1 is what keeps it and makes it video.
    EXPECT_EQ(reps[4].kind, dash::RepresentationKind::Video);

    // Ids are counted afresh in every period; codecs tell video from audio.
    ASSERT_EQ(mpd->periods[1].representations.size(), 1u);
    EXPECT_EQ(mpd->periods[1].representations[0].id, "1");
    // The set names a video and an audio codec together and has no mimeType. Video wins for the
    // kind, and the container falls to fragmented mp4.
    EXPECT_EQ(mpd->periods[1].representations[0].kind, dash::RepresentationKind::Video);
    EXPECT_EQ(mpd->periods[1].representations[0].container, records::ContainerKind::Fmp4);
}

// Calls the expansion directly with a fixed id "v1", time 90000 and bandwidth 800000, so the rows
// vary just the template and the number.
TEST(DashSegments, expandsTemplates)
{
    struct TemplateRow {
        char const* tmpl;
        std::uint64_t number;
        std::string expanded;
    };
    // The width is a minimum, so 1234 under "%3d" stays whole, and padding uses zeros even without
    // a leading 0. It is capped at 32 characters, hence 31 zeros and the 7 for "%099d". A format
    // other than "d" is ignored, so "%08x" gives plain decimal, and the id takes no padding. "$$"
    // yields one "$", after which "Number$" is ordinary text. Unknown, wrongly cased or unclosed
    // names stay as written.
    TemplateRow const rows[] = {
        {"chunk-$Number%05d$.m4s", 7, "chunk-00007.m4s"},
        {"$Number%3d$", 1234, "1234"},
        {"$Number%5d$", 42, "00042"},
        {"$Time%08x$", 7, "90000"},
        {"$$Number$", 7, "$Number$"},
        {"$Foo$/$Foo%2d$", 7, "$Foo$/$Foo%2d$"},
        {"$RepresentationID%05d$-$Bandwidth$", 7, "v1-800000"},
        {"$Number%099d$", 7, std::string(31, '0') + "7"},
        {"$Number%0d$", 18446744073709551615u, "18446744073709551615"},
        {"tail $Number", 7, "tail $Number"},
        {"$number$", 7, "$number$"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(dash::expand_template(row.tmpl, "v1", row.number, 90000, 800000), row.expanded) << row.tmpl;
}

// A range needs a first number, while the second may be left out, which leaves the range open to
// the end of the resource.
TEST(DashSegments, readsByteRanges)
{
    using records::ByteRange;
    struct RangeRow {
        char const* text;
        std::optional<ByteRange> range;
    };
    // An end equal to the start is accepted, one below it is not. The last two rows sit on either
    // side of the 64-bit limit: 18446744073709551615 is read, and one more gives no range instead
    // of wrapping to 0.
    RangeRow const rows[] = {
        {"0-999", ByteRange{0, 999}},
        {" 1000 - ", ByteRange{1000, std::nullopt}},
        {"5-5", ByteRange{5, 5}},
        {"900-100", std::nullopt},  // ends before it starts
        {"100", std::nullopt},
        {"-100", std::nullopt},
        {"a-b", std::nullopt},
        {"0-18446744073709551616", std::nullopt},
        {"0-18446744073709551615", ByteRange{0, 18446744073709551615u}},
    };
    for (auto const& row : rows) EXPECT_EQ(dash::parse_byte_range(row.text), row.range) << row.text;
}

// Compares the complete list of addresses and durations for the ways a SegmentTemplate can state
// its segments: a fixed duration, an end number or a timeline.
TEST(DashSegments, addressesTemplatesByNumberAndByTime)
{
    struct AddressRow {
        std::string set;  // children of the adaptation set
        // Left empty in the two rows whose lists are too long to write out; the loop then checks
        // the number of segments and the last address instead.
        std::vector<std::string> urls;
        // One entry per address, in seconds after division by the timescale. An initialization
        // segment has none.
        std::vector<std::optional<double>> durations;
        std::string period = R"(duration="PT60S")";
    };
    auto const s = [](std::string const& name) { return "https://cdn.example/v/" + name; };
    // In the first row 40 / 2 gives 20 s, so 60 s hold three segments. An endNumber overrides the
    // count the period would give: 5 to 10 is six segments, not 60. In the long timeline the S
    // without "d" moves the clock to 900000, and the open repeat then steps by 45000 until 990000.
    // With the offset, the 5 s period ends at 10 + 5 * 10 = 60, so segments start at 10, 30 and
    // 50, and the last one runs past the end.
    AddressRow const rows[] = {
        // The set's template and the representation's startNumber together; $Number$ from 0.
        {R"(<SegmentTemplate media="$RepresentationID$-$Number$.m4s" initialization="init-$RepresentationID$.mp4")"
         R"( timescale="2" duration="40"/><Representation id="v"><SegmentTemplate startNumber="0"/></Representation>)",
         {s("init-v.mp4"), s("v-0.m4s"), s("v-1.m4s"), s("v-2.m4s")},
         {std::nullopt, 20, 20, 20}},
        // timescale 0 acts as 1; a missing startNumber counts from 1; the Initialization child.
        {R"(<Representation id="v"><SegmentTemplate media="$Number$" timescale="0" duration="30">)"
         R"(<Initialization sourceURL="i.mp4"/></SegmentTemplate></Representation>)",
         {s("i.mp4"), s("1"), s("2")},
         {std::nullopt, 30, 30}},
        // 600 s of 6 s segments are exactly 100; 601 s need 101.
        {R"(<Representation><SegmentTemplate media="$Number$" duration="6"/></Representation>)",
         {},
         {},
         R"(duration="PT600S")"},
        {R"(<Representation><SegmentTemplate media="$Number$" duration="6"/></Representation>)",
         {},
         {},
         R"(duration="PT601S")"},
        // endNumber, also one below startNumber.
        {R"(<Representation><SegmentTemplate media="$Number$" duration="1" startNumber="5" endNumber="10"/>)"
         R"(</Representation>)",
         {s("5"), s("6"), s("7"), s("8"), s("9"), s("10")},
         {1, 1, 1, 1, 1, 1}},
        {R"(<Representation><SegmentTemplate media="$Number$" duration="1" startNumber="5" endNumber="3"/>)"
         R"(</Representation>)",
         {s("5")},
         {1}},
        // A timeline: t, d, r; an S without d is skipped but its t counts; r=-1 up to the next t.
        {R"(<Representation><SegmentTemplate media="$Time$" timescale="90000"><SegmentTimeline>)"
         R"(<S t="0" d="90000" r="2"/><S t="900000"/><S d="45000" r="-1"/><S t="990000" d="90000"/>)"
         R"(</SegmentTimeline></SegmentTemplate></Representation>)",
         {s("0"), s("90000"), s("180000"), s("900000"), s("945000"), s("990000")},
         {1, 1, 1, 0.5, 0.5, 1}},
        // The last S with r=-1 fills the period, from the presentation time offset on.
        {R"(<Representation><SegmentTemplate media="$Time$" presentationTimeOffset="10" initialization="")"
         R"( timescale="10"><SegmentTimeline><S t="10" d="20" r="-1"/></SegmentTimeline></SegmentTemplate>)"
         R"(</Representation>)",
         {s("manifest.mpd"), s("10"), s("30"), s("50")},
         {std::nullopt, 2, 2, 2},
         R"(duration="PT5S")"},
        // ... and gives one segment when the period has no duration.
        {R"(<Representation><SegmentTemplate media="$Time$"><SegmentTimeline><S d="3" r="-1"/></SegmentTimeline>)"
         R"(</SegmentTemplate></Representation>)",
         {s("0")},
         {3},
         ""},
        // A SegmentBase in the representation wins over the set's template.
        {R"(<SegmentTemplate media="x"/><Representation><BaseURL>whole.mp4</BaseURL><SegmentBase/></Representation>)",
         {s("whole.mp4")},
         {std::nullopt}},
    };
    for (auto const& row : rows) {
        auto mpd = dash_parse(dash_one_set(row.set, R"(mimeType="video/mp4")", row.period));
        ASSERT_TRUE(mpd) << row.set << ": " << mpd.error().text();
        auto const& segments = mpd->periods.at(0).representations.at(0).segments;
        if (row.urls.empty()) {
            auto const& period = row.period;
            // The two counted rows are told apart by their period text. 600 / 6 is exactly 100,
            // which must not be rounded up to 101, while 601 / 6 leaves a remainder and needs one
            // more segment.
            EXPECT_EQ(segments.size(), period.find("600") != std::string::npos ? 100u : 101u) << row.period;
            // Numbering starts at 1 by default, so the last number equals the count.
            EXPECT_EQ(segments.back().url, s(period.find("600") != std::string::npos ? "100" : "101"));
            continue;
        }
        EXPECT_EQ(dash_urls(segments), row.urls) << row.set;
        std::vector<std::optional<double>> durations;
        for (auto const& seg : segments) durations.push_back(seg.duration);
        EXPECT_EQ(durations, row.durations) << row.set;
        // The first segment is an initialization segment when it has no duration and others follow
        // it. The size test excludes the SegmentBase row, whose single whole-file segment has no
        // duration either but is media.
        EXPECT_EQ(segments.front().init, !segments.front().duration.has_value() && row.urls.size() > 1) << row.set;
    }
}

// Covers a SegmentList whose entries may leave out the address, the range or both parts' validity:
// a missing address means the BaseURL, and elements of another name are passed over.
TEST(DashSegments, listsSegmentUrlsWithRanges)
{
    auto mpd = dash_parse(dash_one_set(R"(<Representation><BaseURL>file.mp4</BaseURL>)"
                                       R"(<SegmentList duration="4" timescale="2"><Initialization range="0-799"/>)"
                                       R"(<SegmentURL mediaRange="0-999"/><Other/><SegmentURL mediaRange="1000-"/>)"
                                       R"(<SegmentURL media="b.mp4" mediaRange="900-100"/></SegmentList>)"
                                       R"(</Representation>)"));
    ASSERT_TRUE(mpd) << mpd.error().text();
    using records::ByteRange;
    using records::SegmentRef;
    std::string const file = "https://cdn.example/v/file.mp4";
    // The duration is 4 / 2 = 2 s. The range "900-100" does not read, so the last entry keeps its
    // address and has no range; it is not dropped. Designated initializers must follow the
    // declaration order of SegmentRef, and members not named here keep their defaults, which the
    // comparison below relies on.
    std::vector<SegmentRef> const expected = {
        {.range = ByteRange{0, 799}, .url = file, .init = true},
        {.duration = 2, .range = ByteRange{0, 999}, .url = file},
        {.duration = 2, .range = ByteRange{1000, std::nullopt}, .url = file},
        {.duration = 2, .url = "https://cdn.example/v/b.mp4"},
    };
    EXPECT_EQ(mpd->periods[0].representations[0].segments, expected);
}

// One representation that cannot be addressed refuses the manifest as a whole, and the error text
// says which representation or address was at fault.
TEST(DashSegments, failsTheWholeManifestOnAddressingItCannotFollow)
{
    struct AddressingErrorRow {
        std::string set;
        // Just the beginning of the error. The unclosed "[" row stops before the reason, which
        // comes from the URL parser.
        std::string error;
        std::string period = R"(duration="PT60S")";
    };
    // A duration of 0 counts as missing. Without an id the message ends in "(representation )".
    // For templates the message shows the expanded address, so "$Number$" appears as 1, the first
    // number. The javascript row needs the delimiter x, because its text contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    AddressingErrorRow const rows[] = {
        {R"(<Representation id="v1"><SegmentTemplate duration="2"/></Representation>)",
         "SegmentTemplate without @media (representation v1)"},
        {R"(<Representation><SegmentTemplate media="$Number$" duration="0"/></Representation>)",
         "SegmentTemplate without duration or timeline (representation )"},
        {R"(<Representation><SegmentTemplate media="$Number$" duration="2"/></Representation>)",
         "cannot count segments: unknown period duration", ""},
        {R"(<Representation><SegmentTemplate media="http://[bad/$Number$" duration="30"/></Representation>)",
         "bad URL http://[bad/1: "},
        {R"(<Representation><SegmentList><SegmentURL media="ftp://cdn.example/a"/></SegmentList></Representation>)",
         "bad URL ftp://cdn.example/a: only http and https addresses are fetched"},
        {R"x(<Representation><SegmentTemplate media="javascript:go($Number$)" duration="30"/></Representation>)x",
         "bad URL javascript:go(1): only http and https addresses are fetched"},
        {R"(<Representation><SegmentTemplate media="$Number$" initialization="data:,x" duration="30"/>)"
         R"(</Representation>)",
         "bad URL data:,x: only http and https addresses are fetched"},
    };
    for (auto const& row : rows) {
        auto const error = dash_parse_error(dash_one_set(row.set, R"(mimeType="video/mp4")", row.period));
        EXPECT_TRUE(error.starts_with(row.error)) << row.set << "\n  gave: " << error;
    }
}

// The budget covers the manifest as a whole, not a single representation, and initialization
// segments count towards it.
TEST(DashSegments, holdsEveryManifestToTheSegmentBudget)
{
    // Claims that would make endless lists end with the budget's error within a bounded time;
    // exactly the budget is read.
    std::string const too_many = "too many segments in the manifest (more than 500000)";
    // Makes a whole representation with its template. `attrs` goes into the start tag and
    // `timeline` between the tags; left empty, it gives a template without a timeline.
    auto const template_rep = [](std::string const& attrs, std::string const& timeline = "") {
        return fmt::format(R"(<Representation><SegmentTemplate media="s$Number$" {}>{}</SegmentTemplate>)"
                           R"(</Representation>)",
                           attrs, timeline);
    };
    struct BudgetRow {
        std::string set;
        std::string period;
        bool fails;
    };
    // Several counts would overflow if worked out carelessly: numbers 0 to 18446744073709551615
    // are 2^64 segments, one more than 64 bits hold, and starting from 1 the initialization
    // segment brings the sum to the same value. The repeat of 9223372036854775807 stands for one
    // segment more than that. The last two rows mark the edge: 499999 plus the initialization
    // segment is exactly 500000, and one more is refused.
    BudgetRow const rows[] = {
        {template_rep("", R"(<SegmentTimeline><S d="1" r="9223372036854775807"/></SegmentTimeline>)"), "", true},
        {template_rep("", R"(<SegmentTimeline><S d="1" r="-1"/></SegmentTimeline>)"), R"(duration="P100000Y")", true},
        {template_rep(R"(duration="1e-300" initialization="i")"), R"(duration="PT1S")", true},
        {template_rep(R"(duration="1" startNumber="1" endNumber="18446744073709551615" initialization="i")"), "", true},
        {template_rep(R"(duration="1" startNumber="0" endNumber="18446744073709551615")"), "", true},
        // Two representations of 250,000 and 250,001 segments: the manifest as a whole is over.
        {template_rep(R"(duration="1" endNumber="250000")") + template_rep(R"(duration="1" endNumber="250001")"), "",
         true},
        {template_rep(R"(duration="1" endNumber="250000")") +
             template_rep("", R"(<SegmentTimeline><S d="1" r="249999"/></SegmentTimeline>)"),
         "", false},
        {template_rep(R"(duration="1" endNumber="499999" initialization="i")"), "", false},
        {template_rep(R"(duration="1" endNumber="500000" initialization="i")"), "", true},
    };
    for (auto const& row : rows) {
        auto const started = zorv::test::cpu_time();
        auto mpd = dash_parse(dash_one_set(row.set, R"(mimeType="video/mp4")", row.period));
        // Compared after the parse has returned, so a slow parse fails here while an endless one
        // would hang the test.
        EXPECT_LT(zorv::test::cpu_time() - started, std::chrono::seconds{10}) << row.set;
        if (row.fails) {
            ASSERT_FALSE(mpd) << row.set;
            EXPECT_EQ(mpd.error().text(), too_many) << row.set;
            continue;
        }
        ASSERT_TRUE(mpd) << row.set << ": " << mpd.error().text();
        std::size_t total = 0;
        for (auto const& rep : mpd->periods[0].representations) total += rep.segments.size();
        // Passing rows must use up the budget exactly, so a new row that is to pass needs 500000
        // segments in total. Changing the constant also means changing the error text above and
        // the numbers in the rows.
        EXPECT_EQ(total, dash::SegmentBudget) << row.set;
    }
}

// Runs every address against every base and takes the full URL parse of the same pair as the
// expected value, so no results are written out by hand.
TEST(DashSegments, resolvesEverySegmentAddressAsTheUrlStandardDoes)
{
    // Plain names take a short way; its result must be the full parse's, whatever the base holds.
    char const* const bases[] = {"https://cdn.example/v/manifest.mpd?token=1#frag", "http://user:pw@cdn.example:8080/",
                                 "https://cdn.example", "https://[::1]:8443/a/b/"};
    // Near neighbours of a plain name are here on purpose: "..." is an ordinary name, while "."
    // and ".." are path steps, and ".%2e" counts as ".." in the URL standard. Others touch the
    // query, fragment, host or characters that need escaping. An address must not hold a double
    // quote, which would end the XML attribute it is placed in.
    char const* const addresses[] = {"seg-1.m4s",
                                     " ~a_b.9 ",
                                     "...",
                                     ".",
                                     "..",
                                     "../up.m4s",
                                     "sub/x.m4s",
                                     "x y",
                                     "%41.m4s",
                                     "?q",
                                     "#f",
                                     "//other.example/a",
                                     "https://other.example/b",
                                     "é.m4s",
                                     "video/1080/seg-$Number$.m4s?token=a1&exp=2",
                                     "/root/x.m4s",
                                     "/",
                                     "a//b",
                                     "a/./b",
                                     "a/../b",
                                     "a/.%2e/b",
                                     "a/b/",
                                     "a/b:c",
                                     "a\\b",
                                     "!$&'()*+,;=@",
                                     "x?y z",
                                     "x?'q'",
                                     "x?a/b\\c|{}^`",
                                     "x?a#b",
                                     "x?%zz",
                                     "x?é",
                                     "x?"};
    for (auto const* base_text : bases) {
        auto const base = *url::parse(base_text);
        for (auto const* address : addresses) {
            // The address enters the attribute unescaped. Some hold a bare "&", which has to come
            // through unchanged, because the expected value below is made from the raw text.
            auto mpd = dash::parse_mpd(fmt::format(R"(<MPD><Period><AdaptationSet mimeType="video/mp4">)"
                                                   R"(<Representation><SegmentList><SegmentURL media="{}"/>)"
                                                   R"(</SegmentList></Representation></AdaptationSet></Period></MPD>)",
                                                   address),
                                       base);
            ASSERT_TRUE(mpd) << base_text << " + " << address << ": " << mpd.error().text();
            // Trimmed because the manifest reader also strips white space around an address, as
            // the entry with spaces at both ends shows.
            auto const expected = url::parse(zorv_core::text::trim_white_space(address), base);
            ASSERT_TRUE(expected);
            EXPECT_EQ(mpd->periods[0].representations[0].segments.at(0).url, expected->href())
                << base_text << " + " << address;
        }
    }
}

// Uses the public template expansion followed by a full URL parse as the yardstick for the
// addresses the manifest reader produced.
TEST(DashSegments, resolvesTemplateAddressesAsTheUrlStandardDoes)
{
    // A template's addresses are made from one parse and the digits; each must still be what the
    // full parse of its own expansion gives, wherever the digits fall.
    char const* const bases[] = {"https://cdn.example/v/manifest.mpd?token=1#frag", "http://user:pw@cdn.example:8080/",
                                 "https://[::1]:8443/a/b/"};
    // The digits land where they can change how the address parses. In "1.$Number$" they are part
    // of an IPv4 address: 298 gives 1.0.1.42. After ":" they are a port, after "%2" they complete
    // an escape, and "7:b" is a path because a scheme cannot start with a digit. The last two
    // entries hold no placeholder, so their segments share one address; the empty one resolves to
    // the base.
    char const* const templates[] = {"$Number$.m4s",
                                     "seg-$Number%05d$-$Time$.m4s?t=$Number$&x=%41",
                                     "../up/$RepresentationID$/$Number$",
                                     "https://other.example/$Number$/x",
                                     "https://other$Number$.example/x",
                                     "https://1.$Number$/x",
                                     "https://other.example:$Number$/x",
                                     "//other.example/$Time$",
                                     "a b/$Number$ c",
                                     "é/$Number$.m4s",
                                     "a/.$Number$/../b",
                                     "a/$Number$/../b",
                                     "a/$Number$/./b",
                                     "x?q#$Number$",
                                     "x#f$Number$",
                                     "x?$Number$`{}",
                                     "a/%2$Number$",
                                     "$Number$:b",
                                     "  pad/$Number$",
                                     "fixed.m4s",
                                     ""};
    for (auto const* base_text : bases) {
        auto const base = *url::parse(base_text);
        for (auto const* tmpl : templates) {
            auto mpd = dash::parse_mpd(fmt::format(R"(<MPD><Period><AdaptationSet mimeType="video/mp4">)"
                                                   R"(<Representation id="r"><SegmentTemplate media="{}" duration="1")"
                                                   R"( startNumber="7" endNumber="300"/></Representation>)"
                                                   R"(</AdaptationSet></Period></MPD>)",
                                                   tmpl),
                                       base);
            ASSERT_TRUE(mpd) << base_text << " + " << tmpl << ": " << mpd.error().text();
            auto const& segments = mpd->periods[0].representations[0].segments;
            // Numbers 7 to 300 inclusive make 300 - 7 + 1 = 294 segments. The period has no
            // duration, so endNumber alone sets the count.
            ASSERT_EQ(segments.size(), 294u);
            // Steps to the indexes 0, 97, 194 and 291, which are the numbers 7, 104, 201 and 298,
            // so both one-digit and three-digit numbers are compared without parsing all 294.
            for (std::size_t i = 0; i < segments.size(); i += 97) {
                // The time equals the index, because the duration is 1 with the default timescale
                // and the first segment starts at 0. The bandwidth is 0 because the representation
                // states none, and no template here uses it.
                auto const address = dash::expand_template(tmpl, "r", 7 + i, i, 0);
                auto const expected = url::parse(zorv_core::text::trim_white_space(address), base);
                ASSERT_TRUE(expected) << address;
                EXPECT_EQ(segments[i].url, expected->href()) << base_text << " + " << tmpl << " at " << i;
            }
        }
    }
}

// Works at the upper end of the 64-bit range, where a double can no longer tell neighbouring
// integers apart, so numbers have to be carried as integers throughout.
TEST(DashSegments, numbersTemplateSegmentsWithoutRunningPastTheLargestNumber)
{
    // Numbers up to exactly the largest u64 are read, whatever the durations claim; numbers that
    // would pass it are refused before any segment is made, in both kinds of template.
    struct NumberRow {
        std::string rep;  // the representation's children
        std::string period;
        std::size_t segments;  // 0: refused
        std::string first;
        std::string last;
    };
    auto const s = [](std::string const& name) { return "https://cdn.example/v/" + name; };
    // From 18446744073709219990 to the largest number is 331625 steps, hence 331626 segments,
    // below the segment budget. With durations of 1e-300 the time still rounds to 0 at the end.
    // Starting at ...606, ten segments end exactly on ...615, and the eleventh for PT11S would
    // pass it. The timeline rows do the same with two segments and a third.
    NumberRow const rows[] = {
        {R"(<SegmentTemplate media="s$Number$" duration="1e-300" startNumber="18446744073709219990")"
         R"( endNumber="18446744073709551615"/>)",
         "", 331'626, s("s18446744073709219990"), s("s18446744073709551615")},
        {R"(<SegmentTemplate media="v/$Number$.m4s?t=$Time$" duration="1e-300" startNumber="18446744073709219990")"
         R"( endNumber="18446744073709551615"/>)",
         "", 331'626, s("v/18446744073709219990.m4s?t=0"), s("v/18446744073709551615.m4s?t=0")},
        {R"(<SegmentTemplate media="s$Number$" duration="1" startNumber="18446744073709551606"/>)",
         R"(duration="PT10S")", 10, s("s18446744073709551606"), s("s18446744073709551615")},
        {R"(<SegmentTemplate media="s$Number$" duration="1" startNumber="18446744073709551606"/>)",
         R"(duration="PT11S")", 0, "", ""},
        {R"(<SegmentTemplate media="s$Number$" startNumber="18446744073709551614"><SegmentTimeline>)"
         R"(<S d="1" r="1"/></SegmentTimeline></SegmentTemplate>)",
         "", 2, s("s18446744073709551614"), s("s18446744073709551615")},
        {R"(<SegmentTemplate media="s$Number$" startNumber="18446744073709551614"><SegmentTimeline>)"
         R"(<S d="1" r="1"/><S d="1"/></SegmentTimeline></SegmentTemplate>)",
         "", 0, "", ""},
    };
    for (auto const& row : rows) {
        auto const started = zorv::test::cpu_time();
        // The id "r" is fixed because the expected error names it.
        auto mpd = dash_parse(dash_one_set("<Representation id=\"r\">" + row.rep + "</Representation>",
                                           R"(mimeType="video/mp4")", row.period));
        EXPECT_LT(zorv::test::cpu_time() - started, std::chrono::seconds{10}) << row.rep;
        // A refused row is recognised by its count of 0, so its first and last addresses stay
        // empty and are not looked at.
        if (row.segments == 0) {
            ASSERT_FALSE(mpd) << row.rep;
            EXPECT_EQ(mpd.error().text(), "segment numbers past 18446744073709551615 (representation r)");
            continue;
        }
        ASSERT_TRUE(mpd) << row.rep << ": " << mpd.error().text();
        auto const& segments = mpd->periods.at(0).representations.at(0).segments;
        ASSERT_EQ(segments.size(), row.segments) << row.rep;
        EXPECT_EQ(segments.front().url, row.first);
        EXPECT_EQ(segments.back().url, row.last);
    }
}

// Measures how the cost grows, then checks the last representation to make sure the inherited
// template was really applied.
TEST(DashSegments, readsTheSharedLevelsOnceForAllRepresentations)
{
    // Outer levels heavy with elements that make no segments (filler children, S elements
    // without "d", attributes) under many representations: the work grows with the text, not with
    // the text times the representations.
    constexpr int many = 20'000;
    std::string period = R"(<Period duration="PT10S">)";
    for (int i = 0; i < many; ++i) period += "<X/>";
    period += R"(<SegmentTemplate media="$RepresentationID$-$Time$" timescale="1")";
    for (int i = 0; i < 2'000; ++i) period += fmt::format(R"( a{}="{}")", i, i);
    period += "><SegmentTimeline>";
    for (int i = 0; i < many; ++i) period += R"(<S t="7"/>)";
    // The clock stands at 7 after the S elements above, and the period ends at 10, so this repeat
    // makes segments at 7 and 9. That is two per representation, 40000 in all, well inside the
    // segment budget.
    period += R"(<S d="2" r="-1"/></SegmentTimeline></SegmentTemplate>)";
    // Each representation gets its own adaptation set, so the template can reach it just by
    // inheritance from the period.
    for (int i = 0; i < many; ++i)
        period += fmt::format(R"(<AdaptationSet mimeType="video/mp4"><Representation id="r{}"/></AdaptationSet>)", i);
    period += "</Period>";
    // Started after the large text has been put together, so building it is not charged to the
    // parser.
    auto const started = zorv::test::cpu_time();
    auto mpd = dash_parse("<MPD>" + period + "</MPD>");
    EXPECT_LT(zorv::test::cpu_time() - started, std::chrono::seconds{10});
    ASSERT_TRUE(mpd) << mpd.error().text();
    auto const& reps = mpd->periods.at(0).representations;
    ASSERT_EQ(reps.size(), static_cast<std::size_t>(many));
    // The last S element's "t" sets the start; the open repeat fills the period's 10 s.
    EXPECT_EQ(dash_urls(reps.back().segments),
              (std::vector<std::string>{"https://cdn.example/v/r19999-7", "https://cdn.example/v/r19999-9"}));
}

// The segment counts here are small, so it is the size of the repeated text that trips the limit
// and not the segment budget.
TEST(DashSegments, boundsTheBytesThatRepeatedAddressesAndTextsTake)
{
    // A long template, base or adaptation-set text is copied into every segment or
    // representation: the copies together are held to 128 MiB, well before memory runs out.
    std::string const long_text(300'000, 'a');
    std::string const over = "the segment addresses and texts of the manifest take more than 134217728 bytes";
    struct BytesRow {
        // Names the row in failure messages, in place of the text itself, which is at least 300000
        // characters long.
        char const* what;
        // Begins inside the start tag and brings the ">" that ends it, because the format string
        // below leaves that out.
        std::string set;  // the adaptation set's attributes and children
        bool fails;
    };
    std::string many_reps;
    for (int i = 0; i < 500; ++i) many_reps += "<Representation/>";
    BytesRow const rows[] = {
        {"a long template for 500 segments",
         R"(mimeType="video/mp4"><SegmentTemplate media=")" + long_text +
             R"($Number$" duration="1" endNumber="500"/><Representation/>)",
         true},
        {"a long base for 500 listed segments",
         R"(mimeType="video/mp4"><BaseURL>)" + long_text + "/</BaseURL><SegmentList>" +
             [] {
                 // The list is built by a lambda called on the spot. Its entries hold one letter
                 // each, so the bytes come from resolving them against the long base.
                 std::string urls;
                 for (int i = 0; i < 500; ++i) urls += R"(<SegmentURL media="s"/>)";
                 return urls;
             }() +
             "</SegmentList><Representation/>",
         true},
        {"a long label for 500 representations", R"(mimeType="video/mp4"><Label>)" + long_text + "</Label>" + many_reps,
         true},
        {"the same for 100 representations",
         R"(mimeType="video/mp4"><Label>)" + long_text + "</Label>" +
             many_reps.substr(0, 100 * std::string_view{"<Representation/>"}.size()),
         false},
    };
    for (auto const& row : rows) {
        // The text is a format argument, so its length and content do not affect the format
        // string.
        auto mpd = dash_parse(
            fmt::format(R"(<MPD><Period duration="PT9S"><AdaptationSet {}</AdaptationSet></Period></MPD>)", row.set));
        if (row.fails) {
            ASSERT_FALSE(mpd) << row.what;
            EXPECT_EQ(mpd.error().text(), over) << row.what;
        } else {
            EXPECT_TRUE(mpd) << row.what << ": " << mpd.error().text();
        }
    }
}
