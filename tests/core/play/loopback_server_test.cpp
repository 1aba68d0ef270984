#include "core/play/server.hpp"

#include "core/base/text.hpp"
#include "core/engine/download_run.hpp"
#include "core/media/remux.hpp"
#include "core/play/state.hpp"
#include "platform/peer_user.hpp"
#include "platform/process.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/ipc_client.hpp"
#include "tests/support/opened_manager.hpp"
#include "tests/support/programs.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace play = zorv_core::play;
namespace rt = zorv_core::rt;
namespace store = zorv_core::store;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What came back on one connection: nothing at all, or a head and a body.
struct LoopAnswer {
    std::string raw;
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    bool answered() const { return !raw.empty(); }
    std::optional<std::string> header(std::string const& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::nullopt : std::optional{found->second};
    }
};

LoopAnswer parse_loop_answer(std::string raw)
{
    LoopAnswer answer;
    answer.raw = std::move(raw);
    auto const end = answer.raw.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    std::string_view head{answer.raw.data(), end};
    answer.body = answer.raw.substr(end + 4);
    auto line_end = head.find("\r\n");
    auto const status_line = head.substr(0, line_end);
    if (status_line.size() >= 12) answer.status = std::stoi(std::string{status_line.substr(9, 3)});
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        auto const line = head.substr(0, line_end);
        auto const colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        answer.headers[zorv_core::text::ascii_lower(line.substr(0, colon))] = std::string{line.substr(colon + 2)};
    }
    return answer;
}

// A blocking client: connects, sends the request, reads until the server closes.
class LoopClient {
public:
    explicit LoopClient(tcp::endpoint const& server) : socket_(io_) { socket_.connect(server); }

    void send(std::string const& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Exactly `n` bytes (the head's end must be known to the caller).
    std::string read_exactly(std::size_t n)
    {
        std::string out(n, '\0');
        asio::read(socket_, asio::buffer(out));
        return out;
    }
    std::string read_to_end()
    {
        std::string out;
        boost::system::error_code error;
        char buffer[65536];
        while (true) {
            auto const n = socket_.read_some(asio::buffer(buffer), error);
            if (error || n == 0) break;
            out.append(buffer, n);
        }
        return out;
    }
    // Fills `out` exactly (one buffer for a long body).
    void read_into(std::vector<char>& out) { asio::read(socket_, asio::buffer(out)); }
    std::size_t read_some(std::vector<char>& out, boost::system::error_code& error)
    {
        return socket_.read_some(asio::buffer(out), error);
    }
    void close() { socket_.close(); }
    // Bytes that a read would take at once.
    std::size_t available() { return socket_.available(); }
    tcp::endpoint local() const { return socket_.local_endpoint(); }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

zorv_platform::TcpEnd loop_end(tcp::endpoint const& endpoint)
{
    zorv_platform::TcpEnd end;
    auto const bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
    end.port = endpoint.port();
    return end;
}

class LoopbackServerTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        open(manager_options());
        media->set_manager(faces.player);
        auto started = runtime.spawn(media->ensure_started()).wait();
        ASSERT_TRUE(started.has_value());
        address = *started;
    }

    virtual zorv::test::manager::ManagerOptions manager_options() { return options(); }

    std::string target(std::uint64_t id, std::string const& route) const
    {
        return "/" + media->token + "/" + std::to_string(id) + "/" + route;
    }

    LoopAnswer exchange(std::string const& request)
    {
        LoopClient client{address};
        client.send(request);
        return parse_loop_answer(client.read_to_end());
    }

    LoopAnswer get(std::string const& path, std::string const& extra = "", std::string const& method = "GET")
    {
        return exchange(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    }

    // A stopped download whose part file holds the first `have` of `size` bytes, as stored ranges say.
    store::DownloadRecord growing(std::uint64_t id, std::string const& bytes, std::uint64_t have)
    {
        auto r = record(id, "/file");
        r.file_name = "growing.mp4";
        r.size = bytes.size();
        auto const part = download_dir() / "growing.mp4.zorvpart";
        std::filesystem::create_directories(download_dir());
        zorv::test::write_file(part, bytes.substr(0, have));
        r.temp_path = part.string();
        r.downloaded = have;
        add(r);
        save_rows(r, have);
        return r;
    }

    void save_rows(store::DownloadRecord const& r, std::uint64_t have)
    {
        store::SavedSegment row;
        row.start = 0;
        row.end = static_cast<std::int64_t>(*r.size - 1);
        row.downloaded = static_cast<std::int64_t>(have);
        ASSERT_TRUE(mgr->store().commit_progress(r, {row}));
    }

    std::shared_ptr<play::PlayServer> media = std::make_shared<play::PlayServer>();
    tcp::endpoint address;
};

TEST_F(LoopbackServerTest, AnswersRangesOfAFinishedFile)
{
    auto const content = zorv::test::Resource::generated(3'000'000).bytes();
    add(completed(7, "movie.mp4", content));
    auto const file = target(7, "file");
    struct RangeCase {
        std::string name;
        std::string method;
        std::string path;
        std::string extra;
        int status;
        std::optional<std::string> length;
        std::optional<std::string> content_range;
        std::string body;
    };
    RangeCase const cases[] = {
        {"whole", "GET", file, "", 200, "3000000", std::nullopt, content},
        {"lower-case name", "GET", file, "range: bytes=100-199\r\n", 206, "100", "bytes 100-199/3000000",
         content.substr(100, 100)},
        {"open range near the end", "GET", file, "Range: bytes=2999000-\r\n", 206, "1000",
         "bytes 2999000-2999999/3000000", content.substr(2'999'000)},
        {"end past the file", "GET", file, "Range: bytes=0-9999999\r\n", 206, "3000000", "bytes 0-2999999/3000000",
         content},
        {"everything, as 2^64 - 1", "GET", file, "Range: bytes=0-18446744073709551615\r\n", 206, "3000000",
         "bytes 0-2999999/3000000", content},
        {"suffix", "GET", file, "Range: bytes=-500\r\n", 200, "3000000", std::nullopt, content},
        {"other unit", "GET", file, "Range: items=0-5\r\n", 200, "3000000", std::nullopt, content},
        {"query and named file", "GET", file + "/movie.mp4?t=1", "Range: bytes=5-9\r\n", 206, "5", "bytes 5-9/3000000",
         content.substr(5, 5)},
        {"beyond the end", "GET", file, "Range: bytes=5000000-\r\n", 416, "0", "bytes */3000000", ""},
        {"end before start", "GET", file, "Range: bytes=500-100\r\n", 200, "0", std::nullopt, ""},
        {"head", "HEAD", file, "Range: bytes=100-199\r\n", 206, "100", "bytes 100-199/3000000", ""},
        {"post", "POST", file, "", 405, "0", std::nullopt, ""},
        {"post without the token", "POST", "/" + std::string(48, 'a') + "/7/file", "", 404, "0", std::nullopt, ""},
        {"wrong token", "GET", "/" + std::string(48, 'a') + "/7/file", "", 404, "0", std::nullopt, ""},
        {"unknown route", "GET", target(7, "files"), "", 404, "0", std::nullopt, ""},
        {"unknown download", "GET", target(8, "file"), "", 404, "0", std::nullopt, ""},
        {"download id of 2^64", "GET", target(0, "").substr(0, 50) + "18446744073709551616/file", "", 404, "0",
         std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const answer = get(c.path, c.extra, c.method);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("content-length"), c.length);
        EXPECT_EQ(answer.header("content-range"), c.content_range);
        EXPECT_TRUE(answer.body == c.body) << answer.body.size() << " bytes instead of " << c.body.size();
        if (c.status < 300 && c.length != "0") {
            EXPECT_EQ(answer.header("content-type"), "video/mp4");
            EXPECT_EQ(answer.header("accept-ranges"), "bytes");
            EXPECT_EQ(answer.header("access-control-allow-origin"), std::nullopt) << "no page origin was given";
        } else if (c.status >= 400) {
            EXPECT_EQ(answer.header("content-type"), std::nullopt);
        }
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(answer.header("content-security-policy"), "sandbox");
    }
}

// The same server on a manager whose clock moves only when the test moves it.
class LoopbackServerOnFakeClockTest : public LoopbackServerTest {
protected:
    zorv::test::manager::ManagerOptions manager_options() override
    {
        auto o = options();
        o.clock = clock;
        return o;
    }

    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>();
};

// The head and the body up to the close, read on a thread of its own; none when the server has not
// closed within the limit (it waits on the clock that the test holds still).
std::optional<LoopAnswer> loop_answer_within(LoopClient& client, std::chrono::seconds limit)
{
    auto reading = std::async(std::launch::async, [&client] { return client.read_to_end(); });
    if (reading.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return parse_loop_answer(reading.get());
}

TEST_F(LoopbackServerOnFakeClockTest, TheRestOfAFileWaitsAMomentAfterItsFirstPiece)
{
    auto const content = zorv::test::Resource::generated(3'000'000).bytes();
    add(completed(7, "movie.mp4", content));
    auto const file = target(7, "file");

    // A range within one piece is all sent at once, with the clock still.
    for (std::string const range : {"bytes=0-99", "bytes=0-1048575"}) {
        SCOPED_TRACE(range);
        LoopClient client{address};
        client.send("GET " + file + " HTTP/1.1\r\nRange: " + range + "\r\n\r\n");
        auto const answer = loop_answer_within(client, std::chrono::seconds{60});
        ASSERT_TRUE(answer.has_value()) << "the answer waited";
        EXPECT_EQ(answer->status, 206);
        EXPECT_TRUE(answer->body == content.substr(0, std::stoul(range.substr(8)) + 1));
    }

    // The whole file: its first piece, then nothing until the pause has passed on the clock.
    LoopClient client{address};
    auto const asked = clock->now();
    client.send("GET " + file + " HTTP/1.1\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += client.read_exactly(1);
    EXPECT_EQ(parse_loop_answer(head).header("content-length"), "3000000");
    EXPECT_TRUE(client.read_exactly(play::LoopbackPieceBytes) == content.substr(0, play::LoopbackPieceBytes));
    ASSERT_TRUE(zorv::test::eventually([&] { return clock->next_deadline() == asked + play::FirstPiecePause; }));
    EXPECT_EQ(client.available(), 0U);
    clock->advance(play::FirstPiecePause);
    auto const rest = loop_answer_within(client, std::chrono::seconds{60});
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->raw == content.substr(play::LoopbackPieceBytes)) << rest->raw.size() << " bytes";
}

TEST_F(LoopbackServerTest, StartersAtOnceShareOneServer)
{
    auto other = std::make_shared<play::PlayServer>();
    EXPECT_EQ(other->address(), std::nullopt);
    other->set_manager(faces.player);
    auto first = runtime.spawn(other->ensure_started());
    auto second = runtime.spawn(other->ensure_started());
    auto const a = first.wait();
    auto const b = second.wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a, b);
    EXPECT_EQ(other->address(), a);
    EXPECT_TRUE(a->address().is_loopback());
    EXPECT_NE(a->port(), 0);
    EXPECT_NE(a->port(), address.port());
    EXPECT_EQ(runtime.spawn(other->ensure_started()).wait(), a);
    // Its own token: the other server's paths open nothing here.
    add(completed(7, "movie.mp4", "data"));
    LoopClient client{*a};
    client.send("GET " + target(7, "file") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse_loop_answer(client.read_to_end()).status, 404);
}

TEST_F(LoopbackServerTest, AHeadThatNeverEndsIsClosedUnanswered)
{
    add(completed(7, "movie.mp4", "data"));
    auto const answer = exchange("GET " + target(7, "file") + " HTTP/1.1\r\nX: " + std::string(40'000, 'a'));
    EXPECT_FALSE(answer.answered()) << answer.raw.substr(0, 100);
    // The same head with its end is served.
    EXPECT_EQ(get(target(7, "file"), "X: " + std::string(30'000, 'a') + "\r\n").body, "data");
}

// Whether the server has neither written to nor closed the connection yet.
bool still_waiting(zorv::test::IpcClient const& client)
{
    char byte = 0;
    return ::recv(client.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Connections that have not shown the token wait at most 32 at a time: of 40 that send nothing,
// the 33rd and later are closed as they come, unanswered. Once one of the waiting ones goes, a
// request with the token is served again.
TEST_F(LoopbackServerTest, AtMost32ConnectionsWaitWithoutShowingTheToken)
{
    add(completed(7, "movie.mp4", "data"));
    std::vector<zorv::test::IpcClient> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(zorv::test::IpcClient::connect(address.port()));
    for (std::size_t i = 32; i < idle.size(); ++i) {
        ASSERT_EQ(idle[i].read_until_closed(), "") << "connection " << i + 1;
    }
    // Accepted in the order they came, so the first 32 were let in before any was turned away.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(still_waiting(idle[i])) << "connection " << i + 1;
    idle[0].close();
    EXPECT_TRUE(zorv::test::eventually([&] { return get(target(7, "file")).body == "data"; }));
    // The ones that waited are served once they ask.
    for (std::size_t i = 1; i < 32; ++i) idle[i].send_raw("GET " + target(7, "file") + " HTTP/1.1\r\n\r\n");
    for (std::size_t i = 1; i < 32; ++i) {
        EXPECT_TRUE(idle[i].read_until_closed().value_or("").ends_with("\r\n\r\ndata")) << "connection " << i + 1;
    }
}

TEST_F(LoopbackServerTest, WhichFileADownloadIsReadFrom)
{
    std::filesystem::create_directories(download_dir());
    add(completed(1, "there.mp4", "data"));
    add(completed(2, "deleted.mp4", "data"));
    std::filesystem::remove(download_dir() / "deleted.mp4");
    add(completed(3, "folder.mp4", "data"));
    std::filesystem::remove(download_dir() / "folder.mp4");
    std::filesystem::create_directory(download_dir() / "folder.mp4");
    add(completed(4, "link.mp4", "data"));
    std::filesystem::remove(download_dir() / "link.mp4");
    std::filesystem::create_symlink(download_dir() / "there.mp4", download_dir() / "link.mp4");
    auto no_part = record(5, "/file");
    add(no_part);
    auto with_part = growing(6, std::string(2000, 'x'), 1000);

    auto located = [&](std::uint64_t id) { return play::locate_file(*faces.player, id); };
    EXPECT_EQ(std::get<play::FileSource>(located(1)).path, download_dir() / "there.mp4");
    EXPECT_TRUE(std::get<play::FileSource>(located(1)).finished());
    for (std::uint64_t id : {2, 3, 4, 99}) {
        ASSERT_TRUE(std::holds_alternative<std::uint16_t>(located(id))) << id;
        EXPECT_EQ(std::get<std::uint16_t>(located(id)), 404) << id;
    }
    EXPECT_TRUE(std::holds_alternative<play::NotReady>(located(5)));
    auto const part = std::get<play::FileSource>(located(6));
    EXPECT_EQ(part.path, with_part.temp_path.value());
    EXPECT_EQ(part.size, 2000u);
    EXPECT_FALSE(part.finished());
    EXPECT_EQ(part.available_from(0), 1000u);
    EXPECT_EQ(part.available_from(999), 1u);

    // The content type: by the name without ".zorvpart", else the recorded type when it is one of
    // the media types; what else a server called its bytes is served as plain bytes.
    EXPECT_EQ(play::content_type(*faces.player, 6, "/x/movie.mp4.zorvpart"), "video/mp4");
    EXPECT_EQ(play::content_type(*faces.player, 6, "/x/file.bin"), "application/octet-stream");
    struct Recorded {
        std::uint64_t id;
        char const* mime;
        char const* served;
    };
    Recorded const recorded[] = {
        {7, "video/webm", "video/webm"},
        {8, "Audio/MPEG; charset=binary", "audio/mpeg"},
        {9, "text/html", "application/octet-stream"},
        {10, "text/html; charset=utf-8", "application/octet-stream"},
        {11, "image/svg+xml", "application/octet-stream"},
        {12, "video/mp4\r\nSet-Cookie: a=b", "application/octet-stream"},
    };
    for (auto const& r : recorded) {
        auto typed = record(r.id, "/file");
        typed.mime = r.mime;
        add(typed);
        EXPECT_EQ(play::content_type(*faces.player, r.id, "/x/file.bin"), r.served) << r.mime;
    }
    EXPECT_EQ(play::content_type(*faces.player, 7, "/x/file.ogg"), "audio/ogg");
}

// A page a server sent as HTML, opened at its loopback address in a browser: it is served as
// plain bytes the browser may not guess into a page, and even shown it would run sandboxed, with
// no origin of its own to read the server's other answers from.
TEST_F(LoopbackServerTest, AnHtmlDownloadIsServedAsBytesNoPageCanRead)
{
    std::string const page = "<html><script>fetch(location.href.replace(/\\d+\\/file.*/, '1/file'))</script></html>";
    auto r = completed(7, "page", page);
    r.mime = "text/html";
    add(r);
    auto const answer =
        get(target(7, "file/page"), "Origin: http://127.0.0.1:" + std::to_string(address.port()) + "\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, page);
    EXPECT_EQ(answer.header("content-type"), "application/octet-stream");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("content-security-policy"), "sandbox");
    EXPECT_EQ(answer.header("access-control-allow-origin"), std::nullopt);

    // The program's own pages, which fall back to this server, may read it; nobody else.
    media->set_page_origin("zorvapp://localhost");
    auto const own = get(target(7, "file/page"), "Origin: zorvapp://localhost\r\n");
    EXPECT_EQ(own.header("access-control-allow-origin"), "zorvapp://localhost");
    EXPECT_EQ(own.header("content-type"), "application/octet-stream");
}

TEST_F(LoopbackServerTest, ReadsThatKeepFailingEndIn500)
{
    // The stored ranges say 1000 bytes are there; the part file holds 10.
    auto r = growing(3, std::string(2000, 'x'), 1000);
    zorv::test::write_file(r.temp_path.value(), "only ten b");
    auto const answer = get(target(3, "file"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.header("content-length"), "0");
}

TEST_F(LoopbackServerTest, ARunningDownloadIsServedFromWhereThePlayerReads)
{
    auto const movie = zorv::test::Resource::generated(4 << 20);
    // By value: the download may still ask for the movie after this body has returned.
    server.route("/movie", [movie](auto const& request) {
        auto reply = zorv::test::serve_resource(request, movie);
        reply.bytes_per_second = 1 << 20;
        return reply;
    });
    auto r = record(1, "/movie");
    r.file_name = "movie.mp4";
    add(r);
    mgr->start({1});
    auto const from = std::uint64_t{3} << 20;  // three quarters in
    auto const answer = get(target(1, "file"), "Range: bytes=" + std::to_string(from) + "-\r\n");
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.header("content-range"), "bytes 3145728-4194303/4194304");
    EXPECT_TRUE(answer.body == movie.slice(from, movie.size() - from)) << answer.body.size();
}

// A real demuxer as the client: ffprobe reads the length of an MP4 whose index is at its end, and
// ffmpeg seeks into it, both only through Range requests to the loopback address.
TEST_F(LoopbackServerTest, AnOutsidePlayerReadsAndSeeksThroughTheLoopbackAddress)
{
    auto const ffmpeg = zorv::test::find_program("ffmpeg");
    auto const ffprobe = zorv::test::find_program("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are needed (scripts/install-deps)";
    std::filesystem::create_directories(download_dir());
    auto const made = zorv_platform::process::run_blocking(
        {.argv = {*ffmpeg, "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                  "6", "-c:v", "libx264", "-g", "10", (download_dir() / "clip.mp4").string()}},
        std::chrono::minutes{2});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
    auto r = record(2, "/file");
    r.file_name = "clip.mp4";
    r.status = store::DownloadStatus::completed;
    add(r);
    auto const url = "http://127.0.0.1:" + std::to_string(address.port()) + target(2, "file/clip.mp4");

    auto const probed = zorv_platform::process::run_blocking(
        {.argv = {*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", url}},
        std::chrono::minutes{2});
    ASSERT_TRUE(probed && probed->status.success()) << (probed ? probed->err : probed.error());
    EXPECT_NEAR(std::stod(probed->out), 6.0, 0.2);
    auto const seeked = zorv_platform::process::run_blocking(
        {.argv = {*ffmpeg, "-nostdin", "-v", "error", "-ss", "4", "-i", url, "-f", "framecrc", "-"}},
        std::chrono::minutes{2});
    ASSERT_TRUE(seeked && seeked->status.success()) << (seeked ? seeked->err : seeked.error());
    auto const frames = std::count(seeked->out.begin(), seeked->out.end(), '\n');
    EXPECT_GE(frames, 15);  // the last 2 s of 10 frames a second, and the few lines of its heading
    EXPECT_LT(frames, 40);
}

// The client of a download with 100,000 of 600,000 bytes on disk, after it has read the head and
// those bytes: the server now waits for the rest.
struct WaitingLoopClient {
    WaitingLoopClient(tcp::endpoint const& server, std::string const& path, std::string const& content) : client(server)
    {
        client.send("GET " + path + " HTTP/1.1\r\n\r\n");
        std::string received;
        while (received.find("\r\n\r\n") == std::string::npos) received += client.read_exactly(1);
        head = parse_loop_answer(received);
        first = client.read_exactly(100'000);
        EXPECT_TRUE(first == content.substr(0, 100'000));
    }
    LoopClient client;
    LoopAnswer head;
    std::string first;
};

TEST_F(LoopbackServerTest, AFileStillDownloadingIsSentAsItGrows)
{
    auto const content = zorv::test::Resource::generated(600'000).bytes();
    auto r = growing(3, content, 100'000);
    // The bytes there come first, at once, with the length to come ...
    WaitingLoopClient waiting{address, target(3, "file"), content};
    EXPECT_EQ(waiting.head.status, 200);
    EXPECT_EQ(waiting.head.header("content-length"), "600000");
    EXPECT_EQ(waiting.head.header("content-type"), "video/mp4");
    // ... the rest waits for the download, and follows once it is on disk.
    zorv::test::write_file(r.temp_path.value(), content);
    save_rows(r, content.size());
    EXPECT_TRUE(waiting.client.read_to_end() == content.substr(100'000));
}

TEST_F(LoopbackServerTest, AClientThatLeavesEndsItsWaitingAnswer)
{
    auto const content = zorv::test::Resource::generated(600'000).bytes();
    growing(3, content, 100'000);
    WaitingLoopClient waiting{address, target(3, "file"), content};
    auto const server_end = loop_end(address);
    auto const client_end = loop_end(waiting.client.local());
    ASSERT_TRUE(zorv_platform::socket_owner(server_end, client_end).has_value());
    // Nothing is being written now: only the watcher can see the client go.
    waiting.client.close();
    EXPECT_TRUE(zorv::test::eventually([&] { return !zorv_platform::socket_owner(server_end, client_end); }));
}

TEST_F(LoopbackServerTest, EndingThePlaySessionEndsItsWaitingAnswers)
{
    auto const content = zorv::test::Resource::generated(600'000).bytes();
    growing(3, content, 100'000);
    media->open_session(3);
    WaitingLoopClient waiting{address, target(3, "file"), content};
    auto session = media->take_session(3);
    ASSERT_TRUE(session.has_value());
    session->token.cancel();
    // The answer stops short of its length: the rest would never come to a closed player.
    EXPECT_EQ(waiting.client.read_to_end(), "");
}

TEST_F(LoopbackServerTest, ARequestForBytesNotThereAnswers499WhenTheSessionEnds)
{
    auto const content = zorv::test::Resource::generated(2000).bytes();
    growing(3, content, 1000);
    media->open_session(3);
    // Ended before the request comes: its token is cancelled from the start.
    auto token = media->session(3);
    token.cancel();
    auto const answer = get(target(3, "file"), "Range: bytes=1500-\r\n");
    EXPECT_EQ(answer.raw,
              "HTTP/1.1 499 Error\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: "
              "sandbox\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::shared_ptr<zorv_core::media::remux::RemuxRun> loop_remux_run(rt::Runtime& runtime, std::uint64_t number)
{
    auto executor =
        runtime.spawn([]() -> rt::Task<asio::any_io_executor> { co_return co_await asio::this_coro::executor; }).wait();
    return std::make_shared<zorv_core::media::remux::RemuxRun>(executor, number,
                                                               std::map<std::uint32_t, std::filesystem::path>{});
}

TEST_F(LoopbackServerTest, RemuxOutputIsHandedOutAsItComesThenEnds)
{
    add(completed(5, "movie.mkv", "data"));
    media->open_session(5);
    auto run = loop_remux_run(runtime, 2);
    media->set_current_run(5, run);
    ASSERT_TRUE(run->output->try_send(boost::system::error_code{}, std::string{"ab"}));
    ASSERT_TRUE(run->output->try_send(boost::system::error_code{}, std::string{"cd"}));

    auto const chunks = get(target(5, "remux/2"));
    EXPECT_EQ(chunks.status, 200);
    EXPECT_EQ(chunks.header("content-type"), "video/mp4");
    EXPECT_EQ(chunks.body, "abcd");
    EXPECT_EQ(get(target(5, "remux/1")).status, 404);  // another run
    EXPECT_EQ(get(target(4, "remux/2")).status, 404);  // no run for that download
    // Nothing for a second: "ask again".
    EXPECT_EQ(get(target(5, "remux/2")).status, 204);
    // The end, and every request after it. (Sent as the run sends: after a receive that gave up,
    // Boost 1.81's channel takes no buffered send until a receiver comes.)
    auto end_output = [run]() -> rt::Task<void> {
        co_await run->output->async_send(boost::system::error_code{}, std::string{}, asio::use_awaitable);
    };
    auto ending = runtime.spawn(std::move(end_output));
    EXPECT_EQ(get(target(5, "remux/2")).status, 416);
    ending.wait();
    EXPECT_EQ(get(target(5, "remux/2")).status, 416);
}

TEST_F(LoopbackServerTest, RemuxOutputThatEndsWithAnErrorAnswers500AfterItsLastChunk)
{
    add(completed(5, "movie.mkv", "data"));
    media->open_session(5);
    auto run = loop_remux_run(runtime, 1);
    media->set_current_run(5, run);
    run->set_error("Invalid data found when processing input");
    ASSERT_TRUE(run->output->try_send(boost::system::error_code{}, std::string{"last"}));
    ASSERT_TRUE(run->output->try_send(boost::system::error_code{}, std::string{}));
    EXPECT_EQ(get(target(5, "remux/1")).body, "last");
    EXPECT_EQ(get(target(5, "remux/1")).status, 500);
}

namespace engine = zorv_core::engine;

engine::StreamSegment loop_file_segment(std::filesystem::path path, double start, bool init = false)
{
    engine::StreamSegment segment;
    segment.path = std::move(path);
    segment.start = init ? -1 : start;
    segment.duration = init ? 0 : 4;
    segment.init = init;
    return segment;
}

// A download without a run whose play session holds a handed-over feed.
class LoopbackFeedTest : public LoopbackServerTest {
protected:
    std::shared_ptr<engine::LiveFeed> session_feed(std::uint64_t id)
    {
        auto feed = std::make_shared<engine::LiveFeed>();
        media->open_session(id);
        media->set_feed(id, feed);
        return feed;
    }
};

TEST_F(LoopbackFeedTest, PlaylistsAndSegmentsOfAStreamDownload)
{
    auto feed = session_feed(9);
    auto const work = temp / "work";
    std::filesystem::create_directories(work);
    zorv::test::write_file(work / "init.mp4", "INIT");
    zorv::test::write_file(work / "v0.m4s", "SEGMENT-ZERO");
    engine::StreamTrack video;
    video.kind = "video";
    video.codecs = "avc1.640028";
    video.segments = {loop_file_segment(work / "init.mp4", 0, true), loop_file_segment(work / "v0.m4s", 0),
                      loop_file_segment(work / "v1.m4s", 4)};
    feed->publish({video}, 8.0);

    auto const master = get(target(9, "hls/master.m3u8"));
    EXPECT_EQ(master.status, 200);
    EXPECT_EQ(master.header("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_TRUE(master.body.starts_with("#EXTM3U")) << master.body;
    auto const playlist = get(target(9, "hls/video.m3u8"));
    EXPECT_EQ(playlist.status, 200);
    EXPECT_NE(playlist.body.find("video/2"), std::string::npos) << playlist.body;
    EXPECT_EQ(get(target(9, "hls/audio.m3u8")).status, 404);
    EXPECT_EQ(get(target(9, "hls/audio/0")).status, 404);
    EXPECT_EQ(get(target(9, "hls/video/3")).status, 404);
    EXPECT_EQ(get(target(8, "hls/master.m3u8")).status, 404);  // no feed

    auto const init = get(target(9, "hls/video/0"));
    EXPECT_EQ(init.body, "INIT");
    EXPECT_EQ(init.header("content-length"), "4");
    EXPECT_EQ(init.header("content-type"), "application/octet-stream");
    EXPECT_EQ(feed->wanted_position(), std::nullopt);  // an initialisation segment asks for nothing
    EXPECT_EQ(get(target(9, "hls/video/1")).body, "SEGMENT-ZERO");
    EXPECT_EQ(feed->wanted_position(), 0.0);

    // A segment not written yet: the download is asked for its position, and the answer follows
    // the file.
    LoopClient client{address};
    client.send("GET " + target(9, "hls/video/2") + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(zorv::test::eventually([&] { return feed->wanted_position() == 4.0; }));
    zorv::test::write_file(work / "v1.m4s", "SEGMENT-ONE");
    EXPECT_EQ(parse_loop_answer(client.read_to_end()).body, "SEGMENT-ONE");
}

TEST_F(LoopbackFeedTest, SiteDownloadsServeTheirGrowingOutputAndItsRanges)
{
    auto feed = session_feed(4);
    auto const folder = temp / "site";
    std::filesystem::create_directories(folder);
    auto const content = zorv::test::Resource::generated(5000).bytes();
    zorv::test::write_file(folder / "clip.mp4.part", content);
    engine::SiteStreamFile output;
    output.size = 5000;
    output.format_id = "18";
    output.kind = "video";
    feed->set_site_files({output}, engine::SiteOutputPlace{folder, "clip"});

    auto const whole = get(target(4, "track/video"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-type"), "video/mp4");
    EXPECT_EQ(whole.header("content-length"), "5000");
    EXPECT_TRUE(whole.body == content);
    auto const ranged = get(target(4, "track/video"), "Range: bytes=4990-\r\n");
    EXPECT_EQ(ranged.header("content-range"), "bytes 4990-4999/5000");
    EXPECT_EQ(ranged.body, content.substr(4990));

    // A track whose segments are byte ranges of that output.
    engine::StreamTrack video;
    video.kind = "video";
    engine::StreamSegment piece;
    piece.range = std::pair<std::uint64_t, std::uint64_t>{100, 50};
    video.segments = {piece};
    feed->publish({video}, std::nullopt);
    EXPECT_EQ(get(target(4, "hls/video/0")).body, content.substr(100, 50));
}

// The same on a manager whose clock moves only when the test moves it.
class LoopbackFeedOnFakeClockTest : public LoopbackFeedTest {
protected:
    zorv::test::manager::ManagerOptions manager_options() override
    {
        auto o = options();
        o.clock = clock;
        return o;
    }

    std::shared_ptr<zorv::test::FakeClock> clock = std::make_shared<zorv::test::FakeClock>();
};

TEST_F(LoopbackFeedOnFakeClockTest, ATrackOfUnknownSizeGivesTheToolFourSecondsToTellIt)
{
    auto feed = session_feed(4);
    auto const folder = temp / "site";
    std::filesystem::create_directories(folder);
    auto const content = zorv::test::Resource::generated(300'000).bytes();
    zorv::test::write_file(folder / "clip.mp4.part", content);
    engine::SiteStreamFile output;
    output.format_id = "18";
    output.kind = "video";
    feed->set_site_files({output}, engine::SiteOutputPlace{folder, "clip"});

    auto const asked = clock->now();
    LoopClient client{address};
    client.send("GET " + target(4, "track/video") + " HTTP/1.1\r\n\r\n");
    // Each time the answer waits on the clock, the clock moves to the end of that wait: the head
    // comes only once the four seconds the answer gives the tool have passed on it.
    while (true) {
        ASSERT_TRUE(zorv::test::eventually([&] { return client.available() > 0 || clock->sleepers() > 0; },
                                           std::chrono::seconds{60}));
        if (client.available() > 0) break;
        auto const due = clock->next_deadline();
        if (due) clock->advance(*due - clock->now());
        ASSERT_LT(clock->now() - asked, std::chrono::seconds{10}) << "no answer";
    }
    auto const waited = clock->now() - asked;
    EXPECT_GE(waited, std::chrono::seconds{4});
    EXPECT_LT(waited, std::chrono::milliseconds{4100})  // then at the next look
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += client.read_exactly(1);
    auto const answer = parse_loop_answer(head);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), std::nullopt);  // the length is still open
    EXPECT_TRUE(client.read_exactly(content.size()) == content);
    // The tool is done: the answer ends at the file's end, which it sees at its next look.
    feed->update_site_file("18", std::nullopt, true);
    std::atomic<bool> ended{false};
    std::thread mover{[&] {
        while (!ended) {
            if (auto const due = clock->next_deadline()) clock->advance(*due - clock->now());
            std::this_thread::yield();
        }
    }};
    EXPECT_EQ(client.read_to_end(), "");
    ended = true;
    mover.join();
}

// The resident memory of this process, in bytes.
std::uint64_t loop_resident_bytes()
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

constexpr std::uint64_t LoopSparseSize = 2ULL << 30;  // 2 GiB: a SegmentBase track's one segment

// A session feed of one video track whose one segment is a sparse file ending in "TAIL".
void publish_sparse_segment(engine::LiveFeed& feed, std::filesystem::path const& path)
{
    {
        std::ofstream file{path, std::ios::binary};
        file.seekp(static_cast<std::streamoff>(LoopSparseSize - 4));
        file.write("TAIL", 4);
    }
    engine::StreamTrack video;
    video.kind = "video";
    video.segments = {loop_file_segment(path, 0)};
    feed.publish({video}, std::nullopt);
}

TEST_F(LoopbackFeedTest, AWholeVideoSegmentIsStreamedNotHeld)
{
    constexpr auto Size = LoopSparseSize;
    publish_sparse_segment(*session_feed(6), temp / "whole.mp4");

    auto const before = loop_resident_bytes();
    std::uint64_t peak = before;
    LoopClient client{address};
    client.send("GET " + target(6, "hls/video/0") + " HTTP/1.1\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += client.read_exactly(1);
    EXPECT_EQ(parse_loop_answer(head).header("content-length"), std::to_string(Size));
    std::vector<char> buffer(4 << 20);  // 2 GiB is a whole number of these
    for (std::uint64_t received = 0, reads = 0; received < Size; received += buffer.size(), ++reads) {
        client.read_into(buffer);
        if (reads % 16 == 0) peak = std::max(peak, loop_resident_bytes());
    }
    EXPECT_EQ(std::string_view(buffer.data() + buffer.size() - 4, 4), "TAIL");
    EXPECT_LT(peak - before, 64ULL << 20) << "resident memory grew by " << (peak - before);
}

TEST_F(LoopbackFeedTest, AnAnswerToAClientThatReadsNothingEndsWithTheSession)
{
    publish_sparse_segment(*session_feed(6), temp / "whole.mp4");
    LoopClient client{address};
    client.send("GET " + target(6, "hls/video/0") + " HTTP/1.1\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += client.read_exactly(1);
    // The client reads nothing more, so the server soon waits to send; the player closes.
    auto session = media->take_session(6);
    ASSERT_TRUE(session.has_value());
    session->token.cancel();
    std::vector<char> buffer(1 << 20);
    std::uint64_t received = 0;
    boost::system::error_code error;
    while (true) {
        auto const n = client.read_some(buffer, error);
        if (error || n == 0) break;
        received += n;
    }
    EXPECT_LT(received, LoopSparseSize);
}

}  // namespace
