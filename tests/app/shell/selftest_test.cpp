/*
 * Checks how the self-test's folder is read from a setting made of pieces joined by `&`, and how
 * that folder is made or refused on disk. The disk tests build every case under a temporary base,
 * and make_folder answers with a result that carries the reason when it refuses.
 */
#include "app/shell/selftest.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zorv_lib::selftest {
namespace {

namespace fs = std::filesystem;

TEST(SelftestTest, theFolderIsTheFirstDirPieceTakenAsWritten)
{
    struct Case {
        char const* value;
        char const* folder;
    };
    // The default applies only when no piece starts with dir=, so a bare `dir=` gives an empty
    // path and `xdir=` is passed over.
    Case const cases[] = {
        {"", "/tmp/zorv-selftest"},
        {"base=http://127.0.0.1:8765", "/tmp/zorv-selftest"},
        {R"(dir=C:\st&base=http://127.0.0.1:1)", R"(C:\st)"},
        {"base=x&dir=/a%20b&dir=/c", "/a%20b"},  // no decoding; the first one wins
        {"dir=", ""},
        {"xdir=/a&dir=/b", "/b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(folder(c.value), c.folder);
    }
    EXPECT_EQ(route("dir=/a&only=play"), "selftest?dir=/a&only=play");
}

TEST(SelftestTest, aPlantedLinkIsNeverTakenForTheFolder)
{
    zorv::test::TempFolder base;
    auto const made = base.path() / "a" / "b";
    ASSERT_TRUE(make_folder(made));
    EXPECT_TRUE(fs::is_directory(made));
    // The mode must be exactly 0700, with nothing for group or others.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(make_folder(made)) << "an existing folder is fine";

    fs::create_directory(base.path() / "elsewhere");
    fs::create_directory_symlink(base.path() / "elsewhere", base.path() / "planted");
    EXPECT_FALSE(make_folder(base.path() / "planted"));
    // The link is refused as a parent too, and the next check shows that nothing was created
    // through it.
    EXPECT_FALSE(make_folder(base.path() / "planted" / "inside"));
    EXPECT_FALSE(fs::exists(base.path() / "elsewhere" / "inside"));

    std::ofstream{base.path() / "file"} << "x";
    EXPECT_FALSE(make_folder(base.path() / "file"));
}

// The default folder is in /tmp, where another user may have made it first.
TEST(SelftestTest, aFolderOthersCouldReachIsRefused)
{
    zorv::test::TempFolder base;
    auto const open = base.path() / "open";
    fs::create_directory(open);
    // Set explicitly because the umask would narrow the mode create_directory gives.
    fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    auto const refused = make_folder(open);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), open.string() + " is open to other users (mode 0777)");

    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
    auto const theirs = base.path() / "theirs";
    fs::create_directory(theirs);
    // With a private mode, the owner is the only ground left for refusal.
    fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto const taken = make_folder(theirs);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), theirs.string() + " belongs to another user");
}

}  // namespace
}  // namespace zorv_lib::selftest
