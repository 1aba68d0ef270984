#include "platform/program.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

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

}  // namespace
