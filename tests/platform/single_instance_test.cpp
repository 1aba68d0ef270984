#include "platform/desktop/single_instance.hpp"

#include "platform/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace desktop = zorv_platform::desktop;
using namespace std::chrono_literals;
using desktop::ClaimFailure;
using desktop::SingleInstance;

constexpr uid_t Nobody = 65534;

// A later start's words: a password in an address is exactly what must reach no one else.
std::vector<std::string> const LaterArgs{"/usr/bin/zorv", "--add", "https://user:secret@example.test/a.zip"};

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(char const* name, std::optional<std::string> const& value) : name_{name}
    {
        if (char const* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    void set(std::optional<std::string> const& value)
    {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    char const* name_;
    std::optional<std::string> old_;
};

// A socket at `path` that takes connections into its backlog and never reads or answers.
int silent_listener(fs::path const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds the single-instance lock of `folder` the way a running first start does.
int hold_lock(fs::path const& folder)
{
    int const fd = ::open((folder / "zorv-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The guard's folder inside a test's temporary one, private as the guard requires.
fs::path guard_folder(zorv::test::TempFolder const& temp)
{
    auto const folder = temp / "run";
    EXPECT_TRUE(zorv_platform::create_private_folder(folder));
    return folder;
}

std::string joined(std::vector<std::string> const& fields)
{
    std::string out;
    for (auto const& field : fields) out += field + '\0';
    return out;
}

TEST(SingleInstanceTest, laterStartHandsItsArgumentsToTheFirst)
{
    zorv::test::TempFolder temp;
    auto const folder = guard_folder(temp);
    auto first = SingleInstance::claim(folder, {"/usr/bin/zorv"}, "/");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(*first != nullptr);
    std::vector<std::string> received;
    std::string received_cwd;
    (*first)->on_second_start = [&](std::vector<std::string> args, std::string cwd) {
        received = std::move(args);
        received_cwd = std::move(cwd);
    };

    std::atomic<bool> done{false};
    std::optional<zorv::Expected<std::unique_ptr<SingleInstance>, desktop::ClaimError>> later;
    std::thread second{[&] {
        later.emplace(SingleInstance::claim(folder, LaterArgs, "/home/someone"));
        done = true;
    }};
    // The first answers from its main loop, which this thread turns.
    bool const answered = zorv::test::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
        }
        return done.load();
    });
    second.join();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(*later) << later->error().message;
    EXPECT_TRUE(**later == nullptr) << "the later start became a first";
    EXPECT_EQ(received, LaterArgs);
    EXPECT_EQ(received_cwd, "/home/someone");
}

TEST(SingleInstanceTest, laterStartGivesUpWhenTheFirstDoesNotAnswer)
{
    zorv::test::TempFolder temp;
    auto const folder = guard_folder(temp);
    int const lock = hold_lock(folder);
    ASSERT_GE(lock, 0);
    int const listener = silent_listener(folder / "zorv-instance.sock");
    ASSERT_GE(listener, 0);

    auto const started = std::chrono::steady_clock::now();
    auto later = SingleInstance::claim(folder, LaterArgs, "/home/someone", 300ms);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ClaimFailure::no_answer);
    EXPECT_EQ(later.error().message, "the running Zorv did not answer");
    // The wait can only be longer than asked on a busy machine, never shorter; the upper bound is
    // a hang guard only, since without its limit the later start would wait for ever.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 60s);

    // What it sent still waits in the connection, whole, for a first that comes round to it.
    int const connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(connection, 0);
    std::string sent(4096, '\0');
    auto const n = ::recv(connection, sent.data(), sent.size(), 0);
    ASSERT_GT(n, 0);
    sent.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(sent, joined({"/home/someone", LaterArgs[0], LaterArgs[1], LaterArgs[2]}));
    ::close(connection);
    ::close(listener);
    ::close(lock);
}

// The socket's folder is private, so only a flaw elsewhere could put another user's listener
// there; the later start still refuses to talk to one.
TEST(SingleInstanceTest, laterStartSendsNothingToAnotherUsersListener)
{
    if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to make";
    zorv::test::TempFolder temp;
    auto const folder = guard_folder(temp);
    int const lock = hold_lock(folder);
    ASSERT_GE(lock, 0);
    auto const socket_path = folder / "zorv-instance.sock";

    {
        SCOPED_TRACE("a socket file of another user");
        int const listener = silent_listener(socket_path);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::lchown(socket_path.c_str(), Nobody, Nobody), 0);
        auto later = SingleInstance::claim(folder, LaterArgs, "/", 300ms);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().kind, ClaimFailure::unavailable);
        EXPECT_EQ(later.error().message, socket_path.string() + " is not a socket of this user");
        pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
        EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "it connected";
        ::close(listener);
        fs::remove(socket_path);
    }
    {
        SCOPED_TRACE("a listener process of another user behind a socket file of ours");
        // The child binds as this user, then becomes another before it listens: the listener's
        // credentials are the ones it listened with. It reports how many bytes reached it.
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(10);
            int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
            if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) ::_exit(2);
            if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
            (void)!::write(ready[1], "r", 1);
            int const connection = ::accept(fd, nullptr, nullptr);
            std::size_t total = 0;
            char buffer[256];
            for (ssize_t n = 0; (n = ::read(connection, buffer, sizeof buffer)) > 0;)
                total += static_cast<std::size_t>(n);
            auto const text = std::to_string(total);
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(report[1]);
        char signal = 0;
        ASSERT_EQ(::read(ready[0], &signal, 1), 1) << "the listener did not start";
        auto later = SingleInstance::claim(folder, LaterArgs, "/", 300ms);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().kind, ClaimFailure::unavailable);
        EXPECT_EQ(later.error().message, socket_path.string() + " is served by another user");
        std::string received(16, '\0');
        auto const n = ::read(report[0], received.data(), received.size());
        received.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(received, "0");
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(ready[0]);
        ::close(report[0]);
    }
    ::close(lock);
}

// Without $XDG_RUNTIME_DIR the guard lives in the shared temporary folder, where another user may
// have made our usual name first: the guard then goes to a folder of its own, which later starts
// find through the record.
TEST(SingleInstanceTest, runtimeFolderIsNeverOneAnotherUserCouldReach)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const& usual, fs::path const& elsewhere)> plant;
        bool usual_taken;
        bool needs_root = false;
    };
    auto folder_with = [](fs::perms mode) {
        return [mode](fs::path const& usual, fs::path const&) {
            fs::create_directory(usual);
            fs::permissions(usual, mode, fs::perm_options::replace);
        };
    };
    Case const cases[] = {
        {"the name is free", [](fs::path const&, fs::path const&) {}, false},
        {"our own folder from an earlier run", folder_with(fs::perms::owner_all), false},
        {"a folder open to everyone", folder_with(fs::perms::all), true},
        {"a link to a private folder",
         [](fs::path const& usual, fs::path const& elsewhere) { fs::create_directory_symlink(elsewhere, usual); },
         true},
        {"another user's private folder",
         [](fs::path const& usual, fs::path const&) {
             fs::create_directory(usual);
             fs::permissions(usual, fs::perms::owner_all, fs::perm_options::replace);
             ASSERT_EQ(::chown(usual.c_str(), Nobody, Nobody), 0);
         },
         true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "not root: the case \"" << c.name << "\" is left out\n";
            continue;
        }
        zorv::test::TempFolder temp;
        // Written with a closing slash, as it often is: the record must still be found.
        ScopedVariable const tmpdir{"TMPDIR", temp.path().string() + "/"};
        ScopedVariable const runtime{"XDG_RUNTIME_DIR", std::nullopt};
        auto const usual = temp / ("zorv-" + std::to_string(::getuid()));
        ASSERT_TRUE(zorv_platform::create_private_folder(temp / "elsewhere"));
        ASSERT_TRUE(zorv_platform::create_private_folder(temp / "data"));
        auto const record = temp / "data" / ".runtime-folder";
        c.plant(usual, temp / "elsewhere");

        auto const folder = SingleInstance::runtime_folder(record);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_TRUE(zorv_platform::check_private_folder(*folder));
        if (!c.usual_taken) {
            EXPECT_EQ(*folder, usual);
            EXPECT_FALSE(fs::exists(record));
            continue;
        }
        EXPECT_EQ(folder->parent_path(), temp.path());
        EXPECT_NE(*folder, usual);
        EXPECT_NE(*folder, temp / "elsewhere");
        EXPECT_EQ(zorv::test::file_bytes(record), folder->string());
        auto const again = SingleInstance::runtime_folder(record);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *folder) << "a later start would not find the first";
        // The guard itself refuses the taken folder as well.
        auto claimed = SingleInstance::claim(usual, LaterArgs, "/");
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().kind, ClaimFailure::unavailable);
    }
}

TEST(SingleInstanceTest, runtimeDirectoryOfTheSessionIsUsedOnlyWhenPrivate)
{
    zorv::test::TempFolder temp;
    ScopedVariable const tmpdir{"TMPDIR", temp.path().string()};
    auto const session = temp / "run";
    ASSERT_TRUE(zorv_platform::create_private_folder(session));
    auto const record = temp / ".runtime-folder";
    {
        ScopedVariable const runtime{"XDG_RUNTIME_DIR", session.string()};
        auto const folder = SingleInstance::runtime_folder(record);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, session);
    }
    fs::permissions(session, fs::perms::all, fs::perm_options::replace);
    {
        ScopedVariable const runtime{"XDG_RUNTIME_DIR", session.string()};
        auto const folder = SingleInstance::runtime_folder(record);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, temp / ("zorv-" + std::to_string(::getuid())));
    }
}

}  // namespace
