#include "platform/peer_user.hpp"

#include <unistd.h>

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

}  // namespace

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
    if (!local.v6 && !remote.v6) {
        if (auto uid = socket_owner_in_table(read_table("/proc/net/tcp"), local, remote)) return uid;
    }
    return socket_owner_in_table(read_table("/proc/net/tcp6"), mapped(local), mapped(remote));
}

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace zorv_platform
