#include "core/reports/crash.hpp"

#include "core/base/json.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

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
    Case const cases[] = {
        {"/work/zorv/core/manager/manager.cpp", "core/manager/manager.cpp"},
        {"/build/zorv/app/shell/shell.cpp", "app/shell/shell.cpp"},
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
    std::string const long_message(400, 'x');
    auto const report =
        build_report(long_message, Location{"/home/me/zorv/core/a.cpp", 3, 7}, std::nullopt, "1.2.0", 99);
    EXPECT_EQ(report.app, "1.2.0");
    EXPECT_EQ(report.crash.kind, "panic");
    EXPECT_EQ(report.crash.message, std::string(299, 'x') + "…");
    EXPECT_EQ(report.crash.location, "core/a.cpp:3:7");
    EXPECT_EQ(report.crash.thread, "unnamed");
    EXPECT_EQ(report.crash.at, 99);
    EXPECT_EQ(json::to_text(report), R"({"app":"1.2.0","crash":{"kind":"panic","message":")" + report.crash.message +
                                         R"(","location":"core/a.cpp:3:7","thread":"unnamed","at":99}})");

    auto const other = build_report("boom at /home/me/x", std::nullopt, std::string{"integration"}, "1", 5);
    EXPECT_EQ(other.crash.message, "boom at <path>");
    EXPECT_EQ(other.crash.location, "unknown");
    EXPECT_EQ(other.crash.thread, "integration");
    EXPECT_EQ(truncate_chars("ábcdé", 3, true), "…dé");
    EXPECT_EQ(truncate_chars("ábc", 3), "ábc");
}

TEST(CrashReportTest, pendingReportsStopAtTwenty)
{
    zorv::test::TempFolder folder;
    auto const crashes = folder.path() / "crashes";
    for (int i = 0; i < 25; ++i) write_pending(crashes, build_report("m", std::nullopt, std::nullopt, "1", 1000 + i));
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(crashes)) {
        EXPECT_EQ(entry.path().extension(), ".json");
        auto const name = entry.path().stem().string();
        EXPECT_EQ(name.size(), 4 + 1 + 8) << name;
        std::ifstream in{entry.path()};
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_TRUE(json::from_text<PendingCrash>(text.str())) << text.str();
        ++count;
    }
    EXPECT_EQ(count, MaxPending);
}

}  // namespace
}  // namespace zorv_core::crash
