// zorv-selftest-server: the loopback server that the program's self-test mode downloads from.
//
//   zorv-selftest-server [--log PATH] [--media DIR]
//
// Listens on 127.0.0.1 with a port the system picks, prints the port on the first line of
// standard output and runs until it is killed. It serves:
//   /file/<name>?size=N[&bps=B]   N bytes of a fixed pattern under any name, with ranges and an
//                                 ETag; B throttles each connection to B bytes per second
//   /                             a page linking five files (zip, pdf, mp3, exe, iso)
//   /media/<path>                 every regular file under DIR by its path there: the self-test's
//                                 script puts real HLS sets made by ffmpeg in it (hls/master.m3u8
//                                 with two video variants, hls2/master.m3u8 with one video variant
//                                 and an English audio rendition); at most 1000 files of 16 MiB each
//   /media/test.zip               a ZIP with alpha.bin, docs/beta.dat, readme.txt (11 bytes) and folders
//   /site/clip.html               a video page as a video site's generic reader sees one: a
//                                 <video> element on /media/site/clip.mp4, which the script makes
//   /dbg?<text>                   takes a debugging record; it is appended to the --log file
#include "tests/support/http_server.hpp"

#include "tests/support/files.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zorv::test::ReceivedRequest;
using zorv::test::Reply;
using zorv::test::Resource;

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes percent escapes (and "+" for a space when `plus` is set); a broken escape stays as it is.
std::string percent_decoded(std::string_view text, bool plus)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int const high = hex_value(text[i + 1]);
            int const low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += (plus && c == '+') ? ' ' : c;
    }
    return out;
}

std::string query_of(ReceivedRequest const& request)
{
    auto const mark = request.target.find('?');
    return mark == std::string::npos ? std::string{} : request.target.substr(mark + 1);
}

std::optional<std::uint64_t> query_number(std::string_view query, std::string_view key)
{
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
            auto const text = pair.substr(key.size() + 1);
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec == std::errc{} && end == text.data() + text.size()) return value;
            return std::nullopt;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Files are made from their size only, so the same address always gives the same bytes; they
// are kept so that the many range requests of one download share one resource.
class Files {
public:
    Resource get(std::uint64_t size)
    {
        std::lock_guard lock{mutex_};
        auto it = made_.find(size);
        if (it == made_.end()) it = made_.emplace(size, Resource::generated(size)).first;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, Resource> made_;
};

constexpr std::uint64_t MaxFileSize = std::uint64_t{1} << 32;

Reply serve_file(ReceivedRequest const& request, Files& files)
{
    auto const name = percent_decoded(request.path().substr(std::string_view{"/file/"}.size()), false);
    auto const query = query_of(request);
    auto const size = query_number(query, "size").value_or(1024);
    if (name.empty() || size > MaxFileSize) return Reply::not_found();
    zorv::test::ServeOptions options;
    options.etag = fmt::format("\"{}-{}\"", name, size);
    auto reply = zorv::test::serve_resource(request, files.get(size), options);
    reply.header("content-type", "application/octet-stream");
    if (auto bps = query_number(query, "bps"); bps && *bps > 0) reply.bytes_per_second = *bps;
    return reply;
}

std::string root_page()
{
    std::string page = "<!doctype html>\n<html><head><title>Zorv self-test files</title></head><body>\n<ul>\n";
    for (auto const* name : {"tools.zip", "manual.pdf", "tune.mp3", "setup.exe", "disc.iso"}) {
        page += fmt::format("<li><a href=\"/file/{0}?size=2048\">{0}</a></li>\n", name);
    }
    page += "</ul>\n</body></html>\n";
    return page;
}

// A page whose one video is the MP4 file in the media folder, found by the <video> element alone.
std::string video_page()
{
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Zorv self-test clip</title></head>\n"
           "<body>\n<h1>Zorv self-test clip</h1>\n"
           "<video controls width=\"320\" height=\"180\" src=\"/media/site/clip.mp4\"></video>\n"
           "</body></html>\n";
}

// --- Media: the files of the folder given with --media, read once at the start. The folder is
// the test's own, but it is still read within bounds: regular files only (no links followed),
// at most MaxMediaFiles of at most MaxMediaFileSize bytes each.

constexpr std::size_t MaxMediaFiles = 1000;
constexpr std::uintmax_t MaxMediaFileSize = std::uintmax_t{16} << 20U;

std::optional<std::map<std::string, std::string, std::less<>>> media_folder_files(std::filesystem::path const& folder)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string, std::less<>> files;
    std::error_code error;
    fs::recursive_directory_iterator it{folder, error};
    if (error) {
        std::fprintf(stderr, "cannot read the media folder %s: %s\n", folder.c_str(), error.message().c_str());
        return std::nullopt;
    }
    for (; it != fs::recursive_directory_iterator{}; it.increment(error)) {
        if (error) break;
        if (!fs::is_regular_file(it->symlink_status())) continue;
        auto const size = it->file_size(error);
        if (error || size > MaxMediaFileSize) {
            std::fprintf(stderr, "media file %s is unreadable or larger than 16 MiB\n", it->path().c_str());
            return std::nullopt;
        }
        if (files.size() == MaxMediaFiles) {
            std::fprintf(stderr, "the media folder holds more than %zu files\n", MaxMediaFiles);
            return std::nullopt;
        }
        auto const relative = it->path().lexically_relative(folder).generic_string();
        files["/media/" + relative] = zorv::test::file_bytes(it->path());
    }
    if (error) {
        std::fprintf(stderr, "cannot read the media folder %s: %s\n", folder.c_str(), error.message().c_str());
        return std::nullopt;
    }
    return files;
}

std::string_view content_type_of(std::string_view path)
{
    if (path.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
    if (path.ends_with(".ts")) return "video/mp2t";
    if (path.ends_with(".mpd")) return "application/dash+xml";
    if (path.ends_with(".m4s") || path.ends_with(".mp4")) return "video/mp4";
    if (path.ends_with(".zip")) return "application/zip";
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    return "application/octet-stream";
}

// --- The ZIP file: stored entries, written by hand so the server needs no archiver.

std::uint32_t crc32(std::string_view bytes)
{
    static auto const table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (unsigned char const b : bytes) c = table[(c ^ b) & 0xFFU] ^ (c >> 8U);
    return c ^ 0xFFFFFFFFU;
}

void put16(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v & 0xFFU);
    out += static_cast<char>((v >> 8U) & 0xFFU);
}

void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xFFFFU);
    put16(out, v >> 16U);
}

std::string test_zip()
{
    struct Entry {
        std::string name;
        std::string data;
    };
    std::vector<Entry> const entries{
        {"alpha.bin", Resource::generated(4096).bytes()},
        {"docs/", ""},
        {"docs/beta.dat", Resource::generated(1500).bytes()},
        {"empty/", ""},
        {"readme.txt", "hello zorv\n"},
    };
    constexpr std::uint32_t DosTime = (12U << 11U) | (0U << 5U);
    constexpr std::uint32_t DosDate = ((2024U - 1980U) << 9U) | (1U << 5U) | 2U;
    std::string zip;
    std::string central;
    for (auto const& e : entries) {
        auto const offset = static_cast<std::uint32_t>(zip.size());
        auto const crc = crc32(e.data);
        auto const size = static_cast<std::uint32_t>(e.data.size());
        auto const name_length = static_cast<std::uint32_t>(e.name.size());
        put32(zip, 0x04034b50U);
        for (std::uint32_t v : {20U, 0U, 0U, DosTime, DosDate}) put16(zip, v);
        for (std::uint32_t v : {crc, size, size}) put32(zip, v);
        put16(zip, name_length);
        put16(zip, 0);
        zip += e.name;
        zip += e.data;

        put32(central, 0x02014b50U);
        for (std::uint32_t v : {20U, 20U, 0U, 0U, DosTime, DosDate}) put16(central, v);
        for (std::uint32_t v : {crc, size, size}) put32(central, v);
        for (std::uint32_t v : {name_length, 0U, 0U, 0U, 0U}) put16(central, v);
        put32(central, e.name.ends_with('/') ? 0x10U : 0U);
        put32(central, offset);
        central += e.name;
    }
    auto const central_offset = static_cast<std::uint32_t>(zip.size());
    zip += central;
    put32(zip, 0x06054b50U);
    auto const count = static_cast<std::uint32_t>(entries.size());
    for (std::uint32_t v : {0U, 0U, count, count}) put16(zip, v);
    put32(zip, static_cast<std::uint32_t>(central.size()));
    put32(zip, central_offset);
    put16(zip, 0);
    return zip;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string log_path;
    std::string media_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view const name = argv[i];
        if (name == "--log" && i + 1 < argc) {
            log_path = argv[++i];
        } else if (name == "--media" && i + 1 < argc) {
            media_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zorv-selftest-server [--log PATH] [--media DIR]\n");
            return 2;
        }
    }
    std::map<std::string, std::string, std::less<>> made;
    if (!media_dir.empty()) {
        auto found = media_folder_files(media_dir);
        if (!found) return 1;
        made = std::move(*found);
    }
    made["/media/test.zip"] = test_zip();

    // Blocked before the server's thread starts, so that only the wait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Files files;
    auto const page = root_page();
    auto const clip_page = video_page();
    auto const media = [&made] {
        std::map<std::string, Resource, std::less<>> resources;
        for (auto& [path, bytes] : made) resources.emplace(path, Resource::text(std::move(bytes)));
        return resources;
    }();
    std::mutex log_mutex;

    zorv::test::HttpServer server;
    server.route("/", [&](ReceivedRequest const& request) {
        Reply reply;
        reply.body = page;
        reply.head_only = request.method == "HEAD";
        reply.header("content-type", "text/html; charset=utf-8");
        return reply;
    });
    server.route("/site/clip.html", [&](ReceivedRequest const& request) {
        Reply reply;
        reply.body = clip_page;
        reply.head_only = request.method == "HEAD";
        reply.header("content-type", "text/html; charset=utf-8");
        return reply;
    });
    server.route("/dbg", [&](ReceivedRequest const& request) {
        auto const record = percent_decoded(query_of(request), false);
        if (!log_path.empty()) {
            std::lock_guard lock{log_mutex};
            std::ofstream{log_path, std::ios::app} << record << '\n';
        }
        Reply reply;
        reply.status = 204;
        return reply;
    });
    for (auto const& [path, resource] : media) {
        server.route(path, [&resource, type = content_type_of(path)](ReceivedRequest const& request) {
            auto reply = zorv::test::serve_resource(request, resource);
            reply.header("content-type", std::string{type});
            return reply;
        });
    }
    server.fallback([&](ReceivedRequest const& request) {
        if (request.path().starts_with("/file/")) return serve_file(request, files);
        return Reply::not_found();
    });
    std::cout << server.port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
