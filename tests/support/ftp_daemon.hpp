// A real FTP server for tests: pyftpdlib (Debian's python3-pyftpdlib) serving a temporary folder
// on 127.0.0.1 or [::1], on a port it picks itself and reports through a file. It takes the
// anonymous login and, when asked, one named user; it can pace its data connections and refuse
// REST. Every command it receives is read back from its log.
//
//   zorv::test::FtpDaemon daemon;
//   ZORV_REQUIRE_STARTED(daemon);            // skips only when not installed, and never under scripts/test or CI
//   write_file(daemon.root() / "big.bin", bytes);
//   download(daemon.url("/big.bin"));
#pragma once

#include "tests/support/daemon.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test {

struct FtpDaemonOptions {
    bool ipv6 = false;                   // listen on [::1] instead of 127.0.0.1
    std::string user{};                  // a named login besides the anonymous one; empty: none
    std::string password{};              // the named user's password
    std::uint64_t bytes_per_second = 0;  // the pace of each data connection; 0: unlimited
    bool refuse_rest = false;            // answer REST as an unknown command
};

class FtpDaemon {
public:
    explicit FtpDaemon(FtpDaemonOptions options = {});
    ~FtpDaemon();  // ends the server
    FtpDaemon(FtpDaemon const&) = delete;
    FtpDaemon& operator=(FtpDaemon const&) = delete;

    static bool required() { return real_servers_required(); }

    bool started() const { return started_; }
    // Python or pyftpdlib is not installed: the only reason a test may skip.
    bool missing() const { return missing_; }
    std::string const& failure() const { return failure_; }

    std::filesystem::path root() const { return folder_ / "root"; }
    std::uint16_t port() const { return port_; }
    // "ftp://127.0.0.1:<port>" (or "ftp://[::1]:<port>") followed by `path`.
    std::string url(std::string_view path) const;

    // Ends the server at once, as a crash would: open connections break.
    void kill();
    // Starts the server again on the same port and folder with `options`; false when it did
    // not start (see failure()). The commands of earlier runs are forgotten.
    bool restart(FtpDaemonOptions options);

    struct Command {
        std::string session;  // the client's address and port: one control connection
        std::string line;     // as received, a password shown as "******"
    };
    // The commands received so far, in order.
    std::vector<Command> commands() const;
    // The server's log of its current run, for a failure message.
    std::string log() const;

private:
    bool launch(std::uint16_t port);

    TempFolder folder_;
    Daemon daemon_;
    std::string python_;
    FtpDaemonOptions options_;
    std::uint16_t port_ = 0;
    int run_ = 0;
    bool started_ = false;
    bool missing_ = false;
    std::string failure_;
};

}  // namespace zorv::test
