// The owner of one socket comes from the kernel's socket diagnostics (a netlink request for the
// exact pair of ends, answered from the socket hash in microseconds). Where those cannot be asked
// (a kernel without them, a sandbox that refuses netlink), the TCP tables in /proc are read
// instead, whole, for every lookup; which of the two serves is decided once per process.
#include "platform/peer_user.hpp"

#include "platform/log.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace zorv_platform {

namespace {

constexpr std::size_t PeerUserTableLimit = 16 * 1024 * 1024;

bool parse_hex_u32(std::string_view text, std::uint32_t& out)
{
    if (text.empty() || text.size() > 8) return false;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return error == std::errc{} && end == text.data() + text.size();
}

// "0100007F:B22D" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word
// of the address as it lies in memory, read as a native integer.
std::optional<TcpEnd> parse_table_end(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto const address = text.substr(0, colon);
    std::uint32_t port = 0;
    if (!parse_hex_u32(text.substr(colon + 1), port) || port > 0xFFFF) return std::nullopt;
    TcpEnd end;
    end.port = static_cast<std::uint16_t>(port);
    if (address.size() != 8 && address.size() != 32) return std::nullopt;
    end.v6 = address.size() == 32;
    for (std::size_t word = 0; word * 8 < address.size(); ++word) {
        std::uint32_t value = 0;
        if (!parse_hex_u32(address.substr(word * 8, 8), value)) return std::nullopt;
        std::memcpy(end.address.data() + word * 4, &value, 4);
    }
    return end;
}

bool same_end(TcpEnd const& a, TcpEnd const& b)
{
    if (a.v6 != b.v6 || a.port != b.port) return false;
    return std::memcmp(a.address.data(), b.address.data(), a.v6 ? 16 : 4) == 0;
}

TcpEnd mapped(TcpEnd const& end)
{
    if (end.v6) return end;
    TcpEnd out;
    out.v6 = true;
    out.port = end.port;
    out.address[10] = 0xFF;
    out.address[11] = 0xFF;
    std::memcpy(out.address.data() + 12, end.address.data(), 4);
    return out;
}

// The next white-space separated field of `line` from `at`.
std::string_view next_field(std::string_view line, std::size_t& at)
{
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    auto const start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    return line.substr(start, at - start);
}

std::string read_table(char const* path)
{
    std::ifstream in{path, std::ios::binary};
    std::string text;
    char buffer[65536];
    while (in && text.size() < PeerUserTableLimit) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (text.size() > PeerUserTableLimit) text.resize(PeerUserTableLimit);
    return text;
}

// The kernel's TCP states that matter here (include/net/tcp_states.h).
constexpr unsigned char StateSynReceived = 3;
constexpr unsigned char StateTimeWait = 6;
constexpr unsigned char StateListen = 10;
constexpr unsigned char StateNewSynReceived = 12;

// A netlink socket for socket diagnostics, closed with the object.
class DiagSocket {
public:
    DiagSocket() : fd_{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)}
    {
        if (fd_ < 0) return;
        // The kernel answers while the request is sent; the limit only guards against a kernel
        // that never does.
        timeval const limit{.tv_sec = 1, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    DiagSocket(DiagSocket const&) = delete;
    DiagSocket& operator=(DiagSocket const&) = delete;
    ~DiagSocket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

struct DiagAnswer {
    enum class Kind { Found, Missing, Failed } kind = Kind::Failed;
    inet_diag_msg message{};
};

void copy_end(TcpEnd const& end, __be16& port, __be32 (&address)[4])
{
    port = htons(end.port);
    std::memcpy(address, end.address.data(), end.v6 ? 16 : 4);
}

// Asks the kernel for the TCP socket of `family` whose own end is `local` and whose other end is
// `remote`. Found carries the kernel's description; Missing is the kernel's "no such socket".
DiagAnswer ask_diag(int family, TcpEnd const& local, TcpEnd const& remote)
{
    DiagSocket const socket;
    if (socket.fd() < 0) return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    static_assert(sizeof message == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    copy_end(local, message.request.id.idiag_sport, message.request.id.idiag_src);
    copy_end(remote, message.request.id.idiag_dport, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(socket.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr const*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return {};

    alignas(nlmsghdr) char buffer[8192];
    ssize_t received = 0;
    sockaddr_nl sender{};
    do {
        socklen_t size = sizeof sender;
        received = ::recvfrom(socket.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
    } while (received < 0 && errno == EINTR);
    // Only the kernel speaks for the kernel.
    if (received <= 0 || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) return {};
    auto length = static_cast<unsigned>(received);
    for (auto const* header = reinterpret_cast<nlmsghdr const*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_seq != 1) continue;
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
            nlmsgerr error{};
            std::memcpy(&error, NLMSG_DATA(header), sizeof error);
            return {.kind = error.error == -ENOENT ? DiagAnswer::Kind::Missing : DiagAnswer::Kind::Failed};
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            DiagAnswer answer{.kind = DiagAnswer::Kind::Found};
            std::memcpy(&answer.message, NLMSG_DATA(header), sizeof answer.message);
            return answer;
        }
    }
    return {};
}

// Whether the kernel described the socket with exactly these two ends. A lookup that finds no
// connection falls back to a listener on the local end's port; that is not the socket asked for.
// A socket of the other family may describe an IPv4 end in its mapped IPv6 form.
bool describes(inet_diag_msg const& message, TcpEnd const& local, TcpEnd const& remote)
{
    auto const same = [&](TcpEnd const& end, __be16 port, __be32 const(&address)[4]) {
        if (ntohs(port) != end.port) return false;
        if (message.idiag_family == AF_INET) return !end.v6 && std::memcmp(address, end.address.data(), 4) == 0;
        if (message.idiag_family != AF_INET6) return false;
        auto const wide = mapped(end);
        return std::memcmp(address, wide.address.data(), 16) == 0;
    };
    return same(local, message.id.idiag_sport, message.id.idiag_src) &&
           same(remote, message.id.idiag_dport, message.id.idiag_dst);
}

// Whether the diagnostics answer on this system: a listener of our own is looked up by its end.
bool diag_answers()
{
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bool answers = false;
    if (::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        TcpEnd own;
        std::memcpy(own.address.data(), &address.sin_addr, 4);
        own.port = ntohs(address.sin_port);
        auto const answer = ask_diag(AF_INET, own, TcpEnd{});
        answers = answer.kind == DiagAnswer::Kind::Found && answer.message.idiag_state == StateListen &&
                  answer.message.idiag_uid == current_user() && ntohs(answer.message.id.idiag_sport) == own.port;
    }
    ::close(listener);
    return answers;
}

bool diag_available()
{
    static bool const available = [] {
        bool const answers = diag_answers();
        if (!answers) {
            zorv::log::target("zorv_platform::peer_user")
                ->warn("the kernel's socket diagnostics do not answer: peers are looked up in /proc/net/tcp");
        }
        return answers;
    }();
    return available;
}

std::optional<std::uint32_t> owner_from_tables(TcpEnd const& local, TcpEnd const& remote)
{
    if (!local.v6 && !remote.v6) {
        if (auto uid = socket_owner_in_table(read_table("/proc/net/tcp"), local, remote)) return uid;
    }
    return socket_owner_in_table(read_table("/proc/net/tcp6"), mapped(local), mapped(remote));
}

}  // namespace

DiagLookup socket_owner_from_diag(TcpEnd const& local, TcpEnd const& remote)
{
    if (local.v6 != remote.v6) return {.answered = true, .uid = std::nullopt};
    auto const answer = ask_diag(local.v6 ? AF_INET6 : AF_INET, local, remote);
    if (answer.kind == DiagAnswer::Kind::Failed) return {.answered = false, .uid = std::nullopt};
    if (answer.kind == DiagAnswer::Kind::Missing) return {.answered = true, .uid = std::nullopt};
    auto const& message = answer.message;
    // Sockets that belong to nobody any more (a closed connection's remains, a half-open one)
    // carry uid 0, and a listener is no peer.
    auto const state = message.idiag_state;
    bool const owned =
        state != StateTimeWait && state != StateListen && state != StateSynReceived && state != StateNewSynReceived;
    if (!owned || !describes(message, local, remote)) return {.answered = true, .uid = std::nullopt};
    return {.answered = true, .uid = message.idiag_uid};
}

std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, TcpEnd const& local, TcpEnd const& remote)
{
    bool heading = true;
    while (!table.empty()) {
        auto const newline = table.find('\n');
        auto const line = table.substr(0, newline);
        table = newline == std::string_view::npos ? std::string_view{} : table.substr(newline + 1);
        if (std::exchange(heading, false)) continue;
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        std::size_t at = 0;
        std::string_view fields[8];
        for (auto& field : fields) field = next_field(line, at);
        // A socket in TIME_WAIT belongs to nobody any more (its uid reads 0): never the peer.
        if (fields[7].empty() || fields[3] == "06") continue;
        auto const own = parse_table_end(fields[1]);
        auto const other = parse_table_end(fields[2]);
        if (!own || !other || !same_end(*own, local) || !same_end(*other, remote)) continue;
        std::uint32_t uid = 0;
        auto const [end, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (error != std::errc{} || end != fields[7].data() + fields[7].size()) continue;
        return uid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> socket_owner(TcpEnd const& local, TcpEnd const& remote)
{
    if (!diag_available()) return owner_from_tables(local, remote);
    // A request that fails now (no descriptor left, say) leaves the peer unknown: reading the
    // whole tables instead is the very cost this lookup avoids.
    return socket_owner_from_diag(local, remote).uid;
}

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace zorv_platform
