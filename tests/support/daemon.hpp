// What the fixtures that run an outside server program (nginx, squid, tinyproxy, pyftpdlib)
// share: the child process, ended with the fixture, and for the programs that read their port
// from a configuration of ours, the start on a free loopback port. Such a program cannot report
// a port the system picked, so another program may take the port before it binds it; the start
// then tries again on another one.
//
//   Daemon daemon;
//   auto port = daemon.start_on_loopback({.name = "squid",
//                                         .prepare = [&](std::uint16_t port) { ...write the configuration...; return argv; },
//                                         .look = [&](int) { return ...Startup from its log...; },
//                                         .log = [&] { return file_bytes(log); }});
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorv::test {

// How a starting program looks at one moment.
enum class Startup {
    starting,
    ready,
    port_taken,  // another program listens on its port: another port may do
    failed,      // another port would fail the same way
};

class Daemon {
public:
    Daemon();
    ~Daemon();  // ends the program
    Daemon(Daemon const&) = delete;
    Daemon& operator=(Daemon const&) = delete;

    // Starts `argv` with its output discarded, `environment` on top of ours.
    zorv::Expected<void> spawn(std::vector<std::string> argv,
                               std::vector<std::pair<std::string, std::string>> environment = {});
    // Ends the program at once, as a crash would.
    void kill();
    // The running program's process id; 0 when none runs.
    int id() const;

    struct Launch {
        std::string name;  // the program, in messages
        // Writes the configuration for `port` and gives the command line.
        std::function<std::vector<std::string>(std::uint16_t port)> prepare;
        // How the start goes, from what the program wrote; `pid` is its process id.
        std::function<Startup(int pid)> look;
        // What the program said, for the failure message.
        std::function<std::string()> log;
        std::uint16_t first_port = 0;    // the port of the first try; 0: a free one
        std::chrono::seconds limit{20};  // how long one try may take to be ready
    };
    // Starts the program and waits until it is ready, on up to five ports while the port is
    // taken; the port it listens on, or "<name> did not start: <log>".
    zorv::Expected<std::uint16_t> start_on_loopback(Launch const& launch);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::test
