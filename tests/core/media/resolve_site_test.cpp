/*
 * Builds small MP4 files byte by byte and checks how the resolver finds their fragment index,
 * turns it into segments and combines several sources into one stream. The byte builders feed both
 * the direct parser tests and the files that a local HTTP server hands out. PlainProbeTest owns
 * that server and a client, and its probe() runs the coroutine under test to its end before
 * returning. SiteStreamsTest builds on it with calls that take a list of sources. Routes must be
 * set before the call that fetches them; the server's request log then shows what was asked for
 * and with which headers.
 */
#include "core/media/resolve.hpp"
#include "tests/support/async.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace resolve = zorv_core::media::resolve;
namespace records = zorv_core::media::records;
namespace http = zorv_core::http;
namespace url = zorv_core::url;
using zorv::test::HttpServer;
using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;

namespace {

// Writes the low `width` bytes of `value` in big-endian order, as MP4 fields need: mp4_be(1000, 4)
// gives 00 00 03 E8. Higher bytes are dropped without notice, and `width` must not exceed 8,
// because a shift by 64 or more is undefined for a 64-bit value.
std::string mp4_be(std::uint64_t value, unsigned width)
{
    std::string out(width, '\0');
    for (unsigned i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A box with a 32-bit size, its content `content`.
std::string mp4_box(std::string_view type, std::string const& content)
{
    // The size field counts its own 8-byte header, so an empty box has size 8.
    return mp4_be(8 + content.size(), 4) + std::string{type} + content;
}

// `size` is that of the whole box, so 24 gives 16 zero bytes of content. It must be at least 8,
// since a smaller value would wrap around in the subtraction and ask for an enormous string.
std::string mp4_box_of_size(std::string_view type, std::uint64_t size)
{
    return mp4_box(type, std::string(static_cast<std::size_t>(size - 8), '\0'));
}

// One entry of a `sidx`. `duration` counts ticks of the index's timescale, so 1500 at timescale
// 1000 is 1.5 s. The top bit of `size` is not part of the length: when set, it marks a reference
// to another index.
struct Mp4Reference {
    std::uint32_t size;
    std::uint32_t duration;
};

// A `sidx` of version 0 (32-bit fields) or 1 (64-bit ones).
std::string mp4_sidx(std::vector<Mp4Reference> const& refs, std::uint32_t timescale = 1000,
                     std::uint64_t first_offset = 0, unsigned version = 0, std::optional<std::uint16_t> count = {})
{
    std::string content = mp4_be(version, 1) + mp4_be(0, 3) + mp4_be(1, 4) + mp4_be(timescale, 4);
    unsigned const width = version == 0 ? 4 : 8;
    // The finished box comes to 32 + 12n bytes in version 0 and 40 + 12n in version 1: 68 for
    // three references, 52 for one in version 1. The offsets that the tests expect depend on these
    // sums.
    content += mp4_be(0, width) + mp4_be(first_offset, width);
    // `count` overrides the number written without changing the entries that follow, which lets a
    // test claim more references than the box holds.
    content += mp4_be(0, 2) + mp4_be(count.value_or(static_cast<std::uint16_t>(refs.size())), 2);
    for (auto const& r : refs) content += mp4_be(r.size, 4) + mp4_be(r.duration, 4) + mp4_be(0x9000'0000u, 4);
    return mp4_box("sidx", content);
}

// The layout of a file made for streaming: ftyp (24 bytes), moov (1000), a sidx of three
// fragments (68 bytes, ending at 1092).
std::string mp4_example_head()
{
    // ftyp covers bytes 0 to 23, moov 24 to 1023 and the sidx 1024 to 1091. With a first offset of
    // 0, the first fragment starts right behind the index, at 1092.
    return mp4_box_of_size("ftyp", 24) + mp4_box_of_size("moov", 1000) +
           mp4_sidx({{5000, 2000}, {6000, 2000}, {7000, 1500}});
}

std::vector<resolve::Mp4Fragment> mp4_fragments(std::initializer_list<resolve::Mp4Fragment> list) { return list; }

// Durations are compared exactly, so a table has to give the very quotient the parser computes,
// such as 1500 / 1000 = 1.5.
bool mp4_fragment_equal(resolve::Mp4Fragment const& a, resolve::Mp4Fragment const& b)
{
    return a.offset == b.offset && a.size == b.size && a.duration == b.duration;
}

}  // namespace

// Checks the offsets the parser derives: the first fragment starts at the end of the index plus
// its first offset, and the next ones follow without gaps.
TEST(Mp4TopBoxes, findsTheFragmentIndexAfterTheMovieBox)
{
    struct Mp4Row {
        char const* what;
        std::string bytes;
        // Offset just past the movie box. Boxes between it and the index do not count.
        std::uint64_t init_end;
        std::vector<resolve::Mp4Fragment> fragments;
    };
    // A 32-bit size of 1 says that the real size follows the type as 64 bits: 4 + 4 + 8 + 24 = 40
    // bytes.
    std::string const large_ftyp = mp4_be(1, 4) + "ftyp" + mp4_be(40, 8) + std::string(24, '\0');
    // First row: 1092 + 5000 = 6092 and 6092 + 6000 = 12092. Second row: moov ends at 40 + 100 =
    // 140, then 16 bytes of free box, 52 of index and 500 of offset put the fragment at 708. Third
    // row: the index ends at 8 + 56 = 64, and the second fragment lies too far on for a signed
    // 32-bit offset.
    Mp4Row const rows[] = {
        {"the streaming layout", mp4_example_head(), 1024,
         mp4_fragments({{1092, 5000, 2.0}, {6092, 6000, 2.0}, {12092, 7000, 1.5}})},
        {"a box with a 64-bit size, then a version 1 index with an offset",
         large_ftyp + mp4_box_of_size("moov", 100) + mp4_box_of_size("free", 16) +
             mp4_sidx({{10, 90000}}, 90000, 500, 1),
         140, mp4_fragments({{140 + 16 + 52 + 500, 10, 1.0}})},
        {"fragments past the bytes read are still listed",
         mp4_box_of_size("moov", 8) + mp4_sidx({{0x7FFF'FFFF, 1}, {1, 0}}), 8,
         mp4_fragments({{64, 0x7FFF'FFFF, 0.001}, {64 + 0x7FFF'FFFFull, 1, 0.0}})},
    };
    for (auto const& row : rows) {
        auto index = resolve::mp4_top_boxes(row.bytes);
        ASSERT_TRUE(index) << row.what;
        EXPECT_EQ(index->init_end, row.init_end) << row.what;
        // The counts must agree before the loop, which indexes both lists by the same i.
        ASSERT_EQ(index->fragments.size(), row.fragments.size()) << row.what;
        for (std::size_t i = 0; i < row.fragments.size(); ++i)
            EXPECT_TRUE(mp4_fragment_equal(index->fragments[i], row.fragments[i]))
                << row.what << " #" << i << ": " << index->fragments[i].offset << " " << index->fragments[i].size << " "
                << index->fragments[i].duration;
    }
}

TEST(Mp4TopBoxes, findsNothingInFilesWithoutAUsableIndexOrWithImpossibleSizes)
{
    std::string const ftyp = mp4_box_of_size("ftyp", 24);
    std::string const moov = mp4_box_of_size("moov", 1000);
    std::string const sidx = mp4_sidx({{5000, 2000}});
    // The row that shortens this by 9 bytes leaves 3 of the last reference's 12, while the box
    // still claims its full 68.
    std::string const head = mp4_example_head();
    struct Mp4NothingRow {
        char const* what;
        std::string bytes;
    };
    // Two rows hold additions that would wrap. A moov at 24 with size 2^64 - 4 would end at 20,
    // back inside the bytes already walked. An index ending at 24 + 1000 + 52 = 1076 with a first
    // offset of 2^64 - 1001 would put its fragment at 75. Without an overflow check both would
    // look like valid positions.
    Mp4NothingRow const rows[] = {
        {"empty", ""},
        {"the index before the movie box", ftyp + sidx + moov},
        {"a fragment before any index", ftyp + moov + mp4_box_of_size("moof", 16) + sidx},
        {"media data first", ftyp + mp4_box_of_size("mdat", 16) + moov + sidx},
        {"no index at all", ftyp + moov},
        {"an index pointing at another index", ftyp + moov + mp4_sidx({{0x8000'0100u, 1}})},
        {"an index cut off by the end of the bytes", head.substr(0, head.size() - 9)},
        {"an index that claims more references than it holds", ftyp + moov + mp4_sidx({{5, 5}}, 1000, 0, 0, 2)},
        {"timescale 0", ftyp + moov + mp4_sidx({{5, 5}}, 0)},
        {"no references", ftyp + moov + mp4_sidx({})},
        {"a box running to the end of the file", ftyp + mp4_be(0, 4) + "free" + moov + sidx},
        {"a 64-bit size of 0", ftyp + mp4_be(1, 4) + "free" + mp4_be(0, 8) + moov + sidx},
        {"a 64-bit size below its header", ftyp + mp4_be(1, 4) + "free" + mp4_be(15, 8) + moov + sidx},
        {"a 32-bit size below its header", ftyp + mp4_be(7, 4) + "free" + moov + sidx},
        {"a box end past 64 bits", ftyp + mp4_be(1, 4) + "moov" + mp4_be(~0ull - 3, 8) + sidx},
        {"a box end past the bytes", ftyp + mp4_be(5000, 4) + "free" + moov + sidx},
        {"a fragment offset past 64 bits", ftyp + moov + mp4_sidx({{5, 5}}, 1000, ~0ull - 1000, 1)},
        {"a header cut off", ftyp + moov + mp4_be(1, 4) + "sidx" + mp4_be(0, 4)},
    };
    for (auto const& row : rows) EXPECT_FALSE(resolve::mp4_top_boxes(row.bytes)) << row.what;
}

namespace {

// Runs plain-file probes against a server owned by the test. Members are destroyed in reverse
// order, so the fixture lets go of its client before the server goes away.
class PlainProbeTest : public ::testing::Test {
protected:
    // `kind` ends up in front of the parse error, as in "audio: a plain file without an index of
    // its fragments".
    records::MediaResult<resolve::PlainFile> probe(std::string const& path, std::string_view kind = "video")
    {
        // Starts as an error, so a run that did not get to the assignment cannot pass as a
        // success.
        records::MediaResult<resolve::PlainFile> out = zorv::unexpected(records::MediaError::other("not run"));
        auto const address = *url::parse(server_.url(path));
        http::Headers headers{{"cookie", "k=v"}, {"user-agent", "zorv-test"}};
        // The lambda object is a temporary that lives to the end of this statement. The coroutine
        // reaches its captures through that object, so run_async has to finish the coroutine
        // before it returns.
        zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
            out = co_await resolve::probe_plain_file(*client_, headers, address, kind);
        }());
        return out;
    }

    // The handler owns the bytes, so they last as long as the route. Tests pass `.ranges = false`
    // for a server that ignores the range header.
    void serve(std::string const& path, std::string bytes, zorv::test::ServeOptions options = {})
    {
        server_.route(path, [file = Resource::text(std::move(bytes)), options](ReceivedRequest const& request) {
            return serve_resource(request, file, options);
        });
    }

    HttpServer server_;
    // No proxy, so that the requests go straight to the local server.
    std::shared_ptr<http::Client const> client_ =
        *http::Client::create({.proxy = {.mode = http::ProxyConfig::Mode::none}});
};

}  // namespace

TEST_F(PlainProbeTest, asksForTheHeadAndMakesOneSegmentPerFragment)
{
    // Filler brings the file to 19092 bytes, which is where the last fragment ends: 12092 + 7000.
    serve("/clip.mp4", mp4_example_head() + std::string(19092 - 1092, 'm'));
    auto file = probe("/clip.mp4");
    ASSERT_TRUE(file) << file.error().display();
    using records::ByteRange;
    std::string const address = server_.url("/clip.mp4");
    // Ranges are inclusive: the first 1024 bytes are 0 to 1023, and the first fragment is 1092 to
    // 1092 + 5000 - 1 = 6091. The initialisation piece has no duration, and the index's own bytes,
    // 1024 to 1091, belong to no segment.
    std::vector<records::SegmentRef> const expected = {
        {.range = ByteRange{0, 1023}, .url = address, .init = true},
        {.duration = 2.0, .range = ByteRange{1092, 6091}, .url = address},
        {.duration = 2.0, .range = ByteRange{6092, 12091}, .url = address},
        {.duration = 1.5, .range = ByteRange{12092, 19091}, .url = address},
    };
    EXPECT_EQ(file->segments, expected);
    EXPECT_EQ(file->duration, 5.5);
    auto const requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // 524288 bytes, or 512 KiB, as the end of the range is inclusive.
    EXPECT_EQ(requests[0].header("range"), "bytes=0-524287");
    EXPECT_EQ(requests[0].header("cookie"), "k=v");
    EXPECT_EQ(requests[0].header("user-agent"), "zorv-test");
}

TEST_F(PlainProbeTest, decidesOnTheHeadWhenTheServerSendsTheWholeFile)
{
    // 20 MB behind the head, from a server that ignores the range: only the head is read, and an
    // index that lies beyond it is not found.
    serve("/whole.mp4", mp4_example_head() + std::string(20'000'000, 'm'), {.ranges = false});
    auto found = probe("/whole.mp4");
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->segments.size(), 4u);

    // The index starts at 24 + 1000 + 600000 = 601024, past the 524288 bytes that are read.
    serve("/late.mp4",
          mp4_box_of_size("ftyp", 24) + mp4_box_of_size("moov", 1000) + mp4_box_of_size("free", 600'000) +
              mp4_sidx({{5, 5}}) + std::string(1'000'000, 'm'),
          {.ranges = false});
    auto late = probe("/late.mp4", "audio");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), records::MediaError::parse("audio: a plain file without an index of its fragments"));
}

// The error kind tells the cases apart: an answer that was read but has no usable index is a parse
// error, while a refused or broken transfer is an HTTP error that names the address.
TEST_F(PlainProbeTest, failsWithTheAddressOnAnswersItCannotUse)
{
    serve("/sidx-first.mp4", mp4_box_of_size("ftyp", 24) + mp4_sidx({{5, 5}}) + mp4_box_of_size("moov", 1000));
    server_.route("/gone.mp4", [](ReceivedRequest const&) { return Reply::not_found(); });
    server_.route("/dropped.mp4", [](ReceivedRequest const&) {
        // The status is good and the body breaks off after 100 of its 4000 bytes, so the failure
        // comes while reading and not from the head.
        Reply reply = Reply::text(206, std::string(4000, 'x'));
        reply.drop_after = 100;
        return reply;
    });
    struct PlainErrorRow {
        char const* path;
        records::MediaError::Kind kind;
        std::string text;  // the start of the error's text
    };
    // The row for the dropped connection stops at the address and a colon, because what follows is
    // the transport's own wording.
    PlainErrorRow const rows[] = {
        {"/sidx-first.mp4", records::MediaError::Kind::Parse, "video: a plain file without an index of its fragments"},
        {"/gone.mp4", records::MediaError::Kind::Http, server_.url("/gone.mp4") + ": HTTP 404"},
        {"/dropped.mp4", records::MediaError::Kind::Http, server_.url("/dropped.mp4") + ": "},
    };
    for (auto const& row : rows) {
        auto file = probe(row.path);
        ASSERT_FALSE(file) << row.path;
        EXPECT_EQ(file.error().kind(), row.kind) << row.path;
        EXPECT_TRUE(file.error().text().starts_with(row.text)) << row.path << ": " << file.error().text();
    }
}

namespace {

class SiteStreamsTest : public PlainProbeTest {
protected:
    using Outcome = std::optional<records::MediaResult<records::ResolvedStream>>;

    // An empty optional means the stop signal ended the work, while a filled one holds either the
    // stream or an error. The default token is a fresh one that nobody else holds, so such a call
    // cannot be stopped from outside.
    Outcome resolve_sources(std::vector<resolve::SiteStreamSource> sources, zorv_core::rt::CancelToken stop = {})
    {
        // Starts filled with an error, so a test that expects an empty optional can pass only if
        // the coroutine emptied it.
        Outcome out =
            records::MediaResult<records::ResolvedStream>{zorv::unexpected(records::MediaError::other("not run"))};
        // The cookie is a credential and the referer is not, so they part ways when a source lies
        // on a foreign host.
        http::Headers headers{{"cookie", "k=v"}, {"referer", "https://page.example/"}};
        // The host of this address decides which sources receive the cookie. No route serves
        // /watch, since it is compared and not fetched.
        auto const reference = *url::parse(server_.url("/watch"));
        zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
            out = co_await resolve::resolve_site_streams(client_, headers, reference, sources, stop);
        }());
        return out;
    }

    // The same server under another host name: a foreign host for the credential rules.
    std::string other_host(std::string const& path) const
    {
        return "http://localhost:" + std::to_string(server_.port()) + path;
    }

    // `source` has the type of the struct's own member, so an Hls, Plain or Fragments value
    // converts on the way in. `audio` also picks the codec string.
    static resolve::SiteStreamSource site_source(decltype(resolve::SiteStreamSource::source) source, bool audio,
                                                 std::optional<std::uint64_t> bandwidth = {})
    {
        return {.bandwidth = bandwidth,
                .codecs = audio ? "mp4a.40.2" : "avc1.64001f",
                .source = std::move(source),
                .audio = audio};
    }
};

}  // namespace

// The first two calls list their sources in opposite order, video first and then audio first, to
// show that the order of tracks does not follow the input.
TEST_F(SiteStreamsTest, makesOneTrackPerFormatWithVideoFirst)
{
    // The segments last 4.0 + 2.5 = 6.5 s. The key line marks the playlist as encrypted, and its
    // segments can still be listed without the key.
    serve("/v.m3u8",
          "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"
          "#EXTINF:4.0,\na.ts\n#EXTINF:2.5,\nb.ts\n#EXT-X-ENDLIST\n");
    serve("/a.mp4", mp4_example_head() + std::string(18000, 'a'));
    using Source = resolve::SiteStreamSource;

    // An HLS video that is encrypted, then a plain audio file on another host.
    auto first = resolve_sources({site_source(Source::Hls{server_.url("/v.m3u8")}, false, 800'000),
                                  site_source(Source::Plain{other_host("/a.mp4")}, true)});
    // The first condition rules out a stop, the second an error; both must hold before the double
    // dereference below.
    ASSERT_TRUE(first && *first) << (first ? (*first).error().display() : "stopped");
    auto const& stream = **first;
    EXPECT_EQ(stream.label, "Best");
    EXPECT_TRUE(stream.encrypted);
    EXPECT_FALSE(stream.live);
    // The video's 6.5 s, not the 2.0 + 2.0 + 1.5 = 5.5 s of the audio file.
    EXPECT_EQ(stream.duration, 6.5);
    ASSERT_EQ(stream.tracks.size(), 2u);
    EXPECT_EQ(stream.tracks[0].kind, "video");
    EXPECT_EQ(stream.tracks[0].bandwidth, 800'000u);
    EXPECT_EQ(stream.tracks[0].container, records::ContainerKind::Ts);
    EXPECT_EQ(stream.tracks[0].segments.size(), 2u);
    EXPECT_EQ(stream.tracks[1].kind, "audio");
    EXPECT_EQ(stream.tracks[1].codecs, "mp4a.40.2");
    EXPECT_EQ(stream.tracks[1].container, records::ContainerKind::Fmp4);
    EXPECT_EQ(stream.tracks[1].segments.size(), 4u);
    // The key is never fetched; the credentials stay with the download's own host.
    auto const requests = server_.requests();
    // One request for the playlist and one for the head of the audio file; media segments are
    // listed but not downloaded.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path(), "/v.m3u8");
    EXPECT_EQ(requests[0].header("cookie"), "k=v");
    EXPECT_EQ(requests[1].path(), "/a.mp4");
    EXPECT_EQ(requests[1].header("cookie"), std::nullopt);
    EXPECT_EQ(requests[1].header("referer"), "https://page.example/");

    // Audio fragments (webm) before a plain video: the video comes first, the duration is the
    // audio's, the one that came first.
    serve("/v.mp4", mp4_example_head() + std::string(18000, 'v'));
    // The first piece has no duration and becomes the initialisation segment. Ranges are optional
    // and are carried over as given.
    std::vector<resolve::SiteFragment> const pieces = {
        {.url = server_.url("/f/init")},
        {.duration = 4.0, .range = records::ByteRange{0, 99}, .url = server_.url("/f/1")},
        {.duration = 3.0, .url = server_.url("/f/2")},
    };
    auto second = resolve_sources({site_source(Source::Fragments{pieces, "webm"}, true),
                                   site_source(Source::Plain{server_.url("/v.mp4")}, false)});
    ASSERT_TRUE(second && *second) << (second ? (*second).error().display() : "stopped");
    ASSERT_EQ((*second)->tracks.size(), 2u);
    EXPECT_EQ((*second)->tracks[0].kind, "video");
    EXPECT_EQ((*second)->tracks[1].kind, "audio");
    EXPECT_EQ((*second)->tracks[1].container, records::ContainerKind::Webm);
    // 4.0 + 3.0; the initialisation piece adds nothing.
    EXPECT_EQ((*second)->duration, 7.0);
    EXPECT_FALSE((*second)->encrypted);
    std::vector<records::SegmentRef> const audio_segments = {
        {.url = server_.url("/f/init"), .init = true},
        {.duration = 4.0, .range = records::ByteRange{0, 99}, .url = server_.url("/f/1")},
        {.duration = 3.0, .url = server_.url("/f/2")},
    };
    EXPECT_EQ((*second)->tracks[1].segments, audio_segments);

    // Only the exact lower-case extension makes a WebM track.
    auto third = resolve_sources({site_source(Source::Fragments{pieces, "WEBM"}, false)});
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->tracks[0].container, records::ContainerKind::Fmp4);
}

TEST_F(SiteStreamsTest, endsAtTheFirstSourceItCannotUse)
{
    serve("/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nv.m3u8\n");
    serve("/a.mp4", mp4_example_head());
    using Source = resolve::SiteStreamSource;
    // A usable source, placed behind each failing one to show that the work ends before it.
    auto const plain_after = site_source(Source::Plain{server_.url("/a.mp4")}, true);
    struct SiteErrorRow {
        resolve::SiteStreamSource source;
        records::MediaError::Kind kind;
        std::string text;
    };
    // Three rows fail on the address or range as given; 10-5 ends before it starts. The HLS row
    // has to fetch its playlist before it can see that it is a master playlist.
    SiteErrorRow const rows[] = {
        {site_source(Source::Fragments{{{.duration = 1.0, .url = "file:///etc/passwd"}}, "mp4"}, false),
         records::MediaError::Kind::Parse, "bad URL file:///etc/passwd: only http and https addresses are fetched"},
        {site_source(
             Source::Fragments{{{.duration = 1.0, .range = records::ByteRange{10, 5}, .url = server_.url("/x")}},
                               "mp4"},
             false),
         records::MediaError::Kind::Parse, "bad byte range 10-5 in " + server_.url("/x")},
        {site_source(Source::Hls{server_.url("/master.m3u8")}, false), records::MediaError::Kind::Parse,
         server_.url("/master.m3u8") + ": expected a media playlist, got a master playlist"},
        {site_source(Source::Plain{"ftp://127.0.0.1/a.mp4"}, false), records::MediaError::Kind::Parse,
         "bad URL ftp://127.0.0.1/a.mp4: "},
    };
    for (auto const& row : rows) {
        // The server's log keeps growing across rows, so a request belongs to this row if its
        // index is at or above the count taken here.
        auto const before = server_.request_count();
        auto outcome = resolve_sources({row.source, plain_after});
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome) << row.text;
        EXPECT_EQ((*outcome).error().kind(), row.kind);
        EXPECT_TRUE((*outcome).error().text().starts_with(row.text)) << (*outcome).error().text();
        // The plain file after the failing source is never asked for.
        for (auto const& r : server_.requests()) {
            if (r.index >= before) {
                EXPECT_NE(r.path(), "/a.mp4");
            }
        }
    }
    // An empty list is an error and not a stop, so the outer optional is filled.
    auto none = resolve_sources({});
    ASSERT_TRUE(none);
    ASSERT_FALSE(*none);
    EXPECT_EQ((*none).error(), records::MediaError::no_variant());
}

TEST_F(SiteStreamsTest, stopsAtOnceWhenTheStopSignalFires)
{
    // A plain file whose server never answers: the stop signal ends the wait, with no error.
    std::atomic<bool> asked{false};
    server_.route("/slow.mp4", [&](ReceivedRequest const&) {
        asked = true;
        Reply reply = Reply::text(206, mp4_example_head());
        // The reply hangs after ten bytes, so the fetch cannot finish by itself.
        reply.stall_after = 10;
        return reply;
    });
    // Copies of a token share one signal: resolve_sources takes a copy, yet the cancel on this one
    // must reach it.
    zorv_core::rt::CancelToken stop;
    // The stop comes once the server has begun its answer, so the fetch is under way.
    std::thread stopper{[&] {
        // A failed EXPECT does not leave the lambda, so the cancel follows even when the wait runs
        // out, and the main thread is not left in a stalled fetch.
        EXPECT_TRUE(zorv::test::eventually([&] { return asked.load(); }, std::chrono::seconds{60}));
        stop.cancel();
    }};
    auto const started = std::chrono::steady_clock::now();
    auto outcome =
        resolve_sources({site_source(resolve::SiteStreamSource::Plain{server_.url("/slow.mp4")}, false)}, stop);
    // Joined before the checks, because destroying a std::thread that is still joinable terminates
    // the program.
    stopper.join();
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(asked);
    // The clock started before the request, so the bound also covers connecting and waiting for
    // the handler.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{20});

    // Stopped before it starts: nothing is fetched.
    auto const before = server_.request_count();
    EXPECT_FALSE(resolve_sources({site_source(resolve::SiteStreamSource::Plain{server_.url("/slow.mp4")}, false)}, stop)
                     .has_value());
    EXPECT_EQ(server_.request_count(), before);
}
