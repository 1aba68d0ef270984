#include "tests/support/ftp_daemon.hpp"

#include "platform/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace process = zorv_platform::process;
using namespace std::chrono_literals;

namespace {

// Serves a folder until killed. Arguments: host, folder, port file, port (0: any), bytes per
// second (0: unlimited), "refuse-rest" or "rest", log file; a named login comes in
// ZORV_FTPD_USER and ZORV_FTPD_PASSWORD. The port file is written, whole, once the server
// listens; a missing module is written to "<port file>.missing" instead.
constexpr std::string_view Launcher = R"(import logging, os, sys, time
host, root, port_file, port, rate, rest, log = sys.argv[1:8]
try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer
except ImportError as error:
    with open(port_file + ".missing", "w") as out:
        out.write(str(error))
    sys.exit(3)
logging.basicConfig(filename=log, level=logging.DEBUG, format="%(message)s")
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
if os.environ.get("ZORV_FTPD_USER"):
    authorizer.add_user(os.environ["ZORV_FTPD_USER"], os.environ.get("ZORV_FTPD_PASSWORD", ""), root, perm="elr")
class Handler(FTPHandler):
    pass
Handler.authorizer = authorizer
Handler.auth_failed_timeout = 0  # a refused login is answered at once
if rest == "refuse-rest":
    Handler.proto_cmds = {verb: info for verb, info in FTPHandler.proto_cmds.items() if verb != "REST"}
if int(rate) > 0:
    class Paced(ThrottledDTPHandler):
        write_limit = int(rate)
    Handler.dtp_handler = Paced
# A port given again after a kill may still be held for a moment.
deadline = time.monotonic() + 10
while True:
    try:
        server = FTPServer((host, int(port)), Handler)
        break
    except OSError:
        if int(port) == 0 or time.monotonic() > deadline:
            raise
        time.sleep(0.05)
with open(port_file + ".part", "w") as out:
    out.write(str(server.socket.getsockname()[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
)";

}  // namespace

// ---------------------------------------------------------------------------------------------

struct FtpDaemon::Impl {
    asio::io_context io;  // the child's operations complete here; none are awaited
    std::optional<process::Child> child;
    std::string python;
};

FtpDaemon::FtpDaemon(FtpDaemonOptions options) : impl_{std::make_unique<Impl>()}, options_{std::move(options)}
{
    std::filesystem::create_directories(root());
    write_file(folder_ / "launcher.py", Launcher);
    // Debian's interpreter first: the package installs the module for it, and a python3 found
    // first in PATH may be another one.
    auto python = find_program("python3", {"/usr/bin/python3"});
    if (!python) {
        missing_ = true;
        failure_ = "python3 is not installed";
        return;
    }
    impl_->python = *python;
    started_ = launch(0);
}

FtpDaemon::~FtpDaemon() { kill(); }

bool FtpDaemon::launch(std::uint16_t port)
{
    ++run_;
    auto const port_file = folder_ / ("port-" + std::to_string(run_));
    std::vector<std::pair<std::string, std::string>> environment;
    if (!options_.user.empty()) {
        environment = {{"ZORV_FTPD_USER", options_.user}, {"ZORV_FTPD_PASSWORD", options_.password}};
    }
    auto child = process::Child::spawn(
        impl_->io.get_executor(),
        {.argv = {impl_->python, (folder_ / "launcher.py").string(), options_.ipv6 ? "::1" : "127.0.0.1",
                  root().string(), port_file.string(), std::to_string(port), std::to_string(options_.bytes_per_second),
                  options_.refuse_rest ? "refuse-rest" : "rest", (folder_ / ("log-" + std::to_string(run_))).string()},
         .environment = std::move(environment),
         .output = process::Output::null,
         .errors = process::Output::null});
    if (!child) {
        failure_ = "cannot start the FTP server: " + child.error();
        return false;
    }
    impl_->child.emplace(std::move(*child));
    auto missing_file = port_file;
    missing_file += ".missing";
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(port_file)) {
            port_ = static_cast<std::uint16_t>(std::stoul(file_bytes(port_file)));
            failure_.clear();
            return true;
        }
        if (std::filesystem::exists(missing_file)) {
            missing_ = true;
            failure_ = "python3-pyftpdlib is not installed (" + file_bytes(missing_file) + ")";
            kill();
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    failure_ = "the FTP server did not start: " + file_bytes(folder_ / ("log-" + std::to_string(run_)));
    kill();
    return false;
}

void FtpDaemon::kill()
{
    if (impl_->child) impl_->child->kill();
    impl_->child.reset();
}

bool FtpDaemon::restart(FtpDaemonOptions options)
{
    kill();
    options_ = std::move(options);
    started_ = launch(port_);
    return started_;
}

std::string FtpDaemon::url(std::string_view path) const
{
    return (options_.ipv6 ? "ftp://[::1]:" : "ftp://127.0.0.1:") + std::to_string(port_) + std::string{path};
}

std::string FtpDaemon::log() const { return file_bytes(folder_ / ("log-" + std::to_string(run_))); }

std::vector<FtpDaemon::Command> FtpDaemon::commands() const
{
    // Lines such as "127.0.0.1:41946-[anonymous] <- REST 1000".
    std::vector<Command> out;
    std::stringstream text{log()};
    for (std::string line; std::getline(text, line);) {
        auto const arrow = line.find("] <- ");
        auto const user = line.rfind("-[", arrow);
        if (arrow == std::string::npos || user == std::string::npos) continue;
        out.push_back({line.substr(0, user), line.substr(arrow + 5)});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

struct SquidProxy::Impl {
    asio::io_context io;
    std::optional<process::Child> child;
};

SquidProxy::SquidProxy() : impl_{std::make_unique<Impl>()}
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

    constexpr int Attempts = 5;
    for (int attempt = 0; attempt < Attempts && !started_; ++attempt) {
        port_ = free_port();
        auto const log = dir / "cache.log";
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
        std::filesystem::remove(dir / "squid.pid");
        auto child = process::Child::spawn(impl_->io.get_executor(), {.argv = {*program, "-N", "-f", conf.string()},
                                                                      .output = process::Output::null,
                                                                      .errors = process::Output::null});
        if (!child) {
            failure_ = "cannot start squid: " + child.error();
            return;
        }
        impl_->child.emplace(std::move(*child));
        bool taken = false;
        auto const ready = "Accepting HTTP Socket connections at";
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto const text = file_bytes(log);
            if (text.find(ready) != std::string::npos) {
                started_ = true;
                break;
            }
            if (text.find("FATAL") != std::string::npos || text.find("in use") != std::string::npos) {
                taken = text.find("in use") != std::string::npos;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!started_) {
            impl_->child->kill();
            impl_->child.reset();
            failure_ = "squid did not start: " + file_bytes(log);
            if (!taken) return;  // not a race for the port: another try would fail the same way
        }
    }
    if (started_) failure_.clear();
}

SquidProxy::~SquidProxy()
{
    if (impl_->child) impl_->child->kill();
    impl_->child.reset();
}

std::vector<std::string> SquidProxy::access_log() const
{
    std::vector<std::string> lines;
    std::stringstream text{file_bytes(folder_ / "access.log")};
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

}  // namespace zorv::test

namespace zorv::test {

std::string SquidProxy::log() const { return file_bytes(folder_ / "cache.log") + file_bytes(folder_ / "access.log"); }

}  // namespace zorv::test
