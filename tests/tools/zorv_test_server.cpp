// zorv-test-server: the loopback test server as a program, for the benchmarks.
//
//   zorv-test-server (--file PATH [--file-rate-kib K]... | --dir DIR) [--rate-mib R] [--head-delay-ms D]
//                    [--slow-connection N --slow-rate-mib S]
//   zorv-test-server --site N [--connection-delay-ms C] [--answer-delay-ms A]
//
// Serves each PATH at "/<its file name>", or every file under DIR at "/<its path below DIR>" (a
// stream's playlists and segments), with ranges. Every answer's body is paced to R MiB/s from its
// first byte (no limit when absent) and its head waits D milliseconds, except that the N-th accepted
// connection (counted from 1) gets S MiB/s. `--file-rate-kib K` after a `--file` paces the answers
// of that file to K KiB/s instead. The files are read once at the start.
//
// `--site N` serves a generated web site for the grabber's benchmark instead: the start page "/"
// and N pages "/p/K.html" in a tree of fan-out 10 (page K's children are 10K+1 to 10K+10, as far
// as N), each about 1.5 KB of HTML linking its children, its parent, the start page, three ZIP
// files of 4 KiB ("/f/K-1.zip" to "/f/K-3.zip"), the same page on another site (the host
// "localhost"), a mailto: address and a fragment of itself. The first answer on a connection waits
// C + A milliseconds, every later one A, so that reused connections and concurrency show in a
// crawl's time. Each SIGUSR1 prints one JSON line with the requests counted since the last one (by
// method, by kind of address, and the connections they came on) and starts the count again.
//
// Prints its port on the first line of standard output, then runs until it is killed.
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
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// The type a stream's reader expects for a file, or a page's, by its extension; empty for any other file.
std::string_view served_type(std::filesystem::path const& path)
{
    auto const ext = path.extension().string();
    if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
    if (ext == ".ts") return "video/mp2t";
    if (ext == ".mpd") return "application/dash+xml";
    if (ext == ".m4s") return "video/iso.segment";
    if (ext == ".mp4") return "video/mp4";
    if (ext == ".html") return "text/html; charset=utf-8";
    return {};
}

struct ServedFile {
    std::string route;
    zorv::test::Resource resource;
    std::string_view type;
    std::optional<std::uint64_t> rate_kib;
};

constexpr char const* ServerUsage =
    "usage: zorv-test-server (--file PATH [--file-rate-kib K] [--file PATH...] | --dir DIR) [--rate-mib R] "
    "[--head-delay-ms D] "
    "[--slow-connection N --slow-rate-mib S]\n"
    "       zorv-test-server --site N [--connection-delay-ms C] [--answer-delay-ms A]\n";

constexpr std::uint64_t SiteFanOut = 10;
constexpr std::uint64_t SiteFilesPerPage = 3;
constexpr std::uint64_t SiteFileSize = 4096;
constexpr std::size_t SitePageSize = 1536;

std::string site_page_path(std::uint64_t page) { return page == 0 ? "/" : fmt::format("/p/{}.html", page); }

// The page's HTML, padded with text to about SitePageSize bytes.
std::string site_page(std::uint64_t page, std::uint64_t pages, std::uint16_t port)
{
    std::string html = fmt::format(
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page {0}</title></head>\n"
        "<body><h1 id=\"top\">Page {0}</h1>\n<p><a href=\"/\">Start</a> | <a href=\"{1}\">Up</a> | "
        "<a href=\"#top\">Top</a></p>\n<ul>\n",
        page, site_page_path(page == 0 ? 0 : (page - 1) / SiteFanOut));
    for (std::uint64_t child = page * SiteFanOut + 1; child <= page * SiteFanOut + SiteFanOut && child <= pages;
         ++child) {
        html += fmt::format("<li><a href=\"{}\">Page {}</a></li>\n", site_page_path(child), child);
    }
    html += "</ul>\n<p>Files:";
    for (std::uint64_t file = 1; file <= SiteFilesPerPage; ++file) {
        html += fmt::format(" <a href=\"/f/{0}-{1}.zip\">archive {0}-{1}</a>", page, file);
    }
    html += fmt::format(
        "</p>\n<p><a href=\"http://localhost:{}{}\">This page elsewhere</a> | "
        "<a href=\"mailto:pages@example.com\">Write to us</a></p>\n<p>",
        port, site_page_path(page));
    std::string_view constexpr filler = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    while (html.size() + filler.size() + 22 <= SitePageSize) {
        html += filler;
    }
    html += "</p>\n</body></html>\n";
    return html;
}

// The number in `text` between `prefix` and `suffix`, when the whole text has that form.
std::optional<std::uint64_t> number_between(std::string_view text, std::string_view prefix, std::string_view suffix)
{
    if (text.size() <= prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
        return std::nullopt;
    }
    return number(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

// Requests since the last report, kept by the server's thread and read by the main thread.
struct SiteCounts {
    std::mutex mutex;
    std::uint64_t page_gets = 0;
    std::uint64_t page_heads = 0;
    std::uint64_t file_gets = 0;
    std::uint64_t file_heads = 0;
    std::uint64_t other = 0;
    std::set<std::uint64_t> connections;  // since the last report
    std::set<std::uint64_t> answered;     // every connection that had its first answer
};

void site_route(zorv::test::HttpServer& server, SiteCounts& counts, std::uint64_t pages,
                std::chrono::milliseconds connection_delay, std::chrono::milliseconds answer_delay)
{
    auto const file = zorv::test::Resource::generated(SiteFileSize);
    server.fallback([&counts, pages, connection_delay, answer_delay, file,
                     port = server.port()](zorv::test::ReceivedRequest const& request) {
        auto const path = request.path();
        bool const head = request.method == "HEAD";
        bool const get = request.method == "GET";
        std::optional<std::uint64_t> page;
        if (path == "/") {
            page = 0;
        } else if (auto const n = number_between(path, "/p/", ".html"); n && *n >= 1 && *n <= pages) {
            page = n;
        }
        bool is_file = false;
        if (!page && path.starts_with("/f/") && path.ends_with(".zip")) {
            auto const name = std::string_view{path}.substr(3, path.size() - 7);
            auto const dash = name.find('-');
            auto const n = number(name.substr(0, dash));
            auto const k = dash == std::string_view::npos ? std::nullopt : number(name.substr(dash + 1));
            is_file = n && k && *n <= pages && *k >= 1 && *k <= SiteFilesPerPage;
        }
        bool first = false;
        {
            std::lock_guard lock{counts.mutex};
            counts.connections.insert(request.connection);
            first = counts.answered.insert(request.connection).second;
            if (page && get) {
                ++counts.page_gets;
            } else if (page && head) {
                ++counts.page_heads;
            } else if (is_file && get) {
                ++counts.file_gets;
            } else if (is_file && head) {
                ++counts.file_heads;
            } else {
                ++counts.other;
            }
        }
        zorv::test::Reply reply;
        if (page && (get || head)) {
            reply = zorv::test::Reply::text(200, site_page(*page, pages, port));
            reply.headers.clear();
            reply.header("content-type", "text/html; charset=utf-8");
        } else if (is_file && (get || head)) {
            reply = zorv::test::serve_resource(request, file);
            reply.header("content-type", "application/zip");
        } else {
            reply = zorv::test::Reply::not_found();
        }
        reply.head_delay = answer_delay + (first ? connection_delay : std::chrono::milliseconds{0});
        return reply;
    });
}

// One JSON line of the counts since the last report; starts the count again.
void report_site_counts(zorv::test::HttpServer& server, SiteCounts& counts)
{
    std::lock_guard lock{counts.mutex};
    auto const total = counts.page_gets + counts.page_heads + counts.file_gets + counts.file_heads + counts.other;
    std::cout << fmt::format(
                     R"({{"requests":{},"get":{},"head":{},"pageGet":{},"pageHead":{},"fileGet":{},"fileHead":{},)"
                     R"("other":{},"connections":{}}})",
                     total, counts.page_gets + counts.file_gets, counts.page_heads + counts.file_heads,
                     counts.page_gets, counts.page_heads, counts.file_gets, counts.file_heads, counts.other,
                     counts.connections.size())
              << std::endl;
    counts.page_gets = counts.page_heads = counts.file_gets = counts.file_heads = counts.other = 0;
    counts.connections.clear();
    // The server's own record of every request is not needed here; keep it from growing.
    server.clear_requests();
}

// The signals the main thread waits for. Blocked before the server's thread starts, which
// inherits the mask, so that a SIGUSR1 never reaches a thread that would die of it.
sigset_t awaited_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

// Returns on SIGTERM or SIGINT; calls `on_report` for each SIGUSR1 meanwhile.
template <class Report>
void wait_for_end_signal(Report on_report)
{
    auto const signals = awaited_signals();
    for (;;) {
        int received = 0;
        sigwait(&signals, &received);
        if (received != SIGUSR1) {
            return;
        }
        on_report();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    auto const signals = awaited_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::vector<std::string> paths;
    std::map<std::size_t, std::uint64_t> file_rates_kib;  // by index into `paths`
    std::optional<std::filesystem::path> dir;
    std::optional<std::uint64_t> rate_mib;
    std::optional<std::uint64_t> head_delay_ms;
    std::optional<std::uint64_t> slow_connection;
    std::optional<std::uint64_t> slow_rate_mib;
    std::optional<std::uint64_t> site_pages;
    std::uint64_t connection_delay_ms = 0;
    std::uint64_t answer_delay_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const name = argv[i];
        std::string_view const value = argv[i + 1];
        if (name == "--file") {
            paths.emplace_back(value);
        } else if (auto const kib = number(value); name == "--file-rate-kib" && kib && !paths.empty()) {
            file_rates_kib[paths.size() - 1] = *kib;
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
        } else if (name == "--site") {
            site_pages = number(value);
            if (!site_pages) {
                std::fputs(ServerUsage, stderr);
                return 2;
            }
        } else if (auto const ms = number(value); name == "--connection-delay-ms" && ms) {
            connection_delay_ms = *ms;
        } else if (name == "--answer-delay-ms" && ms) {
            answer_delay_ms = *ms;
        } else {
            std::fprintf(stderr, "zorv-test-server: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (site_pages) {
        if (!paths.empty() || dir) {
            std::fputs(ServerUsage, stderr);
            return 2;
        }
        zorv::test::HttpServer server;
        SiteCounts counts;
        site_route(server, counts, *site_pages, std::chrono::milliseconds{connection_delay_ms},
                   std::chrono::milliseconds{answer_delay_ms});
        std::cout << server.port() << std::endl;
        wait_for_end_signal([&] { report_site_counts(server, counts); });
        return 0;
    }
    if (paths.empty() == !dir) {
        std::fputs(ServerUsage, stderr);
        return 2;
    }

    std::vector<ServedFile> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto const& path = paths[i];
        auto bytes = file_contents(path);
        if (!bytes) {
            std::fprintf(stderr, "zorv-test-server: cannot read %s\n", path.c_str());
            return 2;
        }
        files.push_back({fmt::format("/{}", std::filesystem::path{path}.filename().string()),
                         zorv::test::Resource::text(std::move(*bytes)),
                         {},
                         file_rates_kib.contains(i) ? std::optional{file_rates_kib.at(i)} : std::nullopt});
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
                             zorv::test::Resource::text(std::move(*bytes)), served_type(it->path()), std::nullopt});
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
            if (file.rate_kib) {
                reply.bytes_per_second = *file.rate_kib << 10;
            } else if (mib) {
                reply.bytes_per_second = *mib << 20;
            }
            if (head_delay_ms) {
                reply.head_delay = std::chrono::milliseconds{*head_delay_ms};
            }
            return reply;
        });
    }
    std::cout << server.port() << std::endl;
    wait_for_end_signal([] {});
    return 0;
}
