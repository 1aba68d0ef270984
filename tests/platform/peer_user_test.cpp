/*
 * Checks that the user owning a TCP socket is found from the socket's two ends. The lookup is
 * tried on fixed copies of the kernel's text tables, then through the kernel's socket diagnostics,
 * and through the combined call on real loopback connections. Real sockets belong to the test
 * process, so the expected owner there is the current user. Swapping the two ends asks for the
 * other side's socket, and an unmatched pair must give no owner rather than a wrong one.
 */
#include "platform/peer_user.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using zorv_platform::TcpEnd;

// The address fills the first four bytes in network order, while the port is kept in host order.
// The v6 flag stays at its default.
TcpEnd v4_end(char const* dotted, std::uint16_t port)
{
    TcpEnd end;
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    std::memcpy(end.address.data(), &address, 4);
    end.port = port;
    return end;
}

// Sets the flag and fills all sixteen address bytes, again in network order.
TcpEnd v6_end(char const* text, std::uint16_t port)
{
    TcpEnd end;
    end.v6 = true;
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    std::memcpy(end.address.data(), &address, 16);
    end.port = port;
    return end;
}

// The kernel's text of the IPv4 and IPv6 tables, as a little-endian machine writes them.
constexpr char const* PeerTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:B22D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1737258 1\n"
    "   6: 0100007F:AE24 0100007F:B22D 06 00000000:00000000 03:000010FC 00000000     0        0 0 3\n"
    "   1: 0100007F:AE24 0100007F:B22D 01 00000000:00000000 00:00000000 00000000  1001        0 1737405 1\n"
    "   2: 0100007F:B22D 0100007F:AE24 01 00000000:00000000 00:00000000 00000000  1000        0 1737404 2\n"
    "   3: 0100007F:AE25 0100007F:9999 01 00000000:00000000 00:00000000 00000000     7        0 1737406 1\n"
    "   4: garbage line\n"
    "   5: 0100007F:AE26 0100007F:B22D 01 00000000:00000000 00:00000000 00000000  notanumber 0 1 1\n";

constexpr char const* PeerTcp6Table =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 1 1\n"
    "   1: 0000000000000000FFFF00000100007F:AE27 0000000000000000FFFF00000100007F:B22D 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 2 1\n";

TEST(PeerUser, FindsTheOwnerOfTheSocketWithBothEnds)
{
    auto const server = v4_end("127.0.0.1", 0xB22D);
    struct OwnerCase {
        char const* table;
        TcpEnd local;
        TcpEnd remote;
        std::optional<std::uint32_t> uid;
    };
    // The first case has two rows with the same ends. The earlier one has state 06, uid 0 and
    // inode 0, and the expected 1001 comes from the later one, so taking the first match would not
    // do.
    OwnerCase const cases[] = {
        {PeerTcpTable, v4_end("127.0.0.1", 0xAE24), server, 1001},
        {PeerTcpTable, server, v4_end("127.0.0.1", 0xAE24), 1000},          // the server's own side
        {PeerTcpTable, v4_end("127.0.0.1", 0xAE25), server, std::nullopt},  // another remote end
        {PeerTcpTable, v4_end("127.0.0.1", 0xAE26), server, std::nullopt},  // the uid does not parse
        {PeerTcpTable, v4_end("127.0.0.2", 0xAE24), server, std::nullopt},
        {PeerTcp6Table, v6_end("::1", 0x9C40), v6_end("::1", 0x1F90), 1002},
        {PeerTcp6Table, v6_end("::ffff:127.0.0.1", 0xAE27), v6_end("::ffff:127.0.0.1", 0xB22D), 1003},
        {PeerTcp6Table, v6_end("::1", 0x9C41), v6_end("::1", 0x1F90), std::nullopt},
        {"", server, server, std::nullopt},
        {"heading only", server, server, std::nullopt},
    };
    for (auto const& c : cases) {
        // On a failure this prints the local port and the start of the table, which is enough to
        // tell the cases apart.
        EXPECT_EQ(zorv_platform::socket_owner_in_table(c.table, c.local, c.remote), c.uid)
            << c.local.port << " in " << std::string{c.table}.substr(0, 20);
    }
}

TEST(PeerUser, ALoopbackClientOfThisProcessIsOurs)
{
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname reads it back
    // below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int const client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes in the listener's queue, so this works on one thread without an
    // accept.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in client_address{};
    length = sizeof client_address;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length), 0);

    // The socket calls give ports in network order and TcpEnd holds them in host order, hence the
    // conversion.
    auto const server_end = v4_end("127.0.0.1", ntohs(address.sin_port));
    auto const client_end = v4_end("127.0.0.1", ntohs(client_address.sin_port));
    EXPECT_EQ(zorv_platform::socket_owner(client_end, server_end), zorv_platform::current_user());
    // A port nobody uses on this pair is not found.
    auto stranger = client_end;
    // The exclusive or with a nonzero value always gives a different port: 40000 is 0x9C40 and
    // becomes 0xC61A, which is 50714.
    stranger.port = static_cast<std::uint16_t>(stranger.port ^ 0x5A5A);
    EXPECT_EQ(zorv_platform::socket_owner(stranger, server_end), std::nullopt);
    ::close(client);
    ::close(listener);
}

// A connected loopback pair and its listener, of one address family.
class LoopbackPair {
public:
    // Any step that fails before the accept returns early and leaves accepted_ at -1, so
    // connected() must be asked before the ends are used. This is how a system without IPv6 shows
    // itself.
    explicit LoopbackPair(bool v6)
    {
        int const family = v6 ? AF_INET6 : AF_INET;
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t size = 0;
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(address);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            size = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(address);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof a;
        }
        auto* const raw = reinterpret_cast<sockaddr*>(&address);
        // The steps run from left to right and stop at the first failure. The last one overwrites
        // the address with the port that the system chose, and the connect below relies on it.
        if (listener_ < 0 || ::bind(listener_, raw, size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, raw, &size) != 0) {
            return;
        }
        client_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_ < 0 || ::connect(client_, raw, size) != 0) return;
        accepted_ = ::accept(listener_, nullptr, nullptr);
        // The listener is bound to the loopback address itself, so its own name is also the local
        // end of the accepted socket.
        server_end = end_of(listener_, ::getsockname);
        client_end = end_of(client_, ::getsockname);
    }
    LoopbackPair(LoopbackPair const&) = delete;
    LoopbackPair& operator=(LoopbackPair const&) = delete;
    ~LoopbackPair()
    {
        // Descriptors that were never opened are still -1 and are skipped, so a half-built pair is
        // cleaned up as well.
        for (int fd : {accepted_, client_, listener_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    bool connected() const { return accepted_ >= 0; }

    TcpEnd server_end;
    TcpEnd client_end;

private:
    // The family found in the returned address decides which layout is read, so one function
    // serves both kinds of pair.
    static TcpEnd end_of(int fd, int (*name)(int, sockaddr*, socklen_t*))
    {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        name(fd, reinterpret_cast<sockaddr*>(&address), &size);
        TcpEnd end;
        if (address.ss_family == AF_INET6) {
            auto const& a = reinterpret_cast<sockaddr_in6 const&>(address);
            end.v6 = true;
            std::memcpy(end.address.data(), &a.sin6_addr, 16);
            end.port = ntohs(a.sin6_port);
        } else {
            auto const& a = reinterpret_cast<sockaddr_in const&>(address);
            std::memcpy(end.address.data(), &a.sin_addr, 4);
            end.port = ntohs(a.sin_port);
        }
        return end;
    }

    int listener_ = -1;
    int client_ = -1;
    int accepted_ = -1;
};

// The kernel is asked for the one socket with both ends. Both sides of a loopback pair are this
// user's; a pair nobody has is unknown, and so is a listener's end (the kernel's lookup falls
// back to the listener on the local end when no connection matches: that is no peer).
TEST(PeerUser, TheKernelNamesTheOwnerOfOneSocketByItsEnds)
{
    zorv_platform::TcpEnd const nobody = v4_end("127.0.0.1", 1);
    for (bool const v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        LoopbackPair const pair{v6};
        if (!pair.connected()) {
            // A missing IPv4 pair fails the test, while a missing IPv6 pair only skips that round.
            ASSERT_TRUE(v6) << "no IPv4 loopback pair";
            continue;  // a system without IPv6 on its loopback interface
        }
        // Whether the kernel answered is kept apart from the uid, so "cannot ask" is not mistaken
        // for "no such socket". The skip leaves the whole test, not just this round.
        auto const probe = zorv_platform::socket_owner_from_diag(pair.client_end, pair.server_end);
        if (!probe.answered) GTEST_SKIP() << "this system's kernel answers no socket diagnostics";
        auto other_port = pair.client_end;
        other_port.port = static_cast<std::uint16_t>(other_port.port ^ 0x5A5A);
        // Of the same family as the pair, so that the listener row is decided by the lookup and
        // not by mixed families.
        auto const unconnected = v6 ? v6_end("::1", 1) : nobody;
        struct Lookup {
            char const* name;
            TcpEnd local;
            TcpEnd remote;
            std::optional<std::uint32_t> uid;
        };
        Lookup const lookups[] = {
            {"the client", pair.client_end, pair.server_end, zorv_platform::current_user()},
            {"the server's side", pair.server_end, pair.client_end, zorv_platform::current_user()},
            {"another port", other_port, pair.server_end, std::nullopt},
            {"the listener's end", pair.server_end, unconnected, std::nullopt},
            {"ends of two families", pair.client_end, v6 ? nobody : v6_end("::1", pair.server_end.port), std::nullopt},
        };
        for (auto const& l : lookups) {
            SCOPED_TRACE(l.name);
            auto const found = zorv_platform::socket_owner_from_diag(l.local, l.remote);
            // A pair that is not found, or whose ends are of two families, still counts as
            // answered, just without a uid.
            EXPECT_TRUE(found.answered);
            EXPECT_EQ(found.uid, l.uid);
            // The combined lookup has to agree with the kernel's answer, including where there is
            // no owner.
            EXPECT_EQ(zorv_platform::socket_owner(l.local, l.remote), l.uid);
        }
    }
}

}  // namespace
