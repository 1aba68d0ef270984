#include "core/ipc/listener.hpp"

#include "tests/core/ipc/channel_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include "platform/program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

namespace zt = zorv::test;
namespace ipc = zorv_core::ipc;
namespace fs = std::filesystem;

namespace {

class IpcListener : public zt::ChannelTest {};

}  // namespace

// The file the host program reads: private, compact, its five members in byte order of their
// names and no line end; launch.lock is gone once it is in place. A second start draws a new
// token and replaces the file, and the new token opens the new port.
TEST_F(IpcListener, publishesPortAndTokenPrivatelyAndReplacesThemAtTheNextStart)
{
    open();
    zt::write_file(data_dir() / "launch.lock", "");
    auto const first = listen();

    // Deleted right after the file is in place.
    EXPECT_TRUE(zt::eventually([&] { return !fs::exists(data_dir() / "launch.lock"); }));
    EXPECT_EQ(fs::status(data_dir() / "ipc.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(std::regex_match(first.token, std::regex{"[0-9a-f]{64}"})) << first.token;
    EXPECT_NE(first.port, 0);
    auto const exe = zorv_core::json::dump(zorv_platform::executable_path().string());
    EXPECT_EQ(first.text, fmt::format(R"({{"exe":{},"pid":{},"port":{},"token":"{}","version":"1.0.0"}})", exe,
                                      zorv_platform::process_id(), first.port, first.token));
    EXPECT_TRUE(zt::IpcClient::connect(first.port).handshake(first.token));

    ipc::start_browser_channel(channel_faces());
    std::optional<zt::IpcInfo> second;
    ASSERT_TRUE(zt::eventually([&] {
        second = zt::read_ipc_info(data_dir());
        return second && second->token != first.token;
    }));
    EXPECT_EQ(fs::status(data_dir() / "ipc.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(zt::IpcClient::connect(second->port).handshake(second->token));
    // Each listener knows only its own token.
    if (second->port != first.port) {
        EXPECT_FALSE(zt::IpcClient::connect(second->port).handshake(first.token));
    }
    // No temporary file of either write is left beside it.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{data_dir()}) {
        if (entry.path().filename().string().starts_with("ipc.json")) names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"ipc.json"});
}

// At a clean exit the program takes its own file away, and only its own: a file that a later
// start wrote stays.
TEST_F(IpcListener, theExitRemovesOnlyItsOwnFile)
{
    open();
    auto const info = listen();
    zt::write_file(data_dir() / "ipc.json", std::string{R"({"pid":1,"port":)"} + std::to_string(info.port) + "}");
    ipc::remove_own_ipc_file(data_dir());
    EXPECT_TRUE(fs::exists(data_dir() / "ipc.json"));
    zt::write_file(data_dir() / "ipc.json", info.text);
    ipc::remove_own_ipc_file(data_dir());
    EXPECT_FALSE(fs::exists(data_dir() / "ipc.json"));
    ipc::remove_own_ipc_file(data_dir());  // nothing there: nothing happens
}

// A listener that cannot publish its port gives up: the error is logged under the manager's
// target and the file stays as it was.
TEST_F(IpcListener, aStartThatCannotWriteTheFileIsLoggedAndEnds)
{
    open();
    fs::create_directories(data_dir() / "ipc.json" / "in-the-way");
    zt::LogCapture log{"zorv_core::manager"};
    ipc::start_browser_channel(channel_faces());
    ASSERT_TRUE(zt::eventually([&] { return log.any_contains("browser IPC server failed: "); })) << log.dump();
    EXPECT_TRUE(fs::is_directory(data_dir() / "ipc.json"));
}

// Whether the server has neither written to nor closed the connection yet.
bool still_waiting(zt::IpcClient const& client)
{
    char byte = 0;
    return ::recv(client.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Peers that have not passed the handshake wait at most 32 at a time, however long the handshake
// may take: of 40 that send nothing, the 33rd and later are closed as they come, with nothing
// written. A browser that had connected before goes on, and one that connects once a place is
// free passes the handshake.
TEST_F(IpcListener, atMost32PeersWaitForTheirHandshake)
{
    auto const info = listen({.handshake_limit = std::chrono::minutes{10}});
    auto browser = authenticated();
    std::vector<zt::IpcClient> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(zt::IpcClient::connect(info.port));
    for (std::size_t i = 32; i < idle.size(); ++i) {
        ASSERT_EQ(idle[i].read_until_closed(), "") << "connection " << i + 1;
    }
    // Accepted in the order they came, so the first 32 were let in before any was turned away.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(still_waiting(idle[i])) << "connection " << i + 1;
    EXPECT_EQ(lines_before_pong(browser), std::vector<std::string>{});

    idle[0].close();
    EXPECT_TRUE(zt::eventually([&] { return zt::IpcClient::connect(info.port).handshake(info.token); }));
    // The ones still waiting are judged as ever once they speak.
    EXPECT_TRUE(idle[1].handshake(info.token));
    EXPECT_FALSE(idle[2].handshake(std::string(info.token.size(), '0')));
}

TEST(IpcFile, theExecutableIsNullWhenUnknownAndItsPathIsValidUtf8)
{
    EXPECT_EQ(ipc::ipc_file_text("", 7, 4242, "ab", "2.0"),
              R"({"exe":null,"pid":7,"port":4242,"token":"ab","version":"2.0"})");
    EXPECT_EQ(ipc::ipc_file_text("/opt/Zo\"rv\\\xc3\xa9/zorv\xff", 1, 2, "t", "v"),
              "{\"exe\":\"/opt/Zo\\\"rv\\\\\xc3\xa9/"
              "zorv\xef\xbf\xbd\",\"pid\":1,\"port\":2,\"token\":\"t\",\"version\":\"v\"}");
}

TEST(IpcPeer, onlyTheLoopbackNetworkMayConnect)
{
    struct Row {
        char const* address;
        bool allowed;
    };
    Row const rows[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true},    {"127.255.255.254", true},   {"::1", true},
        {"10.0.0.1", false}, {"128.0.0.1", false},   {"0.0.0.0", false},          {"::", false},
        {"::2", false},      {"192.168.1.2", false}, {"::ffff:127.0.0.1", false},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(ipc::is_loopback_peer(boost::asio::ip::make_address(row.address)), row.allowed) << row.address;
    }
}
