// Everything the handler does is async-signal-safe: system calls, and memcpy/strlen on buffers
// allocated at installation. No allocation, no stdio, no logger (the faulting thread may hold
// the allocator's lock or a logger's sink lock, and the process would hang instead of ending).
#include "platform/fatal_signal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zorv_platform {
namespace {

// Room for what the handler adds to the prepared texts: a file name, the signal's number, the
// thread name and the time.
constexpr std::size_t Slack = 160;

struct Prepared {
    CrashFile file;
    std::vector<char> record;      // the record's JSON text
    std::vector<char> temporary;   // "<folder>/<at>-<id>.json.tmp"
    std::vector<char> final_name;  // "<folder>/<at>-<id>.json"
};

// Never freed: a crashing thread may read it while another installs.
std::atomic<Prepared*> prepared{nullptr};
std::atomic<bool> handling{false};
std::atomic<bool> recorded{false};

// Appends to a fixed buffer; a text that does not fit leaves the builder failed.
class Text {
public:
    explicit Text(std::vector<char>& buffer) : data_{buffer.data()}, capacity_{buffer.size()} { data_[0] = '\0'; }

    Text& add(char const* s, std::size_t n)
    {
        if (failed_ || size_ + n >= capacity_) {
            failed_ = true;
            return *this;
        }
        std::memcpy(data_ + size_, s, n);
        size_ += n;
        data_[size_] = '\0';
        return *this;
    }
    Text& add(char const* s) { return add(s, std::strlen(s)); }
    Text& decimal(std::uint64_t v)
    {
        char reversed[20];
        std::size_t n = 0;
        do {
            reversed[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        char digits[20];
        for (std::size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
        return add(digits, n);
    }
    // Eight lower-case hexadecimal digits.
    Text& hex8(std::uint32_t v)
    {
        char digits[8];
        for (int i = 7; i >= 0; --i) {
            digits[i] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        }
        return add(digits, 8);
    }

    bool ok() const { return !failed_; }
    char const* c_str() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool failed_ = false;
};

// The names ending in ".json" (with something before it) in `folder`; -1 when it cannot be read.
int count_records(char const* folder)
{
    int const fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One handler runs at a time (see `handling`), so one buffer serves.
    alignas(8) static char buffer[8192];
    // A linux_dirent64: 8 bytes inode, 8 bytes offset, 2 bytes record length, 1 byte type, name.
    constexpr std::size_t LengthAt = 16;
    constexpr std::size_t NameAt = 19;
    int count = 0;
    for (;;) {
        long const n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            count = -1;
            break;
        }
        if (n == 0) break;
        for (long at = 0; at < n;) {
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + LengthAt, sizeof length);
            if (length <= NameAt) break;
            char const* name = buffer + at + NameAt;
            std::size_t const size = ::strnlen(name, length - NameAt);
            if (size > 5 && std::memcmp(name + size - 5, ".json", 5) == 0) ++count;
            at += length;
        }
    }
    ::close(fd);
    return count;
}

// The kernel's name of the calling thread, "main" for the process's first thread, "unnamed" for
// one with no name or with characters that are not the program's own kind (letters, digits,
// "-" and "_"): those are the names that no scrubbing would change.
void thread_name(char (&out)[17])
{
    if (::syscall(SYS_gettid) == ::getpid()) {
        std::memcpy(out, "main", 5);
        return;
    }
    std::memset(out, 0, sizeof out);
    ::prctl(PR_GET_NAME, out, 0, 0, 0);
    out[16] = '\0';
    bool plain = out[0] != '\0';
    for (char const* c = out; *c != '\0'; ++c) {
        bool const allowed =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
        plain = plain && allowed;
    }
    if (!plain) std::memcpy(out, "unnamed", 8);
}

// Four random bytes; the process id when the system source gives none.
std::uint32_t record_id()
{
    unsigned char bytes[4];
    if (::syscall(SYS_getrandom, bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<long>(sizeof bytes)) {
        return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
               std::uint32_t{bytes[3]};
    }
    return static_cast<std::uint32_t>(::getpid());
}

bool write_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        auto const n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_record(Prepared& p, int signal)
{
    if (p.file.opted_out) return;
    struct stat info {};
    if (::stat(p.file.stats_file.c_str(), &info) != 0) return;
    char const* folder = p.file.folder.c_str();
    ::mkdir(folder, 0700);
    int const pending = count_records(folder);
    if (pending < 0 || pending >= MaxPendingRecords) return;
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 1) return;
    auto const at = static_cast<std::uint64_t>(now.tv_sec);
    auto const id = record_id();
    char name[17];
    thread_name(name);

    Text record{p.record};
    record.add(R"({"app":")")
        .add(p.file.version_json.c_str())
        .add(R"(","crash":{"kind":"panic","message":"fatal signal )")
        .decimal(static_cast<std::uint64_t>(signal))
        .add(R"(","location":"unknown","thread":")")
        .add(name)
        .add(R"(","at":)")
        .decimal(at)
        .add("}}");
    Text temporary{p.temporary};
    temporary.add(folder).add("/").decimal(at).add("-").hex8(id).add(".json.tmp");
    Text final_name{p.final_name};
    final_name.add(folder).add("/").decimal(at).add("-").hex8(id).add(".json");
    if (!record.ok() || !temporary.ok() || !final_name.ok()) return;

    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool const written = write_all(fd, record.c_str(), record.size());
    bool const closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), final_name.c_str()) != 0) ::unlink(temporary.c_str());
}

void on_signal(int signal)
{
    // A second fault while the first is handled (or in another thread) goes straight to the
    // default action, which SA_RESETHAND has put back.
    if (!handling.exchange(true)) {
        auto* p = prepared.load();
        if (p != nullptr && !recorded.load()) write_record(*p, signal);
        constexpr char line[] = "zorv: ended by a fatal signal\n";
        (void)!::write(STDERR_FILENO, line, sizeof line - 1);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void on_fatal_signal(CrashFile file)
{
    auto* p = new Prepared{};
    auto const folder = file.folder.size();
    p->record.resize(file.version_json.size() + Slack);
    p->temporary.resize(folder + Slack);
    p->final_name.resize(folder + Slack);
    p->file = std::move(file);
    prepared.store(p);

    // An overflowed stack has no room for the handler: give the main thread another one.
    static std::vector<char> alternate(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t stack{};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int const signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) ::sigaction(signal, &action, nullptr);
}

void fatal_record_written() noexcept { recorded.store(true); }

}  // namespace zorv_platform
