// The per-user copy of the extension files: when a copy is made, what the fingerprint counts, and
// links that are copied as links and never followed.
#include "core/ipc/integration.hpp"

#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace zorv_core::integration {
namespace {

namespace fs = std::filesystem;

// Every path below `root` with what it is: a file's bytes, "<dir>" or "-> target".
std::map<std::string, std::string> tree(fs::path const& root)
{
    std::map<std::string, std::string> found;
    std::error_code error;
    // A root that cannot be opened sets the error and leaves the map empty, so two missing trees
    // compare equal. The iterator does not descend into linked folders by default.
    for (fs::recursive_directory_iterator it{root, error}, end; !error && it != end; it.increment(error)) {
        auto const relative = fs::relative(it->path(), root).string();
        // Asked before is_directory(), which follows links: a link to a folder would otherwise be
        // recorded as "<dir>" and its target lost.
        if (it->is_symlink()) {
            found[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            found[relative] = "<dir>";
        } else {
            found[relative] = zorv::test::file_bytes(it->path());
        }
    }
    return found;
}

class ExtensionFiles : public ::testing::Test {
protected:
    // Runs after the three members below are initialised, so `shipped` is already usable. Nothing
    // is created at `copy`, which lets each test decide what the first call finds there.
    ExtensionFiles()
    {
        zorv::test::write_file(shipped / "chromium/manifest.json", R"({"v":1})");
        zorv::test::write_file(shipped / "chromium/a.js", "0123456789");
        zorv::test::write_file(shipped / "chromium/sub/b.js", "bb");
        zorv::test::write_file(shipped / "firefox/manifest.json", R"({"f":1})");
        zorv::test::write_file(shipped / "firefox/f.js", "ff");
        zorv::test::write_file(shipped / "zorv-firefox.xpi", "xpi-1");
    }

    // Declared first because `shipped` and `copy` are built from it.
    zorv::test::TempFolder temp;
    fs::path const shipped = temp / "program/extension";
    fs::path const copy = temp / "data/extension";
};

TEST_F(ExtensionFiles, theFirstStartCopiesEverything)
{
    sync_extension_files(shipped, copy);
    EXPECT_EQ(tree(copy), tree(shipped));
}

TEST_F(ExtensionFiles, aFolderIsCopiedAgainOnlyWhenItsManifestOrItsNamesAndSizesDiffer)
{
    // Same size as a.js: a copy puts a.js back, no copy leaves this.
    std::string const marker = "ABCDEFGHIJ";
    // `change` runs between two syncs, and `copied` says whether the second one must write the
    // Chromium folder again.
    struct Case {
        char const* name;
        std::function<void()> change;
        bool copied;
    };
    // The lambdas refer to the fixture's folders and are run later, in the loop, once the trees
    // have been reset. A case may touch either side, since a difference in the copy calls for a
    // new copy just as one in the shipped files does.
    Case const cases[] = {
        {"nothing changed", [] {}, false},
        {"a file's bytes changed, its size kept",
         [&] { zorv::test::write_file(shipped / "chromium/a.js", "9876543210"); }, false},
        {"a file's size changed", [&] { zorv::test::write_file(shipped / "chromium/sub/b.js", "bbb"); }, true},
        {"a file added", [&] { zorv::test::write_file(shipped / "chromium/sub/c.js", ""); }, true},
        {"a file only in the copy", [&] { zorv::test::write_file(copy / "chromium/extra.js", "x"); }, true},
        {"a file renamed", [&] { fs::rename(shipped / "chromium/sub/b.js", shipped / "chromium/sub/c.js"); }, true},
        {"an empty folder added", [&] { fs::create_directories(shipped / "chromium/empty"); }, false},
        {"an empty folder only in the copy", [&] { fs::create_directories(copy / "chromium/empty"); }, false},
        {"the manifest's bytes changed",
         [&] { zorv::test::write_file(shipped / "chromium/manifest.json", R"({"v":2})"); }, true},
        {"the copy's manifest is gone", [&] { fs::remove(copy / "chromium/manifest.json"); }, true},
        {"the copy is gone", [&] { fs::remove_all(copy / "chromium"); }, true},
        {"the shipped folder has no manifest",
         [&] {
             // b.js grows from 2 to 3 bytes as well, a change that causes a copy in an earlier
             // case. Without a shipped manifest it must cause none.
             fs::remove(shipped / "chromium/manifest.json");
             zorv::test::write_file(shipped / "chromium/sub/b.js", "bbb");
         },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes whatever the previous case did, on both sides. Removing `sub` drops a leftover
        // c.js, and removing `copy` drops extra.js. The shipped Firefox folder needs no reset
        // because no case changes it.
        fs::remove_all(copy);
        zorv::test::write_file(shipped / "chromium/manifest.json", R"({"v":1})");
        zorv::test::write_file(shipped / "chromium/a.js", "0123456789");
        fs::remove_all(shipped / "chromium/sub");
        fs::remove_all(shipped / "chromium/empty");
        zorv::test::write_file(shipped / "chromium/sub/b.js", "bb");
        sync_extension_files(shipped, copy);
        // Planted after the first sync and 10 bytes long like the file it replaces, so names and
        // sizes still agree and the marker alone does not cause a copy.
        zorv::test::write_file(copy / "chromium/a.js", marker);

        c.change();
        sync_extension_files(shipped, copy);

        // The marker survives exactly when the second sync left the folder alone. In the case of
        // changed bytes with the same size, a.js keeps the marker although the shipped file now
        // reads 9876543210.
        EXPECT_EQ(zorv::test::file_bytes(copy / "chromium/a.js") != marker, c.copied);
        if (c.copied) {
            // Comparing whole trees also shows that a new copy leaves nothing old behind: after
            // the rename, sub/b.js must be gone and not lie beside sub/c.js.
            EXPECT_EQ(tree(copy / "chromium"), tree(shipped / "chromium"));
        }
        // The other folder is judged on its own.
        EXPECT_EQ(tree(copy / "firefox"), tree(shipped / "firefox"));
    }
}

TEST_F(ExtensionFiles, linksAreCopiedAsLinksAndNeverFollowed)
{
    zorv::test::write_file(temp / "outside/big.bin", std::string(1000, 'x'));
    fs::create_directory_symlink(temp / "outside", shipped / "chromium/outside");
    fs::create_symlink("a.js", shipped / "chromium/alias.js");
    sync_extension_files(shipped, copy);
    EXPECT_TRUE(fs::is_symlink(copy / "chromium/outside"));
    // Targets are compared as stored: the absolute one still leads outside, and the relative one
    // now means the a.js inside the copy.
    EXPECT_EQ(fs::read_symlink(copy / "chromium/outside"), temp / "outside");
    EXPECT_EQ(fs::read_symlink(copy / "chromium/alias.js"), fs::path{"a.js"});

    // What the link leads to is no part of the tree: changing it copies nothing.
    zorv::test::write_file(copy / "chromium/a.js", "ABCDEFGHIJ");
    // The target doubles in size and its folder gains a file, so a fingerprint that went through
    // the link would differ and the marker written above would be lost.
    zorv::test::write_file(temp / "outside/big.bin", std::string(2000, 'x'));
    zorv::test::write_file(temp / "outside/more.bin", "more");
    sync_extension_files(shipped, copy);
    EXPECT_EQ(zorv::test::file_bytes(copy / "chromium/a.js"), "ABCDEFGHIJ");
}

TEST_F(ExtensionFiles, thePackageIsCopiedAtEveryCallWhileShipped)
{
    sync_extension_files(shipped, copy);
    // "older" and "xpi-1" are both 5 bytes long, so a comparison of sizes could not tell that the
    // package has to be replaced.
    zorv::test::write_file(copy / "zorv-firefox.xpi", "older");
    sync_extension_files(shipped, copy);
    EXPECT_EQ(zorv::test::file_bytes(copy / "zorv-firefox.xpi"), "xpi-1");

    // With no package shipped, the one already in the copy is neither removed nor changed.
    fs::remove(shipped / "zorv-firefox.xpi");
    zorv::test::write_file(copy / "zorv-firefox.xpi", "older");
    sync_extension_files(shipped, copy);
    EXPECT_EQ(zorv::test::file_bytes(copy / "zorv-firefox.xpi"), "older");
}

TEST_F(ExtensionFiles, nothingShippedCreatesNothing)
{
    // The source folder does not exist, and the call must not even leave an empty destination.
    sync_extension_files(temp / "none", copy);
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(ExtensionFiles, onlyAFailedFolderCopyIsLogged)
{
    // A plain file at `copy` makes every path below it fail with "Not a directory". The package
    // cannot be copied either, yet the exact list below has lines for the two folders only.
    zorv::test::write_file(temp / "data/extension", "a file where the folder belongs");
    zorv::test::LogCapture log{"zorv_core::integration"};
    sync_extension_files(shipped, copy);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "cannot copy the extension to " + (copy / "chromium").string() + ": Not a directory (os error 20)",
                  "cannot copy the extension to " + (copy / "firefox").string() + ": Not a directory (os error 20)",
              }));
}

TEST_F(ExtensionFiles, theFingerprintFoldsSortedNamesAndLinkSizes)
{
    auto const root = temp / "tree";
    // The names are chosen for their order: "B" sorts before "a" because bytes are compared, 0x42
    // before 0x61. The empty folder d/e is not among the folded entries.
    zorv::test::write_file(root / "a", "1");
    zorv::test::write_file(root / "B", "");
    zorv::test::write_file(root / "d/b", "22");
    fs::create_directories(root / "d/e");
    fs::create_symlink("target-name", root / "l");  // a link of 11 bytes to nothing
    std::uint64_t hash = 7;
    ASSERT_TRUE(tree_fingerprint(root, hash).has_value());
    // "B" (0 bytes), "a" (1), "d/b" (2), "l" (11): h * 31 + size, then h * 131 + each name byte.
    EXPECT_EQ(hash, 1908262002381530ULL);

    // On failure the caller gets the system's error text and its hash keeps the value it came
    // with.
    std::uint64_t untouched = 7;
    auto const missing = tree_fingerprint(temp / "none", untouched);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(untouched, 7U);
}

}  // namespace
}  // namespace zorv_core::integration
