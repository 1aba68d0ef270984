// Who owns the other end of a loopback TCP connection: the kernel's socket tables name the user
// of every local socket, so a server on 127.0.0.1 can turn away other local users.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv_platform {

// One end of a TCP connection: an IPv4 address (the first 4 bytes) or an IPv6 one, and a port.
struct TcpEnd {
    bool v6 = false;
    std::array<unsigned char, 16> address{};  // network byte order
    std::uint16_t port = 0;
};

// The uid owning the socket whose local end is `local` and whose remote end is `remote`, looked
// up in one socket table in the kernel's text form (a heading line, then one socket per line);
// none when no line has it. A line that does not parse is skipped.
std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, TcpEnd const& local, TcpEnd const& remote);

// The uid owning the local socket `local` connected to `remote` (for a server: the peer's end and
// its own), looked up in the system's IPv4 and IPv6 TCP tables (an IPv4 end also in its mapped
// IPv6 form); none when it cannot be found. Reads at most 16 MiB of each table.
std::optional<std::uint32_t> socket_owner(TcpEnd const& local, TcpEnd const& remote);

// The uid this process runs as.
std::uint32_t current_user();

}  // namespace zorv_platform
