#include "platform/program.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The soft limit goes up to the hard one, which a process may always do.
TEST(ProgramTest, theOpenFileLimitIsRaisedToItsHardLimit)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    auto lowered = limit;
    lowered.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto const raised = zorv_platform::raise_open_file_limit();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(raised, static_cast<std::uint64_t>(limit.rlim_cur));
    EXPECT_EQ(zorv_platform::raise_open_file_limit(), raised) << "a second call changes nothing";
}

TEST(ProgramTest, aProgramThatCannotStartLeavesTheProcessRunning)
{
    zorv::test::TempFolder temp;
    auto const missing = zorv_platform::replace_process(temp / "zorv", {(temp / "zorv").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // A file without the execute permission is refused the same way, by the system.
    std::ofstream{temp / "plain"} << "#!/bin/sh\nexit 0\n";
    auto const plain = zorv_platform::replace_process(temp / "plain", {"plain"});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "Permission denied (os error 13)");
    EXPECT_FALSE(zorv_platform::executable_path().empty());
}

// The report is taken out of the environment at once and written at most once; a variable
// that names anything but a socket is dropped without a write.
TEST(ProgramTest, aStartReportGoesOnlyToTheSocketTheStarterGave)
{
    std::string const variable{zorv_platform::StartReportVariable};
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::setenv(variable.c_str(), std::to_string(pair[1]).c_str(), 1);
    zorv_platform::take_start_report();
    EXPECT_EQ(std::getenv(variable.c_str()), nullptr) << "children must not inherit the duty";
    EXPECT_NE(::fcntl(pair[1], F_GETFD) & FD_CLOEXEC, 0);
    zorv_platform::report_started();
    zorv_platform::report_started();
    std::string heard(64, '\0');
    std::string all;
    while (true) {
        auto const n = ::recv(pair[0], heard.data(), heard.size(), 0);
        if (n <= 0) break;
        all.append(heard.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(all, "started\n") << "one line, then the report is closed";
    ::close(pair[0]);

    zorv::test::TempFolder temp;
    int const file = ::open((temp / "file").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    for (std::string const& value : {std::to_string(file), std::string{"x"}, std::string{"1"}}) {
        SCOPED_TRACE(value);
        ::setenv(variable.c_str(), value.c_str(), 1);
        zorv_platform::take_start_report();
        EXPECT_EQ(std::getenv(variable.c_str()), nullptr);
        zorv_platform::report_started();
    }
    ::close(file);
    std::ifstream in{temp / "file"};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), "");
}

}  // namespace
