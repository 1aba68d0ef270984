/*
 * Feeds playlist texts to read_hls_playlist and checks what it returns: a master playlist, a media
 * playlist or a parse error. Small helpers resolve each text against one fixed base address, pick
 * the expected kind out of the returned variant and flatten it into ids or range strings that
 * compare in one line. The first tests cover accepted input: signature, ordering, audio groups,
 * maps, byte ranges, keys, addresses and containers. The later ones cover exact error texts and
 * the limits on segments and address bytes. The last test parses a playlist that ffmpeg has just
 * written and checks it against the real file size.
 */
#include "core/media/resolve.hpp"

#include "core/base/text.hpp"
#include "platform/process.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace resolve = zorv_core::media::resolve;
namespace records = zorv_core::media::records;
namespace url = zorv_core::url;
using records::ContainerKind;
using records::MediaError;

namespace {

url::Url hls_base() { return *url::parse("https://cdn.example/video/master.m3u8?token=1"); }

// Records a failure and returns an empty playlist when the text is refused or is of the other
// kind. ASSERT macros need a void function, so callers that index into the result must check its
// size first.
resolve::HlsMasterPlaylist hls_master(std::string_view text)
{
    auto document = resolve::read_hls_playlist(text, hls_base());
    EXPECT_TRUE(document) << (document ? "" : document.error().display());
    // The error test has to come first, since dereferencing a result that holds an error is not
    // allowed. The kind test then keeps std::get from throwing.
    if (!document || !std::holds_alternative<resolve::HlsMasterPlaylist>(*document)) {
        ADD_FAILURE() << "not a master playlist";
        return {};
    }
    return std::get<resolve::HlsMasterPlaylist>(std::move(*document));
}

// Media counterpart of hls_master, with the same rule: a failed read is recorded and yields an
// empty playlist, so the calling test goes on.
resolve::HlsMediaPlaylist hls_media(std::string_view text)
{
    auto document = resolve::read_hls_playlist(text, hls_base());
    EXPECT_TRUE(document) << (document ? "" : document.error().display());
    if (!document || !std::holds_alternative<resolve::HlsMediaPlaylist>(*document)) {
        ADD_FAILURE() << "not a media playlist";
        return {};
    }
    return std::get<resolve::HlsMediaPlaylist>(std::move(*document));
}

// Lists variants first and renditions after them, each in stored order, so one comparison checks
// sorting, numbering and dropped entries together.
std::vector<std::string> hls_ids(resolve::HlsMasterPlaylist const& master)
{
    std::vector<std::string> ids;
    for (auto const& v : master.variants) ids.push_back(v.id);
    for (auto const& r : master.renditions) ids.push_back(r.id);
    return ids;
}

// A dash stands for a segment without a range, which tells a whole-file fetch from a range that
// starts at 0.
std::string hls_range_text(records::SegmentRef const& segment)
{
    if (!segment.range) return "-";
    return segment.range->header_value();
}

}  // namespace

TEST(HlsReader, signatureAndLineEnds)
{
    // The text has no final line end, so the readable cases also prove that a last line without
    // one is still read.
    auto const media_text = std::string{"#EXTM3U\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST"};
    struct SignatureCase {
        std::string text;
        bool readable;
    };
    // Byte order marks, even two of them, and leading white space are both skipped, but a mark
    // that follows a space is not. The tag itself must be complete and in upper case.
    SignatureCase const cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + media_text, true}, {" \n\t" + media_text, true},
        {" \xEF\xBB\xBF" + media_text, false},           {"#EXTM3", false},
        {"#extm3u\n#EXTINF:4,\na.ts\n", false},          {"", false},
    };
    for (auto const& c : cases) {
        auto document = resolve::read_hls_playlist(c.text, hls_base());
        EXPECT_EQ(document.has_value(), c.readable) << c.text;
        // The error is read only if there is one; a text that was wrongly accepted has already
        // failed the check above.
        if (!c.readable && !document) {
            EXPECT_EQ(document.error(), MediaError::parse("not an HLS playlist (missing #EXTM3U)"));
        }
    }
    auto const lf = hls_media("#EXTM3U\n#EXTINF:4.5,\na.ts\n#EXTINF:3,\nb.ts\n#EXT-X-ENDLIST\n");
    auto const crlf = hls_media("#EXTM3U\r\n#EXTINF:4.5,\r\na.ts\r\n#EXTINF:3,\r\nb.ts\r\n#EXT-X-ENDLIST");
    // Comparing whole segment lists shows that a carriage return leaks into neither an address nor
    // a duration.
    EXPECT_EQ(lf.segments, crlf.segments);
    EXPECT_EQ(lf.duration, crlf.duration);
    EXPECT_FALSE(crlf.live);
}

TEST(HlsReader, masterVariantsAreNumberedInTextOrderThenSortedBestFirst)
{
    // Height outranks bandwidth in the sort: v4 has 1080 lines at 900000 and comes before v3,
    // which has 720 lines at 2500000. The I-frame entry takes no number, so hd/index.m3u8 is v1,
    // and v5 comes last because it has no resolution.
    auto const master = hls_master(R"(#EXTM3U
#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS="avc1.4d401e,mp4a.40.2"
low/index.m3u8
#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI="iframe.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080
hd/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720
file:///etc/passwd
#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720
mid/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=0,AVERAGE-BANDWIDTH=900000,RESOLUTION=1920x1080
alt/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=0
audioish.m3u8
#EXT-X-STREAM-INF:RESOLUTION=10x10
no-bandwidth.m3u8
)");
    // The file: address keeps its number (v2) but is dropped; the entry without BANDWIDTH is left out.
    EXPECT_EQ(hls_ids(master), (std::vector<std::string>{"v1", "v4", "v3", "v0", "v5"}));
    ASSERT_EQ(master.variants.size(), 5u);
    EXPECT_EQ(master.variants[0].url.href(), "https://cdn.example/video/hd/index.m3u8");
    // A BANDWIDTH of 0 gives way to AVERAGE-BANDWIDTH. Without an average, as for v5 below, the 0
    // stays and the entry is still kept.
    EXPECT_EQ(master.variants[1].bandwidth, 900'000u);
    // The comma inside the quotes belongs to the value and does not start a new attribute.
    EXPECT_EQ(master.variants[3].codecs, "avc1.4d401e,mp4a.40.2");
    EXPECT_EQ(master.variants[3].width, 640u);
    EXPECT_EQ(master.variants[4].bandwidth, 0u);
    // A missing RESOLUTION leaves the height empty instead of 0.
    EXPECT_EQ(master.variants[4].height, std::nullopt);
    EXPECT_FALSE(master.encrypted);
}

TEST(HlsReader, audioRenditionsTakeTheirGroupsCodecAndPreferTheBestVariantsGroup)
{
    // Audio entries are numbered a0 to a2 in text order. The second entry for hi-de.m3u8, the one
    // without a URI and the subtitles entry add no rendition.
    auto const master = hls_master(R"(#EXTM3U
#EXT-X-SESSION-KEY:METHOD=NONE
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="lo",NAME="Low",DEFAULT=YES,URI="lo.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="hi",NAME="English",LANGUAGE="en",DEFAULT=NO,URI="hi-en.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="hi",NAME="Deutsch, laut",LANGUAGE="de",DEFAULT=YES,AUTOSELECT=YES,URI="hi-de.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="hi",NAME="Again",URI="hi-de.m3u8"
#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="hi",NAME="Inside"
#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",NAME="S",URI="subs.m3u8"
#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,AUDIO="lo",CODECS="avc1.64001f"
lo-video.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,AUDIO="lo",CODECS="avc1.64001f,mp4a.40.2"
lo-video2.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,AUDIO="hi",CODECS="avc1.64001f,ec-3"
hi-video.m3u8
)");
    // The best variant, v2, names group hi, so both hi renditions come before a0 although a0 is a
    // default too. Inside the group the default a2 precedes a1. The variants v0 and v1 tie on
    // height and bandwidth and keep their text order.
    EXPECT_EQ(hls_ids(master), (std::vector<std::string>{"v2", "v0", "v1", "a2", "a1", "a0"}));
    ASSERT_EQ(master.renditions.size(), 3u);
    EXPECT_EQ(master.renditions[0].name, "Deutsch, laut");
    EXPECT_EQ(master.renditions[0].language, "de");
    EXPECT_TRUE(master.renditions[0].is_default);
    EXPECT_TRUE(master.renditions[0].autoselect);
    // A rendition has no codec of its own in these texts; ec-3 is the audio entry in the CODECS of
    // the variant that uses group hi.
    EXPECT_EQ(master.renditions[0].codec, "ec-3");
    // The first variant of group lo lists only a video codec, so the value has to come from the
    // second one.
    EXPECT_EQ(master.renditions[2].codec, "mp4a.40.2");
    // A session key with METHOD=NONE does not count as encryption, while the AES-128 key in the
    // next text does.
    EXPECT_FALSE(master.encrypted);

    auto const locked = hls_master(
        "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"https://keys.example/k\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n");
    EXPECT_TRUE(locked.encrypted);
}

TEST(HlsReader, mediaSegmentsWithMapsByteRangesAndKeys)
{
    // One text walks through the state that carries over from line to line: the current map, the
    // end of the previous byte range and the current key. The same file name returns several times
    // so that wrong carrying would show in the ranges.
    auto const media = hls_media(R"(#EXTM3U
#EXT-X-TARGETDURATION:4
#EXT-X-MAP:URI="init.mp4"
#EXTINF:4.004,
seg.m4s
#EXT-X-MAP:URI="init.mp4"
#EXT-X-BYTERANGE:1000@0
#EXTINF:4.004,
seg.m4s
#EXT-X-KEY:METHOD=AES-128,URI="https://keys.example/never"
#EXT-X-BYTERANGE:500
#EXTINF:2,
seg.m4s
#EXT-X-KEY:METHOD=NONE
#EXT-X-MAP:URI="init2.mp4",BYTERANGE="720@16"
#EXT-X-BYTERANGE:0
#EXTINF:1,
other.m4s
#EXT-X-BYTERANGE:10
#EXTINF:1,
seg.m4s
#EXT-X-ENDLIST
)");
    std::vector<std::string> shape;
    for (auto const& s : media.segments)
        shape.push_back((s.init ? "init " : "") + s.url.substr(s.url.rfind('/') + 1) + " " + hls_range_text(s));
    // A map becomes an init entry of its own, and repeating the same map adds none. The range of
    // 500 without an offset continues at 1000, where 1000@0 stopped, giving 1000-1499. The last
    // seg.m4s starts again at 0, not at 1500, because other.m4s came in between. The map range
    // 720@16 ends at 16 + 720 - 1 = 735.
    EXPECT_EQ(shape, (std::vector<std::string>{"init init.mp4 -", "seg.m4s -", "seg.m4s bytes=0-999",
                                               "seg.m4s bytes=1000-1499", "init init2.mp4 bytes=16-735",
                                               "other.m4s bytes=0-0", "seg.m4s bytes=0-9"}));
    // Init entries are not counted: the list holds seven entries, two of them maps.
    EXPECT_EQ(media.segment_count, 5u);
    // Durations are read in float precision and then widened, so a plain 4.004 would not compare
    // equal. Index 1 is used because index 0 is the map.
    EXPECT_EQ(media.segments[1].duration, static_cast<double>(4.004f));
    // EXPECT_EQ on doubles is exact, so the expected sum adds the same widened values in playlist
    // order.
    EXPECT_EQ(media.duration, 0.0 + static_cast<double>(4.004f) + static_cast<double>(4.004f) + 2 + 1 + 1);
    // One encrypted segment marks the whole playlist, even though a later METHOD=NONE ends the
    // encryption.
    EXPECT_TRUE(media.encrypted);
    EXPECT_FALSE(media.live);
    EXPECT_EQ(media.container, ContainerKind::Fmp4);
    EXPECT_EQ(media.segments[0].url, "https://cdn.example/video/init.mp4");

    // The AES-128 key stands after the last segment, so it applies to none and the playlist counts
    // as clear.
    auto const clear = hls_media("#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\na.ts\n#EXT-X-KEY:METHOD=AES-128\n");
    EXPECT_FALSE(clear.encrypted);
    EXPECT_TRUE(clear.live);  // no end tag, whatever the playlist type says
    EXPECT_TRUE(hls_media("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1,\na.ts\n").live);
}

TEST(HlsReader, segmentAddressesResolveAsTheUrlParserSays)
{
    // Plain names are mixed with ones that resolving has to treat specially: dot segments, a
    // leading slash, another host, a full address, spaces and non-ASCII bytes. Names such as
    // a..b.ts and three dots look like dot segments but are ordinary names.
    std::vector<std::string> const names{"seg.ts",
                                         "dir/x-1_2~3.ts",
                                         "a..b.ts",
                                         "...",
                                         ".hidden",
                                         "x/./y.ts",
                                         "../up.ts",
                                         "/root.ts",
                                         " spaced.ts ",
                                         "q.ts?x=1",
                                         "%41.ts",
                                         "caf\xC3\xA9.ts",
                                         "a b.ts",
                                         "//other.example/z.ts",
                                         "https://abs.example/a.ts"};
    std::string text = "#EXTM3U\n";
    for (auto const& name : names) text += "#EXTINF:1,\n" + name + "\n";
    auto const media = hls_media(text);
    // This must stop the test on a mismatch, because the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(media.segments.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The expected value comes from the URL parser itself, so the two cannot drift apart. The
        // name is trimmed first because the reader drops the spaces around an address line.
        auto const expected = url::parse(zorv_core::text::trim_white_space(names[i]), hls_base());
        ASSERT_TRUE(expected);
        EXPECT_EQ(media.segments[i].url, expected->href()) << names[i];
    }
}

TEST(HlsReader, containerFollowsTheFirstSegmentsExtension)
{
    struct ContainerCase {
        std::string_view address;
        ContainerKind kind;
    };
    // Case is ignored, and an extension in the query or fragment does not count. The dot in the
    // folder v1.5 is not an extension either, so that address falls back to Ts, as does one
    // without any extension.
    ContainerCase const cases[] = {
        {"https://h/a.TS", ContainerKind::Ts},        {"https://h/seg1.m4s?x=.mp3", ContainerKind::Fmp4},
        {"https://h/audio.AAC", ContainerKind::Adts}, {"https://h/v1.5/chunk", ContainerKind::Ts},
        {"https://h/a.mp3", ContainerKind::Mp3},      {"https://h/a.webm#t=.aac", ContainerKind::Webm},
        {"https://h/a.cmfa", ContainerKind::Fmp4},    {"https://h/noext", ContainerKind::Ts},
    };
    for (auto const& c : cases) EXPECT_EQ(resolve::container_of_path(*url::parse(c.address)), c.kind) << c.address;
    // The first segment decides alone, so the later .ts does not change the result. A playlist
    // without segments gets the Ts fallback.
    EXPECT_EQ(hls_media("#EXTM3U\n#EXTINF:1,\naudio.aac\n#EXTINF:1,\nb.ts\n").container, ContainerKind::Adts);
    EXPECT_EQ(hls_media("#EXTM3U\n#EXT-X-ENDLIST\n").container, ContainerKind::Ts);
}

// Outside texts that must end with a clear error: never a crash, a wrap-around or a huge list.
TEST(HlsReader, hostileTextsEndWithTheirError)
{
    struct HostileCase {
        std::string text;
        std::string error;  // the whole display text
    };
    std::string const prefix = "could not parse the playlist: ";
    HostileCase const cases[] = {
        {"#EXTM3U\n#EXT-X-BYTERANGE:18446744073709551615@18446744073709551615\n#EXTINF:1,\na.ts\n",
         prefix + "HLS: line 4: the byte range passes the largest offset"},
        {"#EXTM3U\n#EXT-X-BYTERANGE:2@18446744073709551614\n#EXTINF:1,\na.ts\n#EXT-X-BYTERANGE:1\n#EXTINF:1,\na.ts\n",
         prefix + "HLS: line 7: the byte range passes the largest offset"},
        {"#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"2@18446744073709551615\"\n#EXTINF:1,\na.ts\n",
         prefix + "HLS: line 2: the map's byte range passes the largest offset"},
        {"#EXTM3U\n#EXT-X-BYTERANGE:99999999999999999999\n#EXTINF:1,\na.ts\n",
         prefix + "HLS: line 2: bad #EXT-X-BYTERANGE"},
        {"#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n",
         prefix + "bad URL file:///etc/passwd: only http and https addresses are fetched"},
        {"#EXTM3U\n#EXT-X-MAP:URI=\"data:text/plain,x\"\n#EXTINF:1,\na.ts\n",
         prefix + "bad URL data:text/plain,x: only http and https addresses are fetched"},
        {"#EXTM3U\n#EXTINF:1,\njavascript:alert(1)\n",
         prefix + "bad URL javascript:alert(1): only http and https addresses are fetched"},
        {"#EXTM3U\n#EXTINF:nan,\na.ts\n", prefix + "HLS: line 2: bad #EXTINF duration"},
        {"#EXTM3U\n#EXTINF:-1,\na.ts\n", prefix + "HLS: line 2: bad #EXTINF duration"},
        {"#EXTM3U\n#EXT-X-TARGETDURATION:1\na.ts\n", prefix + "HLS: line 3: a segment address without #EXTINF"},
        {"#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"1@0\"\n", prefix + "HLS: line 2: #EXT-X-MAP without URI"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1\n",
         prefix + "HLS: line 2: the quoted value of CODECS does not end"},
        {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,\"" + std::string(1000, 'x') + "\n",
         (prefix + "HLS: line 2: an attribute without \"=\"")},
    };
    for (auto const& c : cases) {
        auto document = resolve::read_hls_playlist(c.text, hls_base());
        // Only the start of the text is printed, since one case carries a thousand filler
        // characters.
        ASSERT_FALSE(document) << c.text.substr(0, 80);
        EXPECT_EQ(document.error().display(), c.error);
    }
    // A description is cut to 300 characters (not bytes), never inside a character.
    std::string name;
    // Each character takes two bytes in UTF-8, so a cut that counted bytes would give a different
    // length here.
    for (int i = 0; i < 400; ++i) name += "\xC3\xA9";
    auto const cut = resolve::read_hls_playlist("#EXTM3U\n#EXT-X-STREAM-INF:" + name + "=\"x\n", hls_base());
    ASSERT_FALSE(cut);
    std::string const start = "HLS: line 2: the quoted value of ";
    // The start is 33 ASCII characters, which leaves 300 - 33 = 267 characters of the name, or 534
    // bytes. Here text() is compared, which lacks the prefix that display() puts in front.
    EXPECT_EQ(cut.error().text(), start + name.substr(0, (300 - start.size()) * 2));
}

TEST(HlsReader, segmentBudgetAcceptsFiveHundredThousandAndRefusesOneMore)
{
    auto playlist_of = [](std::size_t count) {
        std::string text = "#EXTM3U\n";
        // One entry is 13 bytes long, and the 32 spare bytes cover the header and the end tag.
        text.reserve(count * 13 + 32);
        for (std::size_t i = 0; i < count; ++i) text += "#EXTINF:1,\na\n";
        return text + "#EXT-X-ENDLIST\n";
    };
    // CPU time is measured instead of wall time, so other work on the machine does not use up the
    // allowance. It covers building and reading all three long texts.
    auto const started = zorv::test::cpu_time();
    auto accepted = resolve::read_hls_playlist(playlist_of(500'000), hls_base());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(std::get<resolve::HlsMediaPlaylist>(*accepted).segment_count, 500'000u);
    auto refused = resolve::read_hls_playlist(playlist_of(500'001), hls_base());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MediaError::parse("HLS: too many segments (more than 500000)"));
    // A map before the first segment counts too.
    auto with_map =
        resolve::read_hls_playlist("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n" + playlist_of(500'000).substr(8), hls_base());
    ASSERT_FALSE(with_map);
    EXPECT_LT(zorv::test::cpu_time() - started, std::chrono::seconds{30});
}

// Every address is resolved against the playlist's own, which redirects can make long: the bytes
// of all addresses together are bounded, for a media playlist and for a master alike.
TEST(HlsReader, addressesOfALongPlaylistAddressAreBoundedInBytes)
{
    // A segment address here takes 20 + 60000 + 2 = 60022 bytes. 2500 of them need about 150
    // million bytes and pass the limit of 134217728, while 2000 need about 120 million and fit.
    // Repeating the same short name does not help, because each entry counts in full.
    auto const base = *url::parse("https://cdn.example/" + std::string(60'000, 'p') + "/index.m3u8");
    std::string media = "#EXTM3U\n";
    for (int i = 0; i < 2'500; ++i) media += "#EXTINF:1,\na\n";
    auto refused = resolve::read_hls_playlist(media, base);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MediaError::parse("HLS: the addresses take more than 134217728 bytes"));
    // The header is 8 bytes and an entry 13, so the cut falls exactly after entry 2000.
    EXPECT_TRUE(resolve::read_hls_playlist(media.substr(0, 8 + 13 * 2'000), base));

    std::string master = "#EXTM3U\n";
    // Each variant gets its own bandwidth and address, so no two entries are alike.
    for (int i = 0; i < 2'500; ++i) master += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}\nv{}.m3u8\n", i + 1, i);
    auto refused_master = resolve::read_hls_playlist(master, base);
    ASSERT_FALSE(refused_master);
    EXPECT_EQ(refused_master.error().text(), "HLS: the addresses take more than 134217728 bytes");
}

// A playlist as ffmpeg writes it: fragmented MP4 in one file, a map and byte ranges that must
// cover the file exactly, in order.
TEST(HlsReader, readsFfmpegsSingleFileFragmentedPlaylist)
{
    // A missing ffmpeg fails the test instead of skipping it.
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is needed to make the fixture";
    zorv::test::TempFolder folder;
    zorv_platform::process::Options options;
    // At 25 frames a second, -g 25 puts a key frame at least every second, which lets -hls_time 1
    // cut there. The generated sources have no end of their own, so -t 4 stops them. With
    // single_file the map and the segments share out.m4s.
    options.argv = {*ffmpeg,
                    "-nostdin",
                    "-loglevel",
                    "error",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=160x120:rate=25",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine",
                    "-t",
                    "4",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-g",
                    "25",
                    "-c:a",
                    "aac",
                    "-f",
                    "hls",
                    "-hls_time",
                    "1",
                    "-hls_playlist_type",
                    "vod",
                    "-hls_segment_type",
                    "fmp4",
                    "-hls_flags",
                    "single_file",
                    (folder / "out.m3u8").string()};
    options.working_folder = folder.path();
    auto const made = zorv_platform::process::run_blocking(options, std::chrono::seconds{60});
    // The start of the process is checked before its exit status, and the message shows whichever
    // error text applies.
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());

    // The text is resolved against the fixed base, not the temp folder, so the segments point to
    // cdn.example while the size is taken from the local file.
    auto const media = hls_media(zorv::test::file_bytes(folder / "out.m3u8"));
    auto const size = std::filesystem::file_size(folder / "out.m4s");
    // Four seconds cut every second give at least four segments, plus the map.
    ASSERT_GE(media.segments.size(), 5u);
    EXPECT_TRUE(media.segments.front().init);
    EXPECT_EQ(media.segment_count, media.segments.size() - 1);
    EXPECT_EQ(media.container, ContainerKind::Fmp4);
    EXPECT_NEAR(media.duration, 4.0, 0.1);
    // Holds the offset where the next range must start. Range ends are inclusive, hence the + 1,
    // and starting from 0 and ending at the file size rules out gaps, overlaps and missing bytes.
    std::uint64_t next = 0;
    for (auto const& segment : media.segments) {
        EXPECT_EQ(segment.url, "https://cdn.example/video/out.m4s");
        // Both the range and its end are optional, so they must be present before they are
        // dereferenced below.
        ASSERT_TRUE(segment.range && segment.range->end);
        EXPECT_EQ(segment.range->start, next);
        next = *segment.range->end + 1;
    }
    EXPECT_EQ(next, size);
}
