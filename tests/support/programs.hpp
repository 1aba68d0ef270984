// What the fixtures that run outside server programs (nginx, pyftpdlib, squid, tinyproxy) share:
// finding the program, a port to give it, and whether a missing one may skip a test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// In a test body: skips when `server`'s program is not installed and real_servers_required() is
// false; fails on every other reason it did not start.
#define ZORV_REQUIRE_STARTED(server)                                                            \
    do {                                                                                        \
        if (!(server).started()) {                                                              \
            if ((server).missing() && !(server).required()) GTEST_SKIP() << (server).failure(); \
            FAIL() << (server).failure();                                                       \
        }                                                                                       \
    } while (false)

namespace zorv::test {

// The program's path: the first executable of `candidates`, else `name` found in PATH; none when
// absent.
std::optional<std::string> find_program(std::string const& name, std::vector<std::string> const& candidates = {});

// A loopback port nobody listens on right now. These programs cannot report a port the system
// picked, so another program may take it before they bind it; their fixtures then try again.
std::uint16_t free_port();

// Whether a test must fail rather than skip when a server program is missing: under scripts/test
// (ZORV_REAL_SERVERS=required), which checks that all of them are installed, and under CI
// (CI=true), whose set-up installs them. A developer running one test program may lack them.
bool real_servers_required();

}  // namespace zorv::test
