// A loopback tinyproxy as a plain HTTP proxy, in a temporary folder with its own configuration,
// pid and log. It takes clients from 127.0.0.1 only, has no upstream proxy, and adds a Via
// header naming `via_name()` to what it forwards.
//
//   zorv::test::TinyProxy proxy;
//   ZORV_REQUIRE_STARTED(proxy);       // skips only when not installed, and never under scripts/test or CI
//   ... send through "http://127.0.0.1:" + std::to_string(proxy.port()) ...
#pragma once

#include "tests/support/daemon.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_folder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::test {

class TinyProxy {
public:
    TinyProxy();
    ~TinyProxy();  // ends the proxy
    TinyProxy(TinyProxy const&) = delete;
    TinyProxy& operator=(TinyProxy const&) = delete;

    static bool required() { return real_servers_required(); }

    bool started() const { return started_; }
    bool missing() const { return missing_; }  // tinyproxy is not installed
    std::string const& failure() const { return failure_; }
    std::uint16_t port() const { return port_; }
    // The name the proxy puts in the Via header of the requests it forwards.
    static std::string via_name() { return "zorv-test-proxy"; }
    // The lines of the proxy's log so far, for checks and a failure message.
    std::vector<std::string> log_lines() const;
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
