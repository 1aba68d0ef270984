/*
 * Runs a tinyproxy process for one test, configured in a temporary folder. The constructor passes
 * daemon_ callbacks that write the configuration for a given port and watch for readiness through
 * both the log and a trial connection. When the program is missing or the start fails, started_
 * stays false and failure_ says why.
 */
#include "tests/support/tinyproxy.hpp"

#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <sstream>

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes one blocking connect; a refusal lands in the error code instead of throwing, and the
// socket closes on return.
bool accepts_connections(std::uint16_t port)
{
    asio::io_context io;
    tcp::socket socket{io};
    boost::system::error_code error;
    socket.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

}  // namespace

TinyProxy::TinyProxy()
{
    auto const program = find_program("tinyproxy", {"/usr/bin/tinyproxy"});
    if (!program) {
        missing_ = true;
        failure_ = "tinyproxy is not installed";
        return;
    }
    auto const dir = folder_.path();
    // Started by root, the proxy may work as another user, which must write its log here.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    auto const log = dir / "proxy.log";

    // The callbacks capture locals by reference, so they are valid only until the constructor
    // returns.
    auto const started = daemon_.start_on_loopback({
        .name = "tinyproxy",
        .prepare =
            [&](std::uint16_t port) {
                port_ = port;
                std::filesystem::remove(log);
                auto const conf = dir / "proxy.conf";
                write_file(conf, "Port " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 32\n"
                                     "LogLevel Info\nLogFile \"" +
                                     log.string() + "\"\nPidFile \"" + (dir / "proxy.pid").string() +
                                     "\"\nViaProxyName \"" + via_name() + "\"\n");
                return std::vector<std::string>{*program, "-d", "-c", conf.string()};
            },
        .look =
            [&](int) {
                // Ready once it says so and takes a connection; a failed bind ends it with an error.
                auto const text = file_bytes(log);
                // A connection alone could reach another program that holds the port, so this
                // proxy's own log line must be there too; the log is checked first, which spares
                // needless connects.
                if (text.find("Starting main loop") != std::string::npos && accepts_connections(port_)) {
                    return Startup::ready;
                }
                // Any ERROR text in the log counts as a taken port; Startup::failed is not
                // reported from here.
                if (text.find("ERROR") != std::string::npos) return Startup::port_taken;
                return Startup::starting;
            },
        .log = [&] { return file_bytes(log); },
    });
    started_ = started.has_value();
    if (!started_) failure_ = started.error();
}

TinyProxy::~TinyProxy() = default;

std::vector<std::string> TinyProxy::log_lines() const
{
    std::vector<std::string> lines;
    std::stringstream text{log()};
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string TinyProxy::log() const { return file_bytes(folder_ / "proxy.log"); }

}  // namespace zorv::test
