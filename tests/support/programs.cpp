/*
 * Looks up programs through access(), asks the system for an unused port and reads the environment
 * to decide how strict tests are.
 */
#include "tests/support/programs.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

#include <unistd.h>

namespace zorv::test {

std::optional<std::string> find_program(std::string const& name, std::vector<std::string> const& candidates)
{
    for (auto const& path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    char const* path = std::getenv("PATH");
    // An unset PATH is treated as an empty one, so the loop finds nothing.
    std::stringstream folders{path ? path : ""};
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto const full = std::filesystem::path{folder} / name;
        // An empty PATH entry is skipped rather than searched as the current folder.
        if (!folder.empty() && ::access(full.c_str(), X_OK) == 0) return full.string();
    }
    return std::nullopt;
}

std::uint16_t free_port()
{
    namespace asio = boost::asio;
    asio::io_context io;
    // Port 0 makes the system choose; the acceptor closes on return, which frees the port for the
    // caller.
    asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
    return acceptor.local_endpoint().port();
}

bool real_servers_required()
{
    char const* ci = std::getenv("CI");
    char const* servers = std::getenv("ZORV_REAL_SERVERS");
    // The values must match exactly: CI=1 does not count.
    return (ci && std::string_view{ci} == "true") || (servers && std::string_view{servers} == "required");
}

}  // namespace zorv::test
