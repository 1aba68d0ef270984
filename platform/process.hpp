// Child processes (yt-dlp, ffmpeg, players, the virus scanner), started and watched without
// blocking a thread.
//
// A child gets an explicit argument list (never a shell line), runs in a process group of its
// own, and reads standard input from nowhere unless a pipe is asked for. Its output is read
// through Asio. Ending it ends the whole group, so helpers that the child started go with it;
// that happens on kill() or terminate(), when a wait for it is cancelled, and at the latest when
// the Child object is destroyed.
//
//   auto child = Child::spawn(executor, {.argv = {"ffprobe", "-i", path}});
//   if (!child) { return fail(child.error()); }
//   auto n = co_await child->read_some(Stream::out, buffer);
//   auto status = co_await child->wait();
#pragma once

#include "platform/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorv_platform {
class File;
}

namespace zorv_platform::process {

enum class Input {
    null,  // reads as empty
    pipe,  // written with Child::write_input
};

// A second handle on the write end of a child's input pipe, for a thread that may block (the
// blocking pool), so that bulk input goes in without a round trip through the event loop per
// piece. It holds the pipe open while it lives: the child reads the end of its input once this
// handle is gone and Child::close_input() was called. Not for use at the same time as
// Child::write_input.
class BlockingInput {
public:
    BlockingInput(BlockingInput&& other) noexcept;
    BlockingInput& operator=(BlockingInput&& other) noexcept;
    BlockingInput(BlockingInput const&) = delete;
    BlockingInput& operator=(BlockingInput const&) = delete;
    ~BlockingInput();

    // Copies the `length` bytes of `file` at `offset` into the pipe, inside the kernel where it
    // can (no copy through this process), waiting while the pipe is full. Fails when the child
    // stopped reading, and when the file ends before `length` bytes.
    zorv::Expected<void> copy_from(File const& file, std::uint64_t offset, std::uint64_t length);

private:
    friend class Child;
    explicit BlockingInput(int descriptor) noexcept : descriptor_{descriptor} {}
    // Waits until the pipe takes bytes again, or fails once its reader has gone.
    zorv::Expected<void> wait_writable() const;
    zorv::Expected<void> write_all(std::span<char const> bytes) const;

    int descriptor_ = -1;
};

enum class Output {
    pipe,  // read with Child::read_some; a piped stream must be read or the child stalls when it is full
    null,  // discarded
};

enum class Stream {
    out,
    err,
};

struct Options {
    // The program and its arguments, passed exactly as they are. A program name without "/" is
    // looked up in PATH.
    std::vector<std::string> argv{};
    // Variables set for the child on top of this process's environment (replacing a variable of
    // the same name). Secrets such as proxy credentials go here, never into argv.
    std::vector<std::pair<std::string, std::string>> environment{};
    // Variables of this process's environment that the child does not get (names compared
    // exactly); a variable also named in `environment` is set as given there.
    std::vector<std::string> removed_variables{};
    // The child's current folder; empty keeps ours.
    std::filesystem::path working_folder{};
    Input input = Input::null;
    Output output = Output::pipe;
    Output errors = Output::pipe;
};

struct ExitStatus {
    std::optional<int> code{};    // the exit code, when the child exited
    std::optional<int> signal{};  // the signal that ended it otherwise
    bool success() const noexcept { return code == 0; }
};

class Child {
public:
    // Starts the child. Its operations complete on `executor`; the Child must be destroyed
    // before the execution context behind it.
    static zorv::Expected<Child> spawn(boost::asio::any_io_executor executor, Options options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;  // ends the group held before
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    // Ends the whole group at once (if anything of it is left) and reaps the child in the
    // background.
    ~Child();

    // The process id of the child, which is also its group's id.
    int id() const noexcept;

    // Reads what the child wrote to a piped stream; 0 means the stream ended. `buffer` must not
    // be empty and must stay valid until the read completes. One read per stream at a time.
    boost::asio::awaitable<zorv::Expected<std::size_t>> read_some(Stream stream, std::span<char> buffer);
    // Writes all of `bytes` to the child's input pipe.
    boost::asio::awaitable<zorv::Expected<void>> write_input(std::string bytes);
    // Closes the input pipe, so the child reads the end of its input.
    void close_input() noexcept;
    // The input pipe for a thread that may block; fails when the input is not piped or closed.
    zorv::Expected<BlockingInput> blocking_input() const;

    // Waits until the child ends and gives its status. Cancelling the wait (through Asio's
    // cancellation) ends the whole group and gives the error "cancelled".
    boost::asio::awaitable<zorv::Expected<ExitStatus>> wait();
    // Asks the whole group to end (SIGTERM), ends it by force (SIGKILL) when the child is still
    // there after `grace`, and gives the child's status. Whatever is left of the group once the
    // child has ended is ended by force as well.
    boost::asio::awaitable<zorv::Expected<ExitStatus>> terminate(std::chrono::milliseconds grace);
    // Ends the whole group by force now. Safe to repeat.
    void kill() noexcept;
    // Waits as wait() does, then ends whatever is left of the group by force: the child's own
    // end does not end the helpers it started, and one that holds the child's pipes keeps their
    // readers waiting.
    boost::asio::awaitable<zorv::Expected<ExitStatus>> wait_and_end_group();

private:
    struct Impl;
    explicit Child(std::shared_ptr<Impl> impl) noexcept;

    std::shared_ptr<Impl> impl_;
};

struct Collected {
    ExitStatus status{};
    std::string out{};       // all the child wrote to standard output
    std::string err{};       // all it wrote to standard error
    bool timed_out = false;  // the time limit ended the group
};

// Runs a child to its end and collects both of its output streams. The whole group is ended as
// soon as the child has ended, so a helper left running cannot hold the run up. When `limit`
// passes first, the whole group is ended and the result says so, with the output gathered until
// then. Standard input is as `options` say (a pipe is closed at once); both outputs are piped.
// Fails with the start's error, or with "cancelled" when the run was cancelled (the group ended).
boost::asio::awaitable<zorv::Expected<Collected>> run(Options options, std::chrono::milliseconds limit);
// The same for a child that is started already with both outputs piped, for a caller that
// tells a start failure apart from the run's own end.
boost::asio::awaitable<zorv::Expected<Collected>> collect(Child& child, std::chrono::milliseconds limit);
// The same for a caller that may block its thread (the blocking pool, start-up checks).
zorv::Expected<Collected> run_blocking(Options options, std::chrono::milliseconds limit);

}  // namespace zorv_platform::process
