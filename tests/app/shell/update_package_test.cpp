/*
 * Runs install and hand_over on real files in a temporary folder, with packages built in memory.
 * install swaps the program folder for the unpacked package and keeps the old folder beside it;
 * hand_over then starts the new program and either removes the old folder or puts it back.
 * Refusals are checked by their exact text and by what is left on disk. The hand-over tests start
 * real bash scripts, so they need /bin/bash on the machine.
 */
#include "app/shell/update_package.hpp"
#include "platform/program.hpp"
#include "tests/app/shell/package_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace zorv_lib::update_package {
namespace {

namespace fs = std::filesystem;

// A program folder as an earlier package left it: the program, a helper, the mark.
class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorv::test::write_file(folder / "zorv", "old program");
        // No package below holds this file, so it tells a swapped folder from an untouched one.
        zorv::test::write_file(folder / "old-only.txt", "gone after the update");
        // install refuses a folder without this mark, so every test that expects a swap depends on
        // it.
        zorv::test::write_file(folder / std::string{MarkFile}, "2.0.0\n");
    }

    // The folder is exactly the old program, and no work folder is left beside it.
    void expect_untouched() const
    {
        EXPECT_EQ(zorv::test::file_bytes(folder / "zorv"), "old program");
        EXPECT_TRUE(fs::exists(folder / "old-only.txt"));
        EXPECT_EQ(zorv::test::file_bytes(folder / std::string{MarkFile}), "2.0.0\n");
        // A directory listing has no fixed order, but with a single name expected a vector is
        // enough: one leftover entry makes it longer and the comparison fails.
        std::vector<std::string> beside;
        for (auto const& entry : fs::directory_iterator{temp.path()}) beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"zorv-app"});
    }

    zorv::test::TempFolder temp;
    // Built from temp, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    fs::path const folder = temp / "zorv-app";
};

TEST_F(PackageInstall, swapsTheWholeFolderForThePackage)
{
    // Type '5' is a folder in the tar format. The helper is packed with mode 0666, so the write
    // bit for others has to be taken away while unpacking, whereas the program has to keep its
    // execute bit.
    auto const bytes = package({{.name = "./", .type = '5', .mode = 0755},
                                {.name = "./zorv", .body = "new program", .mode = 0755},
                                {.name = "./lib/", .type = '5', .mode = 0755},
                                {.name = "./lib/helper.so", .body = "helper", .mode = 0666}});
    auto const installed = install(bytes, folder, "2.1.0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->program, folder / "zorv");
    EXPECT_EQ(zorv::test::file_bytes(folder / "zorv"), "new program");
    EXPECT_EQ(zorv::test::file_bytes(folder / "lib/helper.so"), "helper");
    EXPECT_FALSE(fs::exists(folder / "old-only.txt")) << "the old folder is replaced, not overlaid";
    EXPECT_EQ(zorv::test::file_bytes(folder / std::string{MarkFile}), "2.1.0\n");
    auto const program = fs::status(folder / "zorv").permissions();
    EXPECT_NE(program & fs::perms::owner_exec, fs::perms::none);
    auto const helper = fs::status(folder / "lib/helper.so").permissions();
    EXPECT_EQ(helper & fs::perms::others_write, fs::perms::none) << "never writable by others";

    EXPECT_EQ(installed->previous, temp / ".zorv-app.previous");
    EXPECT_EQ(zorv::test::file_bytes(installed->previous / "zorv"), "old program")
        << "kept until the new program reports in";
    // Two names are expected here and the listing's order is not fixed, hence a set.
    std::set<std::string> beside;
    for (auto const& entry : fs::directory_iterator{temp.path()}) beside.insert(entry.path().filename());
    EXPECT_EQ(beside, (std::set<std::string>{"zorv-app", ".zorv-app.previous"})) << "the work folder is gone";

    // The folder the update made is an update's folder too: the next one replaces it again, and
    // what an earlier install left beside it goes.
    EXPECT_TRUE(install(package({{.name = "zorv", .body = "newer", .mode = 0755}}), folder, "2.2.0"));
    EXPECT_EQ(zorv::test::file_bytes(folder / "zorv"), "newer");
    // One generation is kept: after the second install the previous folder holds the program of
    // 2.1.0, and that of 2.0.0 is gone.
    EXPECT_EQ(zorv::test::file_bytes(temp / ".zorv-app.previous" / "zorv"), "new program");
}

TEST_F(PackageInstall, refusedPackagesLeaveTheProgramAsItWas)
{
    auto const program = TarEntry{.name = "zorv", .body = "new program", .mode = 0755};
    auto const whole = package({program});
    struct Case {
        char const* what;
        std::string bytes;
        char const* error;
    };
    // The two packages with a bad path also hold a good program, so the path is the sole reason to
    // refuse them. Type '2' is a symbolic link in tar. Half of a good archive breaks the gzip
    // stream, while the last row is whole gzip around a tar that stops early: a 512-byte header
    // and the 11-byte body padded to 512 make 1024 bytes, so the entry is complete and the closing
    // blocks are missing.
    Case const cases[] = {
        {"a name that climbs out", package({program, {.name = "../evil", .body = "x"}}),
         "the package holds the name \"../evil\""},
        {"an absolute name", package({program, {.name = "/tmp/evil", .body = "x"}}),
         "the package holds the name \"/tmp/evil\""},
        {"a link", package({{.name = "zorv", .type = '2', .link = "/bin/sh"}}),
         "the package holds \"zorv\", which is not a plain file or folder"},
        {"no program", package({{.name = "readme", .body = "x"}}), "the package holds no program file \"zorv\""},
        {"cut short", whole.substr(0, whole.size() / 2), "the package is cut short"},
        {"not gzip", "PK\x03\x04 a zip file", "the package is not a gzip archive or is damaged"},
        {"gzip of no tar", gzip(std::string(1024, 'x')), "the package is not a tar archive or is damaged"},
        {"a tar without its end", gzip(tar({program}).substr(0, 1024)), "the package is cut short"},
    };
    // All rows share one folder, so the check at the end of a round also vouches for the starting
    // point of the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const installed = install(c.bytes, folder, "2.1.0");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), std::string{"cannot install the update: "} + c.error);
        expect_untouched();
    }
    // This is where "../evil" lands when it is resolved from a folder directly inside temp.
    EXPECT_FALSE(fs::exists(temp / "evil")) << "nothing was written outside";
}

TEST_F(PackageInstall, onlyAFolderAPackageMadeIsReplaced)
{
    // The package itself is a good one, so the missing mark alone causes the refusal.
    fs::remove(folder / std::string{MarkFile});
    auto const installed = install(package({{.name = "zorv", .body = "new", .mode = 0755}}), folder, "2.1.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "cannot install the update: this copy of Zorv was not installed from an update package; update it the "
              "way it was installed");
    // expect_untouched() cannot be used here, because it reads the mark this test has removed.
    EXPECT_EQ(zorv::test::file_bytes(folder / "zorv"), "old program");
}

// Programs as the hand-over meets them: bash scripts that write which of them ran beside the
// program folder, and report in as the real program does once its start-up is done.
std::string script(std::string const& body) { return "#!/bin/bash\n" + body + "\n"; }
// The variable holds the number of an open file descriptor, and the script reports in by writing a
// line to it.
constexpr char const* ReportIn = R"(echo started >&"$ZORV_STARTED_FD")";
std::string program_that_reports(std::string const& name)
{
    // The name is written before the report, so the file is complete once the report has been
    // read. Appending makes a second start visible as a second line.
    return script("echo " + name + R"( >> "$(dirname "$0")/../ran")" + "\n" + ReportIn);
}

class HandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorv::test::write_file(folder / "zorv", program_that_reports("old"));
        // The failure test starts this script directly once it has been put back, which needs the
        // execute bit.
        fs::permissions(folder / "zorv", static_cast<fs::perms>(0755));
        zorv::test::write_file(folder / std::string{MarkFile}, "2.0.0\n");
    }

    Installed install_program(std::string const& body)
    {
        auto installed = install(package({{.name = "zorv", .body = body, .mode = 0755}}), folder, "2.1.0");
        // A fatal assertion is allowed only in functions that return void, so a failure is
        // recorded here and an empty Installed goes back to the caller.
        EXPECT_TRUE(installed) << installed.error();
        return installed.value_or(Installed{});
    }

    std::set<std::string> beside() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator{temp.path()}) names.insert(entry.path().filename());
        return names;
    }

    zorv::test::TempFolder temp;
    fs::path const folder = temp / "zorv-app";
};

TEST_F(HandOver, aNewProgramThatReportsInStaysAndThePreviousOneGoes)
{
    zorv::test::LogCapture const log{"zorv_lib::update_package"};
    auto const installed = install_program(program_that_reports("new"));
    auto const handed = hand_over(installed, std::chrono::seconds{30});
    ASSERT_TRUE(handed) << handed.error();
    // Exactly one line: the new program was started once and the old one not at all.
    EXPECT_EQ(zorv::test::file_bytes(temp / "ran"), "new\n");
    EXPECT_EQ(zorv::test::file_bytes(folder / std::string{MarkFile}), "2.1.0\n");
    EXPECT_EQ(beside(), (std::set<std::string>{"ran", "zorv-app"}));
    EXPECT_TRUE(log.any_contains("updater: Zorv 2.1.0 reported in; the previous program is removed")) << log.dump();
}

TEST_F(HandOver, aNewProgramThatFailsBeforeReportingInGivesThePreviousOneBack)
{
    using namespace std::chrono_literals;
    struct Case {
        char const* what;
        std::string program;
        std::chrono::milliseconds limit;
        char const* error;
    };
    // Only the last row is meant to run out of time, so it gets 300 ms, which the message prints
    // as 0.3 s; the others must fail long before their 30 s. The row that closes its report needs
    // eval because bash wants a literal number before >&-, and its exec sleep keeps the process
    // alive, so the closed descriptor is the only sign of failure.
    Case const cases[] = {
        {"it exits 1 at once", script("exit 1"), 30s, "the new program ended with code 1 before it reported in"},
        {"the system cannot run it", "not a program", 30s,
         "the new program cannot be started: Exec format error (os error 8)"},
        {"it is killed", script("kill -KILL $$"), 30s, "the new program was ended by signal 9 before it reported in"},
        {"it closes its report and runs on", script(R"(eval "exec $ZORV_STARTED_FD>&-"; exec sleep 60)"), 30s,
         "the new program closed its report before it reported in; it was ended"},
        {"it never reports in", script("exec sleep 60"), 300ms,
         "the new program did not report in within 0.3 s; it was ended"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        zorv::test::LogCapture const log{"zorv_lib::update_package"};
        // The end of the round before wrote this file, and the listing below expects it gone. In
        // the first round it does not exist, which fs::remove accepts.
        fs::remove(temp / "ran");
        auto const installed = install_program(c.program);
        auto const handed = hand_over(installed, c.limit);
        ASSERT_FALSE(handed);
        EXPECT_EQ(handed.error(), c.error);
        EXPECT_TRUE(log.has(spdlog::level::err, std::string{"updater: Zorv 2.1.0 failed to start ("} + c.error +
                                                    "); the previous program is back in place"))
            << log.dump();

        // The previous program is back, whole, with nothing of the new one left beside it, and it
        // still starts and reports in.
        EXPECT_EQ(zorv::test::file_bytes(folder / "zorv"), program_that_reports("old"));
        EXPECT_EQ(zorv::test::file_bytes(folder / std::string{MarkFile}), "2.0.0\n");
        EXPECT_EQ(beside(), std::set<std::string>{"zorv-app"});
        // None of the failing programs writes to "ran", so its single line can come only from this
        // start.
        auto const again = zorv_platform::start_and_await_report(folder / "zorv", {(folder / "zorv").string()}, 30s);
        EXPECT_TRUE(again) << again.error();
        EXPECT_EQ(zorv::test::file_bytes(temp / "ran"), "old\n");
    }
}

}  // namespace
}  // namespace zorv_lib::update_package
