// zorv-test-server: the loopback test server as a program, for the benchmarks.
//
//   zorv-test-server --file PATH [--file PATH...] [--rate-mib R] [--slow-connection N --slow-rate-mib S]
//
// Serves each PATH at "/<its file name>" with ranges, every connection throttled to R MiB/s (no limit
// when absent) except the N-th accepted connection (counted from 1), which gets S MiB/s. Prints
// its port on the first line of standard output, then runs until it is killed.
#include "tests/support/http_server.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::optional<std::uint64_t> rate_mib;
    std::optional<std::uint64_t> slow_connection;
    std::optional<std::uint64_t> slow_rate_mib;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const name = argv[i];
        std::string_view const value = argv[i + 1];
        if (name == "--file") {
            paths.emplace_back(value);
        } else if (name == "--rate-mib") {
            rate_mib = number(value);
        } else if (name == "--slow-connection") {
            slow_connection = number(value);
        } else if (name == "--slow-rate-mib") {
            slow_rate_mib = number(value);
        } else {
            std::fprintf(stderr, "zorv-test-server: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<zorv::test::Resource> resources;
    for (auto const& path : paths) {
        std::ifstream in{path, std::ios::binary};
        if (!in) {
            paths.clear();
            break;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        resources.push_back(zorv::test::Resource::text(std::move(bytes).str()));
    }
    if (paths.empty()) {
        std::fprintf(stderr,
                     "usage: zorv-test-server --file PATH [--file PATH...] [--rate-mib R] [--slow-connection N "
                     "--slow-rate-mib S]\n");
        return 2;
    }

    zorv::test::HttpServer server;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto const route = fmt::format("/{}", std::filesystem::path{paths[i]}.filename().string());
        server.route(route, [&, i](zorv::test::ReceivedRequest const& request) {
            auto reply = zorv::test::serve_resource(request, resources[i]);
            std::optional<std::uint64_t> mib = rate_mib;
            if (slow_connection && slow_rate_mib && request.connection + 1 == *slow_connection) {
                mib = slow_rate_mib;
            }
            if (mib) {
                reply.bytes_per_second = *mib << 20;
            }
            return reply;
        });
    }
    std::cout << server.port() << std::endl;

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
