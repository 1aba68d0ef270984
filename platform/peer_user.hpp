// Who owns the other end of a loopback TCP connection: the kernel's socket tables name the user
// of every local socket, so a server on 127.0.0.1 can turn away other local users.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv_platform {

// One end of a TCP connection: an IPv4 or IPv6 address (16 bytes; IPv4 in the first 4) and a port.
struct TcpEnd {
    bool v6 = false;
    unsigned char address[16] = {};
    std::uint16_t port = 0;
};

// The uid owning the socket whose local address and port are `end`, looked up in a socket table
// in the kernel's text form (a heading line, then one socket per line); none when no line has it.
// Lines are bounded by the text given; a line that does not parse is skipped.
std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, TcpEnd const& end);

// The uid owning the local socket `end` (the peer of a connection accepted on loopback), looked up
// in the system's TCP tables (IPv4, then IPv6); none when it cannot be found. Reads at most
// 16 MiB of each table.
std::optional<std::uint32_t> socket_owner(TcpEnd const& end);

// The uid this process runs as.
std::uint32_t current_user();

}  // namespace zorv_platform
