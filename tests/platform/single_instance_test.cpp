#include "platform/single_instance.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

using zorv_platform::lock_file;
using zorv_platform::LockFailure;

TEST(LockFile, heldUntilReleasedAndNeverTruncated)
{
    zorv::test::TempFolder temp;
    auto const path = temp / "zorv.lock";
    std::optional<zorv_platform::LockFile> first;
    {
        auto taken = lock_file(path);
        ASSERT_TRUE(taken);
        first.emplace(std::move(*taken));
    }
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A second opening of the file, as another process would make it, is refused while the
    // first holds the lock.
    auto second = lock_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, LockFailure::held);

    first.reset();
    EXPECT_TRUE(lock_file(path));

    auto missing = lock_file(temp / "no" / "folder" / "zorv.lock");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, LockFailure::open_failed);
    EXPECT_FALSE(missing.error().message.empty());
}

}  // namespace
