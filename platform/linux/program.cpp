/*
 * Finds the program files of running processes through /proc, raises the limit on open files, and
 * replaces or starts programs. The largest part is a handshake between two processes:
 * start_and_await_report forks a child, names one end of a socket pair to it in an environment
 * variable, and waits for a fixed line on the other end. In the new program take_start_report
 * moves that descriptor into report_fd, and report_started later sends the line and closes it.
 * take_start_report has to run first, or report_started finds no descriptor and the starter waits
 * in vain.
 */
#include "platform/program.hpp"

#include "platform/os_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace zorv_platform {
namespace {

// Sender and reader share this text, so a starter and a new program that disagree on it never
// complete the handshake.
constexpr std::string_view StartedLine = "started\n";

// -1 means that no report is owed.
std::atomic<int> report_fd{-1};

// Closes a descriptor at the end of a scope.
class Owned {
public:
    // A negative number means nothing is owned, so the -1 of a failed call can be stored as it is.
    explicit Owned(int fd = -1) noexcept : fd_{fd} {}
    Owned(Owned const&) = delete;
    Owned& operator=(Owned const&) = delete;
    ~Owned() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept
    {
        // The field becomes -1 as the number is handed to close, so the destructor does nothing
        // after an early reset. A second close could hit an unrelated file that got the same
        // number.
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// Ends a child that must not run on and collects it.
void end_child(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int ignored = 0;
    // Blocks until the killed child is collected, so no zombie stays. A signal restarts the wait;
    // another error, such as no such child, ends it.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

// Turns a status from waitpid into a message: a child that called exit(3) gives "code 3", one
// ended by SIGKILL gives "signal 9".
std::string ended_text(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return fmt::format("the new program ended with code {} before it reported in", WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return fmt::format("the new program was ended by signal {} before it reported in", WTERMSIG(wait_status));
    }
    return "the new program ended before it reported in";
}

}  // namespace

std::filesystem::path executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

// Lifts the soft limit to the hard one, which needs no privilege, and returns the limit now in
// force. With soft 1024 and hard 4096 the result is 4096, or 1024 if the system refuses; 0 means
// the limit could not be read.
std::uint64_t raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Gives nullopt when the link cannot be read, for example because the process has ended or belongs
// to another user.
std::optional<std::filesystem::path> program_of_process(std::uint32_t pid)
{
    if (pid == 0) return std::nullopt;
    std::error_code error;
    auto text = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error).string();
    if (error || text.empty()) return std::nullopt;
    // The kernel marks a program file that is gone from its folder.
    static constexpr std::string_view Deleted = " (deleted)";
    // "/opt/app (deleted)" has 18 characters and the mark 10, so the first 8, "/opt/app", remain.
    if (text.ends_with(Deleted)) text.resize(text.size() - Deleted.size());
    return std::filesystem::path{text};
}

// On success execv does not return, so coming back at all means failure. The first entry of args
// becomes argv[0]; program alone decides which file runs.
zorv::Expected<void> replace_process(std::filesystem::path const& program, std::vector<std::string> const& args)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto const& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return zorv::unexpected(os_error_text(errno));
}

// Call it early, before other threads run, because it changes the environment. The variable is
// removed whatever its value, so that programs started later do not inherit it.
void take_start_report()
{
    std::string const name{StartReportVariable};
    char const* text = std::getenv(name.c_str());
    if (text == nullptr) return;
    std::string_view const value{text};
    int fd = -1;
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), fd);
    // The whole text must be a number above the three standard streams: "7" passes, while "7x" and
    // "2" do not.
    bool const number = error == std::errc{} && end == value.data() + value.size() && fd > 2;
    ::unsetenv(name.c_str());
    // Only a socket can be the report: a stray variable must not make us write into a file.
    struct stat status {};
    if (!number || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    report_fd.store(fd);
}

void report_started()
{
    // The exchange hands the descriptor to one caller, so repeated or simultaneous calls send the
    // line once and close it once.
    int const fd = report_fd.exchange(-1);
    if (fd < 0) return;
    // MSG_NOSIGNAL: a starter that has gone away must not end this program with SIGPIPE.
    (void)::send(fd, StartedLine.data(), StartedLine.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// Returns success once the child has sent its line, and leaves it running. On each failure after
// the fork the child has been collected, or is killed and collected, before the error is returned.
zorv::Expected<void> start_and_await_report(std::filesystem::path const& program, std::vector<std::string> const& args,
                                            std::chrono::milliseconds limit)
{
    int report[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) {
        return zorv::unexpected(os_error_text("the new program cannot be started", errno));
    }
    Owned const listen_end{report[0]};
    Owned child_end{report[1]};
    // Closed on exec: the child writes into it only when execv fails, so an empty read means it ran.
    int failure[2] = {-1, -1};
    if (::pipe2(failure, O_CLOEXEC) != 0) {
        return zorv::unexpected(os_error_text("the new program cannot be started", errno));
    }
    Owned const failure_read{failure[0]};
    Owned failure_write{failure[1]};

    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    std::string const variable{StartReportVariable};
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const text{*entry};
        // Drops an inherited entry of the same name, so the child sees just the one added below.
        if (!text.starts_with(variable + "=")) environment.emplace_back(text);
    }
    environment.push_back(fmt::format("{}={}", variable, child_end.get()));
    std::vector<char*> envp;
    // Pointers are taken after the last push_back, since growing the vector could move the strings
    // and leave them dangling.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string const path = program.string();
    int const keep = child_end.get();
    int const tell = failure_write.get();

    pid_t const pid = ::fork();
    if (pid < 0) return zorv::unexpected(os_error_text("the new program cannot be started", errno));
    if (pid == 0) {
        // A fresh start's signal state: nothing blocked, nothing ignored that a start would not ignore.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::fcntl(keep, F_SETFD, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        // Saved before another call can change it. The child leaves with _exit, which skips exit
        // handlers and does not flush output buffers copied from the parent.
        int const error = errno;
        (void)::write(tell, &error, sizeof error);
        ::_exit(127);
    }
    // The parent must drop its copies of both child ends, or the read below would never see the
    // end of the pipe and the socket would never show a hangup.
    child_end.reset();
    failure_write.reset();

    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(failure_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    // A full int is the errno of execve, for example ENOENT for a missing file. An end of file,
    // got == 0, means the new program is running.
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        end_child(pid);
        return zorv::unexpected(os_error_text("the new program cannot be started", exec_error));
    }

    // Becomes readable when the child ends, even if another process still holds the report socket
    // open. Where the call is not available it yields -1, and the loop relies on the socket alone.
    Owned const exit_watch{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    auto const until = std::chrono::steady_clock::now() + limit;
    std::string heard;
    while (true) {
        // Worked out anew on each pass, so signals and partial data do not extend the limit.
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end_child(pid);
            return zorv::unexpected(fmt::format("the new program did not report in within {} s; it was ended",
                                                std::chrono::duration<double>{limit}.count()));
        }
        pollfd watched[2] = {{.fd = listen_end.get(), .events = POLLIN, .revents = 0},
                             {.fd = exit_watch.get(), .events = POLLIN, .revents = 0}};
        int const ready = ::poll(watched, exit_watch.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            end_child(pid);
            return zorv::unexpected(os_error_text("waiting for the new program failed", errno));
        }
        if (ready <= 0) continue;
        // Looked at before the exit watch, so a child that reported and then ended at once still
        // counts as started.
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::array<char, 64> buffer{};
            auto const n = ::recv(listen_end.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                heard.append(buffer.data(), static_cast<std::size_t>(n));
                // Searched in all that was gathered, because a stream may split the line, for
                // example into "star" and "ted\n".
                if (heard.find(StartedLine) != std::string::npos) return {};
                // Bounds the memory for a child that sends other data. The last 8 bytes are enough
                // to keep any beginning of the line.
                if (heard.size() > 256) heard.erase(0, heard.size() - StartedLine.size());
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        } else if ((watched[1].revents & POLLIN) == 0) {
            continue;
        }
        // The report closed, or the child ended: either way it did not report in. A child that
        // exits closes its descriptors a moment before it can be collected, so give it that moment.
        if (exit_watch.get() >= 0) {
            pollfd ended{.fd = exit_watch.get(), .events = POLLIN, .revents = 0};
            (void)::poll(&ended, 1, 2000);
        }
        int status = 0;
        // WNOHANG, because a child that merely closed its report may still be running; it is then
        // ended below.
        pid_t const reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return zorv::unexpected(ended_text(status));
        end_child(pid);
        return zorv::unexpected(std::string{"the new program closed its report before it reported in; it was ended"});
    }
}

}  // namespace zorv_platform
