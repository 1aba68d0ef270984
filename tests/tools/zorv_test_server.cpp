// zorv-test-server: the loopback test server as a program, for the benchmarks.
//
//   zorv-test-server (--file PATH... | --dir DIR) [--rate-mib R] [--head-delay-ms D]
//                    [--slow-connection N --slow-rate-mib S]
//
// Serves each PATH at "/<its file name>", or every file under DIR at "/<its path below DIR>" (a
// stream's playlists and segments), with ranges. Every answer's body is paced to R MiB/s from its
// first byte (no limit when absent) and its head waits D milliseconds, except that the N-th accepted
// connection (counted from 1) gets S MiB/s. The files are read once at the start. Prints its port
// on the first line of standard output, then runs until it is killed.
#include "tests/support/http_server.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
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

std::optional<std::string> file_contents(std::filesystem::path const& path)
{
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// The type a stream's reader expects for a file, by its extension; empty for any other file.
std::string_view served_type(std::filesystem::path const& path)
{
    auto const ext = path.extension().string();
    if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
    if (ext == ".ts") return "video/mp2t";
    if (ext == ".mpd") return "application/dash+xml";
    if (ext == ".m4s") return "video/iso.segment";
    if (ext == ".mp4") return "video/mp4";
    return {};
}

struct ServedFile {
    std::string route;
    zorv::test::Resource resource;
    std::string_view type;
};

constexpr char const* ServerUsage =
    "usage: zorv-test-server (--file PATH [--file PATH...] | --dir DIR) [--rate-mib R] [--head-delay-ms D] "
    "[--slow-connection N --slow-rate-mib S]\n";

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::optional<std::filesystem::path> dir;
    std::optional<std::uint64_t> rate_mib;
    std::optional<std::uint64_t> head_delay_ms;
    std::optional<std::uint64_t> slow_connection;
    std::optional<std::uint64_t> slow_rate_mib;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const name = argv[i];
        std::string_view const value = argv[i + 1];
        if (name == "--file") {
            paths.emplace_back(value);
        } else if (name == "--dir") {
            dir = std::filesystem::path{value};
        } else if (name == "--rate-mib") {
            rate_mib = number(value);
        } else if (name == "--head-delay-ms") {
            head_delay_ms = number(value);
        } else if (name == "--slow-connection") {
            slow_connection = number(value);
        } else if (name == "--slow-rate-mib") {
            slow_rate_mib = number(value);
        } else {
            std::fprintf(stderr, "zorv-test-server: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (paths.empty() == !dir) {
        std::fputs(ServerUsage, stderr);
        return 2;
    }

    std::vector<ServedFile> files;
    for (auto const& path : paths) {
        auto bytes = file_contents(path);
        if (!bytes) {
            std::fprintf(stderr, "zorv-test-server: cannot read %s\n", path.c_str());
            return 2;
        }
        files.push_back({fmt::format("/{}", std::filesystem::path{path}.filename().string()),
                         zorv::test::Resource::text(std::move(*bytes)),
                         {}});
    }
    if (dir) {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it{*dir, ec}, end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file()) {
                continue;
            }
            auto bytes = file_contents(it->path());
            if (!bytes) {
                std::fprintf(stderr, "zorv-test-server: cannot read %s\n", it->path().c_str());
                return 2;
            }
            files.push_back({fmt::format("/{}", it->path().lexically_relative(*dir).generic_string()),
                             zorv::test::Resource::text(std::move(*bytes)), served_type(it->path())});
        }
        if (ec || files.empty()) {
            std::fprintf(stderr, "zorv-test-server: no file to serve in %s\n", dir->c_str());
            return 2;
        }
    }

    zorv::test::HttpServer server;
    for (auto const& file : files) {
        server.route(file.route, [&](zorv::test::ReceivedRequest const& request) {
            auto reply = zorv::test::serve_resource(request, file.resource);
            if (!file.type.empty()) {
                reply.header("content-type", std::string{file.type});
            }
            std::optional<std::uint64_t> mib = rate_mib;
            if (slow_connection && slow_rate_mib && request.connection + 1 == *slow_connection) {
                mib = slow_rate_mib;
            }
            if (mib) {
                reply.bytes_per_second = *mib << 20;
            }
            if (head_delay_ms) {
                reply.head_delay = std::chrono::milliseconds{*head_delay_ms};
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
