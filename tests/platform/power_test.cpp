/*
 * Runs the power actions against a shell script in place of systemctl, so nothing is really shut
 * down or suspended. Each script records its arguments and then ends in a chosen way, and the
 * tests compare both the record and the error text that comes back. A hanging program, a missing
 * one and the recording fake used by other tests are covered separately.
 */
#include "platform/power.hpp"

#include "tests/support/recording_power.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using zorv_platform::PowerActions;

// A stand-in for systemctl that writes its arguments, one a line, beside itself and then runs
// `then` (an exit, a kill, a long sleep).
class FakeSystemctl {
public:
    // The text is pasted into the script as shell code. The file is closed before it is made
    // executable, because a script with unwritten text would run incomplete and a file still open
    // for writing cannot be executed.
    explicit FakeSystemctl(std::string const& then)
    {
        std::ofstream script{program()};
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << arguments_file().string() << "'\n" << then << "\n";
        script.close();
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path program() const { return folder_ / "systemctl"; }
    std::filesystem::path arguments_file() const { return folder_ / "arguments"; }

    // What the last run was given; "(not run)" when there was none.
    std::string arguments() const
    {
        std::ifstream file{arguments_file()};
        if (!file) {
            return "(not run)";
        }
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    zorv::test::TempFolder folder_;
};

TEST(PowerActionsTest, runsSystemctlWithTheRightArgumentsAndReadsItsAnswer)
{
    using Call = std::function<zorv::Expected<void>(PowerActions&)>;
    // The flag is bound here, so the table can hold shutdown and suspend calls as one type.
    auto const shutdown = [](bool force) { return Call{[force](PowerActions& p) { return p.shutdown(force); }}; };
    auto const suspend = [](bool hibernate) {
        return Call{[hibernate](PowerActions& p) { return p.suspend(hibernate); }};
    };
    struct Case {
        char const* name;
        Call call;
        char const* then;
        char const* arguments;
        char const* error;  // none: success
    };
    // With "kill -KILL $$" the shell kills itself, so there is no exit code and the signal number
    // is reported instead. A forced shutdown differs only by its second argument.
    Case const cases[] = {
        {"shutdown", shutdown(false), "exit 0", "poweroff\n", nullptr},
        {"forced shutdown", shutdown(true), "exit 0", "poweroff\n--check-inhibitors=no\n", nullptr},
        {"shutdown refused", shutdown(false), "exit 1", "poweroff\n", "systemctl exited with 1"},
        {"shutdown killed", shutdown(true), "kill -KILL $$", "poweroff\n--check-inhibitors=no\n",
         "systemctl was ended by signal 9"},
        {"sleep", suspend(false), "exit 0", "suspend\n", nullptr},
        {"hibernate", suspend(true), "exit 0", "hibernate\n", nullptr},
        // The exit code is not part of the text for a suspend.
        {"sleep refused", suspend(false), "echo 'Sleep verb not supported' >&2; exit 1", "suspend\n",
         "the system refused to suspend"},
        {"hibernate refused", suspend(true), "exit 3", "hibernate\n", "the system refused to suspend"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new folder, so a record left by an earlier case cannot pass for this
        // one's.
        FakeSystemctl systemctl{c.then};
        auto actions = zorv_platform::system_power_actions({.systemctl = systemctl.program().string()});
        auto const result = c.call(*actions);
        EXPECT_EQ(systemctl.arguments(), c.arguments);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
    }
}

TEST(PowerActionsTest, systemctlThatHangsIsEndedAndCountsAsRefusal)
{
    // With exec the sleep replaces the shell and keeps its process id, so ending the started
    // process ends the sleep too and leaves no child behind.
    FakeSystemctl systemctl{"exec sleep 60"};
    auto actions = zorv_platform::system_power_actions({.systemctl = systemctl.program().string(), .limit = 200ms});
    auto const started = std::chrono::steady_clock::now();
    auto const shutdown = actions->shutdown(false);
    ASSERT_FALSE(shutdown);
    EXPECT_EQ(shutdown.error(), "systemctl did not finish in time");
    auto const suspend = actions->suspend(false);
    ASSERT_FALSE(suspend);
    EXPECT_EQ(suspend.error(), "the system refused to suspend");
    // Two calls at 200ms each take about 0.4s. The bound leaves room for a slow machine and is
    // still far below the 60s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(PowerActionsTest, missingSystemctlGivesTheSystemsText)
{
    zorv::test::TempFolder folder;
    // The folder exists but the program in it does not, so the start itself fails.
    auto const program = (folder / "systemctl").string();
    auto actions = zorv_platform::system_power_actions({.systemctl = program});
    // Both calls are made before the loop body runs. Unlike a refusal, a failed start gives the
    // same text for suspend as for shutdown.
    for (auto const& result : {actions->shutdown(false), actions->suspend(true)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "cannot start " + program + ": No such file or directory (os error 2)");
    }
}

TEST(PowerActionsTest, recordingFakeRecordsCallsAndFailsOnRequest)
{
    using zorv::test::PowerCall;
    zorv::test::RecordingPowerActions fake;
    EXPECT_TRUE(fake.shutdown(true));
    EXPECT_TRUE(fake.suspend(false));
    // Applies to the calls after it; the two before have already succeeded.
    fake.fail_with("systemctl exited with 1");
    auto const failed = fake.suspend(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "systemctl exited with 1");
    // The failed call is listed too. For a suspend, the hibernate flag shows up as the kind, and
    // the second member stays false.
    EXPECT_EQ(fake.calls(), (std::vector<PowerCall>{{PowerCall::Kind::shutdown, true},
                                                    {PowerCall::Kind::sleep, false},
                                                    {PowerCall::Kind::hibernate, false}}));
}

}  // namespace
