/*
 * Builds real folder trees in a temporary folder and checks which partial download files count as
 * leftovers, how they are listed and which may be deleted. The steps feed one another: a search by
 * name gives candidates, the downloads' records give the owned paths, and what is found but not
 * owned goes on to the listing. Deletion takes the same owned paths and roots, plus the paths
 * asked for. Most tests share one tree that is built anew for each of them, so one test's
 * deletions cannot reach another.
 */
#include "core/orphans/orphans.hpp"

#include "core/base/json_codecs.hpp"
#include "platform/files.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace orphans = zorv_core::orphans;
namespace store = zorv_core::store;

// The folder flag becomes part of the text, so a work folder reported as a plain file fails the
// comparison. A set hides repeats and order: a caller that cares about either must check the
// vector itself.
std::set<std::string> paths_of(std::vector<orphans::PartCandidate> const& candidates)
{
    std::set<std::string> paths;
    for (auto const& c : candidates) {
        paths.insert(c.path.string() + (c.folder ? " (folder)" : ""));
    }
    return paths;
}

// A download folder D with partial files at several depths, a category folder below it, a
// folder outside it reached only by a link, and look-alike names that are no partial files.
class OrphansTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order of declaration.
    zorv::test::TempFolder temp;
    fs::path const d = temp / "D";
    fs::path const sub = d / "Sub";

    // The lengths of the contents matter, as the listing test expects exact sizes: 5 bytes for
    // video.mp4, 3 for one.bin, and 10 + 5 + 0 = 15 for the work folder of stream.ts.
    void SetUp() override
    {
        zorv::test::write_file(d / "video.mp4.zorvpart", "12345");
        zorv::test::write_file(d / "stream.ts.zorvpart.d" / "seg1", "0123456789");
        zorv::test::write_file(d / "stream.ts.zorvpart.d" / "x" / "seg2", "01234");
        zorv::test::write_file(d / "stream.ts.zorvpart.d" / "inner.zorvpart", "");  // inside a work folder: not listed
        // With nothing in front of the ending there is no download name, so neither this file nor
        // the folder .zorvpart.d below is expected in a result.
        zorv::test::write_file(d / ".zorvpart", "whole name is the ending");
        zorv::test::write_file(d / "loud.ZORVPART", "the ending in capitals");
        fs::create_directories(d / ".zorvpart.d");
        zorv::test::write_file(d / "notes.txt", "");
        zorv::test::write_file(sub / "one.bin.zorvpart", "123");
        zorv::test::write_file(sub / "Deep" / "two.bin.zorvpart", "two levels down");
        zorv::test::write_file(temp / "Elsewhere" / "far.zorvpart", "behind a link");
        // Were links followed, far.zorvpart would turn up one level below D, and link.zorvpart in
        // D itself. The third link, alias, is a second name for D that tests pass as a root or a
        // save folder.
        fs::create_symlink(temp / "Elsewhere", d / "linked");
        fs::create_symlink(temp / "Elsewhere" / "far.zorvpart", d / "link.zorvpart");
        fs::create_symlink(d, temp / "alias");
    }

    // What a search from D alone must find. Tests copy it and then add or erase paths, so a new
    // partial file in SetUp that the search can reach has to be entered here too.
    std::set<std::string> const all_leftovers{
        (d / "video.mp4.zorvpart").string(),
        (d / "stream.ts.zorvpart.d").string() + " (folder)",
        (sub / "one.bin.zorvpart").string(),
    };
};

// A root is searched itself and in its direct subfolders. From D that reaches Sub but not
// Sub/Deep; with Sub as a root too, Deep is one level down and two.bin appears.
TEST_F(OrphansTest, candidatesComeFromRootsAndOneLevelBelowEachOnce)
{
    auto const deep = (sub / "Deep" / "two.bin.zorvpart").string();
    struct Case {
        char const* name;
        std::vector<fs::path> roots;
        bool deep_found;  // Deep is one level below Sub, two below D
    };
    Case const cases[] = {
        {"one root", {d}, false},
        // Sub is searched as a root, not again as a subfolder of D; D given three ways counts once.
        {"overlapping roots", {d, sub, d, temp / "alias", temp / "missing"}, true},
        {"sub first", {sub, d}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto expected = all_leftovers;
        if (c.deep_found) {
            expected.insert(deep);
        }
        // Results are compared in D's own spelling, so the file reached through alias must not
        // come back as a second path. The missing root in the same list must not spoil the others.
        auto const found = orphans::collect_part_candidates(c.roots);
        EXPECT_EQ(paths_of(found), expected);
        EXPECT_EQ(found.size(), expected.size());  // none twice
    }
    EXPECT_TRUE(orphans::collect_part_candidates({temp / "missing"}).empty());
}

// Sets just the fields that the tests vary; the rest, temp_path among them, keep their defaults.
store::DownloadRecord record(fs::path const& folder, std::string name, store::DownloadStatus status)
{
    store::DownloadRecord r;
    r.save_dir = folder.string();
    r.file_name = std::move(name);
    r.status = status;
    return r;
}

TEST_F(OrphansTest, downloadsProtectTheirFilesUntilTheyAreCompleted)
{
    using store::DownloadStatus;
    auto const video = (d / "video.mp4.zorvpart").string();
    auto const stream = (d / "stream.ts.zorvpart.d").string() + " (folder)";
    auto const one = (sub / "one.bin.zorvpart").string();

    struct Case {
        char const* name;
        store::DownloadRecord record;
        bool running;
        std::set<std::string> protected_paths;
    };
    // The record is completed and not running, and its own name matches no leftover, so only
    // temp_path can be what protects one.bin, in a folder other than save_dir.
    auto with_temp = record(d, "other.bin", DownloadStatus::completed);
    with_temp.temp_path = (sub / "one.bin.zorvpart").string();
    Case const cases[] = {
        {"stopped", record(d, "video.mp4", DownloadStatus::stopped), false, {video}},
        {"failed stream", record(d, "stream.ts", DownloadStatus::failed), false, {stream}},
        {"through a linked folder", record(temp / "alias", "video.mp4", DownloadStatus::queued), false, {video}},
        {"folder written with a final slash",
         record(d.string() + "/", "video.mp4", DownloadStatus::stopped),
         false,
         {video}},
        {"completed, old partial file left", record(d, "video.mp4", DownloadStatus::completed), false, {}},
        {"completed but still running", record(d, "video.mp4", DownloadStatus::completed), true, {video}},
        {"recorded partial file", with_temp, false, {one}},
        {"other letter case", record(d, "Video.mp4", DownloadStatus::stopped), false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        manager::DownloadEntry entry;
        entry.record = c.record;
        // A run in progress outweighs the completed status: the same record protects video.mp4
        // with it and nothing without it.
        if (c.running) {
            manager::begin_run(entry);
        }
        std::vector<fs::path> owned;
        orphans::add_owned_paths(owned, entry);

        auto expected = all_leftovers;
        // An empty set erases nothing, so those cases demand that every leftover is still
        // reported.
        for (auto const& p : c.protected_paths) {
            expected.erase(p);
        }
        EXPECT_EQ(paths_of(orphans::find_orphan_parts(owned, {d})), expected);
    }
}

// No path is owned here, so everything found is listed. A vector keeps the order, which is under
// test: size downwards, then path.
TEST_F(OrphansTest, answerListsLargestFirstWithSizesAndTimes)
{
    zorv::test::write_file(d / "b.zorvpart", "123");  // as large as one.bin.zorvpart: byte order decides
    auto const parts = orphans::orphan_parts(orphans::find_orphan_parts({}, {d}));

    std::vector<std::pair<std::string, std::uint64_t>> listed;
    for (auto const& part : parts) {
        listed.emplace_back(part.path, part.size);
        EXPECT_TRUE(part.modified.has_value()) << part.path;
    }
    std::vector<std::pair<std::string, std::uint64_t>> const expected{
        {(d / "stream.ts.zorvpart.d").string(), 15},  // every file below it
        {(d / "video.mp4.zorvpart").string(), 5},
        {(d / "Sub" / "one.bin.zorvpart").string(), 3},
        {(d / "b.zorvpart").string(), 3},
    };
    // "D/Sub/..." sorts before "D/b..." in byte order ('S' < 'b').
    EXPECT_EQ(listed, expected);

    // A time that is not known is written as null; the key is not left out.
    EXPECT_EQ(json::to_text(orphans::OrphanPart{.path = "/d/a.zorvpart", .size = 7, .modified = std::nullopt}),
              R"({"path":"/d/a.zorvpart","size":7,"modified":null})");
}

// A work folder's size takes in files down to four levels of subfolders and no deeper, so a deep
// tree is not walked; times are whole milliseconds rounded down, and none before 1970.
TEST(OrphanPartsTest, folderSizeStopsFourLevelsDownAndTimesBefore1970AreNone)
{
    zorv::test::TempFolder temp;
    auto level = temp / "deep.zorvpart.d";
    // Each level's file is twice as large as the one above, so the sum tells which levels were
    // counted: depths 0 to 4 give 31, while one level more would give 63.
    std::uint64_t size = 1;
    for (int depth = 0; depth <= 6; ++depth, size *= 2) {
        zorv::test::write_file(level / "f", std::string(size, 'x'));
        level /= "sub";
    }
    using namespace std::chrono;
    struct Case {
        char const* name;
        zorv_platform::FileTime time;
        std::optional<std::int64_t> modified;
    };
    // 1,500 µs round down to 1 ms. -500 µs round down to -1 ms, which is before 1970 and gives no
    // time; cutting towards zero would wrongly give 0, the value of the epoch itself.
    Case const cases[] = {
        {"after.zorvpart", zorv_platform::FileTime{microseconds{1'500}}, 1},
        {"epoch.zorvpart", zorv_platform::FileTime{}, 0},
        {"before.zorvpart", zorv_platform::FileTime{-microseconds{500}}, std::nullopt},
        {"long-before.zorvpart", zorv_platform::FileTime{-hours{24 * 400}}, std::nullopt},
    };
    for (auto const& c : cases) {
        zorv::test::write_file(temp / c.name, "y");
        ASSERT_TRUE(zorv_platform::set_modified_time(temp / c.name, c.time));
    }

    auto const parts = orphans::orphan_parts(orphans::find_orphan_parts({}, {temp.path()}));
    // One work folder and four files. The folder comes first with 31 bytes against 1 for each
    // file.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].path, (temp / "deep.zorvpart.d").string());
    EXPECT_EQ(parts[0].size, 1u + 2 + 4 + 8 + 16);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of equal size are listed by path, not in the table's order, so each is looked up
        // by its path.
        auto const it =
            std::find_if(parts.begin(), parts.end(), [&](auto const& p) { return p.path == (temp / c.name).string(); });
        ASSERT_NE(it, parts.end());
        EXPECT_EQ(it->modified, c.modified);
    }
}

// The paths asked for are checked against the current leftovers, not taken on trust from an
// earlier list.
TEST_F(OrphansTest, deletionTakesOnlyCurrentLeftovers)
{
    zorv::test::LogCapture log{"zorv_core::orphans"};
    // Since the list was shown, a download took video.mp4 up again.
    manager::DownloadEntry entry;
    entry.record = record(d, "video.mp4", store::DownloadStatus::stopped);
    std::vector<fs::path> owned;
    orphans::add_owned_paths(owned, entry);

    auto const stream = (d / "stream.ts.zorvpart.d").string();
    auto const one = (sub / "one.bin.zorvpart").string();
    auto const video = (d / "video.mp4.zorvpart").string();
    // Two of the six go: the stream folder, and one.bin, though it is named through alias.
    // video.mp4 is owned, notes.txt is no partial file, the second stream no longer exists, and
    // two.bin lies deeper than a search from D reaches.
    auto const deleted = orphans::delete_orphan_parts(owned, {d},
                                                      {
                                                          stream,
                                                          (temp / "alias" / "Sub" / "one.bin.zorvpart").string(),
                                                          video,
                                                          (d / "notes.txt").string(),
                                                          stream,  // already gone
                                                          (d / "Sub" / "Deep" / "two.bin.zorvpart").string(),
                                                      });

    EXPECT_EQ(deleted, 2u);
    EXPECT_FALSE(fs::exists(stream));
    EXPECT_FALSE(fs::exists(one));
    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(d / "notes.txt"));
    EXPECT_TRUE(fs::exists(d / "Sub" / "Deep" / "two.bin.zorvpart"));
    EXPECT_TRUE(fs::exists(temp / "Elsewhere" / "far.zorvpart"));
    // One line for each refusal, in the order of the request and with the path as it was given.
    // The whole list is compared, so an extra captured line fails too.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "not deleting " + video + ": not an unused partial file",
                  "not deleting " + (d / "notes.txt").string() + ": not an unused partial file",
                  "not deleting " + stream + ": not an unused partial file",
                  "not deleting " + (d / "Sub" / "Deep" / "two.bin.zorvpart").string() + ": not an unused partial file",
              }));
}

// Repeats are kept here, which does no harm because the search counts a folder given twice once.
TEST(OrphanFoldersTest, defaultFolderThenCategoriesWithoutEmptyOnes)
{
    zorv_core::settings::Settings s;
    s.default_save_dir = "/home/u/Downloads";
    // Removes whatever categories a new Settings may hold, so that the three added below are the
    // only ones.
    s.categories.clear();
    for (auto const* folder : {"/home/u/Videos", "", "/home/u/Downloads"}) {
        zorv_core::settings::Category c;
        c.save_dir = folder;
        s.categories.push_back(c);
    }
    EXPECT_EQ(orphans::download_folders(s),
              (std::vector<fs::path>{"/home/u/Downloads", "/home/u/Videos", "/home/u/Downloads"}));
}

}  // namespace
