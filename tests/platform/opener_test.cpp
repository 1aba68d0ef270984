// The desktop's opener for real: programs started with one argument in a session of their own and
// reaped, and files and folders handed to the default handler that a temporary desktop set-up
// names (a fake handler script records what it was given).
#include "platform/opener.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using zorv::test::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Missing parent folders are made first. The stream is a temporary that closes at the end of its
// statement, so the text is complete and the file is no longer open for writing when the mode is
// set or a script is run. Without a mode the file is readable and writable by its owner but not
// executable.
void write_with_mode(fs::path const& path, std::string const& text,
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
    // After the arguments the script appends its own process id and the sixth field of its /proc
    // stat line, which is the session id. The fields are cut at spaces, so a script that uses this
    // text needs a file name without spaces, or the count would shift. The record path stands in
    // single quotes and must not contain one.
    return "#!/bin/sh\n"
           "out='" +
           record.string() +
           "'\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
           "echo $$ >> \"$out.tmp\"\n"
           "cut -d' ' -f6 /proc/$$/stat >> \"$out.tmp\"\n"
           "mv \"$out.tmp\" \"$out\"\n";
}

// The file manager's ShowItems on a bus: each call's file addresses and start-up id are recorded.
class FakeFileManager {
public:
    // Connects, claims the name, registers the object and only then starts the loop thread. A
    // failed connection or name request returns early, which leaves registration_ at 0 and the
    // thread unstarted; serving() tells the test, and the destructor copes with either state.
    explicit FakeFileManager(char const* address)
        : context_{g_main_context_new()}, loop_{g_main_loop_new(context_, FALSE)}
    {
        // The message bus flag makes GDBus introduce itself to the daemon, which a bus demands
        // before it accepts other calls such as the name request below.
        auto const flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
        if (!connection_) return;
        auto* owner = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!owner) return;
        g_variant_unref(owner);
        node_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        static GDBusInterfaceVTable const calls{&FakeFileManager::on_call, nullptr, nullptr, {}};
        // GDBus delivers method calls to the context that is the thread's default at registration.
        // With the private context pushed, on_call runs on the loop thread, so a call is answered
        // even while the test's own thread is blocked in reveal().
        g_main_context_push_thread_default(context_);
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                          node_->interfaces[0], &calls, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        // The thread uses loop_ until it is joined, so the destructor has to stop it before it
        // frees anything.
        thread_ = std::thread{[this] { g_main_loop_run(loop_); }};
    }
    FakeFileManager(FakeFileManager const&) = delete;
    FakeFileManager& operator=(FakeFileManager const&) = delete;
    ~FakeFileManager()
    {
        if (thread_.joinable()) {
            // A quit that arrives before the loop has begun to run would be lost, and the join
            // would then wait forever. So the loop must be seen running first.
            eventually([&] { return g_main_loop_is_running(loop_); });
            g_main_loop_quit(loop_);
            thread_.join();
        }
        // By now the thread has ended, so no on_call can still be using this object. The object is
        // unregistered while its connection is open, and the loop and context go last.
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (node_) g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool serving() const { return registration_ != 0; }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock{mutex_};
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer user)
    {
        auto* self = static_cast<FakeFileManager*>(user);
        GVariantIter* uris = nullptr;
        gchar const* startup = nullptr;
        // The array comes back as an iterator that has to be freed here. The strings taken with &
        // are borrowed from the parameters, so they are copied into the call text and not freed.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::string call;
        gchar const* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) call += std::string{uri} + " ";
        g_variant_iter_free(uris);
        call += "startup=" + std::string{startup};
        {
            // The call is stored before the reply goes out, so a caller that has its answer will
            // find the call in calls(). The lock is dropped before GLib is entered again.
            std::lock_guard lock{self->mutex_};
            self->calls_.push_back(std::move(call));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;
    // Guards calls_, which the loop thread fills and the test thread reads. It is mutable because
    // calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST(OpenerTest, startsTheProgramWithItsArgumentsInItsOwnSessionAndReapsIt)
{
    zorv::test::TempFolder temp;
    auto const record = temp / "argv.txt";
    // Written by rename like the record, so once it exists it is whole.
    auto const streams = temp / "streams.txt";
    // What the program's standard streams are, noted before its own output goes to the record.
    write_with_mode(
        temp / "bin" / "record",
        "#!/bin/sh\nin=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
        "printf '%s\\n' \"$in\" \"$out\" \"$err\" > '" +
            streams.string() + ".tmp'\nmv '" + streams.string() + ".tmp' '" + streams.string() + "'\n" +
            recorder_script(record).substr(std::string_view{"#!/bin/sh\n"}.size()),
        Executable);
    // Spaces, quotes, a dollar sign, a semicolon and a wildcard would all be changed if the
    // arguments passed through a shell on the way. None may hold a newline, because the record has
    // one line for each argument.
    std::vector<std::string> const arguments{"a file with spaces; $HOME \"quoted\" 'and' *.bin", "--input-slave=x y",
                                             ""};

    ASSERT_TRUE(zorv_platform::system_opener().start_with((temp / "bin" / "record").string(), arguments));
    // The script runs on as a process of its own, so both files are waited for before either is
    // read.
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::exists(streams); }));
    std::istringstream lines{zorv::test::file_bytes(record)};
    // Sized to the arguments, so exactly that many lines are read and the next two are the process
    // id and the session id.
    std::vector<std::string> got(arguments.size());
    for (auto& line : got) std::getline(lines, line);
    std::string pid;
    std::string session;
    std::getline(lines, pid);
    std::getline(lines, session);
    EXPECT_EQ(got, arguments) << "each argument is one argv entry, as given";
    // A session's id is the process id of its leader, so the two are equal only if the program was
    // started in a new session.
    EXPECT_EQ(session, pid) << "the program leads a session of its own";
    EXPECT_EQ(zorv::test::file_bytes(streams), "/dev/null\n/dev/null\n/dev/null\n");
    // Reaped by us once it ends: no zombie stays behind.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); })) << pid;
}

TEST(OpenerTest, programsThatCannotStartAreRefusedWithTheirReason)
{
    zorv::test::TempFolder temp;
    // The default mode has no execute bit, which is what the last case needs.
    write_with_mode(temp / "not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        std::string error;
    };
    // A bare name is searched for and gets a message of its own, while a name with a slash is
    // tried as it stands and gives the system's text with its error number.
    Case const cases[] = {
        {"zorv-no-such-program-anywhere", "program not found"},
        {(temp / "missing").string(), "No such file or directory (os error 2)"},
        {(temp / "not-executable").string(), "Permission denied (os error 13)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program);
        auto const started = zorv_platform::system_opener().start_with(c.program, {"x"});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
    }
}

// GIO reads the desktop's folders once per process, so the handler set-up is made in a process of
// its own (a death test re-runs this test alone in a fresh program).
TEST(OpenerDeathTest, filesAndFoldersGoToTheirDefaultHandler)
{
    // The re-run child passes through the whole test body up to EXPECT_EXIT, so the code outside
    // the lambda runs in both processes. Only the child executes run, which keeps the environment
    // changes out of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zorv::test::TempFolder temp;
    auto const file = temp / "files" / "notes.txt";
    write_with_mode(file, "plain text\n");
    // For "viewer" this makes the script bin/viewer, the entry data/applications/viewer.desktop
    // that starts it, and viewer.txt as the file its arguments end up in.
    auto const handler_for = [&](std::string const& name, std::string const& mime) {
        write_with_mode(temp / "bin" / name, recorder_script(temp / (name + ".txt")), Executable);
        write_with_mode(temp / "data" / "applications" / (name + ".desktop"),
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
        // Names the default for each type, so the file and its folder go to two different handlers
        // and their records can be told apart.
        write_with_mode(temp / "config" / "mimeapps.list",
                        "[Default Applications]\ntext/plain=viewer.desktop\ninode/directory=browser.desktop\n");
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (temp / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (temp / "none").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "", 1);
        // No session bus: the reveal falls back to opening the folder.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
        // The environment has to be complete before this first use, since later changes to the
        // folders would not be seen by GIO in this process.
        auto& opener = zorv_platform::system_opener();
        // Each step that can fail leaves with its own code, from 2 to 6, so the exit status the
        // parent sees tells which step it was.
        if (auto opened = opener.open_path(file); !opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().c_str());
            finish(2);
        }
        if (auto revealed = opener.reveal(file); !revealed) {
            std::fprintf(stderr, "reveal: %s\n", revealed.error().c_str());
            finish(3);
        }
        // The handlers are separate programs that finish in no fixed order, so both records must
        // exist before either is compared.
        if (!eventually([&] { return fs::exists(temp / "viewer.txt") && fs::exists(temp / "browser.txt"); })) {
            finish(4);
        }
        auto const first_line = [](fs::path const& path) {
            std::istringstream lines{zorv::test::file_bytes(path)};
            std::string line;
            std::getline(lines, line);
            return line;
        };
        // A local file reaches a handler as its path.
        if (first_line(temp / "viewer.txt") != file.string()) {
            std::fprintf(stderr, "viewer got %s\n", first_line(temp / "viewer.txt").c_str());
            finish(5);
        }
        // With no bus to ask, reveal opens the folder that holds the file, so the browser script
        // is given the parent path and not the file.
        if (first_line(temp / "browser.txt") != file.parent_path().string()) {
            std::fprintf(stderr, "browser got %s\n", first_line(temp / "browser.txt").c_str());
            finish(6);
        }
        finish(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A desktop with neither a file manager on the bus nor a program for folders: the reveal says so
// instead of failing with GIO's words about "this file".
TEST(OpenerDeathTest, revealWithoutAnyFileManagerSaysWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zorv::test::TempFolder temp;
    auto const file = temp / "files" / "notes.txt";
    write_with_mode(file, "plain text\n");
    auto const run = [&] {
        // Neither folder is ever created, so GIO finds no applications and no defaults there.
        for (char const* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::setenv(name, (temp / "empty").c_str(), 1);
        for (char const* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) ::setenv(name, (temp / "none").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
        auto const revealed = zorv_platform::system_opener().reveal(file);
        std::fprintf(stderr, "%s\n", revealed ? "revealed" : revealed.error().c_str());
        // The code is turned round: a refusal is the wanted outcome and exits with 0, while a
        // successful reveal exits with 1. The text printed above still reaches the parent because
        // stderr is not buffered.
        std::_Exit(revealed ? 1 : 0);
    };
    // Both the exit code and the printed reason have to match.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "no file manager is registered to open folders");
}

// With a file manager on the session bus, the file is shown selected in it and no folder opens.
// The bus is a private one that GLib starts for the child process alone.
TEST(OpenerDeathTest, revealAsksTheFileManagerToShowTheFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const run = [] {
        // The result is kept here so that the block below can end first. std::exit does not unwind
        // the stack, so leaving from inside the block would skip the destructors of the folder and
        // the manager and leave the bus daemon up.
        int code = 0;
        {
            zorv::test::TempFolder temp;
            // The space in the name is deliberate: the address must arrive escaped, as
            // shown%20here.bin.
            auto const file = temp / "shown here.bin";
            write_with_mode(file, "x");
            GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
            // Starting the test bus also puts its address into this process's environment, which
            // is how the opener comes to find it.
            g_test_dbus_up(bus);
            {
                // Lives in an inner scope so that its thread is joined and its connection closed
                // while the daemon is still up.
                FakeFileManager manager{g_test_dbus_get_bus_address(bus)};
                if (!manager.serving()) {
                    code = 2;
                } else if (auto shown = zorv_platform::system_opener().reveal(file); !shown) {
                    std::fprintf(stderr, "reveal: %s\n", shown.error().c_str());
                    code = 3;
                } else if (manager.calls() !=
                           std::vector<std::string>{"file://" + temp.path().string() + "/shown%20here.bin startup="}) {
                    std::fprintf(stderr, "calls: %s\n", manager.calls().empty() ? "none" : manager.calls()[0].c_str());
                    code = 4;
                }
            }
            g_test_dbus_down(bus);
            g_object_unref(bus);
        }
        std::exit(code);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
