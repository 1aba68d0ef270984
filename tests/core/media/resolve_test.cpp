/*
 * Checks the path from an address to a playable stream: fetching a manifest, telling HLS from
 * DASH, describing its variants and turning a choice into tracks of segments. The helpers
 * fetch_now, probe_now and resolve_now each drive one coroutine to its end and hand back its
 * result, so the tests read as plain calls. A local server plays the remote side, and its request
 * log shows what was fetched, in what order and with which credentials. The header rules, the type
 * detection and the choosers are tested without a server. Tables of cases fix exact labels and
 * error texts.
 */
#include "core/media/resolve.hpp"
#include "core/media/manifest.hpp"

#include "tests/support/async.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/packed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace resolve = zorv_core::media::resolve;
namespace manifest = zorv_core::media::manifest;
namespace records = zorv_core::media::records;
namespace http = zorv_core::http;
namespace url = zorv_core::url;
using records::MediaError;
using zorv::test::HttpServer;
using zorv::test::Reply;

namespace {

// Makes a new client per call, so two fetches do not share one. Certificate checks are off for the
// TLS server that one test starts, and the proxy is off so that requests go straight to the local
// server.
std::shared_ptr<http::Client const> stream_client()
{
    http::ClientOptions options{.verify_tls = false};
    options.proxy.mode = http::ProxyConfig::Mode::none;
    return *http::Client::create(std::move(options));
}

// Two credentials and one header that is none. Checking that the user-agent still arrives tells a
// dropped credential from a general loss of headers.
http::Headers stream_headers()
{
    return {{"user-agent", "zorv-test"}, {"cookie", "session=1"}, {"authorization", "Basic dTpw"}};
}

// Assigning the whole list leaves content-type as the one header set here; a caller that needs
// more adds it to the returned reply, as the compression test does.
Reply typed_reply(std::string text, std::string type)
{
    Reply reply;
    reply.body = std::move(text);
    reply.headers = {{"content-type", std::move(type)}};
    return reply;
}

Reply playlist_reply(std::string text) { return typed_reply(std::move(text), "application/vnd.apple.mpegurl"); }

// The same server seen as another host: the credential rules compare host names.
std::string other_host_url(HttpServer const& server, std::string_view path)
{
    return "http://localhost:" + std::to_string(server.port()) + std::string{path};
}

// Lasts 2 + 1.5 = 3.5 s, the duration the probes expect. The end tag marks it as complete; without
// that tag a playlist counts as live.
std::string const HlsMediaText =
    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXTINF:1.5,\nseg1.ts\n#EXT-X-ENDLIST\n";

// `limit` bounds the whole exchange. The time test passes a shorter one than the default and the
// size test a longer one.
records::MediaResult<manifest::FetchedManifest> fetch_now(std::string const& address,
                                                          std::chrono::milliseconds limit = manifest::ManifestTimeLimit)
{
    // Empty until the coroutine fills it. The dereference at the end relies on run_async not
    // returning before that.
    std::optional<records::MediaResult<manifest::FetchedManifest>> out;
    zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
        auto parsed = *url::parse(address);
        auto headers = stream_headers();
        out = co_await manifest::fetch_manifest(stream_client(), std::move(parsed), std::move(headers), limit);
    }());
    return std::move(*out);
}

// `address` goes in unparsed, so a test can pass blanks around it, a relative address or a file
// address, and see how the probe itself reacts.
records::MediaResult<records::MediaInfo> probe_now(std::string const& address, http::Headers headers = stream_headers())
{
    std::optional<records::MediaResult<records::MediaInfo>> out;
    zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
        out = co_await resolve::probe_stream(stream_client(), address, headers);
    }());
    return std::move(*out);
}

// The optional is handed on as it is, since empty is an answer of its own: the stop signal ended
// the work. Callers must check it before looking at the result inside.
std::optional<records::MediaResult<records::ResolvedStream>> resolve_now(std::string const& address,
                                                                         resolve::StreamChoice choice,
                                                                         zorv_core::rt::CancelToken stop = {})
{
    std::optional<records::MediaResult<records::ResolvedStream>> out;
    zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
        out = co_await resolve::resolve_stream(stream_client(), address, stream_headers(), choice, stop);
    }());
    return out;
}

}  // namespace

// Fixes which address a caller sees: the final one after a redirect when the fetch succeeds, the
// requested one in the error when it fails.
TEST(ManifestFetch, answersWithTextFinalAddressAndTypeOrTheRequestedAddressInItsError)
{
    HttpServer server;
    server.route("/moved.m3u8", [](auto const&) { return Reply::redirect(302, "/real/list.m3u8"); });
    server.route("/real/list.m3u8", [](auto const&) { return playlist_reply(HlsMediaText); });
    // A lone E9 byte is not valid UTF-8. In the body it is replaced, while in the header it makes
    // the content type count as absent.
    server.route("/latin1", [](auto const&) { return typed_reply("caf\xE9", "text/plain; charset=\xE9"); });
    // This reply and the next both have no body, but 204 is a success with empty text and 304 is
    // an HTTP error.
    server.route("/empty", [](auto const&) { return Reply::text(204, ""); });
    server.route("/unchanged", [](auto const&) { return Reply::text(304, ""); });
    server.route("/loop", [](auto const&) { return Reply::redirect(302, "/loop"); });

    auto moved = fetch_now(server.url("/moved.m3u8"));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(moved->text, HlsMediaText);
    // Relative addresses in a playlist are resolved against its own address, so this has to be the
    // one after the redirect.
    EXPECT_EQ(moved->url.href(), server.url("/real/list.m3u8"));
    EXPECT_EQ(moved->content_type, "application/vnd.apple.mpegurl");

    auto latin1 = fetch_now(server.url("/latin1"));
    ASSERT_TRUE(latin1);
    // U+FFFD takes three bytes in UTF-8 and stands in for the single bad one; the text before it
    // is kept.
    EXPECT_EQ(latin1->text, "caf\xEF\xBF\xBD");
    EXPECT_EQ(latin1->content_type, std::nullopt);

    auto empty = fetch_now(server.url("/empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");

    struct FetchFailure {
        std::string path;
        std::string display;
    };
    FetchFailure const failures[] = {
        {"/missing", "HTTP error: " + server.url("/missing") + ": HTTP 404"},
        {"/unchanged", "HTTP error: " + server.url("/unchanged") + ": HTTP 304"},
    };
    for (auto const& f : failures) {
        auto fetched = fetch_now(server.url(f.path));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().display(), f.display);
    }
    // A redirect to itself ends as an HTTP error once the redirect limit is reached. The wording
    // after the address is left open.
    auto const looped = fetch_now(server.url("/loop"));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind(), MediaError::Kind::Http);
    EXPECT_TRUE(looped.error().text().starts_with(server.url("/loop") + ": ")) << looped.error().text();
    auto const all = server.requests();
    // The first request plus one for each redirect that is followed.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto const& r) { return r.path() == "/loop"; }),
              1 + http::MaxRedirects);
}

// A server that compresses its playlist whatever it was asked: the text is read unpacked, a coding
// we do not read is refused by name, and the request asked for the bytes as they are, whatever the
// caller's own headers asked.
TEST(ManifestFetch, aPlaylistCompressedAnywayIsReadUnpacked)
{
    HttpServer server;
    server.route("/packed.m3u8", [](auto const&) {
        auto reply = playlist_reply(zorv::test::packed(HlsMediaText));
        // The body is already packed, so the header has to say so, or the client would have no
        // reason to unpack it.
        reply.header("content-encoding", "gzip");
        return reply;
    });
    server.route("/brotli.m3u8", [](auto const&) {
        auto reply = playlist_reply("\x0b\x02\x80");
        reply.header("content-encoding", "br");
        return reply;
    });
    // fetch_now sends a fixed list of headers, so the coroutine is written out here to add an
    // accept-encoding of the caller's own.
    std::optional<records::MediaResult<manifest::FetchedManifest>> packed;
    zorv::test::run_async([&]() -> boost::asio::awaitable<void> {
        auto headers = stream_headers();
        headers.emplace_back("accept-encoding", "gzip, deflate");
        packed = co_await manifest::fetch_manifest(stream_client(), *url::parse(server.url("/packed.m3u8")),
                                                   std::move(headers));
    }());
    ASSERT_TRUE(*packed) << packed->error().display();
    EXPECT_EQ((*packed)->text, HlsMediaText);
    ASSERT_EQ(server.requests().size(), 1U);
    // The fetcher's value wins over the caller's "gzip, deflate".
    EXPECT_EQ(server.requests()[0].header("accept-encoding"), "identity");

    auto const brotli = fetch_now(server.url("/brotli.m3u8"));
    ASSERT_FALSE(brotli);
    EXPECT_EQ(brotli.error().display(),
              "could not parse the playlist: " + server.url("/brotli.m3u8") +
                  ": the server sent the answer in the \"br\" coding, which Zorv does not read");
}

// Tests the two bounds one at a time: size with ample time, then time with small bodies.
TEST(ManifestFetch, sizeAndTimeAreBounded)
{
    HttpServer server;
    // Exactly the limit must pass and one byte more must fail, so a comparison that is off by one
    // shows up in one of the two.
    auto const exact = zorv::test::Resource::generated(manifest::MaxManifestBytes);
    auto const over = zorv::test::Resource::generated(manifest::MaxManifestBytes + 1);
    server.route("/exact", [&](auto const& request) { return zorv::test::serve_resource(request, exact); });
    server.route("/over", [&](auto const& request) { return zorv::test::serve_resource(request, over); });
    // A body without an end cannot be measured once it is complete, so the size check has to act
    // while bytes arrive.
    server.route("/endless", [](auto const&) {
        Reply reply;
        reply.endless = true;
        return reply;
    });
    server.route("/trickle", [](auto const&) {
        Reply reply = Reply::text(200, std::string(4096, '#'));
        reply.bytes_per_second = 1000;
        return reply;
    });
    server.route("/silent", [](auto const&) {
        Reply reply = Reply::text(200, "#EXTM3U\n");
        reply.head_delay = std::chrono::milliseconds{5000};
        return reply;
    });

    // The size cases move 32 MiB through a sanitizer build, which on two busy cores can take longer
    // than the fetch's own limit: they are given room, since only the size bound is under test.
    constexpr std::chrono::minutes SizeCaseLimit{5};
    // Passing here also shows that the limit applies to the bytes received and not to the text
    // after replacement, which can be longer.
    auto const read = fetch_now(server.url("/exact"), SizeCaseLimit);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_GE(read->text.size(), manifest::MaxManifestBytes);  // invalid bytes grow as U+FFFD

    for (std::string const path : {"/over", "/endless"}) {
        auto fetched = fetch_now(server.url(path), SizeCaseLimit);
        ASSERT_FALSE(fetched) << path;
        EXPECT_EQ(fetched.error().display(),
                  "could not parse the playlist: " + server.url(path) + ": manifest is larger than 32 MB");
    }
    // The limit covers the whole exchange, also a body that keeps arriving.
    // Both would be whole playlists if waited for (4.1 s and 5 s): failing shows the limit ended
    // them, and the trickle's body was cut before its end.
    EXPECT_TRUE(server.wait_for_no_connections());
    for (std::string const path : {"/trickle", "/silent"}) {
        // The counter already holds the large bodies sent above, so each round measures a
        // difference.
        auto const sent_before = server.body_bytes_sent();
        // At 1000 bytes per second about 400 of the trickle's 4096 bytes can leave in this time,
        // and the silent reply is still holding back its head.
        auto fetched = fetch_now(server.url(path), std::chrono::milliseconds{400});
        ASSERT_FALSE(fetched) << path;
        EXPECT_EQ(fetched.error().kind(), MediaError::Kind::Http);
        EXPECT_TRUE(fetched.error().text().starts_with(server.url(path) + ": ")) << fetched.error().text();
        // Waits for the connection to close, so that the counter is at rest when it is read.
        EXPECT_TRUE(server.wait_for_no_connections());
        EXPECT_LT(server.body_bytes_sent() - sent_before, 4096u) << path;
    }
}

TEST(StreamHeaders, credentialsStayWithTheirHostAndNeverGoDownToHttp)
{
    // `target` is the address about to be requested, and `reference` is the one the credentials
    // belong to.
    struct HeadersCase {
        std::string_view target;
        std::string_view reference;
        bool credentials_kept;
    };
    // A different port on the same host keeps the credentials, and the case of the host name does
    // not matter. A change of scheme counts in one direction: http to https keeps them, https to
    // http drops them.
    HeadersCase const cases[] = {
        {"https://cdn.example/a.ts", "https://cdn.example:8443/master.m3u8", true},
        {"http://cdn.example/a.ts", "http://cdn.example/master.m3u8", true},
        {"https://cdn.example/a.ts", "http://cdn.example/master.m3u8", true},
        {"http://cdn.example/a.ts", "https://cdn.example/master.m3u8", false},
        {"https://other.example/a.ts", "https://cdn.example/master.m3u8", false},
        {"https://CDN.example/a.ts", "https://cdn.example/master.m3u8", true},
    };
    // `Cookie` is capitalised, so a filter that matched just the lower-case name would let it
    // through to a foreign host.
    http::Headers const headers{{"user-agent", "u"}, {"Cookie", "c=1"}, {"authorization", "Basic x"}};
    for (auto const& c : cases) {
        auto const out = resolve::headers_for(headers, *url::parse(c.target), *url::parse(c.reference));
        // Three headers when nothing is dropped, one when both cookie and authorization are.
        EXPECT_EQ(out.size(), c.credentials_kept ? 3u : 1u) << c.target << " from " << c.reference;
        EXPECT_EQ(out.front().first, "user-agent");
    }
}

// Later evidence counts where earlier evidence is silent: the cut-off "#EXTM3" is no playlist by
// its text, so the type or the address has to settle it.
TEST(StreamDetection, contentFirstThenTypeThenAddress)
{
    struct DetectCase {
        std::string text;
        std::optional<std::string> type;
        std::string_view address;
        std::optional<resolve::StreamKind> kind;
    };
    auto const hls = resolve::StreamKind::Hls;
    auto const dash = resolve::StreamKind::Dash;
    // A byte order mark and blank lines may precede the HLS tag. The extension is taken from the
    // path, in either case: list.M3U8?x=1 matches, while .m3u8 inside the query does not. The 5000
    // blanks push <MPD> beyond the part of the text that is searched, which leaves the decision to
    // the .mpd address.
    DetectCase const cases[] = {
        {"\xEF\xBB\xBF\n\n#EXTM3U\n", std::nullopt, "https://h/x", hls},
        {"#EXTM3", std::nullopt, "https://h/x", std::nullopt},
        {"#EXTM3", "audio/x-mpegURL", "https://h/x", hls},
        {"#EXTM3", std::nullopt, "https://h/list.M3U8?x=1", hls},
        {"#EXTM3", std::nullopt, "https://h/list?x=.m3u8", std::nullopt},
        {"<?xml version=\"1.0\"?><!-- c --><MPD>", std::nullopt, "https://h/x", dash},
        {"<?xml?>" + std::string(5000, ' ') + "<MPD>", std::nullopt, "https://h/x", std::nullopt},
        {"<?xml?>" + std::string(5000, ' ') + "<MPD>", std::nullopt, "https://h/a.mpd?q#f", dash},
        {"<x/>", "application/dash+xml", "https://h/x", dash},
        {"plain", "text/plain", "https://h/file.txt", std::nullopt},
    };
    for (auto const& c : cases) {
        manifest::FetchedManifest const fetched{.text = c.text, .url = *url::parse(c.address), .content_type = c.type};
        // The text is cut to 40 characters in the message because two rows carry more than 5000.
        EXPECT_EQ(resolve::detect_stream_kind(fetched), c.kind) << c.text.substr(0, 40) << " " << c.address;
    }
}

TEST(StreamChoosers, pickByIdGroupAndBuildSegmentLists)
{
    // v1 appears twice, so the label tells which of the twins was chosen.
    std::vector<records::MediaVariant> const variants{
        {.id = "v1", .label = "first"}, {.id = "v0", .label = "second"}, {.id = "v1", .label = "twin"}};
    // The first match wins. No id means the first in the list, ids are compared with their case,
    // and an unknown one gives nothing instead of falling back to the first.
    EXPECT_EQ(resolve::choose_variant(variants, "v1")->label, "first");
    EXPECT_EQ(resolve::choose_variant(variants, std::nullopt)->label, "first");
    EXPECT_EQ(resolve::choose_variant(variants, "V1"), std::nullopt);
    EXPECT_EQ(resolve::choose_variant({}, std::nullopt), std::nullopt);
    EXPECT_EQ(resolve::chosen_label(resolve::choose_variant(variants, "v0")), "second");
    EXPECT_EQ(resolve::chosen_label(std::nullopt), std::nullopt);

    auto const base = *url::parse("https://h/");
    std::vector<resolve::HlsRendition> renditions;
    // Three members of "aud" with one of another group in between: the filter has to skip a2 and
    // keep the order a0, a1, a3.
    for (auto [id, group] : {std::pair{"a0", "aud"}, {"a1", "aud"}, {"a2", "other"}, {"a3", "aud"}})
        renditions.push_back({.id = id, .url = base, .group_id = group});
    auto const group = resolve::renditions_of_group(renditions, "aud");
    ASSERT_EQ(group.size(), 3u);
    EXPECT_EQ(group[1]->id, "a1");
    // No group name selects nothing, not the whole list.
    EXPECT_TRUE(resolve::renditions_of_group(renditions, std::nullopt).empty());

    // The first entry has no duration, which makes it the initialisation segment. Blanks around an
    // address are trimmed.
    auto const listed = resolve::segments_from_entries(
        {{.url = "https://h/init.mp4"},
         {.duration = 2.0, .range = records::ByteRange{0, 9}, .url = " https://h/a.m4s "}});
    ASSERT_TRUE(listed);
    EXPECT_TRUE((*listed)[0].init);
    EXPECT_EQ((*listed)[0].duration, std::nullopt);
    EXPECT_EQ((*listed)[1].url, "https://h/a.m4s");
    EXPECT_FALSE((*listed)[1].init);
    // Entries must be absolute, as the call takes no base to resolve them against. One bad address
    // fails the whole list, although the entry before it is good.
    auto const relative = resolve::segments_from_entries({{.duration = 1.0, .url = "https://h/a"}, {.url = "b.ts"}});
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().text().starts_with("bad URL b.ts: ")) << relative.error().text();
    auto const ftp = resolve::segments_from_entries({{.duration = 1.0, .url = "ftp://h/a"}});
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().text(), "bad URL ftp://h/a: only http and https addresses are fetched");

    std::vector<records::SegmentRef> pieces;
    // Offset and size become an inclusive range, 1000 + 500 - 1 = 1499. An inclusive range cannot
    // be empty, so a size of 0 is given the single byte 3000 to 3000.
    ASSERT_TRUE(resolve::segments_from_fragments(base, {{1000, 500, 2.0}, {1500, 700, 2.0}, {3000, 0, 1.0}}, pieces));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].range, (records::ByteRange{1000, 1499}));
    EXPECT_EQ(pieces[1].range, (records::ByteRange{1500, 2199}));
    EXPECT_EQ(pieces[2].range, (records::ByteRange{3000, 3000}));
    EXPECT_EQ(pieces[1].duration, 2.0);
    // The end of this fragment does not fit in 64 bits. The call fails and leaves the three
    // earlier pieces as they were, with nothing added.
    EXPECT_FALSE(resolve::segments_from_fragments(base, {{UINT64_MAX, 2, 1.0}}, pieces));
    EXPECT_EQ(pieces.size(), 3u);
}

// For a master playlist the probe also reads the media playlist of the best variant, which
// supplies the duration.
TEST(StreamProbe, describesMediaAndMasterPlaylistsAndKeepsCredentialsHome)
{
    HttpServer server;
    server.route("/media.m3u8", [](auto const&) { return playlist_reply(HlsMediaText); });
    // No end tag, so this one counts as live and its duration stays unknown.
    server.route("/live.m3u8", [](auto const&) { return playlist_reply("#EXTM3U\n#EXTINF:2,\na.ts\n"); });
    // The weaker variant comes first and the better one sits on another host name, so one probe
    // tests both the sorting and the credential rule.
    std::string const master =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",URI=\"en.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,AUDIO=\"aud\",CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
        "low.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,AUDIO=\"aud\"\n" +
        other_host_url(server, "/best.m3u8") + "\n";
    server.route("/master.m3u8", [&](auto const&) { return playlist_reply(master); });
    server.route("/best.m3u8", [](auto const&) { return playlist_reply(HlsMediaText); });
    // The variant points back at the master playlist itself. The probe goes down a single level,
    // so it ends with an error instead of going round.
    server.route("/loop.m3u8",
                 [](auto const&) { return playlist_reply("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.m3u8\n"); });
    // The best variant is missing although the second would work: the probe reports the failure
    // and does not fall back.
    server.route("/gone.m3u8", [](auto const&) {
        return playlist_reply(
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\nnothing.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmedia.m3u8\n");
    });
    // Its only variant names an address we never fetch: dropped, so nothing playable is left.
    server.route("/none.m3u8", [](auto const&) {
        return playlist_reply(
            "#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"x\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\nftp://x/v.m3u8\n");
    });
    server.route("/page", [](auto const&) { return typed_reply("<html></html>", "text/html"); });

    auto media = probe_now(server.url("/media.m3u8"));
    ASSERT_TRUE(media) << media.error().display();
    // A bare media playlist is described as one variant with the id v0, and unknown values are
    // written as null, not left out.
    EXPECT_EQ(records::to_json(*media),
              R"({"kind":"hls","variants":[{"id":"v0","label":"Default","width":null,"height":null,"bandwidth":null,)"
              R"("codecs":null}],"audio":[],"duration":3.5,"encrypted":false,"live":false})");

    auto live = probe_now(server.url("/live.m3u8"));
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->live);
    EXPECT_EQ(live->duration, std::nullopt);

    // Empties the log, so that the count and positions below belong to this probe.
    server.clear_requests();
    auto described = probe_now(" " + server.url("/master.m3u8") + " ");
    ASSERT_TRUE(described) << described.error().display();
    ASSERT_EQ(described->variants.size(), 2u);
    // Ids follow the order in the playlist, but the list is sorted best first, so the second
    // entry, v1, leads.
    EXPECT_EQ(described->variants[0].id, "v1");
    // RESOLUTION=1280x720 gives 720p and 2500000 gives 2.5 Mbps. The variant names no codecs, so
    // that part is left out of the label.
    EXPECT_EQ(described->variants[0].label, "720p \u00B7 2.5 Mbps");
    // Of the two codecs this variant names, the label shows the video one.
    EXPECT_EQ(described->variants[1].label, "360p \u00B7 800 kbps \u00B7 avc1.4d401e");
    ASSERT_EQ(described->audio.size(), 1u);
    // The audio entry itself names no codec; AAC comes from the mp4a.40.2 of a variant that uses
    // its group.
    EXPECT_EQ(described->audio[0].label, "English (en) \u00B7 AAC");
    EXPECT_EQ(described->duration, 3.5);
    // Two requests; the best variant lies on another host name and gets no credentials.
    auto const requests = server.requests();
    // The master and the best variant. The audio playlist and the lower variant are described from
    // the master alone.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("cookie"), "session=1");
    EXPECT_EQ(requests[0].header("authorization"), "Basic dTpw");
    EXPECT_EQ(requests[1].path(), "/best.m3u8");
    EXPECT_EQ(requests[1].header("cookie"), std::nullopt);
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("user-agent"), "zorv-test");

    struct ProbeFailure {
        std::string address;
        std::string display;
    };
    // An error names the address that failed, which for /gone.m3u8 is the variant's and not the
    // one that was probed.
    ProbeFailure const failures[] = {
        {server.url("/loop.m3u8"), "could not parse the playlist: " + server.url("/loop.m3u8") +
                                       ": expected a media playlist, got a master playlist"},
        {server.url("/gone.m3u8"), "HTTP error: " + server.url("/nothing.m3u8") + ": HTTP 404"},
        {server.url("/none.m3u8"), "no playable variant found"},
        {server.url("/page"), "could not parse the playlist: the URL is neither an HLS playlist nor a DASH manifest"},
        {"file:///etc/passwd",
         "could not parse the playlist: bad URL file:///etc/passwd: only http and https "
         "addresses are fetched"},
    };
    for (auto const& f : failures) {
        auto probed = probe_now(f.address);
        ASSERT_FALSE(probed) << f.address;
        EXPECT_EQ(probed.error().display(), f.display);
    }
    // A relative address has nothing to be completed from; the parser's wording after it is left
    // open.
    auto const relative = probe_now("list.m3u8");
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().text().starts_with("bad URL list.m3u8: ")) << relative.error().text();
}

// Follows a choice of variant and audio through to tracks, label and the encrypted flag.
TEST(StreamResolution, turnsTheChoiceIntoTracks)
{
    HttpServer server;
    // In "aud" the second entry is the default, so taking the first would be noticed. The entry of
    // "same" points at the variant's own playlist, v1.m3u8, so its sound is already inside the
    // video and must not become a second track.
    std::string const master =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",URI=\"a0.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Dub\",LANGUAGE=\"de\",DEFAULT=YES,URI=\"a1.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"same\",NAME=\"Inside\",URI=\"v1.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,AUDIO=\"aud\"\n"
        "v0.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,AUDIO=\"same\"\n"
        "v1.m3u8\n";
    server.route("/master.m3u8", [&](auto const&) { return playlist_reply(master); });
    server.route("/media.m3u8", [](auto const&) { return playlist_reply(HlsMediaText); });
    for (std::string const name : {"/v0.m3u8", "/v1.m3u8", "/a0.m3u8"})
        server.route(name, [](auto const&) { return playlist_reply(HlsMediaText); });
    // The default audio is the one encrypted playlist here, which ties the encrypted flag to the
    // choice of a1. It also has no end tag.
    server.route("/a1.m3u8", [](auto const&) {
        return playlist_reply("#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:2,\nx.aac\n");
    });

    // Empty `kinds` marks a row that expects an error.
    struct ResolveCase {
        std::string path;
        resolve::StreamChoice choice;
        std::string label;  // or the error's display text
        std::vector<std::string> kinds{};
        bool encrypted = false;
    };
    // An unknown audio id gives two different errors: with video wanted it is a missing variant,
    // with `audio_only` it is a stream without separate audio. Choosing a0 over the default a1
    // turns the encrypted flag off, since neither v0 nor a0 has a key.
    ResolveCase const cases[] = {
        {"/media.m3u8", {}, "Default", {"video"}},
        {"/media.m3u8", {.variant_id = "v0"}, "Default", {"video"}},
        {"/media.m3u8", {.variant_id = "v3"}, "no playable variant found"},
        {"/media.m3u8", {.audio_only = true}, "could not parse the playlist: this stream has no separate audio track"},
        {"/master.m3u8", {}, "720p \u00B7 2.0 Mbps + Dub (de)", {"video", "audio"}, true},
        {"/master.m3u8", {.audio_id = "a0"}, "720p \u00B7 2.0 Mbps + Main", {"video", "audio"}},
        {"/master.m3u8", {.variant_id = "v1"}, "360p \u00B7 500 kbps", {"video"}},
        {"/master.m3u8", {.variant_id = "v7"}, "no playable variant found"},
        {"/master.m3u8", {.audio_id = "a9"}, "no playable variant found"},
        {"/master.m3u8", {.audio_only = true}, "Audio only \u00B7 Dub (de)", {"audio"}, true},
        {"/master.m3u8",
         {.audio_id = "a9", .audio_only = true},
         "could not parse the playlist: this stream has no separate audio track"},
    };
    for (auto const& c : cases) {
        auto resolved = resolve_now(server.url(c.path), c.choice);
        // Filled means not stopped; the result inside may still be an error, which the branch
        // below sorts out.
        ASSERT_TRUE(resolved) << "stopped";
        if (c.kinds.empty()) {
            ASSERT_FALSE(*resolved) << c.path << " " << c.label;
            EXPECT_EQ(resolved->error().display(), c.label);
            continue;
        }
        ASSERT_TRUE(*resolved) << resolved->error().display();
        auto const& stream = **resolved;
        EXPECT_EQ(stream.label, c.label);
        std::vector<std::string> kinds;
        for (auto const& track : stream.tracks) kinds.emplace_back(track.kind);
        EXPECT_EQ(kinds, c.kinds) << c.label;
        EXPECT_EQ(stream.encrypted, c.encrypted) << c.label;
        // Holds for the audio-only row too, whose playlist lacks an end tag, whereas a probe of
        // such a playlist reports no duration.
        EXPECT_EQ(stream.duration.has_value(), true);
    }

    // Keys are never fetched: an encrypted stream is refused later, not read.
    for (auto const& request : server.requests()) EXPECT_NE(request.path(), "/k");
    // An empty choice takes the best variant and the default audio.
    auto const plain = resolve_now(server.url("/master.m3u8"), {});
    auto const& video = (**plain).tracks.at(0);
    EXPECT_EQ(video.bandwidth, 2'000'000u);
    ASSERT_EQ(video.segments.size(), 2u);
    // seg0.ts is relative, so it is completed from the playlist's address.
    EXPECT_EQ(video.segments[0].url, server.url("/seg0.ts"));
    // The container follows from the segment's name, x.aac.
    EXPECT_EQ((**plain).tracks.at(1).container, records::ContainerKind::Adts);
}

// Covers a stop while the server is still silent and a stop that came before the call.
TEST(StreamResolution, theStopSignalEndsItWithoutAnError)
{
    HttpServer server;
    // Written by the server's handler and read by the stopper thread, hence atomic.
    std::atomic<bool> asked{false};
    server.route("/slow.m3u8", [&](auto const&) {
        asked = true;
        Reply reply = playlist_reply(HlsMediaText);
        reply.head_delay = std::chrono::milliseconds{20'000};
        return reply;
    });
    // Passed by value below, so cancelling this object has to reach the copy held by the running
    // coroutine.
    zorv_core::rt::CancelToken stop;
    std::thread stopper{[&] {
        while (!asked) std::this_thread::yield();
        // The handler has been entered by now, so the request is known to be under way.
        stop.cancel();
    }};
    auto const resolved = resolve_now(server.url("/slow.m3u8"), {}, stop);
    // A std::thread must be joined before it is destroyed, or the program is terminated.
    stopper.join();
    EXPECT_FALSE(resolved.has_value());
    // Ended before the server's answer: a stop seen only once the playlist came would find it
    // sent, 20 s after it was asked for.
    EXPECT_EQ(server.body_bytes_sent(), 0u);

    // Already stopped: nothing is requested.
    server.clear_requests();
    // The token from above is still cancelled, so the call has to notice that before its first
    // request.
    EXPECT_FALSE(resolve_now(server.url("/slow.m3u8"), {}, stop).has_value());
    EXPECT_EQ(server.request_count(), 0u);
}

namespace {

// Builds one initialisation and one 2 s media segment. The initialisation address leaves out the
// period, so the same id in two periods shares it, whereas the media address tells the periods
// apart. The bandwidth follows from the height, so audio built with height 0 gets bandwidth 0.
zorv_core::media::dash::Representation dash_rep(std::string id, zorv_core::media::dash::RepresentationKind kind,
                                                std::uint32_t height, std::string_view period)
{
    zorv_core::media::dash::Representation rep{.id = id, .kind = kind, .bandwidth = height * 1000u};
    if (kind == zorv_core::media::dash::RepresentationKind::Video) rep.height = height;
    rep.segments.push_back({.url = "https://h/" + id + "/init.mp4", .init = true});
    rep.segments.push_back({.duration = 2.0, .url = "https://h/" + std::string{period} + "/" + id + ".m4s"});
    return rep;
}

std::vector<std::string> dash_track_shape(records::ResolvedTrack const& track)
{
    std::vector<std::string> out;
    for (auto const& segment : track.segments) out.push_back(segment.url.substr(10));
    return out;
}

}  // namespace

// A track spans periods: where the chosen id is missing, another representation of the same kind
// has to stand in.
TEST(DashTrackChoice, followsTheChosenRepresentationThroughEveryPeriod)
{
    using Kind = zorv_core::media::dash::RepresentationKind;
    zorv_core::media::dash::Mpd mpd;
    // The videos are not listed by height here or in the third period, so manifest order and
    // quality order differ.
    mpd.periods.push_back(
        {.representations = {dash_rep("r2", Kind::Video, 720, "p1"), dash_rep("a1", Kind::Audio, 0, "p1"),
                             dash_rep("r1", Kind::Video, 1080, "p1")}});
    // A period without video adds nothing to a video track and does not end it.
    mpd.periods.push_back({.representations = {dash_rep("a1", Kind::Audio, 0, "p2")}});
    mpd.periods.push_back(
        {.representations = {dash_rep("r3", Kind::Video, 480, "p3"), dash_rep("r1", Kind::Video, 1080, "p3"),
                             dash_rep("r5", Kind::Video, 360, "p3")}});
    struct DashChoiceCase {
        std::optional<std::string_view> id;
        bool audio;
        std::vector<std::string> shape;  // empty: nothing found
    };
    // Places are counted best first, not in manifest order: p1 sorts to r1, r2 and p3 to r1, r3,
    // r5. So r2, second in p1, continues as r3, second in p3. r5 is third in p3, and p1 with two
    // entries gives its last, r2. Ids are looked up within one kind, so r1 asked for as audio
    // finds nothing.
    DashChoiceCase const cases[] = {
        {std::nullopt, false, {"r1/init.mp4", "p1/r1.m4s", "p3/r1.m4s"}},         // one initialisation for both periods
        {"r2", false, {"r2/init.mp4", "p1/r2.m4s", "r3/init.mp4", "p3/r3.m4s"}},  // the same place in p3
        {"r5", false, {"r2/init.mp4", "p1/r2.m4s", "r5/init.mp4", "p3/r5.m4s"}},  // p1 has fewer: its last
        {"a1", true, {"a1/init.mp4", "p1/a1.m4s", "p2/a1.m4s"}},
        {"nope", false, {}},
        {"r1", true, {}},
    };
    for (auto const& c : cases) {
        auto const track = resolve::select_dash_track(mpd, c.audio, c.id, c.audio ? "audio" : "video");
        if (c.shape.empty()) {
            EXPECT_FALSE(track) << c.id.value_or("-");
            continue;
        }
        ASSERT_TRUE(track) << c.id.value_or("-");
        EXPECT_EQ(dash_track_shape(*track), c.shape) << c.id.value_or("-");
        EXPECT_EQ(track->kind, c.audio ? "audio" : "video");
    }
    // The variants offered are the two videos of the first period; r3 and r5, which appear later,
    // are not among them.
    auto const variants = resolve::dash_main_variants(mpd);
    ASSERT_EQ(variants.size(), 2u);
    EXPECT_EQ(variants[0].id, "r1");
    // With no language or codec to show and a bandwidth of 0, the label falls back to one word.
    EXPECT_EQ(resolve::dash_audio_variants(mpd).at(0).label, "Audio");

    // A representation marked main comes before taller ones; equal keys keep their order.
    mpd.periods[0].representations[0].main = true;
    EXPECT_EQ(resolve::dash_main_variants(mpd).at(0).id, "r2");
}

TEST(DashStreams, areProbedAndResolvedFromTheManifest)
{
    HttpServer server;
    // Two segments of 2 s give the 4 s that the manifest states. The lower video is listed first,
    // so leading with 1080p shows the sorting. The audio has no segment list, just a base address,
    // which becomes its segment.
    std::string const manifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT4S">
  <Period>
    <AdaptationSet mimeType="video/mp4">
      <Representation id="v720" bandwidth="3000000" width="1280" height="720" codecs="avc1.64001f">
        <SegmentList duration="2" timescale="1">
          <Initialization sourceURL="v720/init.mp4"/>
          <SegmentURL media="v720/1.m4s"/><SegmentURL media="v720/2.m4s"/>
        </SegmentList>
      </Representation>
      <Representation id="v1080" bandwidth="5000000" width="1920" height="1080" codecs="avc1.640028">
        <SegmentList duration="2" timescale="1">
          <Initialization sourceURL="v1080/init.mp4"/>
          <SegmentURL media="v1080/1.m4s"/><SegmentURL media="v1080/2.m4s"/>
        </SegmentList>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4" lang="en">
      <Representation id="aud" bandwidth="128000" codecs="mp4a.40.2"><BaseURL>audio.mp4</BaseURL></Representation>
    </AdaptationSet>
  </Period>
</MPD>
)";
    server.route("/stream.mpd", [&](auto const&) { return typed_reply(manifest, "application/dash+xml"); });
    server.route("/sound.mpd", [&](auto const&) {
        std::string audio_only = manifest;
        // Removes the video set by cutting from its opening tag up to that of the audio set. The
        // searched strings must match the manifest above letter for letter; if the first is not
        // found, erase throws.
        audio_only.erase(audio_only.find("<AdaptationSet mimeType=\"video/mp4\">"),
                         audio_only.find("<AdaptationSet mimeType=\"audio/mp4\"") -
                             audio_only.find("<AdaptationSet mimeType=\"video/mp4\">"));
        return typed_reply(audio_only, "application/dash+xml");
    });

    auto probed = probe_now(server.url("/stream.mpd"));
    ASSERT_TRUE(probed) << probed.error().display();
    EXPECT_EQ(probed->kind, records::MediaKind::dash);
    ASSERT_EQ(probed->variants.size(), 2u);
    EXPECT_EQ(probed->variants[0].label, "1080p \u00B7 5.0 Mbps \u00B7 avc1.640028");
    EXPECT_EQ(probed->variants[0].width, 1920u);
    ASSERT_EQ(probed->audio.size(), 1u);
    EXPECT_EQ(probed->audio[0].label, "English (en) \u00B7 AAC \u00B7 128 kbps");
    EXPECT_EQ(probed->duration, 4.0);
    // The manifest holds the details itself, so one request is enough, where an HLS master
    // playlist needs a second one.
    EXPECT_EQ(server.request_count(), 1u);

    auto const sound = probe_now(server.url("/sound.mpd"));
    ASSERT_TRUE(sound) << sound.error().display();
    // Without video the audio representations become the main variants, and the separate audio
    // list stays empty.
    EXPECT_EQ(sound->variants.at(0).id, "aud");
    EXPECT_TRUE(sound->audio.empty());

    // A row with 0 tracks expects an error.
    struct DashResolveCase {
        std::string path;
        resolve::StreamChoice choice;
        std::string label;  // or the error's display text
        std::size_t tracks = 0;
    };
    // An unknown id is a missing variant when video is wanted, but with `audio_only` set the error
    // speaks of a missing audio track. With an empty choice /sound.mpd gives its one audio track,
    // labelled without a plus sign.
    DashResolveCase const cases[] = {
        {"/stream.mpd", {}, "1080p \u00B7 5.0 Mbps \u00B7 avc1.640028 + English (en) \u00B7 AAC \u00B7 128 kbps", 2},
        {"/stream.mpd",
         {.variant_id = "v720"},
         "720p \u00B7 3.0 Mbps \u00B7 avc1.64001f + English (en) \u00B7 AAC \u00B7 128 kbps",
         2},
        {"/stream.mpd", {.variant_id = "v9"}, "no playable variant found"},
        {"/stream.mpd", {.audio_id = "a9"}, "no playable variant found"},
        {"/stream.mpd", {.audio_only = true}, "Audio only \u00B7 English (en) \u00B7 AAC \u00B7 128 kbps", 1},
        {"/sound.mpd", {}, "English (en) \u00B7 AAC \u00B7 128 kbps", 1},
        {"/sound.mpd",
         {.audio_id = "x", .audio_only = true},
         "could not parse the playlist: this stream has no audio track"},
    };
    for (auto const& c : cases) {
        auto resolved = resolve_now(server.url(c.path), c.choice);
        ASSERT_TRUE(resolved);
        if (c.tracks == 0) {
            ASSERT_FALSE(*resolved) << c.label;
            EXPECT_EQ(resolved->error().display(), c.label);
            continue;
        }
        ASSERT_TRUE(*resolved) << resolved->error().display();
        EXPECT_EQ((*resolved)->label, c.label);
        EXPECT_EQ((*resolved)->tracks.size(), c.tracks) << c.label;
    }
    auto const plain = resolve_now(server.url("/stream.mpd"), {});
    auto const& video = (*plain)->tracks.at(0);
    // The initialisation segment and two media segments.
    EXPECT_EQ(video.segments.size(), 3u);
    // Relative addresses in the manifest are resolved against the address it was fetched from.
    EXPECT_EQ(video.segments.at(0).url, server.url("/v1080/init.mp4"));
    EXPECT_EQ(video.codecs, "avc1.640028");
    EXPECT_EQ((*plain)->tracks.at(1).kind, "audio");
    EXPECT_EQ((*plain)->tracks.at(1).segments.at(0).url, server.url("/audio.mp4"));
}

// The rule tested above on headers_for alone, seen here in real requests over two schemes.
TEST(StreamProbe, anHttpsPlaylistNeverSendsCredentialsToAnHttpVariant)
{
    HttpServer plain;
    HttpServer secure{{.tls = true}};
    plain.route("/v.m3u8", [](auto const&) { return playlist_reply(HlsMediaText); });
    secure.route("/v.m3u8", [](auto const&) { return playlist_reply(HlsMediaText); });
    // An absolute address lets the playlist on the TLS server lead to the plain one; the next
    // playlist leads back to the TLS server for comparison.
    std::string const down = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + plain.url("/v.m3u8") + "\n";
    std::string const same = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + secure.url("/v.m3u8") + "\n";
    secure.route("/down.m3u8", [&](auto const&) { return playlist_reply(down); });
    secure.route("/same.m3u8", [&](auto const&) { return playlist_reply(same); });

    ASSERT_TRUE(probe_now(secure.url("/down.m3u8")));
    // The variant must still be fetched without its credentials; otherwise there would be no
    // request to inspect below.
    ASSERT_EQ(plain.request_count(), 1u);
    EXPECT_EQ(plain.requests()[0].header("cookie"), std::nullopt);
    EXPECT_EQ(plain.requests()[0].header("authorization"), std::nullopt);

    ASSERT_TRUE(probe_now(secure.url("/same.m3u8")));
    auto const requests = secure.requests();
    // down.m3u8, same.m3u8 and v.m3u8, in that order; the variant of the first probe went to the
    // other server.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].path(), "/v.m3u8");
    EXPECT_EQ(requests[2].header("cookie"), "session=1");
}
