#include "tests/support/tinyproxy.hpp"

#include "platform/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/programs.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace zorv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace process = zorv_platform::process;
using namespace std::chrono_literals;

namespace {

bool accepts_connections(std::uint16_t port)
{
    asio::io_context io;
    tcp::socket socket{io};
    boost::system::error_code error;
    socket.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

}  // namespace

struct TinyProxy::Impl {
    asio::io_context io;
    std::optional<process::Child> child;
};

TinyProxy::TinyProxy() : impl_{std::make_unique<Impl>()}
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

    constexpr int Attempts = 5;
    for (int attempt = 0; attempt < Attempts && !started_; ++attempt) {
        port_ = free_port();
        std::filesystem::remove(log);
        auto const conf = dir / "proxy.conf";
        {
            std::ofstream out{conf, std::ios::binary};
            out << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 32\n"
                << "LogLevel Info\nLogFile \"" << log.string() << "\"\nPidFile \"" << (dir / "proxy.pid").string()
                << "\"\nViaProxyName \"" << via_name() << "\"\n";
        }
        auto child = process::Child::spawn(impl_->io.get_executor(), {.argv = {*program, "-d", "-c", conf.string()},
                                                                      .output = process::Output::null,
                                                                      .errors = process::Output::null});
        if (!child) {
            failure_ = "cannot start tinyproxy: " + child.error();
            return;
        }
        impl_->child.emplace(std::move(*child));
        // Ready once it says so and takes a connection; a failed bind ends it with an error.
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto const text = file_bytes(log);
            if (text.find("Starting main loop") != std::string::npos && accepts_connections(port_)) {
                started_ = true;
                break;
            }
            if (text.find("ERROR") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        if (!started_) {
            impl_->child->kill();
            impl_->child.reset();
            failure_ = "tinyproxy did not start: " + file_bytes(log);
        }
    }
    if (started_) failure_.clear();
}

TinyProxy::~TinyProxy()
{
    if (impl_->child) impl_->child->kill();
    impl_->child.reset();
}

std::vector<std::string> TinyProxy::log_lines() const
{
    std::vector<std::string> lines;
    std::stringstream text{log()};
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string TinyProxy::log() const { return file_bytes(folder_ / "proxy.log"); }

}  // namespace zorv::test
