#include "platform/instance_lock.hpp"

#include "platform/process.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace process = zorv_platform::process;
using namespace std::chrono_literals;
using zorv_platform::InstanceLock;
using zorv_platform::LockFailure;

constexpr auto Deadline = 10s;

std::optional<std::string> find_program(char const* name)
{
    auto const found = process::run_blocking({.argv = {"sh", "-c", std::string{"command -v "} + name}}, Deadline);
    if (!found || !found->status.success() || found->out.empty()) {
        return std::nullopt;
    }
    return found->out.substr(0, found->out.find('\n'));
}

TEST(InstanceLockTest, secondHolderInOneProcessIsRefusedUntilTheFirstGoes)
{
    zorv::test::TempFolder folder;
    auto first = InstanceLock::take(folder.path());
    ASSERT_TRUE(first) << first.error().message;

    // flock belongs to the open file description, so a second open here counts as another holder.
    auto second = InstanceLock::take(folder.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, LockFailure::already_running);
    EXPECT_EQ(second.error().message, "Zorv is already running");

    // A moved lock stays held; the moved-from object gives nothing up when it goes.
    std::optional<InstanceLock> moved{std::move(*first)};
    {
        auto gone = std::move(first);
    }
    EXPECT_FALSE(InstanceLock::take(folder.path()));

    moved.reset();
    auto third = InstanceLock::take(folder.path());
    EXPECT_TRUE(third) << third.error().message;
}

// A run that is still ending (saving its downloads) holds the folder for a moment after the user
// started the program again: the new start waits for it, 250 ms at a time, for 5 s in all.
TEST(InstanceLockTest, waitingTakesTheLockOnceItsHolderLetsGo)
{
    struct Case {
        char const* name;
        int released_after;  // pauses before the holder lets go; 0: no holder, -1: never
        bool folder_exists;
        bool taken;
        std::size_t pauses;
    };
    Case const cases[] = {
        {"free from the start", 0, true, true, 0},
        {"let go after three pauses", 3, true, true, 3},
        {"let go during the last pause", 20, true, true, 20},
        {"never let go", -1, true, false, 20},
        {"no folder: nothing to wait for", 0, false, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder temp;
        auto const folder = c.folder_exists ? temp.path() : temp / "missing";
        std::optional<InstanceLock> holder;
        if (c.released_after != 0) {
            auto held = InstanceLock::take(folder);
            ASSERT_TRUE(held);
            holder.emplace(std::move(*held));
        }
        std::vector<std::chrono::milliseconds> pauses;
        auto lock = InstanceLock::take_waiting(folder, {.sleep = [&](std::chrono::milliseconds pause) {
                                                   pauses.push_back(pause);
                                                   if (std::cmp_equal(pauses.size(), c.released_after)) holder.reset();
                                               }});
        EXPECT_EQ(lock.has_value(), c.taken);
        if (!lock) {
            EXPECT_EQ(lock.error().kind, c.folder_exists ? LockFailure::already_running : LockFailure::cannot_open);
        }
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, 250ms));
    }
}

TEST(InstanceLockTest, lockFileIsPrivateAndItsContentsStay)
{
    zorv::test::TempFolder folder;
    auto const file = folder / "zorv.lock";
    {
        auto lock = InstanceLock::take(folder.path());
        ASSERT_TRUE(lock) << lock.error().message;
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // An existing file is used as it is, never truncated.
    std::filesystem::resize_file(file, 5);
    {
        auto lock = InstanceLock::take(folder.path());
        ASSERT_TRUE(lock) << lock.error().message;
    }
    EXPECT_EQ(std::filesystem::file_size(file), 5u);
}

TEST(InstanceLockTest, folderThatCannotHoldTheFileIsAnOpenFailure)
{
    zorv::test::TempFolder folder;
    auto lock = InstanceLock::take(folder / "missing");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockFailure::cannot_open);
    EXPECT_EQ(lock.error().message, "No such file or directory (os error 2)");
}

// util-linux's flock(1) takes the same kind of lock from another process.
TEST(InstanceLockTest, anotherProcessIsRefusedBothWays)
{
    auto const flock = find_program("flock");
    if (!flock) {
        GTEST_SKIP() << "flock(1) is not installed";
    }
    zorv::test::TempFolder folder;
    auto const file = (folder / "zorv.lock").string();
    constexpr int Conflict = 75;
    auto other_tries = [&] {
        auto const result = process::run_blocking(
            {.argv = {*flock, "--nonblock", "--conflict-exit-code", std::to_string(Conflict), file, "true"}}, Deadline);
        EXPECT_TRUE(result) << result.error();
        return result ? result->status.code.value_or(-1) : -1;
    };

    {
        auto lock = InstanceLock::take(folder.path());
        ASSERT_TRUE(lock) << lock.error().message;
        EXPECT_EQ(other_tries(), Conflict);
    }
    EXPECT_EQ(other_tries(), 0);

    // Now the other process holds it. With --close only flock itself keeps the lock's
    // descriptor, and the command says "ready" only after its copy was closed: from then on,
    // killing flock and collecting it gives the lock up.
    asio::io_context context;
    auto holder = process::Child::spawn(
        context.get_executor(),
        {.argv = {*flock, "--close", file, "sh", "-c", "echo ready; exec sleep 60"}, .errors = process::Output::null});
    ASSERT_TRUE(holder) << holder.error();
    std::string said;
    std::array<char, 16> buffer{};
    auto read_line = [&]() -> asio::awaitable<void> {
        while (said.find('\n') == std::string::npos) {
            auto n = co_await holder->read_some(process::Stream::out, buffer);
            if (!n || *n == 0) {
                co_return;
            }
            said.append(buffer.data(), *n);
        }
    };
    bool ready = false;
    asio::co_spawn(context, read_line(), [&](std::exception_ptr) { ready = true; });
    context.run_for(Deadline);
    ASSERT_TRUE(ready);
    ASSERT_EQ(said, "ready\n");

    auto refused = InstanceLock::take(folder.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LockFailure::already_running);

    holder->kill();
    bool ended = false;
    asio::co_spawn(context, holder->wait(), [&](std::exception_ptr, auto) { ended = true; });
    context.restart();
    context.run_for(Deadline);
    ASSERT_TRUE(ended);
    auto lock = InstanceLock::take(folder.path());
    EXPECT_TRUE(lock) << lock.error().message;
}

}  // namespace
