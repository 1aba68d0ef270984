// Who owns the other end of a loopback TCP connection: the kernel knows the user of every local
// socket, so a server on 127.0.0.1 can turn away other local users. One lookup asks for one
// socket by its exact pair of ends; it reads no table of every socket (a stranger that opens
// connections in a loop costs each one a single request to the kernel).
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
// its own); none when it cannot be found. Asked of the kernel's socket diagnostics for that one
// socket; only on a system where those do not answer (tried once per process, and said once in
// the log) is it looked up in the IPv4 and IPv6 TCP tables of /proc (an IPv4 end also in its
// mapped IPv6 form), reading at most 16 MiB of each.
std::optional<std::uint32_t> socket_owner(TcpEnd const& local, TcpEnd const& remote);

// What the socket diagnostics alone say of the same socket: `answered` false when they could not
// be asked; otherwise the owner, none for no such connection (a listener on `local`, a closed
// connection's remains and a half-open one are no such connection either).
struct DiagLookup {
    bool answered = false;
    std::optional<std::uint32_t> uid;
};
DiagLookup socket_owner_from_diag(TcpEnd const& local, TcpEnd const& remote);

// The uid this process runs as.
std::uint32_t current_user();

}  // namespace zorv_platform
