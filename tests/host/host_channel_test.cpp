// zorv-host against the real channel: a manager opened on a data folder where the host looks for
// it (<XDG_DATA_HOME>/zorv), its listener started, and the host started as a browser starts it.
#include "core/base/json_value.hpp"
#include "core/ipc/listener.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/process.hpp"
#include "tests/support/async.hpp"
#include "tests/support/opened_manager.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace process = zorv_platform::process;
namespace settings = zorv_core::settings;
namespace store = zorv_core::store;
using namespace std::chrono_literals;

// Puts the body's length in front as four bytes in the machine's own byte order: a 22-byte body is
// preceded by 16 00 00 00 on a little-endian machine. The length counts the body alone, not these
// four bytes.
std::string message_frame(json::Value const& message)
{
    auto const body = json::dump(message);
    auto const length = static_cast<std::uint32_t>(body.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes + body;
}

class HostChannelTest : public zorv::test::OpenedManagerTest {
protected:
    void SetUp() override
    {
        auto o = options();
        // Must stay `zorv` under the folder that the test passes to the host as XDG_DATA_HOME, or
        // the host looks for ipc.json elsewhere.
        o.data_dir = temp / "zorv";
        auto opened = try_open(std::move(o));
        ASSERT_TRUE(opened) << opened.error();
        mgr = opened->manager;
        keep_parts(*opened);
        receiver.emplace(std::move(opened->events));
        auto s = mgr->settings();
        s.default_save_dir = download_dir().string();
        s.categories = settings::default_categories(s.default_save_dir, true);
        s.proxy.mode = "none";
        settings::apply_settings(*mgr->settings_snapshot(), s);
        zorv_core::ipc::start_browser_channel(channel_faces());
        // The host reads this file to find the port, so a host started before it exists would end
        // with an error instead of connecting.
        ASSERT_TRUE(zorv::test::eventually([&] { return fs::exists(temp / "zorv" / "ipc.json"); }));
    }

    // Runs `task` to its end on the test's context.
    void run(asio::awaitable<void> task) { zorv::test::run_async(io, std::move(task), 60s); }

    // The next message on the host's output, or nullopt when its output ended first.
    asio::awaitable<std::optional<json::Value>> read_message(process::Child& host)
    {
        std::vector<char> buffer(65'536);
        for (;;) {
            // Bytes left from an earlier call are tried before reading: one read may bring several
            // messages or only part of one, and waiting for more while a whole message is already
            // here could block for good.
            if (output.size() >= 4) {
                std::uint32_t length = 0;
                std::memcpy(&length, output.data(), 4);
                // Widened before adding: in 32 bits a length of 4294967295 plus 4 would wrap to 3
                // and pass as complete.
                if (output.size() >= 4 + std::size_t{length}) {
                    auto parsed = json::parse(std::string_view{output}.substr(4, length));
                    output.erase(0, 4 + std::size_t{length});
                    if (!parsed) throw std::runtime_error(parsed.error());
                    co_return std::move(*parsed);
                }
            }
            auto const n = co_await host.read_some(process::Stream::out, buffer);
            // A failed read counts as the end too, and an unfinished message still in `output` is
            // then not reported.
            if (!n || *n == 0) co_return std::nullopt;
            output.append(buffer.data(), *n);
        }
    }

    asio::io_context io;
    // Bytes read from the host but not yet taken as a message. It lives in the fixture because it
    // must carry over between calls of read_message, so it serves one host per test.
    std::string output;
};

TEST_F(HostChannelTest, aDownloadFrameEndsAsAFinishedDownload)
{
    auto const file = zorv::test::Resource::generated(100'000);
    server.route("/tool.zip", [&](auto const& r) { return serve_resource(r, file); });
    std::vector<std::optional<json::Value>> answers;
    std::optional<int> exit_code;
    std::vector<manager::ConnectedBrowser> connected;
    std::size_t changes = 0;
    // The coroutine uses the captures of a temporary lambda, which lives until this whole
    // statement ends; run() must therefore not return before the coroutine is done.
    run([&]() -> asio::awaitable<void> {
        process::Options options{.argv = {std::string{ZORV_HOST_PROGRAM}},
                                 .environment = {{"XDG_DATA_HOME", temp.path().string()}},
                                 .input = process::Input::pipe};
        auto const executor = co_await asio::this_coro::executor;
        auto host = process::Child::spawn(executor, std::move(options));
        // Failures in here are thrown, since the fatal ASSERT macros use a plain `return`, which a
        // coroutine does not allow.
        if (!host) throw std::runtime_error(host.error());
        json::Value const hello = {
            {"type", "hello"}, {"browser", "firefox"}, {"version", "128"}, {"extVersion", "1.0"}};
        json::Value const ping = {{"type", "ping"}, {"id", 7}};
        json::Value const download = {
            {"type", "download"}, {"id", "d1"}, {"url", server.url("/tool.zip")}, {"silent", true}};
        // All three messages go out in one write, so the host has to find the borders between them
        // itself.
        auto written = co_await host->write_input(message_frame(hello) + message_frame(ping) + message_frame(download));
        if (!written) throw std::runtime_error(written.error());
        for (int i = 0; i < 3; ++i) answers.push_back(co_await read_message(*host));
        // Taken while the host's input is still open, because closing it ends the connection and
        // takes the browser off the list.
        connected = mgr->browsers().connected();
        host->close_input();
        // The fourth read shows that nothing follows the three answers: it must give nullopt.
        answers.push_back(co_await read_message(*host));
        auto const status = co_await host->wait();
        if (!status) throw std::runtime_error(status.error());
        exit_code = status->code;
    }());

    ASSERT_EQ(answers.size(), 4u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ((*answers[0])["type"], "hello");
    EXPECT_EQ((*answers[0])["appVersion"], "1.0.0");
    EXPECT_TRUE((*answers[0])["config"].is_object());
    EXPECT_EQ(answers[1], (json::Value{{"appVersion", "1.0.0"}, {"id", 7}, {"type", "pong"}}));
    EXPECT_EQ(answers[2], (json::Value{{"accepted", true}, {"id", "d1"}, {"type", "verdict"}}));
    EXPECT_EQ(answers[3], std::nullopt);
    EXPECT_EQ(exit_code, 0);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].browser, "firefox");

    // Read without polling, as the accepted verdict has already come back; the transfer itself may
    // still be running, so its status is polled below.
    auto const rows = mgr->downloads().list_rows();
    ASSERT_EQ(rows.size(), 1u);
    auto const id = rows[0].id;
    EXPECT_TRUE(zorv::test::eventually([&] { return status(id) == store::DownloadStatus::completed; }));
    EXPECT_EQ(zorv::test::read_bytes(zorv_core::manager::save_path(*mgr->downloads().get_download(id))), file.bytes());
    // The end of the host's input ended the connection: the browser is no longer listed, and the
    // front end heard of it as it heard of the hello.
    EXPECT_TRUE(zorv::test::eventually([&] { return mgr->browsers().connected().empty(); }));
    EXPECT_TRUE(zorv::test::eventually([&] {
        // Added up outside the lambda, so that two changes seen in different polls, one in each,
        // still reach 2.
        changes += only<manager::ManagerEvent::IntegrationChanged>(events()).size();
        return changes >= 2;
    }));
}

}  // namespace
