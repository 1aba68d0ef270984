#include "core/media/tools.hpp"

#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tools = zorv_core::media::tools;
namespace fs = std::filesystem;

namespace {

// A tree of candidate places: a program folder with Resources beside it, two PATH entries (the
// second holds a folder named like the tool, with the tool inside), a trailing folder, an
// explicit folder and a link to a file elsewhere.
struct ToolTree {
    zorv::test::TempFolder temp;
    fs::path root = temp.path();

    void plant(fs::path const& relative) { zorv::test::write_file(root / relative, "#!/bin/sh\n"); }

    tools::SearchPlaces places(std::string const& path_variable) const
    {
        return {.program_folder = root / "app" / "bin",
                .path_variable = path_variable,
                .ffmpeg_folders = {root / "trailing"}};
    }
};

}  // namespace

// Which candidate wins, place by place: each row plants the files it names and expects the one
// found (relative to the tree), or none.
TEST(ToolSearch, takesTheFirstPlaceInOrderAndSkipsWhatIsNotAFile)
{
    struct ToolSearchRow {
        char const* name;
        std::vector<char const*> planted;
        std::optional<char const*> explicit_path;
        char const* path_variable;
        std::optional<char const*> found;
    };
    ToolSearchRow const rows[] = {
        {"explicit file wins over everything",
         {"mine/ffmpeg", "app/bin/ffmpeg", "p1/ffmpeg"},
         "mine/ffmpeg",
         "P1",
         "mine/ffmpeg"},
        {"explicit folder holding the tool", {"mine/ffmpeg", "app/bin/ffmpeg"}, "mine", "P1", "mine/ffmpeg"},
        {"missing explicit path: the search goes on", {"app/bin/ffmpeg"}, "nowhere/ffmpeg", "P1", "app/bin/ffmpeg"},
        {"program folder before Resources", {"app/bin/ffmpeg", "app/Resources/ffmpeg"}, {}, "", "app/bin/ffmpeg"},
        {"Resources beside the program folder",
         {"app/Resources/ffmpeg", "p1/ffmpeg"},
         {},
         "P1",
         "app/Resources/ffmpeg"},
        {"PATH entries in order, empty ones skipped", {"p1/ffmpeg", "p2/ffmpeg"}, {}, "::P1:P2", "p1/ffmpeg"},
        // A folder bearing the tool's name is looked into, one level deep.
        {"a folder named like the tool holds it", {"p2/ffmpeg/ffmpeg"}, {}, "P1:P2", "p2/ffmpeg/ffmpeg"},
        {"two levels are not searched", {"p2/ffmpeg/ffmpeg/ffmpeg"}, {}, "P2", std::nullopt},
        {"trailing folders last", {"trailing/ffmpeg", "p1/ffmpeg"}, {}, "P1", "p1/ffmpeg"},
        {"trailing folder when nothing else", {"trailing/ffmpeg"}, {}, "P1", "trailing/ffmpeg"},
        {"nothing anywhere", {}, {}, "P1:P2", std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ToolTree tree;
        for (auto const* file : row.planted) tree.plant(file);
        std::string path_variable = row.path_variable;
        for (auto [mark, folder] : {std::pair{"P1", "p1"}, std::pair{"P2", "p2"}}) {
            auto const at = path_variable.find(mark);
            if (at != std::string::npos) path_variable.replace(at, 2, (tree.root / folder).string());
        }
        std::optional<fs::path> explicit_path;
        if (row.explicit_path) explicit_path = tree.root / *row.explicit_path;
        auto const found = tools::locate_ffmpeg(explicit_path, tree.places(path_variable));
        if (row.found) {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, tree.root / *row.found);
        } else {
            EXPECT_FALSE(found.has_value()) << *found;
        }
    }
}

// A link to the tool counts (links are followed), a dangling link does not, and a relative PATH
// entry gives an absolute path, so no child is ever started by a relative name.
TEST(ToolSearch, followsLinksAndAnswersAbsolutePaths)
{
    ToolTree tree;
    tree.plant("real/ffmpeg-5.1");
    fs::create_directories(tree.root / "linked");
    fs::create_symlink(tree.root / "real" / "ffmpeg-5.1", tree.root / "linked" / "ffmpeg");
    fs::create_directories(tree.root / "dangling");
    fs::create_symlink(tree.root / "gone", tree.root / "dangling" / "ffmpeg");

    auto places = tree.places((tree.root / "dangling").string() + ":" + (tree.root / "linked").string());
    EXPECT_EQ(tools::locate_ffmpeg(std::nullopt, places), tree.root / "linked" / "ffmpeg");

    auto const saved = fs::current_path();
    fs::current_path(tree.root);
    auto const relative = tools::locate_ffmpeg(std::nullopt, tree.places("linked"));
    fs::current_path(saved);
    ASSERT_TRUE(relative.has_value());
    EXPECT_TRUE(relative->is_absolute()) << *relative;
    EXPECT_EQ(*relative, tree.root / "linked" / "ffmpeg");
}

// The setting wins when it is not blank; blank, the ffmpeg beside the program is the explicit
// path; without either the usual search decides.
TEST(ToolSearch, ffmpegPathTakesTheSettingThenTheProgramFolder)
{
    ToolTree tree;
    tree.plant("app/bin/ffmpeg");
    tree.plant("configured/ffmpeg");
    tree.plant("p1/ffmpeg");
    auto const places = tree.places((tree.root / "p1").string());
    auto settings = zorv_core::settings::Settings::defaults();

    settings.ffmpeg_path = "  " + (tree.root / "configured").string() + "\t";
    EXPECT_EQ(tools::ffmpeg_path(settings, places), tree.root / "configured" / "ffmpeg");

    settings.ffmpeg_path = "   ";
    EXPECT_EQ(tools::find_ffmpeg(places), tree.root / "app" / "bin" / "ffmpeg");
    EXPECT_EQ(tools::ffmpeg_path(settings, places), tree.root / "app" / "bin" / "ffmpeg");

    fs::remove(tree.root / "app" / "bin" / "ffmpeg");
    EXPECT_EQ(tools::find_ffmpeg(places), std::nullopt);
    EXPECT_EQ(tools::ffmpeg_path(settings, places), tree.root / "p1" / "ffmpeg");

    auto nothing = places;
    nothing.path_variable.reset();
    EXPECT_EQ(tools::ffmpeg_path(settings, nothing), std::nullopt);
    EXPECT_EQ(tools::ffprobe_beside(tree.root / "p1" / "ffmpeg"), tree.root / "p1" / "ffprobe");
}

TEST(ToolSearch, ffmpegFoldersResolveTheHomeFolderOrDropIt)
{
    auto const with_home = tools::ffmpeg_folders("/home/ann");
    ASSERT_FALSE(with_home.empty());
    EXPECT_EQ(with_home.front(), fs::path{"/home/ann/.local/bin"});
    auto const without = tools::ffmpeg_folders(std::nullopt);
    EXPECT_EQ(without.size() + 1, with_home.size());
    for (auto const& folder : without) EXPECT_TRUE(folder.is_absolute()) << folder;
}
