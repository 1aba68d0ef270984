// The player's desktop side without a display: the media scheme's answers built from route
// replies, its access and cancellation rules over a stand-in for the route answers, the player
// programs found in folders, and the launch of a player with its arguments.
#include "app/shell/player.hpp"

#include "core/base/rt.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace desktop = zorv_platform::desktop;
namespace play = zorv_core::play;
namespace player = zorv_lib::player;
namespace rt = zorv_core::rt;
namespace fs = std::filesystem;
using zorv::test::eventually;

// Header lists are compared whole, so the order here is part of what the tests expect.
desktop::HeaderList const SchemeCommonHeaders{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers", "Range"},
    {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
    {"Cache-Control", "no-store"},
};

// Puts a case's own headers after the common ones, the order in which scheme_response has to give
// them.
desktop::HeaderList with_scheme_headers(desktop::HeaderList const& more)
{
    auto all = SchemeCommonHeaders;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// A body that is still to be read from a file gives a marker instead of text. No expected body
// equals it, so a wrong kind of body fails the comparison instead of throwing.
std::string scheme_body_text(desktop::MediaResponse const& response)
{
    auto const* text = std::get_if<std::string>(&response.body);
    return text != nullptr ? *text : "<file range>";
}

// Builds a 206 for the bytes from `first` on, with `last` counted in: 1000 bytes from 4999000 end
// at 4999999. An empty body has no last byte, so `last` means nothing then.
play::Reply scheme_piece(std::uint64_t first, std::string body, play::ReplySize size)
{
    play::Reply reply;
    reply.status = 206;
    reply.content_type = "video/mp4";
    reply.first = first;
    // Has to be worked out before body is moved away on the next line, while its length is still
    // known.
    reply.last = first + body.size() - 1;
    reply.body = std::move(body);
    reply.size = size;
    return reply;
}

TEST(PlayerSchemeTest, everyAnswerCarriesTheCommonHeadersAndItsOwnRangeHeaders)
{
    auto const empty = player::cors_headers(204);
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.headers, SchemeCommonHeaders);
    EXPECT_EQ(scheme_body_text(empty), "");

    // A refusal carries the total length but no piece, which is why its Content-Range has "*" in
    // place of the range.
    auto refused = play::Reply::status_text(416);
    refused.size = play::ReplySize::of_total(3'000'000);
    auto playlist = play::Reply::with_body("application/vnd.apple.mpegurl", "#EXTM3U\n");
    // The body is replaced after the reply was made, so Content-Length must follow the body it has
    // when sent: 9 for "cancelled".
    auto gone = play::Reply::status_text(499);
    gone.body = "cancelled";
    struct ReplyCase {
        char const* what;
        play::Reply reply;
        int status;
        desktop::HeaderList headers;  // after the common ones
        std::string body;
    };
    // Content-Length is that of the piece, never of the file: 1000 out of 5000000. Accept-Ranges
    // comes with the pieces only, not with the 416.
    ReplyCase const cases[] = {
        {"a piece of a file of known length: its own status, the piece's range",
         scheme_piece(4'999'000, std::string(1000, 'x'), play::ReplySize::of_total(5'000'000)),
         206,
         {{"Content-Type", "video/mp4"},
          {"Accept-Ranges", "bytes"},
          {"Content-Range", "bytes 4999000-4999999/5000000"},
          {"Content-Length", "1000"}},
         std::string(1000, 'x')},
        {"a piece of a file still growing: the total is open",
         scheme_piece(100, std::string(100, 'y'), play::ReplySize::open()),
         206,
         {{"Content-Type", "video/mp4"},
          {"Accept-Ranges", "bytes"},
          {"Content-Range", "bytes 100-199/*"},
          {"Content-Length", "100"}},
         std::string(100, 'y')},
        {"a start past the end names the length only",
         refused,
         416,
         {{"Content-Type", "text/plain"}, {"Content-Range", "bytes */3000000"}, {"Content-Length", "0"}},
         ""},
        {"a whole answer has no range headers",
         playlist,
         200,
         {{"Content-Type", "application/vnd.apple.mpegurl"}, {"Content-Length", "8"}},
         "#EXTM3U\n"},
        {"an error keeps its status, type and body",
         gone,
         499,
         {{"Content-Type", "text/plain"}, {"Content-Length", "9"}},
         "cancelled"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const response = player::scheme_response(c.reply);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, with_scheme_headers(c.headers));
        EXPECT_EQ(scheme_body_text(response), c.body);
    }
}

TEST(PlayerSchemeTest, aBodyLeftInItsFileIsStreamedAndAnUnsendableTypeIs500)
{
    auto reply = scheme_piece(0, "", play::ReplySize::whole());
    reply.status = 200;
    reply.body.clear();
    // Three billion is more than a signed 32-bit number holds, so a length narrowed on its way to
    // the range or to the header would show.
    reply.file = play::FileSpan{"/data/video_0.seg", 0, 3'000'000'000};
    auto const response = player::scheme_response(reply);
    ASSERT_TRUE(std::holds_alternative<desktop::FileRange>(response.body));
    auto const& range = std::get<desktop::FileRange>(response.body);
    EXPECT_EQ(range.path, "/data/video_0.seg");
    EXPECT_EQ(range.length, 3'000'000'000u);
    EXPECT_EQ(response.headers.back(), (std::pair<std::string, std::string>{"Content-Length", "3000000000"}));

    // The line break would let the type add a header of its own. The reply is therefore replaced
    // as a whole by an empty 500 that keeps only the common headers.
    auto broken = play::Reply::with_body("text/plain\r\nSet-Cookie: a=b", "x");
    auto const refused = player::scheme_response(broken);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.headers, SchemeCommonHeaders);
    EXPECT_EQ(scheme_body_text(refused), "");
}

TEST(PlayerSchemeTest, theRangeHeaderCountsOnlyInTheFormTheRoutesRead)
{
    struct RangeCase {
        char const* what;
        desktop::HeaderList headers;
        std::optional<std::uint64_t> first;  // none: no range
        std::optional<std::uint64_t> last;
    };
    // A header that cannot be read counts as no header, not as an error. One bad byte spoils the
    // whole value, even where the digits before it would make a range. The suffix form is valid
    // HTTP, but it is not read here.
    RangeCase const cases[] = {
        {"no header", {{"Accept", "*/*"}}, std::nullopt, std::nullopt},
        {"an open range", {{"Range", "bytes=4999000-"}}, 4'999'000, std::nullopt},
        {"the name in any case", {{"range", "bytes=100-199"}}, 100, 199},
        {"the first of two", {{"Range", "bytes=1-2"}, {"Range", "bytes=3-4"}}, 1, 2},
        {"a byte outside visible ASCII", {{"Range", "bytes=0-1\xc3\xa9"}}, std::nullopt, std::nullopt},
        {"a control character", {{"Range", "bytes=0-1\x01"}}, std::nullopt, std::nullopt},
        {"a suffix", {{"Range", "bytes=-500"}}, std::nullopt, std::nullopt},
        {"another unit", {{"Range", "items=0-1"}}, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const range = player::scheme_range(c.headers);
        // Stops the test on a mismatch, so that neither optional is read empty below.
        ASSERT_EQ(range.has_value(), c.first.has_value());
        if (!range) continue;
        EXPECT_EQ(range->first, *c.first);
        EXPECT_EQ(range->last, c.last);
    }
}

// What the stand-in for the route answers was asked, and the one response given.
struct SchemeAnswerRecord {
    // Guards the other members, since requests are answered on the runtime while the test reads
    // the record.
    std::mutex mutex;
    std::vector<play::PlayRequest> asked;
    std::optional<desktop::MediaResponse> response;
    // `response` holds just the latest answer and is emptied when read, so this count is what
    // shows a request answered twice.
    int responses = 0;
};

// Drives handle_scheme_request with a real PlayServer and made-up route answers. send passes a
// request with a responder that stores the answer in the record, wait_response takes it out again,
// and asked tells which requests got as far as the route answers. Wait for each answer before the
// next send: a second one would overwrite the first.
class PlayerSchemeRequestTest : public ::testing::Test {
protected:
    // The service needs a handle to the runtime, which a small task running inside that runtime
    // fetches.
    PlayerSchemeRequestTest()
        : service_{
              server_, answer(record_),
              runtime_.spawn([]() -> rt::Task<rt::RuntimeHandle> { co_return rt::RuntimeHandle::current(); }).wait()}
    {
    }

    // Answers 206 with the asked range, waits for the token on a range from 999 (then 499), and
    // fails outright for a range from 666.
    static player::RouteAnswer answer(std::shared_ptr<SchemeAnswerRecord> record)
    {
        // The record belongs to the closure, not to the coroutine's frame, and is touched only
        // before the co_await below. Code added after that point would depend on the closure still
        // being alive.
        return [record](play::PlayRequest request, rt::CancelToken token) -> rt::Task<play::Reply> {
            {
                // The lock must end before the coroutine can suspend. A mutex held across co_await
                // would block the test's own reads, and might be unlocked on another thread.
                std::lock_guard const hold{record->mutex};
                record->asked.push_back(request);
            }
            if (request.first == 666) throw std::runtime_error("the route broke");
            if (request.first == 999) {
                co_await rt::until_cancelled(token);
                co_return play::Reply::status_text(499);
            }
            co_return scheme_piece(request.first, "abc", play::ReplySize::of_total(1000));
        };
    }

    void send(std::string method, std::string uri, desktop::HeaderList headers = {})
    {
        // The responder shares ownership of the record, so an answer that comes late still has a
        // place to go.
        auto record = record_;
        desktop::MediaResponder respond = [record](desktop::MediaResponse response) {
            std::lock_guard const hold{record->mutex};
            record->response = std::move(response);
            ++record->responses;
        };
        player::handle_scheme_request(service_, {std::move(method), std::move(uri), std::move(headers)},
                                      std::move(respond));
    }

    // Takes the answer out of the record, so the next wait cannot see an old one. If none comes,
    // the expectation fails and a default response is returned, which lets the test go on to its
    // own checks.
    desktop::MediaResponse wait_response()
    {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard const hold{record_->mutex};
            return record_->response.has_value();
        }));
        std::lock_guard const hold{record_->mutex};
        auto response = record_->response.value_or(desktop::MediaResponse{});
        record_->response.reset();
        return response;
    }

    std::vector<play::PlayRequest> asked()
    {
        std::lock_guard const hold{record_->mutex};
        return record_->asked;
    }

    // Members are built in this order and destroyed in reverse. service_ comes last because its
    // initialiser uses the three above it, and it is gone before they are.
    rt::Runtime runtime_;
    std::shared_ptr<play::PlayServer> server_ = std::make_shared<play::PlayServer>();
    std::shared_ptr<SchemeAnswerRecord> record_ = std::make_shared<SchemeAnswerRecord>();
    player::SchemeService service_;
};

TEST_F(PlayerSchemeRequestTest, onlyDownloadsWithAnOpenPlayerAreServedAndOptionsAlwaysAnswers)
{
    struct AccessCase {
        char const* method;
        char const* uri;
        int status;
    };
    // No player is open, so even the well-formed address of download 7 gives 404, while OPTIONS
    // answers 204 without looking at the path. 18446744073709551616 is 2^64, one more than 64 bits
    // hold, and must be refused instead of wrapping round to 0.
    AccessCase const cases[] = {
        {"OPTIONS", "zazidode://localhost/not/a/route", 204},
        {"OPTIONS", "zazidode://localhost/7/file/x.mp4", 204},
        {"GET", "zazidode://localhost/7/file/x.mp4", 404},
        {"GET", "zazidode://localhost/7/nothing", 404},
        {"GET", "zazidode://localhost/18446744073709551616/file", 404},
        {"GET", "zazidode://localhost", 404},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        send(c.method, c.uri);
        auto const response = wait_response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, SchemeCommonHeaders);
        EXPECT_EQ(scheme_body_text(response), "");
    }
    EXPECT_TRUE(asked().empty()) << "none of these reached the route answers";
}

TEST_F(PlayerSchemeRequestTest, aRequestOfAnOpenPlayerIsOnePieceOfItsRouteForAnyMethod)
{
    ASSERT_TRUE(server_->open_session(7));
    // Neither the percent code and brackets in the name nor the query may keep this from being
    // read as the file route.
    send("GET", "zazidode://localhost/7/file/Movie%20(1).mp4?t=3", {{"Range", "bytes=10-"}});
    auto const got = wait_response();
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(scheme_body_text(got), "abc");
    send("HEAD", "zazidode://localhost/7/track/audio", {{"Range", "bytes=5-9"}});
    EXPECT_EQ(scheme_body_text(wait_response()), "abc") << "HEAD gets the body too";
    // Sent without a Range header, so the request must start at byte 0, as checked at the end.
    send("POST", "zazidode://localhost/7/hls/video/12");
    EXPECT_EQ(wait_response().status, 206);

    auto const requests = asked();
    ASSERT_EQ(requests.size(), 3u);
    for (auto const& request : requests) {
        EXPECT_EQ(request.download_id, 7u);
        // The limit is on each request, so an open range such as "bytes=10-" asks for one bounded
        // piece and not for the rest of the file.
        EXPECT_EQ(request.max_piece, play::SchemePieceBytes);
    }
    EXPECT_TRUE(std::holds_alternative<play::PlayRoute::File>(requests[0].route.value));
    EXPECT_EQ(requests[0].first, 10u);
    EXPECT_EQ(requests[0].last, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<play::PlayRoute::Track>(requests[1].route.value));
    EXPECT_EQ(std::get<play::PlayRoute::Track>(requests[1].route.value).kind, play::TrackKind::Audio);
    EXPECT_EQ(requests[1].last, 9u);
    ASSERT_TRUE(std::holds_alternative<play::PlayRoute::HlsSegment>(requests[2].route.value));
    EXPECT_EQ(requests[2].first, 0u);
}

TEST_F(PlayerSchemeRequestTest, closingThePlayerEndsAWaitingRequestAndAFailingRouteAnswers500)
{
    ASSERT_TRUE(server_->open_session(7));
    send("GET", "zazidode://localhost/7/file", {{"Range", "bytes=999-"}});
    // Wait until the route has the request; otherwise the check that no response has come could
    // pass merely because nothing had started yet.
    ASSERT_TRUE(eventually([&] { return asked().size() == 1; }));
    {
        std::lock_guard const hold{record_->mutex};
        EXPECT_FALSE(record_->response) << "the answer waits for its bytes";
    }
    auto session = server_->take_session(7);
    ASSERT_TRUE(session);
    session->token.cancel();
    auto const ended = wait_response();
    EXPECT_EQ(ended.status, 499);
    EXPECT_EQ(ended.headers, with_scheme_headers({{"Content-Type", "text/plain"}, {"Content-Length", "0"}}));

    ASSERT_TRUE(server_->open_session(8));
    send("GET", "zazidode://localhost/8/file", {{"Range", "bytes=666-"}});
    auto const broken = wait_response();
    EXPECT_EQ(broken.status, 500);
    // The exception leaves no reply to take headers from, so there is no Content-Type or
    // Content-Length, unlike the 499 above, which the route itself returned.
    EXPECT_EQ(broken.headers, SchemeCommonHeaders);
    std::lock_guard const hold{record_->mutex};
    // Two requests and two answers: neither the cancelled nor the failed one was answered a second
    // time.
    EXPECT_EQ(record_->responses, 2);
}

// ---- Player programs -------------------------------------------------------------------------

void make_player_program(fs::path const& path)
{
    zorv::test::write_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
}

TEST(MediaPlayersTest, knownPlayersAreListedFolderByFolderInSearchOrder)
{
    zorv::test::TempFolder temp;
    make_player_program(temp / "first" / "mpv");
    make_player_program(temp / "second" / "vlc");
    make_player_program(temp / "second" / "mpv");
    make_player_program(temp / "later" / "mpv");
    fs::create_directories(temp / "folder-named" / "vlc");  // a folder is no program
    make_player_program(temp / "elsewhere" / "real-vlc");
    // The same folder under a second name; its players must not be listed twice.
    fs::create_directory_symlink(temp / "second", temp / "second-again");
    // The link is named vlc but its target is not. The program is recognised by the link's name
    // and listed under the link's path, and the target's folder is not searched.
    fs::create_symlink(temp / "elsewhere" / "real-vlc", temp / "later" / "vlc");

    // The empty parts at both ends, the relative folder and the missing one must add nothing.
    // "first" is in the variable and also among the extra folders, and counts only where it comes
    // first.
    player::PlayerSearch const search{
        .path_variable = "::" + (temp / "first").string() + ":relative/bin:" + (temp / "folder-named").string() + ":" +
                         (temp / "second").string() + ":" + (temp / "second-again").string() + ":" +
                         (temp / "missing").string() + ":",
        .folders = {temp / "later", temp / "first"},
    };
    auto const found = player::media_players(search);
    std::vector<std::pair<std::string, std::string>> listed;
    for (auto const& p : found) listed.emplace_back(p.name, p.path);
    // Folders of the variable come before the extra ones, and within one folder VLC comes before
    // mpv. The same player in another folder is a separate entry.
    std::vector<std::pair<std::string, std::string>> const expected{
        {"mpv", (temp / "first" / "mpv").string()},  {"VLC", (temp / "second" / "vlc").string()},
        {"mpv", (temp / "second" / "mpv").string()}, {"VLC", (temp / "later" / "vlc").string()},
        {"mpv", (temp / "later" / "mpv").string()},
    };
    EXPECT_EQ(listed, expected);

    EXPECT_TRUE(player::media_players({.path_variable = "", .folders = {}}).empty());
    EXPECT_EQ(player::default_player_folders(), (std::vector<fs::path>{"/usr/local/bin", "/usr/bin", "/snap/bin"}));
}

// Notes the program and its arguments in one list and starts nothing. With `failure` set it still
// notes the call before returning that error. The other two operations return errors, so a launch
// that went through them would not pass for a success.
class RecordingPlayerOpener final : public zorv_platform::Opener {
public:
    zorv::Expected<void> open_path(fs::path const&) override { return zorv::unexpected(std::string{"unused"}); }
    zorv::Expected<void> reveal(fs::path const&) override { return zorv::unexpected(std::string{"unused"}); }
    zorv::Expected<void> start_with(std::string const& program, std::vector<std::string> const& arguments) override
    {
        started.push_back(program);
        started.insert(started.end(), arguments.begin(), arguments.end());
        if (failure) return zorv::unexpected(*failure);
        return {};
    }
    std::vector<std::string> started;
    std::optional<std::string> failure;
};

TEST(LaunchExternalTest, theSeparateSoundGoesToThePlayersThatTakeItAndOthersAreRefused)
{
    std::string const video = "http://127.0.0.1:4000/tok/7/track/video";
    std::string const audio = "http://127.0.0.1:4000/tok/7/track/audio";
    std::string const separate =
        "this player cannot play a video whose sound is separate until the download has finished";
    struct LaunchCase {
        char const* path;
        std::optional<std::string> external;
        std::optional<std::string> audio;
        // Empty where the launch must be refused before the opener is called at all.
        std::vector<std::string> started;  // program first
        char const* error = "";
    };
    // The file name alone tells the player, whatever its folder, its case or an .exe ending, also
    // after backslashes: VLC.EXE is known, while mpv-helper in mpv-tools is not. Each known player
    // has its own option for the sound address. Without separate sound an unknown program is
    // accepted too, and without a video address even a known one is not started.
    LaunchCase const cases[] = {
        {"C:\\Program Files\\VideoLAN\\VLC\\VLC.EXE",
         video,
         audio,
         {"C:\\Program Files\\VideoLAN\\VLC\\VLC.EXE", video, "--input-slave=" + audio}},
        {"/usr/bin/mpv", video, audio, {"/usr/bin/mpv", video, "--audio-file=" + audio}},
        {"/Applications/IINA.app/Contents/MacOS/IINA",
         video,
         audio,
         {"/Applications/IINA.app/Contents/MacOS/IINA", video, "--mpv-audio-file=" + audio}},
        {"/opt/any/player.bin", video, std::nullopt, {"/opt/any/player.bin", video}},
        {"/opt/pot/PotPlayerMini64.exe", video, audio, {}, separate.c_str()},
        {"/opt/mpv-tools/mpv-helper", video, audio, {}, separate.c_str()},
        {"/usr/bin/vlc", std::nullopt, audio, {}, "this download cannot be played yet"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingPlayerOpener opener;
        auto const launched = player::launch_external(opener, c.path, c.external, c.audio);
        if (*c.error != '\0') {
            ASSERT_FALSE(launched);
            EXPECT_EQ(launched.error(), c.error);
        } else {
            EXPECT_TRUE(launched) << launched.error();
        }
        EXPECT_EQ(opener.started, c.started);
    }

    RecordingPlayerOpener refusing;
    refusing.failure = "Permission denied (os error 13)";
    // The opener's reason is kept and the program's path put before it, so the message tells which
    // player failed.
    EXPECT_EQ(player::launch_external(refusing, "/home/ann/players", video, std::nullopt).error(),
              "cannot start /home/ann/players: Permission denied (os error 13)");
}

// The real start: a stand-in player records the arguments it was given.
TEST(LaunchExternalTest, aPlayerProgramGetsEachAddressAsOneArgument)
{
    zorv::test::TempFolder temp;
    auto const record = temp / "argv.txt";
    // The name vlc is what makes the launch pass the sound as --input-slave.
    auto const program = temp / "bin" / "vlc";
    // The script writes under a temporary name and renames at the end, so the file the test waits
    // for is complete once it exists. Quoting "$@" keeps each argument on a line of its own.
    zorv::test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                                        ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    std::string const video = "http://127.0.0.1:4000/tok/7/track/video";
    // A shell would split this at "&" and replace $HOME. Arriving unchanged, it shows that the
    // address went to the program as one plain argument.
    std::string const audio = "http://127.0.0.1:4000/tok/7/track/audio?a=1&b=$HOME";

    ASSERT_TRUE(player::launch_external(zorv_platform::system_opener(), program.string(), video, audio));
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(zorv::test::file_bytes(record), video + "\n--input-slave=" + audio + "\n");

    fs::create_directories(temp / "a folder");
    // Executing a folder fails with error 13 and a missing path with error 2. Both failures arise
    // only when the program is executed, and they must still come back as the result of this call.
    auto const folder =
        player::launch_external(zorv_platform::system_opener(), (temp / "a folder").string(), video, std::nullopt);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "cannot start " + (temp / "a folder").string() + ": Permission denied (os error 13)");
    auto const missing =
        player::launch_external(zorv_platform::system_opener(), (temp / "gone").string(), video, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot start " + (temp / "gone").string() + ": No such file or directory (os error 2)");
}

}  // namespace
