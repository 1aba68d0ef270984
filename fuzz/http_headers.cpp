// The readers of a server's answer head, fed arbitrary lines: each line is read as a header value
// (Content-Range, a value to send back; dates and Retry-After have a target of their own,
// http_date), all lines together as the WWW-Authenticate values of a 401 answer, and the lines of
// the form "name: value" as a download's own request headers and as the head of an FTP proxy's
// answer. Whatever a server sends, a range must name bytes of a file, and nothing we send back
// may carry a line break.
#include "fuzz/fuzz_target.hpp"

#include "core/ftp/proxy.hpp"
#include "core/http/auth.hpp"
#include "core/http/headers.hpp"
#include "core/http/source.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace http = zorv_core::http;
namespace source = zorv_core::http_source;
using zorv::fuzz::require;

void check_header_line(std::string_view line)
{
    if (auto const range = source::parse_content_range(line)) {
        require(range->start <= range->end, "a content range does not end before it starts");
        require(!range->total || range->end < *range->total, "a content range lies inside its file");
    }

    auto const value = http::header_value(line);
    require(http::valid_header_value(value), "a made value is a valid header value");
    require(value.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                    "abcdefghijklmnopqrstuvwxyz{|}~") == std::string::npos,
            "a made value is printable ASCII");
    require(value.empty() || (value.front() != ' ' && value.back() != ' '), "a made value is trimmed");
    require(value.size() <= line.size(), "a made value is no longer than its text");

    if (auto const address = http::parse_address(line)) {
        auto const scheme = address->scheme();
        require(scheme == "http" || scheme == "https" || scheme == "ftp", "only downloadable addresses are taken");
    }
}

void check_challenges(std::vector<std::string_view> const& values, std::string_view url)
{
    auto const fixed_cnonce = [] { return std::string{"0a4f113b"}; };
    // A user name with the characters a quoted string must escape.
    http::HttpAuth login{"us\"er\\", "secret", fixed_cnonce};
    login.on_unauthorized(values);
    auto const header = login.authorization("GET", url);
    if (!header) return;
    require(http::valid_header_value(*header), "an authorization value is a valid header value");
    require(header->find_first_of("\r\n") == std::string::npos, "an authorization value is one line");
    auto const scheme = login.scheme();
    auto const* digest = std::get_if<http::DigestChallenge>(&scheme);
    if (!digest) {
        require(header->starts_with("Basic "), "a Basic login is sent as Basic");
        return;
    }
    require(header->starts_with("Digest "), "a Digest login is sent as Digest");
    // What the server sent comes back unchanged: read as a challenge, our answer names the same
    // realm, nonce, opaque, algorithm and qop.
    http::HttpAuth reader{"someone", "else", fixed_cnonce};
    reader.on_unauthorized({*header});
    auto const echoed_scheme = reader.scheme();
    auto const* echoed = std::get_if<http::DigestChallenge>(&echoed_scheme);
    require(echoed != nullptr, "a Digest answer reads as Digest again");
    require(*echoed == *digest, "a Digest answer carries the server's values unchanged");
}

}  // namespace

ZORV_FUZZ_TARGET(http_headers)
{
    auto const text = zorv::fuzz::text_of(data);
    std::vector<std::string_view> lines;
    std::vector<std::pair<std::string, std::string>> own_lines;
    for (std::string_view rest = text;;) {
        auto const newline = rest.find('\n');
        auto const line = rest.substr(0, newline);
        lines.push_back(line);
        check_header_line(line);
        if (auto const colon = line.find(':'); colon != std::string_view::npos) {
            own_lines.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }

    check_challenges(lines, lines.front());

    auto const headers = http::request_headers(lines.front(), lines.back(), own_lines);
    for (auto const& [name, value] : headers) {
        require(http::valid_header_name(name), "every request header has a valid name");
        require(http::valid_header_value(value), "every request header has a valid value");
        require(name != "range" && name != "host" && name != "cookie" && name != "content-length",
                "a download's own lines never set what each request sets");
    }

    // The same lines as the head of an HTTP proxy's answer for an FTP address.
    zorv_core::ftp::proxy::HeaderList head;
    for (auto const& [name, value] : own_lines) head.emplace_back(name, value);
    auto const facts = zorv_core::ftp::proxy::answer_facts(206, head);
    if (facts.content_range) {
        require(facts.content_range->start <= facts.content_range->end,
                "a proxy's range does not end before it starts");
    }
    if (facts.content_type) {
        require(!facts.content_type->empty() && facts.content_type->find(';') == std::string::npos,
                "a proxy's media type is the type alone");
    }

    source::ResponseInfo info;
    info.status = 0;
    for (char const c : lines.front().substr(0, 3)) info.status = info.status * 10 + (c & 0x0F);
    info.retry_after = source::parse_retry_after(lines.back(), std::chrono::system_clock::time_point{});
    auto const error = source::error_for_status(info);
    if (error.kind == source::SourceError::Kind::RetryAfter) {
        require(error.wait >= std::chrono::seconds{1}, "a server's pause is at least a second");
    }
}
