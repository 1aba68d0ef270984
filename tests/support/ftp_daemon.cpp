/*
 * Runs a Python FTP server as a child process and learns about it through files in a temporary
 * folder. The constructor writes the launcher script, finds an interpreter and calls launch(),
 * which waits for the port file or the ".missing" file. restart() ends the child and launches
 * again on the port last reported. A run number is part of the port and log file names, so
 * commands() and log() see the latest run alone.
 */
#include "tests/support/ftp_daemon.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"

#include <sstream>

namespace zorv::test {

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

FtpDaemon::FtpDaemon(FtpDaemonOptions options) : options_{std::move(options)}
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
    // Kept because restart() launches again without another search.
    python_ = *python;
    // Port 0 lets the system choose; launch() stores the choice in port_ for restart() to reuse.
    started_ = launch(0);
}

FtpDaemon::~FtpDaemon() { kill(); }

bool FtpDaemon::launch(std::uint16_t port)
{
    // Raised before the names are built, so that a port file left by an earlier run cannot pass
    // for this one's: the first run uses "port-1" and "log-1", the next "port-2" and "log-2".
    ++run_;
    auto const port_file = folder_ / ("port-" + std::to_string(run_));
    std::vector<std::pair<std::string, std::string>> environment;
    // The login travels in the environment, not in the arguments. Without a user name the list
    // stays empty and no named login is passed on.
    if (!options_.user.empty()) {
        environment = {{"ZORV_FTPD_USER", options_.user}, {"ZORV_FTPD_PASSWORD", options_.password}};
    }
    // The seven values after the script's path must keep the order in which the launcher unpacks
    // sys.argv[1:8].
    auto const spawned = daemon_.spawn(
        {python_, (folder_ / "launcher.py").string(), options_.ipv6 ? "::1" : "127.0.0.1", root().string(),
         port_file.string(), std::to_string(port), std::to_string(options_.bytes_per_second),
         options_.refuse_rest ? "refuse-rest" : "rest", (folder_ / ("log-" + std::to_string(run_))).string()},
        std::move(environment));
    if (!spawned) {
        failure_ = "cannot start the FTP server: " + spawned.error();
        return false;
    }
    auto missing_file = port_file;
    missing_file += ".missing";
    // The port file is written whole, once the server listens.
    eventually([&] { return std::filesystem::exists(port_file) || std::filesystem::exists(missing_file); });
    // The files decide the outcome, not the result of the wait: a port file means success, a
    // ".missing" file an absent module, and neither a server that did not come up in time, whose
    // log then becomes the failure text.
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
    failure_ = "the FTP server did not start: " + file_bytes(folder_ / ("log-" + std::to_string(run_)));
    kill();
    return false;
}

void FtpDaemon::kill() { daemon_.kill(); }

bool FtpDaemon::restart(FtpDaemonOptions options)
{
    // The old server must go first, because it holds the port that launch() asks for again. The
    // launcher retries a busy port for about ten seconds. If no launch has succeeded yet, port_ is
    // still 0 and the system picks one.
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

}  // namespace zorv::test
