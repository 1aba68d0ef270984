/*
 * Checks the system wake timer against two witnesses: what the timer reports through armed(), and
 * what the kernel lists for this process under /proc. The first test accepts either outcome of
 * arming, since the privilege depends on who runs it; the second forces the refusal in a child
 * process. The last one drives the recording fake through the same kinds of calls and compares its
 * event log.
 */
#include "platform/wake_timer.hpp"

#include "tests/support/recording_power.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using zorv_platform::WakeTime;

WakeTime in(std::chrono::milliseconds delay)
{
    // The system clock may tick finer than a millisecond, so the conversion has to be explicit.
    // Rounding down also puts the due time no later than now plus the delay, which lets the test
    // require at most 1h remaining.
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) + delay;
}

// How long until the process's one wake-up timer expires, read from the kernel's description of
// the timerfd on CLOCK_REALTIME_ALARM (clock 8); none when there is no such timer.
std::optional<std::chrono::milliseconds> alarm_remaining()
{
    for (auto const& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
        std::error_code error;
        // The error_code overload does not throw when a link cannot be read; it gives an empty
        // path, which fails the comparison, and the entry is skipped.
        if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:[timerfd]") {
            continue;
        }
        std::ifstream info{"/proc/self/fdinfo/" + entry.path().filename().string()};
        bool alarm = false;
        long long seconds = 0;
        long long nanoseconds = 0;
        for (std::string line; std::getline(info, line);) {
            alarm = alarm || line == "clockid: 8";
            // A line that does not match leaves both numbers as they were, so every line can be
            // tried. For example, "it_value: (3599, 500000000)" ends up as 3599500 ms.
            std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &seconds, &nanoseconds);
        }
        if (alarm) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds{seconds} +
                                                                         std::chrono::nanoseconds{nanoseconds});
        }
    }
    return std::nullopt;
}

TEST(WakeTimerTest, armsForTheDueTimeOrSaysWhyNot)
{
    auto timer = zorv_platform::system_wake_timer();
    auto const due = in(1h);
    auto const armed = timer->arm(due);
    if (!armed) {
        // Without the privilege to wake the computer (the usual case outside root).
        EXPECT_TRUE(armed.error().starts_with("timerfd_create failed: ")) << armed.error();
        EXPECT_EQ(timer->armed(), std::nullopt);
        EXPECT_EQ(alarm_remaining(), std::nullopt);
        return;
    }
    EXPECT_EQ(timer->armed(), due);
    auto remaining = alarm_remaining();
    ASSERT_TRUE(remaining);
    EXPECT_GT(*remaining, 1h - 10s);
    EXPECT_LE(*remaining, 1h);

    EXPECT_TRUE(timer->arm(due));
    auto const later = in(2h + 500ms);
    EXPECT_TRUE(timer->arm(later));
    EXPECT_EQ(timer->armed(), later);
    remaining = alarm_remaining();
    ASSERT_TRUE(remaining);
    // More than 2h - 10s can only come from the second due time, so the kernel timer was moved and
    // not just the value armed() reports.
    EXPECT_GT(*remaining, 2h - 10s);

    timer->cancel();
    EXPECT_EQ(timer->armed(), std::nullopt);
    // An open but disarmed alarm timer would read as 0 ms here, so an empty result means that its
    // descriptor is closed too.
    EXPECT_EQ(alarm_remaining(), std::nullopt);
    timer->cancel();
}

// Takes CAP_WAKE_ALARM out of this process's effective set, as for an ordinary user.
bool drop_wake_privilege()
{
    // Version 3 of the interface spreads the capabilities over two 32-bit words, hence the array;
    // pid 0 selects the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // CAP_WAKE_ALARM is number 35, so this clears bit 3 of word 1. The sets were read first
    // because capset replaces them whole: the other capabilities must be written back unchanged.
    data[CAP_TO_INDEX(CAP_WAKE_ALARM)].effective &= ~CAP_TO_MASK(CAP_WAKE_ALARM);
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(WakeTimerTest, withoutThePrivilegeArmingFailsWithTheSystemsText)
{
    // This style runs the test program afresh for the child instead of continuing in a bare fork,
    // which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The privilege is dropped in the child only, so the other tests keep theirs. Exit code 2
    // means it could not be dropped, 1 that arming succeeded or left a time armed, and 0 that it
    // failed as expected.
    EXPECT_EXIT(
        {
            if (!drop_wake_privilege()) {
                std::_Exit(2);
            }
            auto timer = zorv_platform::system_wake_timer();
            auto const armed = timer->arm(in(1h));
            std::fprintf(stderr, "%s\n", armed ? "armed" : armed.error().c_str());
            std::_Exit(!armed && !timer->armed() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "timerfd_create failed: Operation not permitted \\(os error 1\\)");
}

TEST(WakeTimerTest, recordingFakeKeepsTheSystemTimersRules)
{
    using zorv::test::WakeEvent;
    using Kind = WakeEvent::Kind;
    zorv::test::RecordingWakeTimer fake;
    auto const first = WakeTime{1'000'000ms};
    auto const second = WakeTime{2'000'000ms};

    fake.cancel();  // nothing armed: nothing happens
    EXPECT_TRUE(fake.arm(first));
    EXPECT_TRUE(fake.arm(first));  // untouched
    EXPECT_TRUE(fake.arm(second));
    fake.fail_with("timerfd_create failed: Operation not permitted (os error 1)");
    auto const failed = fake.arm(first);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "timerfd_create failed: Operation not permitted (os error 1)");
    EXPECT_EQ(fake.armed(), std::nullopt);
    fake.fail_with("");
    EXPECT_TRUE(fake.arm(first));
    fake.cancel();

    // The repeated arm(first) leaves no event. Moving to another time logs the cancelled one
    // before the new one, and the refused arm(first) still cancels second before it logs the
    // failure. The initial cancel() adds nothing either.
    EXPECT_EQ(fake.events(), (std::vector<WakeEvent>{
                                 {Kind::armed, first},
                                 {Kind::cancelled, first},
                                 {Kind::armed, second},
                                 {Kind::cancelled, second},
                                 {Kind::failed, first},
                                 {Kind::armed, first},
                                 {Kind::cancelled, first},
                             }));
}

}  // namespace
