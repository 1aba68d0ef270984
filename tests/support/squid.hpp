// A loopback squid as an HTTP proxy, for the sources that reach FTP servers through one.
//
//   zorv::test::SquidProxy squid;
//   ZORV_REQUIRE_STARTED(squid);       // skips only when not installed, and never under CI
//   ... ftp:// through "127.0.0.1", squid.port() ...
#pragma once

#include "tests/support/daemon.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::test {

// A loopback squid as an HTTP proxy, in a temporary folder with its own configuration, pid,
// logs and no disk cache. It forwards ftp:// requests from 127.0.0.1 only and never resolves
// a name through the network.
class SquidProxy {
public:
    SquidProxy();
    ~SquidProxy();  // ends squid
    SquidProxy(SquidProxy const&) = delete;
    SquidProxy& operator=(SquidProxy const&) = delete;

    static bool required() { return real_servers_required(); }

    bool started() const { return started_; }
    bool missing() const { return missing_; }  // squid is not installed
    std::string const& failure() const { return failure_; }
    std::uint16_t port() const { return port_; }
    // The lines of squid's access log so far.
    std::vector<std::string> access_log() const;
    // Both of squid's logs, for a failure message.
    std::string log() const;

private:
    TempFolder folder_;
    Daemon daemon_;
    std::uint16_t port_ = 0;
    bool started_ = false;
    bool missing_ = false;
    std::string failure_;
};

}  // namespace zorv::test
