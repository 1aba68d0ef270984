/*
 * Checks how the site code tells whether yt-dlp would download a video with its own code or pass
 * it to ffmpeg or another program. Three table tests cover judgements that need no network: the
 * key tags in a playlist's text, the protocol name, and the crypto library listed in yt-dlp's
 * debug output. The last test runs the whole check as a task against a loopback server, where
 * formats, request headers, fetched playlists and the answer about AES-128 together lead to one of
 * three results: own, refused or unchecked. Its rows share one server and one client, so the
 * request log is emptied between them, while the runtime and the counter are new for each row.
 */
#include "core/media/site_handoff.hpp"

#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "core/media/site.hpp"
#include "tests/support/http_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace site = zorv_core::media::site;
namespace rt = zorv_core::rt;

// A finished playlist without a key tag. It serves both as the "no key" text and as the body of
// /plain.m3u8, so adding a key here would change rows in two tests.
constexpr char const* HandoffMedia = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n";

// Puts the given text between the header and the first segment. The text may hold several tags
// joined by newlines, as in the row with two keys. The header line must stay exactly 8 characters
// with its newline, because the session key row cuts it off with substr(8) to put its own tag
// first.
std::string handoff_keyed(std::string const& key)
{
    return "#EXTM3U\n" + key + "\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n";
}

}  // namespace

// yt-dlp's own reader tests the whole text for a key method it does not decrypt, exactly as
// written: what it would hand to ffmpeg is refused, what it reads itself is not.
TEST(SiteHandoffHls, namesTheKeyMethodTheReaderLeavesToFfmpeg)
{
    using Kind = site::HlsHandoff::Kind;
    struct HlsRow {
        char const* name;
        std::string playlist;
        // Whether yt-dlp has a crypto library for AES-128. The same AES-128 playlist gives the
        // default result with true and an ffmpeg handoff with false, while METHOD=NONE needs no
        // library and passes even with false.
        bool decrypts;
        // Compared as a whole, so the method counts as well as the kind. An empty initialiser
        // means the reader handles the playlist itself, and the DRM rows expect the method left at
        // its default.
        site::HlsHandoff expected;
    };
    std::vector<HlsRow> const rows{
        {.name = "no key", .playlist = HandoffMedia, .decrypts = true, .expected = {}},
        {.name = "method NONE", .playlist = handoff_keyed("#EXT-X-KEY:METHOD=NONE"), .decrypts = false, .expected = {}},
        {.name = "AES-128, decrypted by the reader",
         .playlist = handoff_keyed("#EXT-X-KEY:METHOD=AES-128,URI=\"k\""),
         .decrypts = true,
         .expected = {}},
        {.name = "AES-128 without a crypto library",
         .playlist = handoff_keyed("#EXT-X-KEY:METHOD=AES-128,URI=\"k\""),
         .decrypts = false,
         .expected = {.kind = Kind::ffmpeg, .method = "AES-128"}},
        {.name = "SAMPLE-AES",
         .playlist = handoff_keyed("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\""),
         .decrypts = true,
         .expected = {.kind = Kind::ffmpeg, .method = "SAMPLE-AES"}},
        {.name = "a later key of another method",
         .playlist = handoff_keyed("#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\""),
         .decrypts = true,
         .expected = {.kind = Kind::ffmpeg, .method = "SAMPLE-AES-CTR"}},
        // The reader's test looks only at METHOD first; such a key it downloads undecrypted.
        {.name = "METHOD not first",
         .playlist = handoff_keyed("#EXT-X-KEY:URI=\"k\",METHOD=SAMPLE-AES"),
         .decrypts = true,
         .expected = {}},
        {.name = "bytes that were not UTF-8 inside the tag",
         .playlist = handoff_keyed("#EXT-X-KEY:METH\xEF\xBF\xBDOD=SAMPLE-AES"),
         .decrypts = true,
         .expected = {.kind = Kind::ffmpeg, .method = "SAMPLE-AES"}},
        {.name = "a method a sentence cannot quote",
         .playlist = handoff_keyed("#EXT-X-KEY:METHOD=\x1b[2J,URI=\"k\""),
         .decrypts = true,
         .expected = {.kind = Kind::ffmpeg, .method = "an unnamed method"}},
        {.name = "FairPlay: the reader refuses it as DRM",
         .playlist = handoff_keyed("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\""),
         .decrypts = true,
         .expected = {.kind = Kind::drm}},
        {.name = "a FairPlay session key elsewhere",
         .playlist = "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n" +
                     handoff_keyed("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"").substr(8),
         .decrypts = true,
         .expected = {.kind = Kind::drm}},
        {.name = "Flash Access alone is read",
         .playlist = "#EXTM3U\n#EXT-X-FAXS-CM:x\n#EXTINF:2,\nseg0.ts\n",
         .decrypts = true,
         .expected = {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(site::hls_handoff(row.playlist, row.decrypts), row.expected);
    }
}

TEST(SiteHandoffProtocols, onlyYtdlpsOwnDownloadersCount)
{
    for (char const* own : {"http", "https", "m3u8", "m3u8_native", "http_dash_segments",
                            "http_dash_segments_generator", "f4m", "ism", "mhtml", "ftps"}) {
        EXPECT_TRUE(site::fetched_by_ytdlp(own)) << own;
    }
    // The match is on the whole name and its case: "HTTPS" fails although "https" passes, and so
    // does "m3u8_native+https", although both of its halves pass alone. The empty name is not
    // yt-dlp's own either, yet the full check below reports it as unchecked, not refused.
    for (char const* outside :
         {"rtmp", "rtmpe", "rtmp_ffmpeg", "rtsp", "mms", "websocket_frag", "", "HTTPS", "m3u8_native+https"}) {
        EXPECT_FALSE(site::fetched_by_ytdlp(outside)) << outside;
    }
}

// What yt-dlp's verbose header says of its crypto library.
TEST(SiteHandoffDecrypts, readsTheOptionalLibraries)
{
    struct LibrariesRow {
        char const* output;
        // Three answers: true when a usable library is listed, false when the list is there
        // without one, and nullopt when the output has no such list, as with the usage text.
        std::optional<bool> expected;
    };
    // The library may stand anywhere in the list and under three names: Cryptodome, Crypto or
    // pycrypto. A name alone is not enough, since "Cryptodome-broken 3.11.0" counts as no library.
    LibrariesRow const rows[] = {
        {"[debug] Python 3.11.2\n[debug] Optional libraries: Cryptodome-3.11.0, brotli-1.0.9, certifi-2022.09.24\n",
         true},
        {"[debug] Optional libraries: brotli-1.0.9, Crypto-3.9.9\n", true},
        {"[debug] Optional libraries: pycrypto-2.6.1\n", true},
        {"[debug] Optional libraries: brotli-1.0.9, certifi-2022.09.24, mutagen-1.46.0\n", false},
        {"[debug] Optional libraries: Cryptodome-broken 3.11.0\n", false},
        {"[debug] Optional libraries: none\n", false},
        // A library of another name on the next line does not count.
        {"[debug] Optional libraries: brotli-1.0.9\n[debug] Cryptodome-3.11.0\n", false},
        {"Usage: yt-dlp [OPTIONS] URL [URL...]\n", std::nullopt},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(site::decrypts_aes128_in(row.output), row.expected) << row.output;
    }
}

// The check against a loopback server: the HLS playlists are fetched with the download's headers,
// and what cannot be fetched or told leaves yt-dlp without ffmpeg rather than refusing.
TEST(SiteHandoffCheck, fetchesThePlaylistsAndJudgesEachFormat)
{
    using Kind = site::HandoffCheck::Kind;
    zorv::test::HttpServer server;
    server.route("/plain.m3u8", [](auto const&) { return zorv::test::Reply::text(200, HandoffMedia); });
    server.route("/aes.m3u8", [](auto const&) {
        return zorv::test::Reply::text(200, handoff_keyed("#EXT-X-KEY:METHOD=AES-128,URI=\"k\""));
    });
    server.route("/sample.m3u8", [](auto const&) {
        return zorv::test::Reply::text(200, handoff_keyed("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\""));
    });
    // No proxy is used, so the requests go straight to the loopback server.
    auto const client = *zorv_core::http::Client::create({.proxy = {.mode = zorv_core::http::ProxyConfig::Mode::none}});

    struct CheckRow {
        char const* name;
        std::vector<site::ToolFormat> formats;
        // What the callback answers. Left empty it means yt-dlp's abilities could not be told,
        // which turns an AES-128 playlist into unchecked, neither own nor refused.
        std::optional<bool> decrypts{};
        Kind kind = Kind::own;
        // Null skips the comparison, so only the refused rows fix their wording.
        char const* text = nullptr;  // refused: the sentence
        // Zero for each row without an AES-128 playlist, so the question is not put needlessly.
        // The row with two such playlists still expects 1: one answer serves all formats of a
        // check.
        int asked = 0;               // times `decrypts` was asked
    };
    auto const hls = [&server](char const* path) {
        return site::ToolFormat{.protocol = "m3u8_native", .url = server.url(path)};
    };
    // The host is under the reserved .example domain, so no row may depend on reaching it.
    site::ToolFormat const file{.protocol = "https", .url = "https://cdn.example/a.m4a"};
    // One bad format refuses the whole video, whatever its place in the list: SAMPLE-AES comes
    // after a plain file, and rtsp after a plain playlist. Failures to read, such as the unrouted
    // /gone.m3u8 or a file: address, give unchecked instead.
    std::vector<CheckRow> const rows{
        {.name = "a plain file and a plain playlist", .formats = {hls("/plain.m3u8"), file}, .kind = Kind::own},
        {.name = "SAMPLE-AES beside a plain file",
         .formats = {file, hls("/sample.m3u8")},
         .kind = Kind::refused,
         .text = "yt-dlp would hand this video to ffmpeg (its stream is encrypted with SAMPLE-AES), whose command "
                 "line any user of this computer can read, with the video's address and cookies on it; Zorv does "
                 "not download it"},
        {.name = "AES-128, decrypted",
         .formats = {hls("/aes.m3u8"), hls("/aes.m3u8")},
         .decrypts = true,
         .kind = Kind::own,
         .asked = 1},
        {.name = "AES-128, not decrypted",
         .formats = {hls("/aes.m3u8")},
         .decrypts = false,
         .kind = Kind::refused,
         .text = "yt-dlp would hand this video to ffmpeg (its stream is encrypted with AES-128, which this yt-dlp "
                 "cannot decrypt without pycryptodome), whose command line any user of this computer can read, with "
                 "the video's address and cookies on it; Zorv does not download it",
         .asked = 1},
        {.name = "AES-128, not told", .formats = {hls("/aes.m3u8")}, .kind = Kind::unchecked, .asked = 1},
        {.name = "a playlist that is not there", .formats = {hls("/gone.m3u8")}, .kind = Kind::unchecked},
        {.name = "a playlist on no web address",
         .formats = {{.protocol = "m3u8", .url = "file:///etc/passwd"}},
         .kind = Kind::unchecked},
        {.name = "no protocol", .formats = {{.protocol = "", .url = "https://cdn.example/v"}}, .kind = Kind::unchecked},
        {.name = "an outside program's protocol is refused before any fetch",
         .formats = {hls("/plain.m3u8"), {.protocol = "rtsp", .url = "rtsp://cdn.example/v"}},
         .kind = Kind::refused,
         .text = "yt-dlp would hand this video to mpv or mplayer (it is delivered over rtsp), whose command line any "
                 "user of this computer can read, with the video's address and cookies on it; Zorv does not "
                 "download it"},
        {.name = "a protocol name of another shape",
         .formats = {{.protocol = "Rtmp\x1b]", .url = "rtmp://cdn.example/v"}},
         .kind = Kind::refused,
         .text = "yt-dlp would hand this video to another program (it is delivered over a protocol it does not name "
                 "plainly), whose command line any user of this computer can read, with the video's address and "
                 "cookies on it; Zorv does not download it"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The server outlives the rows. Without this, the rtsp row would find the requests of
        // earlier rows and fail its check that nothing was fetched.
        server.clear_requests();
        int asked = 0;
        // The captures live in the callable, not in the coroutine's frame, so the callable has to
        // outlive the tasks it returns. Holding it in a named local until wait() returns ensures
        // that.
        site::DecryptsAes128 decrypts = [&asked, answer = row.decrypts]() -> rt::Task<std::optional<bool>> {
            ++asked;
            co_return answer;
        };
        // The page is on the same server as the playlists, which is why the cookie is expected on
        // every request below.
        auto const reference = *zorv_core::url::parse(server.url("/page"));
        rt::Runtime runtime;
        // Waiting here finishes the check before the counter and the request log are read.
        auto const check = runtime
                               .spawn(site::check_handoff({.formats = row.formats}, client,
                                                          {{"cookie", "sid=1"}, {"referer", "https://r.example/"}},
                                                          reference, decrypts))
                               .wait();
        EXPECT_EQ(check.kind, row.kind) << check.text;
        if (row.text) {
            EXPECT_EQ(check.text, row.text);
        }
        EXPECT_EQ(asked, row.asked);
        // The playlists went out with the download's headers, the cookie to its own host.
        for (auto const& request : server.requests()) EXPECT_EQ(request.header("cookie"), "sid=1");
        // The row is picked by the start of its name, so renaming it would silently drop this
        // check. Its first format is a playlist that could be fetched, so an empty log shows that
        // all protocols are judged before the first fetch.
        if (row.kind == Kind::refused && std::string_view{row.name}.starts_with("an outside")) {
            EXPECT_TRUE(server.requests().empty());
        }
    }

    // A live video and a part of a longer one go to ffmpeg whatever their protocols.
    rt::Runtime runtime;
    auto const reference = *zorv_core::url::parse(server.url("/page"));
    // The same https file passes as own in the table, so the refusal comes from the flag alone.
    // The empty callback is enough because no AES-128 playlist is involved.
    auto const live =
        runtime.spawn(site::check_handoff({.formats = {file}, .live = true}, client, {}, reference, {})).wait();
    EXPECT_EQ(live.kind, Kind::refused);
    EXPECT_EQ(live.text, "live streams are not supported yet");
    auto const part =
        runtime.spawn(site::check_handoff({.formats = {file}, .section = true}, client, {}, reference, {})).wait();
    EXPECT_EQ(part.kind, Kind::refused);
    // Only the reason in brackets is matched, as the table already fixes the sentence around it.
    EXPECT_NE(part.text.find("(it is a part cut out of a longer video)"), std::string::npos) << part.text;
    // Without a client the playlist cannot be read.
    auto const clientless =
        runtime.spawn(site::check_handoff({.formats = {hls("/plain.m3u8")}}, nullptr, {}, reference, {})).wait();
    // A missing client counts like a failed fetch: the same playlist is judged own when it can be
    // read.
    EXPECT_EQ(clientless.kind, Kind::unchecked);
}
