/*
 * Runs a squid process for one test and lets the test read its logs. The constructor does the
 * whole start: it finds the program, opens the temporary folder to all users, then gives daemon_
 * callbacks that write the configuration for a given port and judge progress from cache.log. A
 * missing program or a failed start leaves started_ false and the reason in failure_.
 */
#include "tests/support/squid.hpp"

#include "tests/support/files.hpp"

#include <filesystem>
#include <sstream>

namespace zorv::test {

SquidProxy::SquidProxy()
{
    auto const program = find_program("squid", {"/usr/sbin/squid"});
    if (!program) {
        missing_ = true;
        failure_ = "squid is not installed";
        return;
    }
    auto const dir = folder_.path();
    // Started by root, squid works as its own user, which must write its logs here.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    auto const log = dir / "cache.log";

    auto const started = daemon_.start_on_loopback({
        .name = "squid",
        .prepare =
            [&](std::uint16_t port) {
                port_ = port;
                // The look callback searches the log's whole text, so messages left by an earlier
                // attempt would be taken for this one's.
                std::filesystem::remove(log);
                auto const conf = dir / "squid.conf";
                std::string const d = dir.string();
                write_file(conf, "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename " + d +
                                     "/squid.pid\ncache_log " + log.string() + "\naccess_log " + d +
                                     "/access.log\ncache_store_log none\ncoredump_dir " + d +
                                     "\ncache deny all\ncache_mem 8 MB\n"
                                     "acl loopback src 127.0.0.1/32\nhttp_access allow loopback\nhttp_access deny all\n"
                                     // Nothing leaves the machine: no sibling caches, no name servers but
                                     // this machine's, no pings.
                                     "icp_port 0\nhtcp_port 0\ndns_nameservers 127.0.0.1\npinger_enable off\n"
                                     "netdb_filename none\nvisible_hostname zorv-test\nshutdown_lifetime 0 seconds\n");
                // Squid refuses to start while its pid file names a running process, so a leftover
                // one must go first.
                std::filesystem::remove(dir / "squid.pid");
                return std::vector<std::string>{*program, "-N", "-f", conf.string()};
            },
        .look =
            [&](int) {
                auto const text = file_bytes(log);
                if (text.find("Accepting HTTP Socket connections at") != std::string::npos) return Startup::ready;
                // Tested before FATAL, so a log that holds both counts as a taken port, not as a
                // failure.
                if (text.find("in use") != std::string::npos) return Startup::port_taken;
                if (text.find("FATAL") != std::string::npos) return Startup::failed;
                return Startup::starting;
            },
        .log = [&] { return file_bytes(log); },
    });
    started_ = started.has_value();
    if (!started_) failure_ = started.error();
}

// Members go in reverse order of declaration, so daemon_ is destroyed before folder_ removes the
// configuration and logs.
SquidProxy::~SquidProxy() = default;

std::vector<std::string> SquidProxy::access_log() const
{
    std::vector<std::string> lines;
    std::stringstream text{file_bytes(folder_ / "access.log")};
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string SquidProxy::log() const { return file_bytes(folder_ / "cache.log") + file_bytes(folder_ / "access.log"); }

}  // namespace zorv::test
