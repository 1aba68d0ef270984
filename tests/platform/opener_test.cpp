// The desktop's opener for real: programs started with one argument in a session of their own and
// reaped, and files and folders handed to the default handler that a temporary desktop set-up
// names (a fake handler script records what it was given).
#include "platform/opener.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(std::function<bool()> const& done)
{
    auto const until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string read_text(fs::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(fs::path const& path, std::string const& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << text;
    fs::permissions(path, perms);
}

constexpr auto Executable = fs::perms::owner_all;

// A handler that writes its arguments, one per line, and then a line "done"; the file appears
// whole by its rename.
std::string recorder_script(fs::path const& record)
{
    return "#!/bin/sh\n"
           "out='" +
           record.string() +
           "'\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
           "echo $$ >> \"$out.tmp\"\n"
           "cut -d' ' -f6 /proc/$$/stat >> \"$out.tmp\"\n"
           "mv \"$out.tmp\" \"$out\"\n";
}

TEST(OpenerTest, startsTheProgramWithOneArgumentInItsOwnSessionAndReapsIt)
{
    zorv::test::TempFolder temp;
    auto const record = temp / "argv.txt";
    write_file(temp / "bin" / "record", recorder_script(record), Executable);
    std::string const argument = "a file with spaces; $HOME \"quoted\" 'and' *.bin";

    ASSERT_TRUE(zorv_platform::system_opener().start_with((temp / "bin" / "record").string(), argument));
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    std::istringstream lines{read_text(record)};
    std::string got;
    std::string pid;
    std::string session;
    std::getline(lines, got);
    std::getline(lines, pid);
    std::getline(lines, session);
    EXPECT_EQ(got, argument);
    EXPECT_EQ(session, pid) << "the program leads a session of its own";
    // Reaped by us once it ends: no zombie stays behind.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); })) << pid;
}

TEST(OpenerTest, programsThatCannotStartAreRefusedWithTheirReason)
{
    zorv::test::TempFolder temp;
    write_file(temp / "not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        std::string error;
    };
    Case const cases[] = {
        {"zorv-no-such-program-anywhere", "program not found"},
        {(temp / "missing").string(), "No such file or directory (os error 2)"},
        {(temp / "not-executable").string(), "Permission denied (os error 13)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program);
        auto const started = zorv_platform::system_opener().start_with(c.program, "x");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
    }
}

// GIO reads the desktop's folders once per process, so the handler set-up is made in a process of
// its own (a death test re-runs this test alone in a fresh program).
TEST(OpenerDeathTest, filesAndFoldersGoToTheirDefaultHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zorv::test::TempFolder temp;
    auto const file = temp / "files" / "notes.txt";
    write_file(file, "plain text\n");
    auto const handler_for = [&](std::string const& name, std::string const& mime) {
        write_file(temp / "bin" / name, recorder_script(temp / (name + ".txt")), Executable);
        write_file(temp / "data" / "applications" / (name + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + (temp / "bin" / name).string() +
                       " %u\nMimeType=" + mime + ";\nNoDisplay=true\n");
    };
    // The child leaves through std::exit, so it removes its folder itself.
    auto const finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(temp.path(), ignored);
        std::exit(code);
    };
    auto const run = [&] {
        handler_for("viewer", "text/plain");
        handler_for("browser", "inode/directory");
        write_file(temp / "config" / "mimeapps.list",
                   "[Default Applications]\ntext/plain=viewer.desktop\ninode/directory=browser.desktop\n");
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (temp / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (temp / "none").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "", 1);
        // No session bus: the reveal falls back to opening the folder.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
        auto& opener = zorv_platform::system_opener();
        if (auto opened = opener.open_path(file); !opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().c_str());
            finish(2);
        }
        if (auto revealed = opener.reveal(file); !revealed) {
            std::fprintf(stderr, "reveal: %s\n", revealed.error().c_str());
            finish(3);
        }
        if (!eventually([&] { return fs::exists(temp / "viewer.txt") && fs::exists(temp / "browser.txt"); })) {
            finish(4);
        }
        auto const first_line = [](fs::path const& path) {
            std::istringstream lines{read_text(path)};
            std::string line;
            std::getline(lines, line);
            return line;
        };
        // A local file reaches a handler as its path.
        if (first_line(temp / "viewer.txt") != file.string()) {
            std::fprintf(stderr, "viewer got %s\n", first_line(temp / "viewer.txt").c_str());
            finish(5);
        }
        if (first_line(temp / "browser.txt") != file.parent_path().string()) {
            std::fprintf(stderr, "browser got %s\n", first_line(temp / "browser.txt").c_str());
            finish(6);
        }
        finish(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
