/*
 * Runs one child process at a time, held in Impl together with the io_context its operations need.
 * start_on_loopback() builds on spawn() and kill(): it picks a port, has the caller write the
 * configuration, starts the program and polls the caller's look() until the start is decided or
 * time runs out.
 */
#include "tests/support/daemon.hpp"

#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/programs.hpp"

#include <boost/asio/io_context.hpp>

#include <optional>

namespace zorv::test {

namespace process = zorv_platform::process;

struct Daemon::Impl {
    boost::asio::io_context io;  // the child's operations complete here; none are awaited
    // Declared after io so that it is destroyed first, while the context it was spawned on still
    // exists.
    std::optional<process::Child> child;
};

Daemon::Daemon() : impl_{std::make_unique<Impl>()} {}

Daemon::~Daemon() { kill(); }

zorv::Expected<void> Daemon::spawn(std::vector<std::string> argv,
                                   std::vector<std::pair<std::string, std::string>> environment)
{
    // A program left from an earlier call is ended first, so a Daemon never holds two.
    kill();
    auto child = process::Child::spawn(impl_->io.get_executor(), {.argv = std::move(argv),
                                                                  .environment = std::move(environment),
                                                                  .output = process::Output::null,
                                                                  .errors = process::Output::null});
    if (!child) {
        return zorv::unexpected(child.error());
    }
    impl_->child.emplace(std::move(*child));
    return {};
}

void Daemon::kill()
{
    if (impl_->child) impl_->child->kill();
    // Emptying the optional is what makes id() return 0 and a second kill() do nothing.
    impl_->child.reset();
}

int Daemon::id() const { return impl_->child ? impl_->child->id() : 0; }

zorv::Expected<std::uint16_t> Daemon::start_on_loopback(Launch const& launch)
{
    constexpr int Attempts = 5;
    std::string failure;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        auto const port = attempt == 0 && launch.first_port != 0 ? launch.first_port : free_port();
        if (auto spawned = spawn(launch.prepare(port)); !spawned) {
            return zorv::unexpected("cannot start " + launch.name + ": " + spawned.error());
        }
        // If the limit passes, the state is still starting. That is neither ready nor port_taken,
        // so a slow program ends the loop after one try and is reported with its log.
        auto state = Startup::starting;
        eventually(
            [&] {
                state = launch.look(id());
                return state != Startup::starting;
            },
            launch.limit);
        if (state == Startup::ready) {
            return port;
        }
        // The program is ended before log() is read and before another try writes a configuration
        // for a new port.
        kill();
        failure = launch.name + " did not start: " + launch.log();
        if (state != Startup::port_taken) {
            break;  // not a race for the port: another try would fail the same way
        }
    }
    return zorv::unexpected(failure);
}

}  // namespace zorv::test
