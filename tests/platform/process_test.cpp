#include "platform/process.hpp"

#include "platform/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace process = zorv_platform::process;
using namespace std::chrono_literals;
using process::Child;
using process::ExitStatus;
using process::Stream;

constexpr auto ProcessLimit = 10s;

// Runs the context until `done` holds, failing the test when the deadline passes first.
template <class Predicate>
bool run_until(asio::io_context& context, Predicate done, std::chrono::steady_clock::duration limit = ProcessLimit)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        context.restart();
        context.run_for(5ms);
    }
    return true;
}

template <class T>
T await_in(asio::io_context& context, asio::awaitable<T> task)
{
    std::optional<T> result;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr failure, T value) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        result = std::move(value);
    });
    EXPECT_TRUE(run_until(context, [&] { return result.has_value(); }));
    return std::move(*result);
}

// Reads one line of the child's standard output.
std::string read_line(asio::io_context& context, Child& child)
{
    std::string line;
    char c = 0;
    while (true) {
        auto n = await_in(context, child.read_some(Stream::out, std::span{&c, 1}));
        if (!n || *n == 0 || c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

int to_pid(std::string const& text)
{
    int pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    return pid;
}

// A process is gone when it no longer exists or has died and waits only to be collected.
bool gone(int pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    auto const close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) == "Z";
}

bool exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

std::size_t open_descriptors()
{
    auto const entries = std::filesystem::directory_iterator{"/proc/self/fd"};
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// A shell that starts a grandchild, reports its id, and waits for it.
process::Options tree_options() { return {.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}}; }

TEST(ProcessTest, collectsOutputAndExitStatus)
{
    struct Case {
        char const* script;
        char const* out;
        char const* err;
        ExitStatus status;
    };
    Case const cases[] = {
        {"printf out; printf err >&2; exit 3", "out", "err", {.code = 3, .signal = {}}},
        {"printf done", "done", "", {.code = 0, .signal = {}}},
        {"printf partial; kill -TERM $$", "partial", "", {.code = {}, .signal = 15}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        auto const result = process::run_blocking({.argv = {"sh", "-c", c.script}}, ProcessLimit);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->out, c.out);
        EXPECT_EQ(result->err, c.err);
        EXPECT_EQ(result->status.code, c.status.code);
        EXPECT_EQ(result->status.signal, c.status.signal);
        EXPECT_EQ(result->status.success(), c.status.code == 0);
        EXPECT_FALSE(result->timed_out);
    }
}

TEST(ProcessTest, argumentsArriveUnchanged)
{
    std::vector<std::string> const arguments = {
        "two words", "\"double\"",  "'single'", "$HOME",     "`id`",       "a;b|c&d",
        "*",         "back\\slash", "",         "new\nline", "--flag=x y", "caf\xc3\xa9",
    };
    std::vector<std::string> argv = {"printf", "[%s]"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto const result = process::run_blocking({.argv = argv}, ProcessLimit);
    ASSERT_TRUE(result) << result.error();

    std::string expected;
    for (auto const& argument : arguments) {
        expected += "[" + argument + "]";
    }
    EXPECT_EQ(result->out, expected);
}

TEST(ProcessTest, environmentAdditionsAndWorkingFolder)
{
    zorv::test::TempFolder temp;
    auto const result = process::run_blocking(
        {
            .argv = {"sh", "-c", "printf '%s|%s|%s|' \"$ZORV_PROXY_USER\" \"$HOME\" \"$PATH\" && pwd"},
            .environment = {{"ZORV_PROXY_USER", "name with=sign"}, {"HOME", "/elsewhere"}},
            .working_folder = temp.path(),
        },
        ProcessLimit);
    ASSERT_TRUE(result) << result.error();
    // PATH is inherited; HOME is replaced, not doubled.
    EXPECT_EQ(result->out,
              "name with=sign|/elsewhere|" + std::string{std::getenv("PATH")} + "|" + temp.path().string() + "\n");
}

// A removed variable is gone in the child; one that is removed and also given is set as given.
TEST(ProcessTest, environmentRemovals)
{
    ::setenv("ZORV_REMOVED_A", "from us", 1);
    ::setenv("ZORV_REMOVED_B", "from us", 1);
    auto const result = process::run_blocking(
        {
            .argv = {"sh", "-c", "printf '%s|%s' \"${ZORV_REMOVED_A-unset}\" \"${ZORV_REMOVED_B-unset}\""},
            .environment = {{"ZORV_REMOVED_B", "given"}},
            .removed_variables = {"ZORV_REMOVED_A", "ZORV_REMOVED_B", "zorv_removed_a"},
        },
        ProcessLimit);
    ::unsetenv("ZORV_REMOVED_A");
    ::unsetenv("ZORV_REMOVED_B");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "unset|given");
}

TEST(ProcessTest, childInheritsOnlyItsThreeStreams)
{
    // fopen without "e" leaves the descriptor open across exec; the child must still not get it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> inherited{std::fopen("/proc/self/stat", "r"), &std::fclose};
    ASSERT_TRUE(inherited);
    // The shell lists its own table while it waits for `ls`. No pipeline: a shell holds the
    // pipe between two commands open until it has started both, and `ls` would see it.
    auto const result = process::run_blocking({.argv = {"sh", "-c", "ls /proc/$$/fd; true"}}, ProcessLimit);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "0\n1\n2\n");
}

TEST(ProcessTest, inputPipeAndNullInput)
{
    asio::io_context context;
    auto child = Child::spawn(context.get_executor(), {.argv = {"cat"}, .input = process::Input::pipe});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(await_in(context, child->write_input("hello\n")));
    child->close_input();
    EXPECT_EQ(read_line(context, *child), "hello");
    EXPECT_EQ(await_in(context, child->wait()).value().code, 0);

    // Without a pipe the child reads the end at once instead of waiting on our terminal.
    auto const result = process::run_blocking({.argv = {"cat"}}, ProcessLimit);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->status.code, 0);
}

// A blocking thread feeds the pipe from files: the given range of each, more than the pipe holds
// at once included, reaches the child whole and in order; the handle holds the pipe open after
// close_input, so the child reads its end only once the handle goes too.
TEST(ProcessTest, blockingInputCopiesFileRangesIntoThePipe)
{
    zorv::test::TempFolder const temp;
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    auto const source = temp.path() / "source";
    auto const sink = temp.path() / "sink";
    zorv::test::write_file(source, bytes);

    asio::io_context context;
    auto child = Child::spawn(context.get_executor(), {.argv = {"sh", "-c", "cat > \"$0\"", sink.string()},
                                                       .input = process::Input::pipe,
                                                       .output = process::Output::null});
    ASSERT_TRUE(child) << child.error();
    auto input = child->blocking_input();
    ASSERT_TRUE(input) << input.error();
    auto file = zorv_platform::File::open(source);
    ASSERT_TRUE(file) << file.error();
    std::thread feeder{[&] {
        EXPECT_TRUE(input->copy_from(*file, 5, bytes.size() - 10));
        EXPECT_TRUE(input->copy_from(*file, 0, 3));
    }};
    feeder.join();
    child->close_input();
    EXPECT_TRUE(input->copy_from(*file, bytes.size() - 2, 2));
    {
        auto const gone = std::move(*input);
    }
    EXPECT_EQ(await_in(context, child->wait()).value().code, 0);
    EXPECT_EQ(zorv::test::file_bytes(sink),
              bytes.substr(5, bytes.size() - 10) + bytes.substr(0, 3) + bytes.substr(bytes.size() - 2));
}

// A copy fails, instead of waiting for ever, when the child has stopped reading, and when the
// file holds fewer bytes than asked for.
TEST(ProcessTest, blockingInputFailures)
{
    zorv::test::TempFolder const temp;
    auto const source = temp.path() / "source";
    zorv::test::write_file(source, std::string(256 * 1024, 'x'));
    auto file = zorv_platform::File::open(source);
    ASSERT_TRUE(file) << file.error();
    asio::io_context context;

    auto gone = Child::spawn(context.get_executor(), {.argv = {"true"}, .input = process::Input::pipe});
    ASSERT_TRUE(gone) << gone.error();
    auto to_gone = gone->blocking_input();
    ASSERT_TRUE(to_gone) << to_gone.error();
    EXPECT_EQ(await_in(context, gone->wait()).value().code, 0);
    for (int i = 0; i < 8; ++i) {  // more than the pipe holds: the last copies cannot all be taken
        auto copied = to_gone->copy_from(*file, 0, 256 * 1024);
        if (!copied) {
            EXPECT_EQ(copied.error(), "Broken pipe (os error 32)");
            break;
        }
        ASSERT_LT(i, 7) << "a pipe without a reader took every copy";
    }

    auto reader = Child::spawn(context.get_executor(),
                               {.argv = {"cat"}, .input = process::Input::pipe, .output = process::Output::null});
    ASSERT_TRUE(reader) << reader.error();
    auto input = reader->blocking_input();
    ASSERT_TRUE(input) << input.error();
    auto const short_copy = input->copy_from(*file, 200 * 1024, 100 * 1024);
    ASSERT_FALSE(short_copy);
    EXPECT_EQ(short_copy.error(), "the file is shorter than it was");
    reader->close_input();
    {
        auto const done = std::move(*input);
    }
    EXPECT_EQ(await_in(context, reader->wait()).value().code, 0);

    // Once closed, the input is not handed out again.
    auto const closed = reader->blocking_input();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "the input of the process is not piped");
}

TEST(ProcessTest, startFailuresAreReported)
{
    struct Case {
        std::vector<std::string> argv;
        char const* error;
    };
    Case const cases[] = {
        {{"zorv-no-such-program"}, "cannot start zorv-no-such-program: No such file or directory (os error 2)"},
        {{}, "cannot start a process without a program name"},
        {{"printf", std::string{"a\0b", 3}}, "cannot start printf: an argument holds a NUL character"},
    };
    asio::io_context context;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto child = Child::spawn(context.get_executor(), {.argv = c.argv});
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.error);
    }
}

TEST(ProcessTest, cancelledWaitEndsTheWholeGroup)
{
    asio::io_context context;
    auto child = Child::spawn(context.get_executor(), tree_options());
    ASSERT_TRUE(child) << child.error();
    int const leader = child->id();
    int const grandchild = to_pid(read_line(context, *child));
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(gone(grandchild));

    asio::cancellation_signal cancel;
    std::optional<zorv::Expected<ExitStatus>> waited;
    asio::co_spawn(
        context, child->wait(),
        asio::bind_cancellation_slot(
            cancel.slot(), [&](std::exception_ptr, zorv::Expected<ExitStatus> status) { waited = std::move(status); }));
    context.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(context, [&] { return waited.has_value(); }));
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error(), "cancelled");
    EXPECT_TRUE(run_until(context, [&] { return gone(leader) && gone(grandchild); }));

    // A later wait collects the child with the signal that ended it.
    EXPECT_EQ(await_in(context, child->wait()).value().signal, 9);
    EXPECT_FALSE(exists(leader));
}

TEST(ProcessTest, destroyingTheChildEndsTheWholeGroup)
{
    asio::io_context context;
    // The context makes its own descriptors with its first I/O object; count after that.
    asio::posix::stream_descriptor{context};
    auto const descriptors_before = open_descriptors();
    int leader = 0;
    int grandchild = 0;
    {
        auto child = Child::spawn(context.get_executor(), tree_options());
        ASSERT_TRUE(child) << child.error();
        leader = child->id();
        grandchild = to_pid(read_line(context, *child));
        ASSERT_GT(grandchild, 0);
        ASSERT_FALSE(gone(grandchild));
    }
    EXPECT_TRUE(run_until(context, [&] { return gone(grandchild) && !exists(leader); }));
    // The pipes and the process watch went with the child.
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

TEST(ProcessTest, terminateForcesAChildThatIgnoresTheRequest)
{
    struct Case {
        char const* name;
        char const* script;  // starts a grandchild and prints its id
        std::optional<int> signal;
    };
    Case const cases[] = {
        {"polite", "sleep 60 & echo $!; wait", 15},
        // An ignored signal stays ignored in the grandchild too; both need the forced end.
        {"deaf", "trap '' TERM; sleep 60 & echo $!; wait; wait", 9},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        auto child = Child::spawn(context.get_executor(), {.argv = {"sh", "-c", c.script}});
        ASSERT_TRUE(child) << child.error();
        int const grandchild = to_pid(read_line(context, *child));
        ASSERT_GT(grandchild, 0);

        auto const started = std::chrono::steady_clock::now();
        auto const status = await_in(context, child->terminate(300ms));
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->signal, c.signal);
        EXPECT_LT(std::chrono::steady_clock::now() - started, ProcessLimit);
        EXPECT_TRUE(run_until(context, [&] { return gone(grandchild); }));
    }
}

// The runner's end of a child: what it collects and when it ends the group. A helper left behind
// that holds the pipes ends as soon as the child has, so the run does not wait for the limit.
TEST(ProcessTest, runEndsTheGroupOnceTheChildHasEnded)
{
    struct Case {
        char const* name;
        char const* script;  // prints a helper's id on its first line when it starts one
        bool helper;
        std::optional<int> code;
        std::optional<int> signal;
        char const* err;
    };
    Case const cases[] = {
        {"clean exit", "echo 1; printf said >&2", false, 0, std::nullopt, "said"},
        {"failed exit", "echo 1; exit 3", false, 3, std::nullopt, ""},
        {"ended by a signal", "echo 1; kill -9 $$", false, std::nullopt, 9, ""},
        {"helper holding the pipes", "sleep 60 & echo $!; printf left >&2; exit 4", true, 4, std::nullopt, "left"},
        {"helper on other streams", "sleep 60 >/dev/null 2>&1 & echo $!; exit 0", true, 0, std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = process::run_blocking({.argv = {"sh", "-c", c.script}}, 60s);
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(result->timed_out);
        EXPECT_EQ(result->status.code, c.code);
        EXPECT_EQ(result->status.signal, c.signal);
        EXPECT_EQ(result->err, c.err);
        if (c.helper) {
            int const helper = to_pid(result->out);
            ASSERT_GT(helper, 0);
            EXPECT_TRUE(zorv::test::eventually([&] { return gone(helper); }, ProcessLimit));
        }
    }
}

TEST(ProcessTest, runEndsTheGroupAtItsTimeLimit)
{
    auto const started = std::chrono::steady_clock::now();
    // The grandchild keeps the output pipe open: only ending the whole group lets run finish.
    auto const result =
        process::run_blocking({.argv = {"sh", "-c", "sleep 60 & echo $!; printf partial >&2; wait"}}, 300ms);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->status.signal, 9);
    EXPECT_EQ(result->err, "partial");
    EXPECT_LT(std::chrono::steady_clock::now() - started, ProcessLimit);

    int const grandchild = to_pid(result->out);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(zorv::test::eventually([&] { return gone(grandchild); }, ProcessLimit));
}

}  // namespace
