// The hand-over: an exclusive lock on "zorv-instance.lock" says who is first; the first listens
// on "zorv-instance.sock" through GIO, so messages arrive on the main loop. A later start writes
// its working folder and arguments as NUL-terminated fields, closes its side, and waits for the
// one-byte acknowledgement. The lock, not the socket file, decides who is first: a socket file
// left by a crashed run is simply replaced.
//
// Both sides make sure the other is this user: the arguments may hold addresses with passwords,
// and a listener of another user would take them, a sender of another user would add downloads.
#include "platform/desktop/single_instance.hpp"

#include "platform/files.hpp"
#include "platform/log.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

namespace zorv_platform::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

auto const& single_instance_log() { return zorv::log::logger<"zorv_platform::single_instance">(); }

constexpr char LockName[] = "zorv-instance.lock";
constexpr char SocketName[] = "zorv-instance.sock";
constexpr char NoAnswer[] = "the running Zorv did not answer";
// A recorded folder name is one path; anything longer is not ours.
constexpr std::size_t RecordLimit = 4096;

std::string system_error(std::string const& what) { return what + ": " + std::strerror(errno); }

zorv::Unexpected<ClaimError> unavailable(std::string message)
{
    return zorv::unexpected(ClaimError{ClaimFailure::unavailable, std::move(message)});
}

zorv::Unexpected<ClaimError> no_answer() { return zorv::unexpected(ClaimError{ClaimFailure::no_answer, NoAnswer}); }

// Closes the descriptor on every way out of hand_over.
struct Descriptor {
    int fd;
    explicit Descriptor(int descriptor) : fd{descriptor} {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, steady_clock::time_point deadline)
{
    while (true) {
        auto const left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{.fd = fd, .events = events, .revents = 0};
        int const ready = ::poll(&watched, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The socket file must be a socket of this user: whatever else stands at the name is not the
// running Zorv. Missing means the first start has not bound it yet.
enum class SocketFile { missing, ours, foreign };
SocketFile socket_file(fs::path const& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return SocketFile::missing;
    return S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid() ? SocketFile::ours : SocketFile::foreign;
}

std::string message_of(std::vector<std::string> const& args, std::string const& cwd)
{
    std::string message = cwd;
    message += '\0';
    for (auto const& arg : args) {
        message += arg;
        message += '\0';
    }
    return message;
}

// Connects and sends; the first may have the lock but not listen yet, so connecting is retried
// for a short while. Sending and the acknowledgement share `answer_limit`: a first start whose
// window thread is stuck must not hold this start for ever.
zorv::Expected<void, ClaimError> hand_over(fs::path const& socket_path, std::vector<std::string> const& args,
                                           std::string const& cwd, milliseconds answer_limit)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const path = socket_path.string();
    if (path.size() >= sizeof address.sun_path) return unavailable("the socket path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto const connect_deadline = steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        auto const file = socket_file(socket_path);
        if (file == SocketFile::foreign) return unavailable(path + " is not a socket of this user");
        Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (socket.fd < 0) return unavailable(system_error("socket"));
        // A first start whose queue of connections is full would hold connect() for ever.
        timeval const limit{.tv_sec = static_cast<time_t>(answer_limit.count() / 1000),
                            .tv_usec = static_cast<suseconds_t>(answer_limit.count() % 1000 * 1000)};
        ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (file == SocketFile::ours &&
            ::connect(socket.fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
            // The file was checked before connecting; the listener's credentials settle it.
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                return unavailable(system_error("the listener's credentials"));
            }
            if (peer.uid != ::geteuid()) return unavailable(path + " is served by another user");
            ::fcntl(socket.fd, F_SETFL, ::fcntl(socket.fd, F_GETFL) | O_NONBLOCK);
            auto const deadline = steady_clock::now() + answer_limit;
            std::string const message = message_of(args, cwd);
            std::size_t sent = 0;
            while (sent < message.size()) {
                auto const n = ::send(socket.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    if (!wait_for(socket.fd, POLLOUT, deadline)) return no_answer();
                } else {
                    return unavailable(system_error("send"));
                }
            }
            ::shutdown(socket.fd, SHUT_WR);
            while (true) {
                char ack = 0;
                auto const n = ::recv(socket.fd, &ack, 1, 0);
                if (n == 1) return {};
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) return no_answer();
                if (!wait_for(socket.fd, POLLIN, deadline)) return no_answer();
            }
        }
        if (steady_clock::now() > connect_deadline) {
            if (file == SocketFile::missing) return unavailable(path + " did not appear");
            return unavailable(system_error("connect"));
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
}

// The folder named in the record, when it is still a private folder of this user beside the
// usual one, named after it.
std::optional<fs::path> recorded_folder(fs::path const& record, fs::path const& usual)
{
    std::ifstream in{record, std::ios::binary};
    if (!in) return std::nullopt;
    std::string text(RecordLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    fs::path const folder{text};
    if (folder.parent_path() != usual.parent_path() ||
        !folder.filename().string().starts_with(usual.filename().string() + "-")) {
        return std::nullopt;
    }
    if (!check_private_folder(folder)) return std::nullopt;
    return folder;
}

// Only this user may hand addresses to the running program.
bool from_this_user(GSocket* socket)
{
    GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
    if (credentials == nullptr) return false;
    bool const same = g_credentials_get_unix_user(credentials, nullptr) == ::geteuid();
    g_object_unref(credentials);
    return same;
}

}  // namespace

struct SingleInstance::Impl {
    int lock_fd = -1;
    std::filesystem::path socket_path;
    GSocketService* service = nullptr;
    SingleInstance* owner = nullptr;

    ~Impl()
    {
        if (service != nullptr) {
            g_socket_service_stop(service);
            g_socket_listener_close(G_SOCKET_LISTENER(service));
            g_object_unref(service);
            std::error_code ignored;
            std::filesystem::remove(socket_path, ignored);
        }
        if (lock_fd >= 0) ::close(lock_fd);
    }

    static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        GSocket* socket = g_socket_connection_get_socket(connection);
        if (!from_this_user(socket)) {
            single_instance_log()->warn("refused a hand-over from another user");
            return TRUE;
        }
        g_socket_set_timeout(socket, 2);  // a stalled writer must not hold the window thread
        GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
        std::string message;
        char buffer[4096];
        while (message.size() < (1u << 20)) {
            auto const n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0) break;
            message.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (start < message.size()) {
            auto const end = message.find('\0', start);
            if (end == std::string::npos) break;
            fields.push_back(message.substr(start, end - start));
            start = end + 1;
        }
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        g_output_stream_write(out, "k", 1, nullptr, nullptr);
        if (fields.empty()) return TRUE;
        std::string cwd = std::move(fields.front());
        fields.erase(fields.begin());
        if (self->owner->on_second_start) self->owner->on_second_start(std::move(fields), std::move(cwd));
        return TRUE;
    }
};

zorv::Expected<fs::path> SingleInstance::runtime_folder(fs::path const& record)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up, before any thread that could change it.
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        auto const checked = check_private_folder(runtime);
        if (checked) return fs::path{runtime};
        single_instance_log()->warn("not keeping the single-instance guard in $XDG_RUNTIME_DIR: {}", checked.error());
    }
    std::error_code error;
    auto const temporary = fs::temp_directory_path(error);
    if (error) return zorv::unexpected("the temporary folder: " + error.message());
    auto const prefix = "zorv-" + std::to_string(::getuid());
    auto const usual = temporary / prefix;
    ::mkdir(usual.c_str(), 0700);  // an existing one is judged below like a new one
    auto const checked = check_private_folder(usual);
    if (checked) return usual;
    if (auto kept = recorded_folder(record, usual)) return *kept;
    // The usual name is taken: a folder with a name nobody can guess, which later starts find
    // through the record in the user's own data folder.
    auto pattern = (temporary / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return zorv::unexpected(checked.error() + "; " + system_error("mkdtemp " + pattern));
    }
    fs::path const made{pattern};
    single_instance_log()->warn("{}; the single-instance guard uses {} instead", checked.error(), made.string());
    if (auto written = write_file_atomically(record, made.string(), PrivateFileMode); !written) {
        single_instance_log()->warn("cannot keep the name {} in {}: {}", made.string(), record.string(),
                                    written.error());
    }
    return made;
}

zorv::Expected<std::unique_ptr<SingleInstance>, ClaimError> SingleInstance::claim(fs::path const& folder,
                                                                                  std::vector<std::string> const& args,
                                                                                  std::string const& cwd,
                                                                                  milliseconds answer_limit)
{
    if (auto checked = check_private_folder(folder); !checked) return unavailable(checked.error());
    auto impl = std::make_unique<Impl>();
    impl->socket_path = folder / SocketName;
    auto const lock_path = folder / LockName;
    impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->lock_fd < 0) return unavailable(system_error("open " + lock_path.string()));
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return unavailable(system_error("lock " + lock_path.string()));
        auto handed = hand_over(impl->socket_path, args, cwd, answer_limit);
        if (!handed) return zorv::unexpected(handed.error());
        return std::unique_ptr<SingleInstance>{};
    }
    std::error_code ignored;
    std::filesystem::remove(impl->socket_path, ignored);  // left by a run that ended without cleaning up
    impl->service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(impl->socket_path.c_str());
    GError* error = nullptr;
    bool const added = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address, G_SOCKET_TYPE_STREAM,
                                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error) != FALSE;
    g_object_unref(address);
    if (!added) {
        std::string message = error->message;
        g_error_free(error);
        return unavailable("listen " + impl->socket_path.string() + ": " + message);
    }
    ::chmod(impl->socket_path.c_str(), 0600);
    auto* raw = impl.get();
    g_signal_connect(impl->service, "incoming", G_CALLBACK(Impl::on_incoming), raw);
    g_socket_service_start(impl->service);
    std::unique_ptr<SingleInstance> instance{new SingleInstance(std::move(impl))};
    instance->impl_->owner = instance.get();
    single_instance_log()->debug("listening for later starts on {}", instance->impl_->socket_path.string());
    return instance;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}

SingleInstance::~SingleInstance() = default;

}  // namespace zorv_platform::desktop
