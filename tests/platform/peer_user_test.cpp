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

TcpEnd v4_end(char const* dotted, std::uint16_t port)
{
    TcpEnd end;
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    std::memcpy(end.address.data(), &address, 4);
    end.port = port;
    return end;
}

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
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int const client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in client_address{};
    length = sizeof client_address;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length), 0);

    auto const server_end = v4_end("127.0.0.1", ntohs(address.sin_port));
    auto const client_end = v4_end("127.0.0.1", ntohs(client_address.sin_port));
    EXPECT_EQ(zorv_platform::socket_owner(client_end, server_end), zorv_platform::current_user());
    // A port nobody uses on this pair is not found.
    auto stranger = client_end;
    stranger.port = static_cast<std::uint16_t>(stranger.port ^ 0x5A5A);
    EXPECT_EQ(zorv_platform::socket_owner(stranger, server_end), std::nullopt);
    ::close(client);
    ::close(listener);
}

}  // namespace
