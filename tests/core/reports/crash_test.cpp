/*
 * Checks how a crash turns into a small report file and how such files are found and read again.
 * Free text and source paths are scrubbed of personal data, build_report joins the scrubbed pieces
 * with length cuts and defaults, and write_pending stores the result as JSON under a name made of
 * its time and a record id. list_pending and read_pending then judge a folder by name and by
 * content. Writing and listing share one limit, so a full folder makes write_pending return false.
 */
#include "core/reports/crash.hpp"

#include "core/base/json_codecs.hpp"
#include "platform/program.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace zorv_core::crash {
namespace {

TEST(CrashScrubTest, personalDataBecomesTokensAndSourcePositionsStay)
{
    struct Case {
        char const* input;
        char const* output;
    };
    // A path token swallows the punctuation glued to its end: the colon after video.mp4 and the
    // full stop after x.txt vanish, while the closing bracket in "(C:\x\y), b" stays. A folder
    // name with a space yields two tokens. A bare file.txt reads like a host name and becomes
    // <url>, yet the three-part 1.2.3 stays; 12:34:56:78 becomes <ip> and fe80::1 stays.
    Case const cases[] = {
        {R"(failed to open C:\Users\someone\Downloads\video.mp4: Access is denied. (os error 5))",
         "failed to open <path> Access is denied. (os error 5)"},
        {"see /home/someone/x.txt.", "see <path>"},
        {R"(C:\Program Files\app)", "<path> <path>"},
        {R"(a (C:\x\y), b)", "a (<path>), b"},
        {R"(at core\base\rt.cpp:147:41 here)", "at core/base/rt.cpp:147:41 here"},
        {R"(at D:\src\zorv\core\base\rt.cpp:120:9)", "at core/base/rt.cpp:120:9"},
        {R"(x (D:\work\main.cpp:3))", "x (<path>)"},
        {"src/engine/run.cpp:12:5 failed", "src/engine/run.cpp:12:5 failed"},
        {"version 1.2.3 and file.txt", "version 1.2.3 and <url>"},
        {"connect 10.0.0.1:8080 refused", "connect <ip>:8080 refused"},
        {"mac 12:34:56:78 and fe80::1", "mac <ip> and fe80::1"},
        {"get https://example.com/a?b=c) done", "get <url>) done"},
        {"mail me at someone@example.org now", "mail me at <email> now"},
        {"host files.example.net down", "host <url> down"},
        {"line1\nline2\t\ttabbed   spaced ", "line1 line2 tabbed spaced"},
        {"clipboard", "clipboard"},
        {"home ~/secret/notes", "home <path>"},
        {"abort at /build/zorv/core/media/x.cpp:3:1", "abort at core/media/x.cpp:3:1"},
        // Never the raw text when the pattern cannot read it.
        {"bad \xff byte in /home/someone", "<redacted>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(scrub_text(c.input), c.output);
    }
}

TEST(CrashScrubTest, sourcePathsKeepTheTreesOwnFoldersOnly)
{
    struct Case {
        char const* input;
        char const* output;
    };
    // A path is cut to start at a folder of the source tree, and a standard library header at its
    // c++ folder. An absolute path with neither keeps just its file name, so
    // /home/someone/other/main.cpp gives <path>/main.cpp and the user name is lost. A relative
    // path passes unchanged.
    Case const cases[] = {
        {"/work/zorv/core/manager/manager.cpp", "core/manager/manager.cpp"},
        {"/build/zorv/app/shell/shell.cpp", "app/shell/shell.cpp"},
        {"/src/zorv/core/grabber/crawl.cpp", "core/grabber/crawl.cpp"},
        {"/build/zorv/core/media/remux/probe.hpp", "core/media/remux/probe.hpp"},
        // The library folders come first, whatever the folders above the tree are called.
        {"/home/someone/media/zorv/core/a.cpp", "core/a.cpp"},
        {"/srv/app/zorv/platform/linux/files.cpp", "platform/linux/files.cpp"},
        {"/usr/include/c++/12/bits/stl_vector.h", "c++/12/bits/stl_vector.h"},
        {"relative/file.cpp", "relative/file.cpp"},
        {"/home/someone/other/main.cpp", "<path>/main.cpp"},
        {R"(C:\Users\x\main.cpp)", "<path>/main.cpp"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(scrub_path(c.input), c.output);
    }
}

TEST(CrashReportTest, reportsAreCutScrubbedAndDefaulted)
{
    // At 400 characters this is over the limit of 300. The ellipsis takes one of the 300 places,
    // which leaves 299 of the x's.
    std::string const long_message(400, 'x');
    auto const report =
        build_report(long_message, Location{"/home/me/zorv/core/a.cpp", 3, 7}, std::nullopt, "1.2.0", 99);
    EXPECT_EQ(report.app, "1.2.0");
    EXPECT_EQ(report.crash.kind, "panic");
    EXPECT_EQ(report.crash.message, std::string(299, 'x') + "…");
    EXPECT_EQ(report.crash.location, "core/a.cpp:3:7");
    EXPECT_EQ(report.crash.thread, "unnamed");
    EXPECT_EQ(report.crash.at, 99);
    // The whole text is compared, so a renamed or reordered member fails here. The same crash
    // object also travels inside a usage report.
    EXPECT_EQ(json::to_text(report), R"({"app":"1.2.0","crash":{"kind":"panic","message":")" + report.crash.message +
                                         R"(","location":"core/a.cpp:3:7","thread":"unnamed","at":99}})");

    auto const other = build_report("boom at /home/me/x", std::nullopt, std::string{"integration"}, "1", 5);
    EXPECT_EQ(other.crash.message, "boom at <path>");
    EXPECT_EQ(other.crash.location, "unknown");
    EXPECT_EQ(other.crash.thread, "integration");
    // Lengths count characters, not bytes. With the third argument true the end of the text is
    // kept, and the ellipsis takes the first of the three places. The second text has three
    // characters but four bytes in UTF-8, and fits uncut.
    EXPECT_EQ(truncate_chars("ábcdé", 3, true), "…dé");
    EXPECT_EQ(truncate_chars("ábc", 3), "ábc");
}

TEST(CrashReportTest, pendingReportsStopAtTwenty)
{
    zorv::test::TempFolder folder;
    auto const crashes = folder.path() / "crashes";
    // The folder does not exist yet, so the first write has to create it. The five calls past the
    // limit add no file; their results are ignored because the count below shows it.
    for (int i = 0; i < 25; ++i) write_pending(crashes, build_report("m", std::nullopt, std::nullopt, "1", 1000 + i));
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(crashes)) {
        EXPECT_EQ(entry.path().extension(), ".json");
        auto const name = entry.path().stem().string();
        // Four digits of time (1000 to 1024), a hyphen and eight hex digits of record id. The id
        // keeps two reports of the same time apart.
        EXPECT_EQ(name.size(), 4 + 1 + 8) << name;
        std::ifstream in{entry.path()};
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_TRUE(json::from_text<PendingCrash>(text.str())) << text.str();
        ++count;
    }
    EXPECT_EQ(count, MaxPending);
}

// The folder as the sender finds it: only names ending exactly in ".json" are listed and count
// towards the limit; a listed file is read only when every field keeps its bounds.
TEST(CrashReportTest, pendingFilesAreListedAndReadByTheirRules)
{
    // Writes the JSON by hand instead of through build_report, which would cut or default the
    // values, so that values out of bounds reach the reader.
    auto record = [](std::string const& message, std::string const& location, std::string const& thread,
                     std::string const& at) {
        return R"({"app":"1.4.2","crash":{"kind":"panic","message":")" + message + R"(","location":")" + location +
               R"(","thread":")" + thread + R"(","at":)" + at + "}}";
    };
    auto const good = record("m", "unknown", "main", "10");
    struct Case {
        char const* name;
        std::string text;
        bool listed;
        bool valid;
    };
    // The pairs sit on both sides of a bound: 40 and 41 characters of thread name, 300 and 301 of
    // message. An empty location or a time of 0 is refused. Member order and unknown members do
    // not matter, but text after the object does.
    Case const cases[] = {
        {"10-00000001.json", good, true, true},
        {"11-00000001.json", record("m", "unknown", "main", "0"), true, false},
        {"12-00000001.json", record("m", "", "main", "12"), true, false},
        {"13-00000001.json", record("m", "unknown", std::string(40, 't'), "13"), true, true},
        {"13-00000002.json", record("m", "unknown", std::string(41, 't'), "13"), true, false},
        {"14-00000001.json", record(std::string(300, 'x'), "unknown", "main", "14"), true, true},
        {"14-00000002.json", record(std::string(301, 'x'), "unknown", "main", "14"), true, false},
        {"15-00000001.json",
         R"({"crash":{"at":15,"thread":"main","location":"unknown","message":"m","kind":"panic","extra":1},)"
         R"("app":"1.4.2","more":"x"})",
         true, true},
        {"16-00000001.json", good + " {}", true, false},
        {"17-00000001.JSON", good, false, false},
        {"notes.json", "my notes", true, false},
        {"18-00000001.json.tmp", good, false, false},
    };
    zorv::test::TempFolder folder;
    auto const dir = folder.path();
    for (auto const& c : cases) std::ofstream{dir / c.name, std::ios::binary} << c.text;
    auto const listed = list_pending(dir);
    // Paths sort as text, which puts older reports first as long as their times have equally many
    // digits.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bool const found = std::find(listed.begin(), listed.end(), dir / c.name) != listed.end();
        EXPECT_EQ(found, c.listed);
        // An unlisted name is not read here, so the `valid` value of its case is not looked at.
        if (found) {
            EXPECT_EQ(read_pending(dir / c.name).has_value(), c.valid);
        }
    }

    // Ten listed so far: the nineteenth leaves room for one more, the twentieth for none.
    ASSERT_EQ(listed.size(), 10u);
    auto const report = build_report("m", std::nullopt, std::nullopt, "1.4.2", 100);
    // The limit counts names, not content: notes.json takes a place although it cannot be read,
    // and so do these fillers.
    for (int i = 0; i < 9; ++i) std::ofstream{dir / fmt::format("filler-{}.json", i)} << "{}";
    EXPECT_TRUE(write_pending(dir, report));
    EXPECT_FALSE(write_pending(dir, report));
    EXPECT_EQ(list_pending(dir).size(), MaxPending);
}

// A source that fails does not end a dying program: the record takes the process id instead.
TEST(CrashReportTest, recordIdsFallBackToTheProcessId)
{
    using zorv_platform::RandomRead;
    // Two ways to get no bytes: a lasting error, and a count of zero without an error. The second
    // must end the attempt too, or a silent source would be asked forever.
    auto failing = [](std::span<unsigned char>) { return RandomRead{.error = EIO}; };
    auto silent = [](std::span<unsigned char>) { return RandomRead{}; };
    int interrupted = 0;
    // An interrupted read is tried again, and a short one is continued. After the first call
    // fails, four calls of one byte each fill the four-byte id, and each must be given the part
    // still unfilled, since the byte goes to out[0].
    auto slow = [&](std::span<unsigned char> out) {
        if (interrupted++ == 0) return RandomRead{.error = EINTR};
        out[0] = 0xab;
        return RandomRead{.count = 1};
    };
    // The fallback is padded to eight hex digits, so 255 gives 000000ff and the file name keeps
    // its length.
    EXPECT_EQ(record_id(failing, 255), "000000ff");
    EXPECT_EQ(record_id(silent, 0x1234abcd), "1234abcd");
    EXPECT_EQ(record_id(slow, 255), "abababab");

    zorv::test::TempFolder folder;
    ASSERT_TRUE(write_pending(folder.path(), build_report("m", std::nullopt, std::nullopt, "1.0.0", 42), failing));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / fmt::format("42-{:08x}.json", zorv_platform::process_id())));
}

}  // namespace
}  // namespace zorv_core::crash
