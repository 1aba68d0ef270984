// Grabber projects and their files: the extension rule, the exact bytes written, the atomic
// replacement, every refusal of a load, and the bounds on what a load reads.
#include "core/manager/grabber_task.hpp"
#include <gtest/gtest.h>
#include "core/base/json.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace grabber_task = zorv_core::grabber_task;
using grabber_task::GrabberProject;

GrabberProject full_project()
{
    return GrabberProject{.start_url = "https://example.com/",
                          .depth = 2,
                          .other_sites_depth = 1,
                          .same_site_only = true,
                          .include_patterns = {"*.zip"},
                          .exclude_patterns = {},
                          .file_types = {"zip", "pdf"},
                          .min_size_kb = 0,
                          .max_size_kb = 5,
                          .max_pages = 100,
                          .concurrency = 4,
                          .user = "anna",
                          .password = "secret",
                          .cookies = "sid=1"};
}

std::vector<std::string> files_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator{folder}) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(GrabberProjectTest, theExtensionIsAddedOnlyToAFileNameWithoutOne)
{
    struct ProjectPathRow {
        char const* given;
        char const* written;
    };
    ProjectPathRow const rows[] = {
        {"site", "site.zorvgrab"},
        {"/home/u/site", "/home/u/site.zorvgrab"},
        {"site.", "site."},
        {".name", ".name.zorvgrab"},
        {"a.b", "a.b"},
        {"/x.d/site", "/x.d/site.zorvgrab"},
        {"..", ".."},
        {"/home/u/..", "/home/u/.."},
        {".", "."},
        {"", ""},
        {"/", "/"},
        {"/home/u/", "/home/u/"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(grabber_task::project_path(row.given), row.written) << row.given;
    }
}

// The whole file, byte for byte: the two header keys first, two spaces, `[]` for an empty list,
// the login's secrets null while the caller's copy keeps them, no final line break.
TEST(GrabberProjectTest, aSavedFileHoldsTheHeaderKeysAndNoSecrets)
{
    zorv::test::TempFolder dir;
    auto const project = full_project();
    auto const written = grabber_task::save_project((dir / "site").string(), project);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, (dir / "site.zorvgrab").string());
    EXPECT_EQ(zorv::test::file_bytes(*written), R"({
  "format": "zorv-grabber-project",
  "version": 1,
  "startUrl": "https://example.com/",
  "depth": 2,
  "otherSitesDepth": 1,
  "sameSiteOnly": true,
  "includePatterns": [
    "*.zip"
  ],
  "excludePatterns": [],
  "fileTypes": [
    "zip",
    "pdf"
  ],
  "minSizeKb": 0,
  "maxSizeKb": 5,
  "maxPages": 100,
  "concurrency": 4,
  "user": "anna",
  "password": null,
  "cookies": null
})");
    EXPECT_EQ(project.password, "secret");
    EXPECT_EQ(project.cookies, "sid=1");

    auto const loaded = grabber_task::load_project(*written);
    ASSERT_TRUE(loaded) << loaded.error();
    auto expected = project;
    expected.password.reset();
    expected.cookies.reset();
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"site.zorvgrab"});
}

// A save over an existing folder fails for root too (a rename cannot replace a folder with a
// file): the sentence names the final path, the folder stays and no temporary file is left.
TEST(GrabberProjectTest, aFailedSaveLeavesWhatWasThereAndNoTemporaryFile)
{
    zorv::test::TempFolder dir;
    fs::create_directory(dir / "busy.zorvgrab");
    auto const written = grabber_task::save_project((dir / "busy").string(), full_project());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("cannot write " + (dir / "busy.zorvgrab").string() + ": ", 0), 0u)
        << written.error();
    EXPECT_NE(written.error().find("os error"), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_directory(dir / "busy.zorvgrab"));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"busy.zorvgrab"});

    auto const missing = grabber_task::save_project((dir / "gone" / "p.json").string(), full_project());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("cannot write " + (dir / "gone" / "p.json").string() + ": No such file", 0), 0u)
        << missing.error();
}

// What a file holds, read through `read_project`: the answer, or the refusal with its path.
TEST(GrabberProjectTest, loadingChecksTheValueTheFormatAndTheStartPageInOrder)
{
    struct ProjectLoadRow {
        char const* name;
        std::string bytes;
        std::string refusal;  // empty: loads
    };
    std::string const p = "/tmp/p.zorvgrab";
    ProjectLoadRow const rows[] = {
        {"not JSON", "{\"startUrl\": ", p + " is not a grabber project: EOF while parsing a value at line 1 column 13"},
        {"trailing text", R"({"startUrl":"x"} x)",
         p + " is not a grabber project: trailing characters at line 1 column 18"},
        {"invalid UTF-8", "{\"startUrl\":\"\xff\"}", p + " is not a grabber project: "},
        {"an array", R"(["https://h/"])", p + " is not a grabber project (no start page)"},
        {"an empty object", "{}", p + " is not a grabber project (no start page)"},
        {"another format", R"({"format":"zorv-queue","startUrl":"x"})",
         p + " is a \"zorv-queue\" file, not a grabber project"},
        {"the format before the start page", R"({"format":"other"})",
         p + " is a \"other\" file, not a grabber project"},
        {"a number format passes", R"({"format":7,"startUrl":"x"})", ""},
        {"a number start page", R"({"startUrl":5})", p + " is not a grabber project (no start page)"},
        {"a null start page", R"({"startUrl":null})", p + " is not a grabber project (no start page)"},
        {"an empty start page passes", R"({"startUrl":""})", ""},
        {"a negative depth", R"({"startUrl":"x","depth":-1})",
         p + " is not a grabber project: invalid value: integer `-1`, expected u32"},
        {"a fractional page count", R"({"startUrl":"x","maxPages":1.5})",
         p + " is not a grabber project: invalid type: floating point `1.5`, expected u32"},
        {"a number for the user", R"({"startUrl":"x","user":3})",
         p + " is not a grabber project: invalid type: integer `3`, expected a string"},
        {"unknown keys and another version", R"({"version":9,"startUrl":"x","later":[1,{"a":2}]})", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const loaded = grabber_task::read_project(p, row.bytes);
        if (row.refusal.empty()) {
            EXPECT_TRUE(loaded) << loaded.error();
        } else if (row.refusal.back() == ' ') {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().rfind(row.refusal, 0), 0u) << loaded.error();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), row.refusal);
        }
    }
}

// Absent keys and nulls take the record's defaults, the last of two equal keys counts, and a
// cookie text written by hand is read (a save never writes one back).
TEST(GrabberProjectTest, loadingFillsDefaultsAndTakesTheLastOfTwoEqualKeys)
{
    auto const bare = grabber_task::read_project("p", R"({"startUrl":"https://h/","user":null})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, GrabberProject{.start_url = "https://h/"});

    auto const twice = grabber_task::read_project(
        "p", R"({"startUrl":"https://a/","depth":1,"startUrl":"https://b/","depth":3,"cookies":"sid=2"})");
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->start_url, "https://b/");
    EXPECT_EQ(twice->depth, 3u);
    EXPECT_EQ(twice->cookies, "sid=2");
}

// Nesting: 127 levels in all, the outer object included, load; a 128th is refused by the JSON
// layer before the project is looked at.
TEST(GrabberProjectTest, nestingIsBoundedByTheJsonLayer)
{
    auto nested = [](int levels) {
        // `levels` counts the outer object.
        std::string text = R"({"startUrl":"x","deep":)";
        text += std::string(static_cast<std::size_t>(levels - 1), '[');
        text += std::string(static_cast<std::size_t>(levels - 1), ']');
        return text + "}";
    };
    EXPECT_TRUE(grabber_task::read_project("p", nested(zorv_core::json::MaxDepth)));
    auto const deep = grabber_task::read_project("p", nested(zorv_core::json::MaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().rfind("p is not a grabber project: recursion limit exceeded", 0), 0u) << deep.error();
}

// What is not a small regular file is refused before a byte of it is parsed: a missing path, a
// folder, a named pipe (which must not block the reader), a device and a file one byte over
// 1 MiB; a project reached through a link loads.
TEST(GrabberProjectTest, loadingRefusesWhatIsNotASmallRegularFile)
{
    zorv::test::TempFolder dir;
    auto const pipe = dir / "pipe.zorvgrab";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string big = R"({"startUrl":"x","pad":")";
    big += std::string(grabber_task::MaxProjectBytes + 1 - big.size() - 2, 'a') + "\"}";
    ASSERT_EQ(big.size(), grabber_task::MaxProjectBytes + 1);
    zorv::test::write_file(dir / "big.zorvgrab", big);
    auto fits = big;
    fits.erase(30, 1);
    zorv::test::write_file(dir / "fits.zorvgrab", fits);
    zorv::test::write_file(dir / "real.zorvgrab", R"({"startUrl":"https://h/"})");
    fs::create_symlink(dir / "real.zorvgrab", dir / "link.zorvgrab");

    struct ProjectFileRow {
        fs::path path;
        std::string refusal;  // a prefix; empty: loads
    };
    ProjectFileRow const rows[] = {
        {dir / "missing", "cannot read " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
        {dir.path(), "cannot read " + dir.path().string() + ": not a regular file"},
        {pipe, "cannot read " + pipe.string() + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {dir / "big.zorvgrab", "cannot read " + (dir / "big.zorvgrab").string() + ": larger than 1 MiB"},
        {dir / "fits.zorvgrab", ""},
        {dir / "link.zorvgrab", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path.string());
        auto const loaded = grabber_task::load_project(row.path.string());
        if (row.refusal.empty()) {
            EXPECT_TRUE(loaded) << loaded.error();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), row.refusal);
        }
    }
}

}  // namespace
