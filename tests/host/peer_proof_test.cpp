// The proof a listener on the channel's port must give before the token leaves: the answer's
// rules, and the checks of the host and of the background-start guard against listeners in
// forked children (of this user, of another user, with a process id that has ended).
#include "core/base/peer_proof.hpp"
#include "core/base/json_value.hpp"
#include "host/proof.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"
#include "tests/support/async.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = zorv_core::json;
namespace proof = zorv_core::proof;
namespace process = zorv_platform::process;
using namespace std::chrono_literals;

// Written to every ipc.json of these tests, whatever token the listener itself holds, and then
// searched for in what the listener received.
std::string const Token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
std::string const Nonce(64, 'a');
// The uid and gid of "nobody" on Debian.
constexpr uid_t Stranger = 65534;

TEST(PeerProofTest, answerIsTheHmacOfTheNonceUnderTheToken)
{
    // HMAC-SHA256("key", "nonce"), as `openssl dgst -sha256 -hmac key` gives it.
    EXPECT_EQ(proof::proof_for("key", "nonce"), "70b679792b5c61aa28ed9db27d5d9b9d43c3afde0804ce1524823f13e2945ece");
    // The request ends in a newline, while nonce_of takes the line without it, hence the one
    // character cut off below.
    auto const request = proof::prove_line(Nonce);
    EXPECT_EQ(proof::nonce_of(request.substr(0, request.size() - 1)), Nonce);

    auto const right = proof::proof_line(Token, Nonce);
    struct Case {
        char const* name;
        std::string received;
        proof::Answer answer;
    };
    // `incomplete` asks the caller to read on, as with the first 20 characters of a proof, which
    // hold no newline yet. The endless line has no newline either, but is one byte over the limit
    // and must be refused, or the caller would go on reading without bound.
    Case const cases[] = {
        {"the right proof", right, proof::Answer::proven},
        {"the right proof in pieces", right.substr(0, 20), proof::Answer::incomplete},
        {"a proof under another token", proof::proof_line(std::string(64, 'f'), Nonce), proof::Answer::refused},
        {"a proof of another nonce", proof::proof_line(Token, std::string(64, 'b')), proof::Answer::refused},
        {"the auth answer of an old program", "{\"type\":\"auth\",\"ok\":false}\n", proof::Answer::refused},
        {"no JSON", "hello\n", proof::Answer::refused},
        {"an endless line", std::string(proof::MaxProofLineBytes + 1, ' '), proof::Answer::refused},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(proof::judge_answer(c.received, Token, Nonce), c.answer) << c.name;
    }
    // Only a nonce of the right form is answered.
    EXPECT_EQ(proof::nonce_of(R"({"nonce":"abc","type":"prove"})"), "");
    EXPECT_EQ(proof::nonce_of(R"({"token":"x","type":"auth"})"), "");
}

// A listener in a forked child, optionally run as another user: it answers a proof request
// with the HMAC under `token` and keeps everything a peer sends after it, which the test reads
// once the child has been ended.
class ForkedListener {
public:
    // Returns only when the child is listening or has failed, so a test may connect at once. A
    // child that could not change its user or bind leaves port() at 0, which the tests check
    // before going on.
    ForkedListener(std::string const& token, std::optional<uid_t> user)
    {
        int port_pipe[2];
        int seen_pipe[2];
        if (::pipe(port_pipe) != 0 || ::pipe(seen_pipe) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(port_pipe[0]);
            ::close(seen_pipe[0]);
            // serve() loops until the child is killed or exits by itself. The child leaves through
            // _exit, so that it neither runs the test program's exit handlers nor flushes its
            // copied output buffers a second time.
            serve(token, user, port_pipe[1], seen_pipe[1]);
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(seen_pipe[1]);
        seen_ = seen_pipe[0];
        std::uint16_t port = 0;
        // The parent's own write end is closed by now, so a child that dies before reporting gives
        // an end of file here instead of a read that blocks forever.
        if (::read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(port_pipe[0]);
        port_ = port;
    }
    // A copy would kill the same child and close the same descriptor twice.
    ForkedListener(ForkedListener const&) = delete;
    ForkedListener& operator=(ForkedListener const&) = delete;
    ~ForkedListener()
    {
        end();
        ::close(seen_);
    }

    std::uint16_t port() const { return port_; }
    // Gives 0 once seen() has ended the child, so take it before that.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // Ends the child and gives what it received after its answers.
    std::string seen()
    {
        // The child holds the write end of the pipe, so the loop below would never meet its end
        // while the child lives. What the child had already written stays readable after the kill.
        end();
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(seen_, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    static void serve(std::string const& token, std::optional<uid_t> user, int port_out, int seen_out)
    {
        // The group changes first: after setuid the process is no longer root and setgid would be
        // refused.
        if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(1);
        int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port lets the kernel pick a free one, which getsockname then reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ::_exit(1);
        std::uint16_t const port = ntohs(address.sin_port);
        if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(port_out);
        for (;;) {
            int const peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0) ::_exit(1);
            std::string received;
            char buffer[4096];
            bool answered = false;
            for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
                received.append(buffer, static_cast<std::size_t>(n));
                auto const end = received.find('\n');
                // Only the first line is taken as a proof request. Without `answered`, a later
                // line such as the one carrying the token would be answered and erased, and the
                // test would not see it.
                if (answered || end == std::string::npos) continue;
                answered = true;
                auto const answer = proof::proof_line(token, proof::nonce_of(received.substr(0, end)));
                if (::write(peer, answer.data(), answer.size()) < 0) break;
                // Removes the request but keeps what came with it: if one read brings the request
                // and an auth line, the auth line stays in `received`.
                received.erase(0, end + 1);
            }
            // Reached when the peer closes or an answer cannot be written. Bytes from a peer that
            // never finished a line are passed on as well.
            if (::write(seen_out, received.data(), received.size()) < 0) ::_exit(1);
            ::close(peer);
        }
    }

    void end()
    {
        // Lets both seen() and the destructor call this, and keeps kill from getting 0, which
        // would signal the test's whole process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    pid_t pid_ = 0;
    int seen_ = -1;
    std::uint16_t port_ = 0;
};

// A process id that no process has any more.
std::uint32_t ended_pid()
{
    // The child must be waited for, since an ended child that has not been reaped still occupies
    // its id.
    pid_t const child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

// `exe` is a JSON value rather than a string so that a row can pass null for an unknown path. The
// temporary stream closes at the end of its statement, so the file is complete on return.
void write_ipc_file(fs::path const& data_folder, std::uint16_t port, std::uint32_t pid, json::Value const& exe)
{
    fs::create_directories(data_folder);
    json::Value const file = {{"exe", exe}, {"pid", pid}, {"port", port}, {"token", Token}, {"version", "1.0.0"}};
    std::ofstream{data_folder / "ipc.json"} << json::dump(file);
}

bool may_change_user() { return ::geteuid() == 0; }

TEST(PeerProofTest, backgroundGuardCountsOnlyAProvenProgram)
{
    // Matches the listener as well: the child is forked without an exec and so runs this same
    // executable.
    auto const program = zorv_platform::executable_path().string();
    struct Case {
        char const* name;
        std::string token;          // the listener's
        std::optional<uid_t> user;  // the listener's, when not ours
        int pid;                    // 0: the listener's, 1: one that has ended, 2: this process's
        json::Value exe;
        bool proven;
    };
    // Each refused row differs from the first one in a single field, so a wrong result points to
    // the check on that field. In the last row the process is alive and runs the right program,
    // yet the caller's own id must not count.
    Case const cases[] = {
        {"the program itself", Token, std::nullopt, 0, program, true},
        {"no path known", Token, std::nullopt, 0, nullptr, true},
        {"a listener without the token", std::string(64, 'f'), std::nullopt, 0, program, false},
        {"a listener of another user", Token, Stranger, 0, program, false},
        {"a process id that has ended", Token, std::nullopt, 1, program, false},
        {"a process running another program", Token, std::nullopt, 0, "/usr/bin/true", false},
        {"this process's own id", Token, std::nullopt, 2, program, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.user && !may_change_user()) {
            std::cout << "skipped \"" << c.name << "\": only root can listen as another user\n";
            continue;
        }
        zorv::test::TempFolder home;
        ForkedListener listener{c.token, c.user};
        ASSERT_NE(listener.port(), 0);
        auto const pid = c.pid == 0 ? listener.pid() : c.pid == 1 ? ended_pid() : zorv_platform::process_id();
        write_ipc_file(home.path(), listener.port(), pid, c.exe);
        EXPECT_EQ(zorv_host::proven_program_running(home.path(), 500ms, 2000ms), c.proven);
        // The guard never sends the token, proven or not.
        EXPECT_EQ(listener.seen().find(Token), std::string::npos);
    }
}

TEST(PeerProofTest, hostKeepsTheTokenFromAListenerOfAnotherUser)
{
    if (!may_change_user()) GTEST_SKIP() << "only root can listen as another user";
    zorv::test::TempFolder data_home;
    // The stranger even knows the token: the owner of the port alone turns it away.
    ForkedListener stranger{Token, Stranger};
    ASSERT_NE(stranger.port(), 0);
    // Names this process, not the stranger, so that the process check passes and only the port's
    // owner is left as a reason to refuse.
    write_ipc_file(data_home / "zorv", stranger.port(), zorv_platform::process_id(),
                   zorv_platform::executable_path().string());

    asio::io_context io;
    std::optional<int> code;
    std::string errors;
    auto run_host = [&]() -> asio::awaitable<void> {
        process::Options options;
        options.argv = {std::string{ZORV_HOST_PROGRAM}};
        options.environment = {{"XDG_DATA_HOME", data_home.path().string()}};
        options.input = process::Input::pipe;
        auto host = process::Child::spawn(co_await asio::this_coro::executor, std::move(options));
        if (!host) throw std::runtime_error(host.error());
        // Nothing is written to the host's input and it is not closed here, so the host must end
        // by itself. Its error output is read afterwards, which works as long as the text fits in
        // the pipe; a host blocked on a full pipe would never end.
        auto const status = co_await host->wait();
        if (!status) throw std::runtime_error(status.error());
        code = status->code;
        std::vector<char> buffer(4096);
        for (;;) {
            auto const n = co_await host->read_some(process::Stream::err, buffer);
            if (!n || *n == 0) break;
            errors.append(buffer.data(), *n);
        }
    };
    zorv::test::run_async(io, run_host(), 30s);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(errors, "zorv-host: refused to send the token: the port is held by another user (uid 65534)\n");
    // Stricter than looking for the token: nothing at all may follow a proof request. The request
    // itself would not show, as the child erases it.
    EXPECT_EQ(stranger.seen(), "");
}

}  // namespace
