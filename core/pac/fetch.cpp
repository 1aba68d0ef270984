#include "core/pac/fetch.hpp"

#include "core/base/util.hpp"
#include "platform/thread.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zorv_core::pac {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// --- plain http --------------------------------------------------------------------------------

// Runs one asynchronous socket operation on `io` for at most `limit`; a late one is cancelled
// and reported as timed out.
struct Outcome {
    boost::system::error_code error;
    std::size_t bytes = 0;
};

template <class Start>
Outcome run_with_limit(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit, Start start)
{
    std::optional<Outcome> outcome;
    struct Handler {
        std::optional<Outcome>* out;
        void operator()(boost::system::error_code error) const { out->emplace(Outcome{error, 0}); }
        void operator()(boost::system::error_code error, std::size_t bytes) const
        {
            out->emplace(Outcome{error, bytes});
        }
        void operator()(boost::system::error_code error, tcp::endpoint const&) const
        {
            out->emplace(Outcome{error, 0});
        }
    };
    io.restart();
    start(Handler{&outcome});
    io.run_for(limit);
    if (!outcome) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        io.restart();
        io.run();
        return Outcome{asio::error::timed_out, 0};
    }
    return *outcome;
}

struct Header {
    std::string name;  // lower case
    std::string value;
};

std::optional<std::string> header_value(std::vector<Header> const& headers, std::string_view name)
{
    for (auto const& h : headers) {
        if (h.name == name) return h.value;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) { return util::trim_white_space(text); }

std::optional<std::uint16_t> read_status(std::string_view word)
{
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty() || word.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

zorv::Expected<std::string> fetch_plain(url::Url const& address, std::uint8_t redirects_left,
                                        FetchOptions const& options)
{
    auto const kind = address.host_kind();
    if (kind == url::HostKind::none || kind == url::HostKind::empty) {
        return zorv::unexpected(std::string{"PAC URL has no host"});
    }
    std::string const host{address.hostname()};
    std::uint16_t const port = address.port_number().value_or(80);
    std::string const host_value = address.port_number() ? fmt::format("{}:{}", host, port) : host;

    std::string_view bare = host;
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);

    asio::io_context io;
    boost::system::error_code error;
    tcp::resolver resolver{io};
    auto const endpoints = resolver.resolve(std::string{bare}, std::to_string(port), error);
    if (error) return zorv::unexpected(fmt::format("cannot resolve {}: {}", host, error.message()));

    tcp::socket socket{io};
    std::string last_failure = "no address";
    bool connected = false;
    for (auto const& entry : endpoints) {
        boost::system::error_code ignored;
        socket.close(ignored);
        auto const endpoint = entry.endpoint();
        auto const outcome = run_with_limit(io, socket, FetchConnectLimit,
                                            [&](auto handler) { socket.async_connect(endpoint, handler); });
        if (!outcome.error) {
            connected = true;
            break;
        }
        last_failure = outcome.error.message();
    }
    if (!connected) return zorv::unexpected(fmt::format("cannot connect to {}:{}: {}", host, port, last_failure));

    std::string target{address.pathname()};
    if (target.empty()) target = "/";
    if (auto query = address.query()) target += fmt::format("?{}", *query);
    std::string const request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Zorv\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
        "Connection: close\r\n\r\n",
        target, host_value);
    auto const sent = run_with_limit(io, socket, FetchSocketLimit,
                                     [&](auto handler) { asio::async_write(socket, asio::buffer(request), handler); });
    if (sent.error) return zorv::unexpected(fmt::format("PAC request failed: {}", sent.error.message()));

    std::string received;
    std::array<char, 64 * 1024> buffer{};
    while (received.size() < MaxReceivedBytes) {
        std::size_t const room = std::min(buffer.size(), MaxReceivedBytes - received.size());
        auto const got = run_with_limit(io, socket, FetchSocketLimit, [&](auto handler) {
            socket.async_read_some(asio::buffer(buffer.data(), room), handler);
        });
        received.append(buffer.data(), got.bytes);
        if (got.error == asio::error::eof) break;
        if (got.error) return zorv::unexpected(fmt::format("PAC download failed: {}", got.error.message()));
    }
    boost::system::error_code ignored;
    socket.close(ignored);

    auto const head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos) return zorv::unexpected(std::string{"malformed HTTP response"});
    std::string const head = util::utf8_lossy(std::string_view{received}.substr(0, head_end));
    std::string_view body = std::string_view{received}.substr(head_end + 4);

    std::vector<std::string_view> lines;
    for (std::size_t begin = 0;;) {
        auto const end = head.find("\r\n", begin);
        lines.push_back(
            std::string_view{head}.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) break;
        begin = end + 2;
    }
    std::vector<std::string_view> status_words;
    {
        std::string_view line = lines.front();
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t const begin = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > begin) status_words.push_back(line.substr(begin, i - begin));
        }
    }
    auto const status = status_words.size() >= 2 ? read_status(status_words[1]) : std::nullopt;
    if (!status) return zorv::unexpected(std::string{"malformed HTTP status line"});
    std::vector<Header> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto const colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        headers.push_back(
            {util::ascii_lower(trim(lines[i].substr(0, colon))), std::string{trim(lines[i].substr(colon + 1))}});
    }

    if (*status >= 300 && *status <= 399) {
        auto location = header_value(headers, "location");
        if (!location) return zorv::unexpected(std::string{"redirect without Location"});
        if (redirects_left == 0) return zorv::unexpected(std::string{"too many redirects"});
        auto next = url::parse(*location, address);
        if (!next) return zorv::unexpected(fmt::format("bad redirect: {}", next.error()));
        return fetch_url(*next, static_cast<std::uint8_t>(redirects_left - 1), options);
    }
    if (*status != 200) return zorv::unexpected(fmt::format("PAC server answered HTTP {}", *status));

    std::string decoded;
    if (auto coding = header_value(headers, "transfer-encoding");
        coding && util::ascii_lower(*coding).find("chunked") != std::string::npos) {
        auto joined = decode_chunked(body);
        if (!joined) return zorv::unexpected(std::move(joined).error());
        decoded = std::move(*joined);
        body = decoded;
    } else if (auto length = header_value(headers, "content-length")) {
        std::uint64_t announced = 0;
        bool number = !length->empty();
        for (char c : *length) {
            if (c < '0' || c > '9' || announced > (UINT64_MAX - 9) / 10) {
                number = false;
                break;
            }
            announced = announced * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (number && announced < body.size()) body = body.substr(0, announced);
    }
    if (body.size() > MaxScriptBytes) return zorv::unexpected(std::string{"PAC file is too large"});
    return decode_script_text(body);
}

// --- https ---------------------------------------------------------------------------------------

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    bool too_large = false;
    bool checked_length = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* raw)
{
    auto* t = static_cast<Transfer*>(raw);
    std::size_t const n = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return n;  // the status decides; the body does not matter
    if (!t->checked_length) {
        t->checked_length = true;
        curl_off_t announced = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > static_cast<curl_off_t>(MaxScriptBytes)) {
            t->too_large = true;
            return 0;
        }
    }
    if (t->body.size() + n > MaxScriptBytes) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// One GET without following redirects; the status, the redirect target, the body.
struct Hop {
    long status = 0;
    std::optional<std::string> location;
    std::string body;
};

zorv::Expected<Hop> https_hop(std::string const& address, FetchOptions const& options)
{
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
    if (!easy || !multi) return zorv::unexpected(std::string{"cannot start the HTTP client"});
    Transfer transfer;
    transfer.easy = easy.get();
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, address.c_str());
    // The script decides the proxies, so fetching it never goes through one.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Zorv");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FetchConnectLimit.count() * 1000));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(FetchTotalLimit.count() * 1000));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_blob ca{};
    if (options.extra_ca_pem) {
        ca.data = const_cast<char*>(options.extra_ca_pem->data());  // read only, despite the type
        ca.len = options.extra_ca_pem->size();
        ca.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &take_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_multi_add_handle(multi.get(), e);

    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    CURLcode result = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), e);

    if (transfer.too_large) return zorv::unexpected(std::string{"PAC file is too large"});
    if (result != CURLE_OK) return zorv::unexpected(fmt::format("PAC download failed: {}", curl_easy_strerror(result)));
    Hop hop;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.status);
    char* redirect = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
        hop.location = std::string{redirect};
    }
    hop.body = std::move(transfer.body);
    return hop;
}

zorv::Expected<std::string> https_transfer(std::string address, std::uint8_t redirects_left,
                                           FetchOptions const& options)
{
    init_curl_once();
    while (true) {
        auto hop = https_hop(address, options);
        if (!hop) return zorv::unexpected(std::move(hop).error());
        if (hop->status >= 300 && hop->status <= 399 && hop->location) {
            if (redirects_left == 0) return zorv::unexpected(std::string{"PAC download failed: too many redirects"});
            --redirects_left;
            auto next = url::parse(*hop->location);
            if (!next) return zorv::unexpected(fmt::format("bad redirect: {}", next.error()));
            if (next->scheme() != "http" && next->scheme() != "https") {
                return zorv::unexpected(fmt::format("unsupported PAC URL scheme {}", next->scheme()));
            }
            address = next->href();
            continue;
        }
        if (hop->status < 200 || hop->status > 299) {
            return zorv::unexpected(fmt::format("PAC server answered HTTP {}", hop->status));
        }
        return decode_script_text(hop->body);
    }
}

// --- text ---------------------------------------------------------------------------------------

// windows-1252 bytes 0x80..0x9F as the Encoding Standard maps them; the rest is Latin-1.
constexpr std::array<char16_t, 32> Windows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_utf16(std::string_view bytes, bool little_endian)
{
    std::string out;
    auto unit = [&](std::size_t i) {
        auto const a = static_cast<unsigned char>(bytes[i]);
        auto const b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t const u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 < bytes.size()) {
                char32_t const low = unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            util::append_utf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            util::append_utf8(out, 0xFFFD);
        } else {
            util::append_utf8(out, u);
        }
    }
    if (i < bytes.size()) util::append_utf8(out, 0xFFFD);  // an odd byte at the end
    return out;
}

}  // namespace

zorv::Expected<std::string> fetch_url(url::Url const& address, std::uint8_t redirects_left, FetchOptions const& options)
{
    if (address.scheme() == "https") return fetch_https(address.href(), options);
    if (address.scheme() == "http") return fetch_plain(address, redirects_left, options);
    return zorv::unexpected(fmt::format("unsupported PAC URL scheme {}", address.scheme()));
}

// The transfer runs on a thread of its own, which is joined: the TLS library keeps per-thread
// state (its error queue) that it frees only when the thread exits, so the thread must have
// exited, not merely handed over its answer, before the caller goes on (and the program may end).
zorv::Expected<std::string> fetch_https(std::string const& address, FetchOptions const& options)
{
    zorv::Expected<std::string> result = zorv::unexpected(std::string{"PAC download thread panicked"});
    auto body = [&result, &address, &options] {
        zorv_platform::name_this_thread("zorv-pac-fetch");
        try {
            result = https_transfer(address, MaxScriptRedirects, options);
        } catch (std::exception const&) {
            result = zorv::unexpected(std::string{"PAC download thread panicked"});
        }
    };
    try {
        std::thread worker{std::move(body)};
        worker.join();
    } catch (std::system_error const& e) {
        return zorv::unexpected(fmt::format("cannot start the PAC download thread: {}", e.what()));
    }
    return result;
}

zorv::Expected<std::string> decode_chunked(std::string_view body)
{
    std::string out;
    while (true) {
        if (body.size() < 2) return zorv::unexpected(std::string{"bad chunked encoding"});
        auto const line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) return zorv::unexpected(std::string{"bad chunked encoding"});
        std::string const line = util::utf8_lossy(body.substr(0, line_end));
        std::string_view size_text = line;
        if (auto semicolon = size_text.find(';'); semicolon != std::string_view::npos) {
            size_text = size_text.substr(0, semicolon);
        }
        size_text = trim(size_text);
        if (!size_text.empty() && size_text.front() == '+') size_text.remove_prefix(1);
        if (size_text.empty()) return zorv::unexpected(std::string{"bad chunk size"});
        std::uint64_t size = 0;
        for (char c : size_text) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0 || size > (UINT64_MAX >> 4)) return zorv::unexpected(std::string{"bad chunk size"});
            size = (size << 4) | static_cast<std::uint64_t>(digit);
        }
        if (size == 0) return out;
        std::string_view const rest = body.substr(line_end + 2);
        if (rest.size() < size) return zorv::unexpected(std::string{"truncated chunked body"});
        out.append(rest.substr(0, size));
        // The two bytes after the data end the chunk; they are taken on trust.
        body = rest.size() >= size + 2 ? rest.substr(size + 2) : std::string_view{};
    }
}

std::string decode_script_text(std::string_view bytes)
{
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (util::is_valid_utf8(bytes)) return std::string{bytes};
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return util::utf8_lossy(bytes.substr(3));
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);
    std::string out;
    for (char c : bytes) {
        auto const b = static_cast<unsigned char>(c);
        char32_t const cp = b >= 0x80 && b <= 0x9F ? Windows1252High[b - 0x80] : b;
        util::append_utf8(out, cp);
    }
    return out;
}

}  // namespace zorv_core::pac
