// zorv-host as a browser runs it: a child with pipes for its standard streams, its data folder
// under a temporary XDG_DATA_HOME, and a stand-in for the program's listener that writes
// `ipc.json`, answers the handshake and speaks JSON lines.
#include "core/base/json_value.hpp"
#include "core/base/peer_proof.hpp"
#include "host/relay.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = zorv_core::json;
namespace process = zorv_platform::process;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string const FileToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
std::string const OtherToken(64, 'f');

std::string host_frame(std::string const& body)
{
    auto const length = static_cast<std::uint32_t>(body.size());
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes + body;
}

// Names this process as the program, so that the host's look at the process passes.
void write_ipc_file(fs::path const& data_home, std::uint16_t port, std::string const& token,
                    std::uint32_t pid = zorv_platform::process_id(),
                    json::Value const& exe = zorv_platform::executable_path().string())
{
    fs::create_directories(data_home / "zorv");
    json::Value const file = {{"exe", exe}, {"pid", pid}, {"port", port}, {"token", token}, {"version", "1.0.0"}};
    std::ofstream{data_home / "zorv" / "ipc.json"} << json::dump(file);
}

// The program's listener as the host sees it: one connection, the proof and the handshake
// against `token`, then every line it receives is kept and sent back, until the host ends its
// side.
struct StandIn {
    StandIn(asio::io_context& io, fs::path const& data_home, std::string accepted_token, std::string greeting = {})
        : acceptor{io, {asio::ip::address_v4::loopback(), 0}},
          token{std::move(accepted_token)},
          greeting{std::move(greeting)}
    {
        write_ipc_file(data_home, acceptor.local_endpoint().port(), FileToken);
        asio::co_spawn(io, serve(), asio::detached);
    }

    asio::awaitable<void> serve()
    {
        auto [accepted, socket] = co_await acceptor.async_accept(as_result);
        if (accepted) co_return;
        std::string pending;
        std::vector<char> buffer(65'536);
        bool proven = false;
        for (;;) {
            auto const [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_result);
            if (ec) break;
            pending.append(buffer.data(), n);
            std::string answer;
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                auto const line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (authenticated) {
                    lines.push_back(line);
                    answer += line + "\n";
                    continue;
                }
                if (auto const nonce = zorv_core::proof::nonce_of(line); !nonce.empty() && !proven) {
                    proven = true;
                    answer += zorv_core::proof::proof_line(token, nonce);
                    continue;
                }
                auto const hello = json::parse(line);
                if (!hello || *hello != json::Value{{"token", token}, {"type", "auth"}}) {
                    co_await asio::async_write(socket, asio::buffer(std::string{"{\"type\":\"auth\",\"ok\":false}\n"}),
                                               as_result);
                    co_return;
                }
                authenticated = true;
                // The first lines go out in the same write as the accepting line.
                answer += std::string{zorv_host::AcceptedLine} + greeting;
            }
            co_await asio::async_write(socket, asio::buffer(answer), as_result);
        }
        input_ended = true;
    }

    tcp::acceptor acceptor;
    std::string token;
    std::string greeting;
    std::vector<std::string> lines{};
    bool authenticated = false;  // the host sent the token
    bool input_ended = false;
};

// One run of the host: its data folder, the context the test and the stand-in run on, and what
// the host gave back.
struct Session {
    // Runs `task` to its end on the session's context; what it left running is stopped with it.
    void run(asio::awaitable<void> task) { zorv::test::run_async(io, std::move(task), 30s); }

    asio::awaitable<process::Child> start_host()
    {
        process::Options options{.argv = {std::string{ZORV_HOST_PROGRAM}},
                                 .environment = {{"XDG_DATA_HOME", data_home.path().string()}},
                                 .input = process::Input::pipe};
        auto const executor = co_await asio::this_coro::executor;
        auto child = process::Child::spawn(executor, std::move(options));
        if (!child) throw std::runtime_error(child.error());
        co_return std::move(*child);
    }

    // The next message on the host's output, or nullopt when its output ended first.
    asio::awaitable<std::optional<std::string>> read_frame(process::Child& host)
    {
        std::vector<char> buffer(65'536);
        for (;;) {
            if (output.size() >= 4) {
                std::uint32_t length = 0;
                std::memcpy(&length, output.data(), 4);
                if (output.size() >= 4 + std::size_t{length}) {
                    auto message = output.substr(4, length);
                    output.erase(0, 4 + std::size_t{length});
                    co_return message;
                }
            }
            auto const n = co_await host.read_some(process::Stream::out, buffer);
            if (!n || *n == 0) co_return std::nullopt;
            output.append(buffer.data(), *n);
        }
    }

    // Waits for the host's end; keeps its status and all it wrote to standard error.
    asio::awaitable<void> finish(process::Child& host)
    {
        auto const status = co_await host.wait();
        if (!status) throw std::runtime_error(status.error());
        exit_code = status->code;
        std::vector<char> buffer(4096);
        for (;;) {
            auto const n = co_await host.read_some(process::Stream::err, buffer);
            if (!n || *n == 0) break;
            errors.append(buffer.data(), *n);
        }
    }

    // Every path under the data folder, to see that the host created or left nothing.
    std::vector<fs::path> files() const
    {
        std::vector<fs::path> found;
        for (auto const& entry : fs::recursive_directory_iterator{data_home.path()}) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path ipc_file() const { return data_home / "zorv" / "ipc.json"; }

    zorv::test::TempFolder data_home;
    asio::io_context io;
    std::optional<StandIn> program{};
    std::string output{};  // read from the host and not yet taken as a message
    std::optional<int> exit_code{};
    std::string errors{};
};

TEST(HostProgramTest, relaysBothWaysInOrder)
{
    Session session;
    std::string const too_long(zorv_host::MaxLineBytes + 1, 'x');
    session.program.emplace(session.io, session.data_home.path(), FileToken, too_long + "\n{\"type\":\"config\"}\n");
    std::string const large = "[\"" + std::string(300'000, 'y') + "\"]";
    std::vector<std::optional<std::string>> received;
    session.run([&]() -> asio::awaitable<void> {
        auto host = co_await session.start_host();
        // The program's first line reaches the browser while the browser has said nothing: the
        // directions do not wait on each other.
        received.push_back(co_await session.read_frame(host));
        auto const messages = host_frame(R"({"type":"hello"})") + host_frame("") +
                              host_frame("{\"type\":\n\"ping\",\n\"id\":2}") + host_frame(large) +
                              host_frame(R"({"type":"show"})");
        auto send = [&]() -> asio::awaitable<void> {
            auto const written = co_await host.write_input(messages);
            if (!written) throw std::runtime_error(written.error());
        };
        auto echo = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i) received.push_back(co_await session.read_frame(host));
        };
        // Written and read at once: the large message fills the pipes on its way.
        co_await (send() && echo());
        host.close_input();
        received.push_back(co_await session.read_frame(host));
        co_await session.finish(host);
    }());

    // The large message is compared on its own, so that a failure does not print it.
    ASSERT_EQ(received.size(), 6u);
    EXPECT_TRUE(received[3] == large);
    received[3] = "large";
    std::vector<std::optional<std::string>> const expected = {
        R"({"type":"config"})", R"({"type":"hello"})", "{\"type\": \"ping\", \"id\":2}", "large",
        R"({"type":"show"})",   std::nullopt};
    EXPECT_EQ(received, expected);
    auto lines = session.program->lines;
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2] == large);
    lines[2] = "large";
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"hello"})", "{\"type\": \"ping\", \"id\":2}", "large",
                                               R"({"type":"show"})"}));
    // The end of the browser's input reached the program, whose close ended the host.
    EXPECT_TRUE(session.program->input_ended);
    EXPECT_EQ(session.exit_code, 0);
    EXPECT_EQ(session.errors,
              "zorv-host: dropped a message of 1048577 bytes from Zorv; a browser takes at most 1048576\n");
}

TEST(HostProgramTest, failuresEndWithOneLine)
{
    std::uint32_t const over = zorv_host::MaxFrameBytes + 1;
    std::string const over_limit{reinterpret_cast<char const*>(&over), 4};
    struct Case {
        char const* name;
        void (*arrange)(Session&);
        std::string input;  // what the browser writes
        std::string error;  // the start of the one line on standard error; {ipc} is the file's path
    };
    Case const cases[] = {
        {"no ipc.json", [](Session&) {}, "", "zorv-host: {ipc} is missing (is Zorv running?)\n"},
        {"an ipc.json whose process has ended",
         [](Session& s) {
             pid_t const ended = ::fork();
             if (ended == 0) ::_exit(0);
             ::waitpid(ended, nullptr, 0);
             auto const pid = static_cast<std::uint32_t>(ended);
             s.program.emplace(s.io, s.data_home.path(), FileToken);
             write_ipc_file(s.data_home.path(), s.program->acceptor.local_endpoint().port(), FileToken, pid);
         },
         "", "zorv-host: Zorv is not running (the process "},
        {"an ipc.json naming a process of another program",
         [](Session& s) {
             s.program.emplace(s.io, s.data_home.path(), FileToken);
             write_ipc_file(s.data_home.path(), s.program->acceptor.local_endpoint().port(), FileToken,
                            zorv_platform::process_id(), "/usr/bin/true");
         },
         "", "zorv-host: Zorv is not running (the process "},
        {"a stale ipc.json",
         [](Session& s) {
             // A port that was free a moment ago, as a program that has ended leaves it.
             auto const port = tcp::acceptor{s.io, {asio::ip::address_v4::loopback(), 0}}.local_endpoint().port();
             write_ipc_file(s.data_home.path(), port, FileToken);
         },
         "", "zorv-host: cannot connect to Zorv at 127.0.0.1:"},
        {"an ipc.json naming port 0", [](Session& s) { write_ipc_file(s.data_home.path(), 0, FileToken); }, "",
         "zorv-host: {ipc} names no port from 1 to 65535\n"},
        {"a listener without the token", [](Session& s) { s.program.emplace(s.io, s.data_home.path(), OtherToken); },
         "", "zorv-host: refused to send the token: the program listening there does not know the token\n"},
        {"a frame over 16 MiB", [](Session& s) { s.program.emplace(s.io, s.data_home.path(), FileToken); },
         host_frame("[1]") + over_limit + "[2]",
         "zorv-host: the browser sent a message of 16777217 bytes; the limit is 16777216\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        c.arrange(session);
        auto const before = session.files();
        std::optional<std::string> message;
        session.run([&]() -> asio::awaitable<void> {
            auto host = co_await session.start_host();
            // The host may have ended already; what it did not read does not matter then.
            if (!c.input.empty()) (void)co_await host.write_input(c.input);
            message = co_await session.read_frame(host);
            co_await session.finish(host);
        }());

        auto expected = c.error;
        if (auto const at = expected.find("{ipc}"); at != std::string::npos) {
            expected.replace(at, 5, session.ipc_file().string());
        }
        EXPECT_EQ(session.exit_code, 1);
        EXPECT_EQ(session.errors.substr(0, expected.size()), expected);
        EXPECT_EQ(std::count(session.errors.begin(), session.errors.end(), '\n'), 1) << session.errors;
        EXPECT_EQ(session.errors.find(FileToken), std::string::npos);
        EXPECT_EQ(message, std::nullopt);
        // Nothing written, not even the data folder when it was missing.
        EXPECT_EQ(session.files(), before);
        // No listener got the token.
        if (session.program && c.input.empty()) {
            EXPECT_FALSE(session.program->authenticated);
        }
    }
}

}  // namespace
