/*
 * Exercises the choice of a yt-dlp program and the copying of a shipped one into the data folder.
 * The first three tests plant small files in a temporary tree, pass its data folder, settings and
 * search places to `ensure_ytdlp`, then compare the returned path with what was logged and left on
 * disk. A call can write into the tree, so what one call seeds is found by the next on the same
 * tree. The last two tests need no tree: they check path comparison and the list of trailing
 * folders.
 */
#include "core/media/tools.hpp"

#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace tools = zorv_core::media::tools;
namespace site_task = zorv_core::media::site_task;
namespace fs = std::filesystem;

namespace {

// A data folder, a program folder with Resources beside it, one PATH entry and one trailing
// folder, all in one temporary tree.
struct YtdlpTree {
    // Members are initialised in declaration order, so `temp` has to stay above `root`, and `root`
    // above `data`.
    zorv::test::TempFolder temp;
    fs::path root = temp.path();
    fs::path data = root / "data";

    void plant(fs::path const& relative, std::string const& text = "#!/bin/sh\necho shipped\n")
    {
        zorv::test::write_file(root / relative, text);
    }

    // Resources is not listed here: the search derives it from `program_folder`, so app/bin leads
    // to app/Resources. The folders need not exist, as rows that plant nothing in them rely on.
    tools::SearchPlaces places() const
    {
        return {.program_folder = root / "app" / "bin",
                .path_variable = (root / "p1").string(),
                .ffmpeg_folders = {},
                .ytdlp_folders = {root / "trailing"}};
    }
};

zorv_core::settings::Settings with_ytdlp_path(std::string path)
{
    auto settings = zorv_core::settings::Settings::defaults();
    settings.ytdlp_path = std::move(path);
    return settings;
}

}  // namespace

// Which yt-dlp is used, and whether a shipped copy is seeded into the data folder first. `setting`
// may hold ROOT, which stands for the tree's folder.
TEST(YtdlpSearch, takesTheSettingThenOurCopyThenTheUsualPlaces)
{
    struct YtdlpSearchRow {
        char const* name;
        std::vector<char const*> planted;
        char const* setting;
        std::optional<char const*> found;
        bool seeded;  // data/bin/yt-dlp was made from a shipped copy
    };
    YtdlpSearchRow const rows[] = {
        {"blank setting: our copy first", {"data/bin/yt-dlp", "p1/yt-dlp"}, " \t ", "data/bin/yt-dlp", false},
        {"setting naming the file", {"mine/yt-dlp", "data/bin/yt-dlp"}, "ROOT/mine/yt-dlp", "mine/yt-dlp", false},
        {"setting naming a folder that holds it",
         {"mine/yt-dlp", "data/bin/yt-dlp"},
         " ROOT/mine ",
         "mine/yt-dlp",
         false},
        {"setting naming nothing: the search goes on",
         {"data/bin/yt-dlp"},
         "ROOT/gone/yt-dlp",
         "data/bin/yt-dlp",
         false},
        // Only white space is trimmed; quotes are part of the name.
        {"quoted setting is taken literally", {"mine/yt-dlp", "p1/yt-dlp"}, "\"ROOT/mine/yt-dlp\"", "p1/yt-dlp", false},
        {"a set setting never seeds", {"app/bin/yt-dlp"}, "ROOT/gone", "app/bin/yt-dlp", false},
        {"no copy of ours: the shipped one is seeded", {"app/bin/yt-dlp", "p1/yt-dlp"}, "", "data/bin/yt-dlp", true},
        {"seeded from Resources", {"app/Resources/yt-dlp"}, "", "data/bin/yt-dlp", true},
        {"our copy present: nothing is copied", {"data/bin/yt-dlp", "app/bin/yt-dlp"}, "", "data/bin/yt-dlp", false},
        {"PATH before the trailing folders", {"p1/yt-dlp", "trailing/yt-dlp"}, "", "p1/yt-dlp", false},
        {"trailing folders last", {"trailing/yt-dlp"}, "", "trailing/yt-dlp", false},
        {"nothing anywhere", {}, "", std::nullopt, false},
    };
    // Each row gets its own tree, since a copy seeded into data/bin by one row would otherwise win
    // in the next.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        YtdlpTree tree;
        for (auto const* file : row.planted) tree.plant(file);
        std::string setting = row.setting;
        // Only the four letters are replaced, so with a tree at /tmp/t the setting " ROOT/mine "
        // becomes " /tmp/t/mine " and keeps its spaces for the tested code to trim.
        if (auto at = setting.find("ROOT"); at != std::string::npos) setting.replace(at, 4, tree.root.string());
        zorv::test::LogCapture log{"zorv_core::media::site_task"};

        auto const found = site_task::ensure_ytdlp(tree.data, with_ytdlp_path(setting), tree.places());

        if (row.found) {
            // Stops the whole test on failure, remaining rows included, because reading an empty
            // optional on the next line is undefined.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, tree.root / *row.found);
        } else {
            // The streamed `*found` is evaluated only when the check fails, which is when there is
            // a value to print.
            EXPECT_FALSE(found.has_value()) << *found;
        }
        // The path alone cannot show seeding: a copy that was already there and a fresh one both
        // give data/bin/yt-dlp. The log line tells them apart.
        EXPECT_EQ(log.any_contains("copied the bundled"), row.seeded) << log.dump();
        EXPECT_FALSE(fs::exists(tree.data / "bin" / "yt-dlp.seed"));
    }
}

// The seed copy takes the program folder's file over the one in Resources, runs whatever mode the
// shipped file had, and is made once.
TEST(YtdlpSearch, seedsOnceFromTheProgramFolderAsAnExecutable)
{
    YtdlpTree tree;
    tree.plant("app/bin/yt-dlp", "program folder\n");
    tree.plant("app/Resources/yt-dlp", "resources\n");
    // Mode 0600 has no execute bit, so the 0755 expected below cannot have been carried over from
    // the shipped file.
    fs::permissions(tree.root / "app" / "bin" / "yt-dlp", fs::perms::owner_read | fs::perms::owner_write);
    auto const managed = tree.data / "bin" / "yt-dlp";
    zorv::test::LogCapture log{"zorv_core::media::site_task"};

    EXPECT_EQ(site_task::ensure_ytdlp(tree.data, with_ytdlp_path(""), tree.places()), managed);
    EXPECT_EQ(zorv::test::file_bytes(managed), "program folder\n");
    struct stat info {};
    ASSERT_EQ(::stat(managed.c_str(), &info), 0);
    // `st_mode` also holds the file type; the mask leaves the permission bits, so 0100755 becomes
    // 0755.
    EXPECT_EQ(info.st_mode & 0777, 0755U);
    EXPECT_TRUE(log.has(spdlog::level::info, "yt-dlp: copied the bundled " +
                                                 (tree.root / "app" / "bin" / "yt-dlp").string() + " to " +
                                                 managed.string() + " (kept up to date from there)"))
        << log.dump();

    // A newer shipped copy does not replace ours.
    tree.plant("app/bin/yt-dlp", "newer\n");
    // The shipped file now reads "newer", so the unchanged bytes checked next show that the
    // existing copy was kept.
    EXPECT_EQ(site_task::ensure_ytdlp(tree.data, with_ytdlp_path(""), tree.places()), managed);
    EXPECT_EQ(zorv::test::file_bytes(managed), "program folder\n");
    // The capture spans both calls, so one line in total means the second call logged nothing.
    EXPECT_EQ(log.lines().size(), 1U) << log.dump();
}

// A data folder where `bin` cannot be made: a warning, no temporary, and the shipped copy is used
// where it is.
TEST(YtdlpSearch, aFailedSeedCopyFallsBackToTheShippedCopy)
{
    YtdlpTree tree;
    tree.plant("app/bin/yt-dlp");
    // A plain file in the place of `bin` makes creating the folder fail even for root, which
    // removed write permission would not do.
    zorv::test::write_file(tree.data / "bin", "a file where the folder should be");
    zorv::test::LogCapture log{"zorv_core::media::site_task"};

    EXPECT_EQ(site_task::ensure_ytdlp(tree.data, with_ytdlp_path(""), tree.places()), tree.root / "app/bin/yt-dlp");
    auto const lines = log.entries();
    ASSERT_EQ(lines.size(), 1U) << log.dump();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    // The text between this start and the ending checked below is left open, so the test does not
    // depend on how the cause of the failure is worded.
    auto const expected_start = "yt-dlp: cannot copy the bundled " + (tree.root / "app/bin/yt-dlp").string() + " to " +
                                (tree.data / "bin" / "yt-dlp").string() + ": ";
    EXPECT_TRUE(lines[0].text.starts_with(expected_start)) << lines[0].text;
    EXPECT_TRUE(lines[0].text.ends_with("; using it where it is")) << lines[0].text;
}

// The paths are compared by their parts, so doubled slashes make no difference, while
// bin/old/yt-dlp fails because its parent is bin/old and not bin.
TEST(YtdlpSearch, onlyAFileDirectlyInOurBinFolderIsManaged)
{
    fs::path const data{"/home/ann/.local/share/zorv"};
    struct ManagedRow {
        char const* path;
        bool managed;
    };
    ManagedRow const rows[] = {
        {"/home/ann/.local/share/zorv/bin/yt-dlp", true},
        {"/home/ann/.local/share/zorv/bin//yt-dlp", true},
        {"/home/ann//.local/share/zorv/bin/yt-dlp", true},
        {"/home/ann/.local/share/zorv/bin/old/yt-dlp", false},
        {"/home/ann/.local/share/zorv/yt-dlp", false},
        {"/home/ann/.local/share/Zorv/bin/yt-dlp", false},  // letter case counts
        {"/usr/bin/yt-dlp", false},
        {"yt-dlp", false},  // no parent
        {"", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(tools::is_managed(data, row.path), row.managed);
    }
    // A trailing slash gives a `std::filesystem::path` an empty last part, so zorv/ and zorv
    // compare unequal by themselves; appending bin to either gives the same zorv/bin.
    EXPECT_TRUE(tools::is_managed("/home/ann/.local/share/zorv/", "/home/ann/.local/share/zorv/bin/yt-dlp"));
    EXPECT_EQ(tools::bin_dir(data), data / "bin");
}

TEST(YtdlpSearch, trailingFoldersResolveTheHomeFolderOrDropIt)
{
    auto const with_home = tools::ytdlp_folders("/home/ann");
    // `front()` on an empty vector is undefined, so the test has to stop here if the list is
    // empty.
    ASSERT_FALSE(with_home.empty());
    EXPECT_EQ(with_home.front(), fs::path{"/home/ann/.local/bin"});
    // Exactly one entry depends on the home folder: without a home it is left out, and the list is
    // one shorter.
    EXPECT_EQ(tools::ytdlp_folders("").size() + 1, with_home.size());
}
