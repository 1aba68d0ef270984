#include "platform/process.hpp"

#include "platform/blocking.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <variant>

extern char** environ;

namespace zorv_platform::process {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

auto const& process_log() { return zorv::log::logger<"zorv_platform::process">(); }

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The input pipe of a child, sized to one piece a feeder writes at a time.
constexpr int InputPipeSize = 1 << 20;

// Owns a descriptor until it is handed to Asio or closed.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_{fd} {}
    Descriptor(Descriptor&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

zorv::Expected<Pipe> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return zorv::unexpected(os_error_text("cannot make a pipe", errno));
    }
    return Pipe{Descriptor{fds[0]}, Descriptor{fds[1]}};
}

// The C structures posix_spawn reads, released on every path.
struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnFileActions(SpawnFileActions const&) = delete;
    SpawnFileActions& operator=(SpawnFileActions const&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
};

bool holds_nul(std::string const& text) { return text.find('\0') != std::string::npos; }

// This process's environment without `removals`, with `additions` set on top.
std::vector<std::string> child_environment(std::vector<std::pair<std::string, std::string>> const& additions,
                                           std::vector<std::string> const& removals)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const text{*entry};
        auto const name = text.substr(0, text.find('='));
        bool const replaced = std::any_of(additions.begin(), additions.end(),
                                          [&](auto const& addition) { return addition.first == name; });
        bool const removed = std::find(removals.begin(), removals.end(), name) != removals.end();
        if (!replaced && !removed) {
            result.emplace_back(text);
        }
    }
    for (auto const& [name, value] : additions) {
        result.push_back(fmt::format("{}={}", name, value));
    }
    return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this whole program;
// with the signal ignored the write fails with EPIPE instead. Children get the default back
// (POSIX_SPAWN_SETSIGDEF below).
void ignore_broken_pipes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            ::signal(SIGPIPE, SIG_IGN);
        }
    });
}

ExitStatus status_from(int wait_status)
{
    ExitStatus status;
    if (WIFEXITED(wait_status)) {
        status.code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        status.signal = WTERMSIG(wait_status);
    }
    return status;
}

zorv::Unexpected<std::string> stream_failure(boost::system::error_code const& ec)
{
    if (ec == asio::error::operation_aborted) {
        return zorv::unexpected(std::string{"cancelled"});
    }
    return zorv::unexpected(os_error_text(ec.value()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Child::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, pid_t pid, int pidfd)
        : pid{pid}, exit_watch{executor, pidfd}, input{executor}, output{executor}, errors{executor}
    {
    }

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    ~Impl()
    {
        // Reached without a reap only when the execution context went away first; the group was
        // sent SIGKILL already, so a child that has died is collected here and one that is still
        // dying stays a zombie until this program ends.
        std::lock_guard lock{mutex};
        if (!status) {
            int wait_status = 0;
            ::waitpid(pid, &wait_status, WNOHANG);
        }
    }

    // The group's id is the child's: it cannot be reused while the child is unreaped or any
    // member of the group lives. Only after both are gone could a signal meet a stranger, and
    // then only if the ids had wrapped around in between.
    void signal_group(int signal) const noexcept { ::kill(-pid, signal); }

    std::optional<ExitStatus> reaped() const
    {
        std::lock_guard lock{mutex};
        return status;
    }

    // Collects the child's status; called once the pidfd says it has ended, so this does not
    // block.
    ExitStatus reap()
    {
        std::lock_guard lock{mutex};
        if (status) {
            return *status;
        }
        int wait_status = 0;
        pid_t result = 0;
        do {
            result = ::waitpid(pid, &wait_status, 0);
        } while (result < 0 && errno == EINTR);
        // ECHILD means someone else collected it (SIGCHLD set to be ignored): the status is lost.
        status = result == pid ? status_from(wait_status) : ExitStatus{};
        return *status;
    }

    // The owner has gone: end the group and collect the child when it has died.
    void abandon()
    {
        signal_group(SIGKILL);
        if (reaped()) {
            return;
        }
        boost::system::error_code ignored;
        input.close(ignored);
        output.close(ignored);
        errors.close(ignored);
        exit_watch.async_wait(stream_descriptor::wait_read,
                              [self = shared_from_this()](boost::system::error_code) { self->reap(); });
    }

    pid_t const pid;
    stream_descriptor exit_watch;  // the pidfd: readable once the child has ended
    stream_descriptor input;
    stream_descriptor output;
    stream_descriptor errors;
    mutable std::mutex mutex;
    std::optional<ExitStatus> status;  // set once the child is reaped
};

Child::Child(std::shared_ptr<Impl> impl) noexcept : impl_{std::move(impl)} {}

Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        if (impl_) {
            impl_->abandon();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child()
{
    if (impl_) {
        impl_->abandon();
    }
}

int Child::id() const noexcept { return impl_ ? impl_->pid : -1; }

zorv::Expected<Child> Child::spawn(asio::any_io_executor executor, Options options)
{
    if (options.argv.empty() || options.argv.front().empty()) {
        return zorv::unexpected(std::string{"cannot start a process without a program name"});
    }
    auto const& program = options.argv.front();
    for (auto const& argument : options.argv) {
        if (holds_nul(argument)) {
            return zorv::unexpected(fmt::format("cannot start {}: an argument holds a NUL character", program));
        }
    }
    for (auto const& [name, value] : options.environment) {
        if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value)) {
            return zorv::unexpected(
                fmt::format("cannot start {}: invalid environment variable name or value", program));
        }
    }

    SpawnFileActions files;
    auto* actions = &files.actions;
    Pipe input_pipe;
    Pipe output_pipe;
    Pipe errors_pipe;
    auto connect = [&](int target, bool piped, Pipe& pipe, bool child_reads) -> zorv::Expected<void> {
        if (!piped) {
            ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
            return {};
        }
        auto made = make_pipe();
        if (!made) {
            return zorv::unexpected(fmt::format("cannot start {}: {}", program, made.error()));
        }
        pipe = std::move(*made);
        ::posix_spawn_file_actions_adddup2(actions, child_reads ? pipe.read.get() : pipe.write.get(), target);
        return {};
    };
    if (auto ok = connect(STDIN_FILENO, options.input == Input::pipe, input_pipe, true); !ok) {
        return zorv::unexpected(ok.error());
    }
    if (options.input == Input::pipe) {
        // A child fed bulk bytes (a join reading whole segments) would otherwise wake, and wake
        // us, for every 64 KiB. Best effort: the system's limit may refuse, and the pipe works
        // at any size.
        ::fcntl(input_pipe.write.get(), F_SETPIPE_SZ, InputPipeSize);
    }
    if (auto ok = connect(STDOUT_FILENO, options.output == Output::pipe, output_pipe, false); !ok) {
        return zorv::unexpected(ok.error());
    }
    if (auto ok = connect(STDERR_FILENO, options.errors == Output::pipe, errors_pipe, false); !ok) {
        return zorv::unexpected(ok.error());
    }
    // Descriptors opened without O_CLOEXEC elsewhere in the program (a lock file, a socket of a
    // library) stay ours.
    ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    if (!options.working_folder.empty()) {
        ::posix_spawn_file_actions_addchdir_np(actions, options.working_folder.c_str());
    }
    if (options.input == Input::pipe) {
        ignore_broken_pipes();
    }

    SpawnAttributes spawn;
    auto* attributes = &spawn.attributes;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigdelset(&all_signals, SIGKILL);
    sigdelset(&all_signals, SIGSTOP);
    ::posix_spawnattr_setpgroup(attributes, 0);  // a group of its own, led by the child
    ::posix_spawnattr_setsigmask(attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(attributes, &all_signals);  // nothing ignored or caught here stays so
    ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto argv_texts = options.argv;
    auto argv = pointers_to(argv_texts);
    auto environment_texts = child_environment(options.environment, options.removed_variables);
    auto environment = pointers_to(environment_texts);

    pid_t pid = 0;
    int const failed = ::posix_spawnp(&pid, program.c_str(), actions, attributes, argv.data(), environment.data());
    if (failed != 0) {
        return zorv::unexpected(fmt::format("cannot start {}: {}", program, os_error_text(failed)));
    }

    // Called through syscall: glibc 2.36's <sys/pidfd.h> lacks the C linkage a C++ caller needs.
    int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int const error = errno;
        ::kill(-pid, SIGKILL);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        return zorv::unexpected(fmt::format("cannot watch {}: {}", program, os_error_text(error)));
    }

    auto impl = std::make_shared<Impl>(executor, pid, pidfd);
    if (options.input == Input::pipe) {
        impl->input.assign(input_pipe.write.release());
    }
    if (options.output == Output::pipe) {
        impl->output.assign(output_pipe.read.release());
    }
    if (options.errors == Output::pipe) {
        impl->errors.assign(errors_pipe.read.release());
    }
    // The child's ends of the pipes close here with their owners, so that reading our end sees
    // the end once the child and everything it started have closed theirs.
    process_log()->debug("started {} as process {}", program, pid);
    return Child{std::move(impl)};
}

asio::awaitable<zorv::Expected<std::size_t>> Child::read_some(Stream stream, std::span<char> buffer)
{
    auto const impl = impl_;
    auto& pipe = stream == Stream::out ? impl->output : impl->errors;
    if (!pipe.is_open()) {
        co_return zorv::unexpected(std::string{"this output of the process is not piped"});
    }
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_result);
    if (ec == asio::error::eof) {
        co_return std::size_t{0};
    }
    if (ec) {
        co_return stream_failure(ec);
    }
    co_return n;
}

asio::awaitable<zorv::Expected<void>> Child::write_input(std::string bytes)
{
    auto const impl = impl_;
    if (!impl->input.is_open()) {
        co_return zorv::unexpected(std::string{"the input of the process is not piped"});
    }
    auto [ec, n] = co_await asio::async_write(impl->input, asio::buffer(bytes), as_result);
    if (ec) {
        co_return stream_failure(ec);
    }
    co_return zorv::Expected<void>{};
}

zorv::Expected<BlockingInput> Child::blocking_input() const
{
    if (!impl_ || !impl_->input.is_open()) {
        return zorv::unexpected(std::string{"the input of the process is not piped"});
    }
    int const descriptor = ::fcntl(impl_->input.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        return zorv::unexpected(os_error_text("cannot share the input pipe", errno));
    }
    return BlockingInput{descriptor};
}

void Child::close_input() noexcept
{
    if (impl_) {
        boost::system::error_code ignored;
        impl_->input.close(ignored);
    }
}

// ---------------------------------------------------------------------------------------------

BlockingInput::BlockingInput(BlockingInput&& other) noexcept : descriptor_{std::exchange(other.descriptor_, -1)} {}

BlockingInput& BlockingInput::operator=(BlockingInput&& other) noexcept
{
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

BlockingInput::~BlockingInput()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

zorv::Expected<void> BlockingInput::wait_writable() const
{
    // The pipe is shared with the event loop, which keeps it non-blocking: a full pipe is waited
    // for here.
    pollfd watched{.fd = descriptor_, .events = POLLOUT, .revents = 0};
    while (true) {
        int const ready = ::poll(&watched, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return zorv::unexpected(os_error_text(errno));
        }
        if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return zorv::unexpected(os_error_text(EPIPE));
        }
        return {};
    }
}

zorv::Expected<void> BlockingInput::write_all(std::span<char const> bytes) const
{
    while (!bytes.empty()) {
        ssize_t const wrote = ::write(descriptor_, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && errno == EAGAIN) {
            if (auto ready = wait_writable(); !ready) {
                return ready;
            }
            continue;
        }
        if (wrote < 0) {
            return zorv::unexpected(os_error_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return {};
}

zorv::Expected<void> BlockingInput::copy_from(File const& file, std::uint64_t offset, std::uint64_t length)
{
    zorv_platform::assert_may_block("feed a process from a file");
    if (descriptor_ < 0) {
        return zorv::unexpected(std::string{"the input of the process is not piped"});
    }
    constexpr std::size_t Piece = 1 << 20;
    auto const end = offset + length;
    // splice hands the file's cached pages to the pipe; a file system without it gets the bytes
    // through a buffer.
    std::vector<char> buffer;
    while (offset < end) {
        auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, Piece));
        ssize_t moved = -1;
        if (buffer.empty()) {
            auto at = static_cast<loff_t>(offset);
            moved = ::splice(file.descriptor_, &at, descriptor_, nullptr, wanted, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (moved < 0 && errno == EAGAIN) {
                if (auto ready = wait_writable(); !ready) {
                    return ready;
                }
                continue;
            }
            if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
                buffer.resize(256 * 1024);
                continue;
            }
        } else {
            moved =
                ::pread(file.descriptor_, buffer.data(), std::min(wanted, buffer.size()), static_cast<off_t>(offset));
            if (moved > 0) {
                if (auto written = write_all({buffer.data(), static_cast<std::size_t>(moved)}); !written) {
                    return written;
                }
            }
        }
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved < 0) {
            return zorv::unexpected(os_error_text(errno));
        }
        if (moved == 0) {
            return zorv::unexpected(std::string{"the file is shorter than it was"});
        }
        offset += static_cast<std::uint64_t>(moved);
    }
    return {};
}

asio::awaitable<zorv::Expected<ExitStatus>> Child::wait()
{
    auto const impl = impl_;
    if (auto status = impl->reaped()) {
        co_return *status;
    }
    auto [ec] = co_await impl->exit_watch.async_wait(stream_descriptor::wait_read, as_result);
    if (ec) {
        if (ec == asio::error::operation_aborted) {
            impl->signal_group(SIGKILL);
        }
        co_return stream_failure(ec);
    }
    co_return impl->reap();
}

asio::awaitable<zorv::Expected<ExitStatus>> Child::terminate(std::chrono::milliseconds grace)
{
    auto const impl = impl_;
    impl->signal_group(SIGTERM);
    asio::steady_timer deadline{co_await asio::this_coro::executor, grace};
    deadline.async_wait([impl](boost::system::error_code ec) {
        if (!ec) {
            impl->signal_group(SIGKILL);
        }
    });
    auto status = co_await wait();
    deadline.cancel();
    // The child is reaped, but helpers that ignored SIGTERM may remain in its group.
    impl->signal_group(SIGKILL);
    co_return status;
}

void Child::kill() noexcept
{
    if (impl_) {
        impl_->signal_group(SIGKILL);
    }
}

asio::awaitable<zorv::Expected<ExitStatus>> Child::wait_and_end_group()
{
    auto const impl = impl_;
    auto status = co_await wait();
    impl->signal_group(SIGKILL);
    co_return status;
}

// ---------------------------------------------------------------------------------------------

namespace {

asio::awaitable<void> read_whole(Child& child, Stream stream, std::string& into)
{
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto n = co_await child.read_some(stream, buffer);
        if (!n || *n == 0) {
            co_return;
        }
        into.append(buffer.data(), *n);
    }
}

}  // namespace

asio::awaitable<zorv::Expected<Collected>> collect(Child& child, std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;

    Collected result;
    asio::steady_timer deadline{co_await asio::this_coro::executor, limit};
    // The group goes as soon as the child has ended: a helper it left that still holds the
    // pipes would otherwise keep both readers, and so the run, waiting until the limit.
    auto const outcome = co_await ((read_whole(child, Stream::out, result.out) &&
                                    read_whole(child, Stream::err, result.err) && child.wait_and_end_group()) ||
                                   deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
        auto const& status = std::get<0>(outcome);
        if (!status) {
            // Only a cancelled wait fails, and it ended the group already.
            co_return zorv::unexpected(status.error());
        }
        result.status = *status;
        co_return result;
    }
    result.timed_out = true;
    child.kill();
    auto status = co_await child.wait();
    if (!status) {
        co_return zorv::unexpected(std::move(status).error());
    }
    result.status = *status;
    co_return result;
}

asio::awaitable<zorv::Expected<Collected>> run(Options options, std::chrono::milliseconds limit)
{
    options.output = Output::pipe;
    options.errors = Output::pipe;
    auto child = Child::spawn(co_await asio::this_coro::executor, std::move(options));
    if (!child) {
        co_return zorv::unexpected(std::move(child).error());
    }
    child->close_input();
    co_return co_await collect(*child, limit);
}

zorv::Expected<Collected> run_blocking(Options options, std::chrono::milliseconds limit)
{
    asio::io_context context;
    std::optional<zorv::Expected<Collected>> outcome;
    asio::co_spawn(context, run(std::move(options), limit),
                   [&](std::exception_ptr failure, zorv::Expected<Collected> result) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (std::exception const& e) {
                               outcome = zorv::unexpected(std::string{e.what()});
                               return;
                           }
                       }
                       outcome = std::move(result);
                   });
    context.run();
    return outcome ? std::move(*outcome) : zorv::unexpected(std::string{"the process runner stopped early"});
}

}  // namespace zorv_platform::process
