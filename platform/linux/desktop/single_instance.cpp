// The hand-over: an exclusive lock on "zorv-instance.lock" says who is first; the first listens
// on "zorv-instance.sock" through GIO, so messages arrive on the main loop. A later start writes
// its working folder and arguments as NUL-terminated fields, closes its side, and waits for the
// one-byte acknowledgement. The lock, not the socket file, decides who is first: a socket file
// left by a crashed run is simply replaced.
#include "platform/desktop/single_instance.hpp"

#include "platform/log.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zorv_platform::desktop {
namespace {

auto const& log()
{
    static auto const instance = zorv::log::target("zorv_platform::single_instance");
    return instance;
}

constexpr char LockName[] = "zorv-instance.lock";
constexpr char SocketName[] = "zorv-instance.sock";

std::string system_error(std::string const& what) { return what + ": " + std::strerror(errno); }

// Connects and sends; the first may have the lock but not listen yet, so connecting is retried
// for a short while.
zorv::Expected<void> hand_over(std::filesystem::path const& socket_path, std::vector<std::string> const& args,
                               std::string const& cwd)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const path = socket_path.string();
    if (path.size() >= sizeof address.sun_path) return zorv::unexpected(std::string{"the socket path is too long"});
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return zorv::unexpected(system_error("socket"));
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
            std::string message = cwd;
            message += '\0';
            for (auto const& arg : args) {
                message += arg;
                message += '\0';
            }
            std::size_t sent = 0;
            while (sent < message.size()) {
                auto const n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    ::close(fd);
                    return zorv::unexpected(system_error("send"));
                }
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            char ack = 0;
            auto const n = ::recv(fd, &ack, 1, 0);
            ::close(fd);
            if (n == 1) return {};
            return zorv::unexpected(std::string{"the running Zorv did not answer"});
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) return zorv::unexpected(system_error("connect"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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

std::filesystem::path SingleInstance::runtime_folder()
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') return runtime;
    auto folder = std::filesystem::temp_directory_path() / ("zorv-" + std::to_string(::getuid()));
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

zorv::Expected<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::filesystem::path const& folder,
                                                                      std::vector<std::string> const& args,
                                                                      std::string const& cwd)
{
    auto impl = std::make_unique<Impl>();
    impl->socket_path = folder / SocketName;
    auto const lock_path = folder / LockName;
    impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->lock_fd < 0) return zorv::unexpected(system_error("open " + lock_path.string()));
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return zorv::unexpected(system_error("lock " + lock_path.string()));
        auto handed = hand_over(impl->socket_path, args, cwd);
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
        return zorv::unexpected("listen " + impl->socket_path.string() + ": " + message);
    }
    ::chmod(impl->socket_path.c_str(), 0600);
    auto* raw = impl.get();
    g_signal_connect(impl->service, "incoming", G_CALLBACK(Impl::on_incoming), raw);
    g_socket_service_start(impl->service);
    std::unique_ptr<SingleInstance> instance{new SingleInstance(std::move(impl))};
    instance->impl_->owner = instance.get();
    log()->debug("listening for later starts on {}", instance->impl_->socket_path.string());
    return instance;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}

SingleInstance::~SingleInstance() = default;

}  // namespace zorv_platform::desktop
