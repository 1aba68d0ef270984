/*
 * Sorts an error text into one category by a fixed sequence of tests in which the first hit wins.
 * classify_error blanks out addresses and paths, lower-cases the rest and reads an "os error"
 * number as a candidate. Local failures are tested before the `site` shortcut; HTTP status, TLS
 * and network phrases come after it. The candidate counts only when the sequence reaches its
 * category, so an earlier phrase can outrank it. Compiled patterns are shared statics, while match
 * data is made anew in each call, so concurrent calls do not disturb each other.
 */
#include "core/stats/errors.hpp"

#include "core/base/regex.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorv_core::stats {
namespace {

using regex::Code;
using regex::Match;

// An address with a scheme, up to white space or a closing bracket or quote.
constexpr char const* AddressPattern = R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s)\]'">]*)";
// A path after the start or a delimiter (kept in group 1): a drive, a share, or / or ~/.
constexpr char const* PathPattern = R"((^|[\s('"`=])(?:[a-zA-Z]:[\\/]|\\\\|~?/)[^\s'"`)]*)";
// This pattern and the two below carry no (?i): they run on text already lower-cased, so they must
// be written in lower case.
constexpr char const* OsErrorPattern = R"(os error (\d+))";
// Matches "http 404", "http error: 404" and "http404", but not "http 4041": the closing \b refuses
// a fourth digit.
constexpr char const* StatusPattern = R"(\bhttp(?: error)?:? ?(\d{3})\b)";
constexpr char const* TlsPattern = R"(\b(tls|ssl)\b|certificate|handshake|invalid peer|unknownissuer)";

// The patterns are constants that always compile; each is compiled at its first use and then
// shared read-only by every thread.
Code compile(char const* pattern) { return regex::compile(pattern, regex::Utf | PCRE2_MATCH_INVALID_UTF); }

// The pointer is borrowed from the static, which lives until the process ends; callers must not
// free it.
pcre2_code const* address()
{
    static Code const c = compile(AddressPattern);
    return c.get();
}
pcre2_code const* path()
{
    static Code const c = compile(PathPattern);
    return c.get();
}
pcre2_code const* os_error()
{
    static Code const c = compile(OsErrorPattern);
    return c.get();
}
pcre2_code const* status()
{
    static Code const c = compile(StatusPattern);
    return c.get();
}
pcre2_code const* tls()
{
    static Code const c = compile(TlsPattern);
    return c.get();
}

// Every match of `code` replaced: by a space, or (keep_group) by group 1 and a space.
std::string replace_all(pcre2_code const* code, std::string_view text, bool keep_group)
{
    if (!code) return std::string{text};
    Match const match = regex::match_data(code);
    std::string out;
    PCRE2_SIZE at = 0;
    while (at <= text.size()) {
        if (regex::find(code, match.get(), text, at) < 0) break;
        auto const* v = pcre2_get_ovector_pointer(match.get());
        out.append(text.substr(at, v[0] - at));
        if (keep_group) out.append(regex::group(match.get(), text, 1).value_or(""));
        // For paths, `open "/home/a.txt": denied` becomes `open " ": denied`: group 1 puts back
        // the quote that the match consumed, and the space keeps the neighbouring words apart.
        out += ' ';
        if (v[1] == v[0]) {
            // An empty match: step over one character so the search moves on.
            if (v[0] >= text.size()) {
                at = text.size() + 1;
                break;
            }
            // Continuation bytes of UTF-8 have the form 10xxxxxx, so the step takes a whole
            // character: 2 bytes for C3 A9.
            auto step = std::size_t{1};
            while (v[0] + step < text.size() && (static_cast<unsigned char>(text[v[0] + step]) & 0xC0) == 0x80) ++step;
            out.append(text.substr(v[0], step));
            at = v[0] + step;
        } else {
            at = v[1];
        }
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

// Group 1 of the first match, or none.
std::optional<std::string_view> first_group(pcre2_code const* code, std::string_view text)
{
    if (!code) return std::nullopt;
    Match const match = regex::match_data(code);
    // The result counts group 0 too, so below 2 means no match or no group 1. The view returned
    // points into `text` and must not outlive it.
    if (regex::find(code, match.get(), text) < 2) return std::nullopt;
    return regex::group(match.get(), text, 1);
}

bool matches(pcre2_code const* code, std::string_view text)
{
    if (!code) return false;
    Match const match = regex::match_data(code);
    return regex::find(code, match.get(), text) >= 0;
}

std::string unicode_lower(std::string const& text)
{
    // The root locale keeps the result the same on every machine; under Turkish rules "TIMED OUT"
    // would get a dotless i and miss its phrase.
    auto folded = icu::UnicodeString::fromUTF8(text);
    folded.toLower(icu::Locale::getRoot());
    std::string out;
    folded.toUTF8String(out);
    return out;
}

template <std::size_t N>
bool contains_any(std::string_view text, std::string_view const (&phrases)[N])
{
    return std::any_of(std::begin(phrases), std::end(phrases),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

constexpr std::string_view FfmpegPhrases[] = {"ffmpeg", "postprocessing"};
constexpr std::string_view DiskFullPhrases[] = {
    "not enough disk space", "no space left", "not enough space on the disk",
    "disk is full",          "disk full",     "quota exceeded"};
constexpr std::string_view PermissionPhrases[] = {"permission denied", "access is denied", "access denied",
                                                  "operation not permitted"};
constexpr std::string_view InUsePhrases[] = {"being used by another process", "used by another program",
                                             "resource busy", "text file busy", "lock violation"};
constexpr std::string_view DnsPhrases[] = {
    "dns error",    "lookup address",  "name or service not known", "nodename nor servname",
    "no such host", "name resolution", "could not resolve",         "failed to resolve",
    "getaddrinfo"};
constexpr std::string_view TimeoutPhrases[] = {"timed out", "timeout", "did not answer"};
constexpr std::string_view ResetPhrases[] = {
    "connection reset",   "reset by peer",  "forcibly closed",        "broken pipe",        "connection closed",
    "connection aborted", "unexpected eof", "unexpected end of file", "incomplete message", "connection lost"};
// Tried after the TLS, DNS, timeout and reset tests, because these phrases can wrap a more exact
// cause: "error trying to connect: dns error" gives "dns".
constexpr std::string_view ConnectPhrases[] = {
    "error trying to connect", "connection refused", "actively refused",    "connect failed", "failed to connect",
    "network is unreachable",  "no route to host",   "host is unreachable", "tcp connect"};

// The numbers in "(os error N)" are the system's own error numbers, so on Linux they are errno
// values (platform/os_error and the finishing steps write them so), not another system's codes.
std::optional<std::string_view> os_error_category(std::int32_t code)
{
    // The number settles the category even when the message beside it is in another language; an
    // unlisted number leaves the decision to the phrases.
    switch (code) {
    case 1:   // EPERM
    case 13:  // EACCES
    case 30:  // EROFS
        return "permission_denied";
    case 16:  // EBUSY
    case 26:  // ETXTBSY
        return "file_in_use";
    case 28:   // ENOSPC
    case 122:  // EDQUOT
        return "disk_full";
    case 101:  // ENETUNREACH
    case 111:  // ECONNREFUSED
    case 113:  // EHOSTUNREACH
        return "connect";
    case 32:   // EPIPE
    case 103:  // ECONNABORTED
    case 104:  // ECONNRESET
        return "connection_reset";
    case 110:  // ETIMEDOUT
        return "timeout";
    default: return std::nullopt;
    }
}

}  // namespace

bool is_error_category(std::string_view name)
{
    // Binary search relies on the byte order of ErrorCategories: "http_429" stands before
    // "http_4xx" because '2' sorts below 'x'. A new category must go in at its sorted place.
    return std::binary_search(ErrorCategories.begin(), ErrorCategories.end(), name);
}

std::string_view classify_error(std::string_view raw, bool site)
{
    // Both patterns accept either letter case, so lower-casing can come last; the tests below
    // depend on it.
    auto const without_addresses = replace_all(address(), raw, false);
    auto const without_paths = replace_all(path(), without_addresses, true);
    auto const text = unicode_lower(without_paths);

    std::optional<std::string_view> candidate;
    if (auto const digits = first_group(os_error(), text)) {
        std::int32_t code = 0;
        auto const [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), code);
        // A number too large for 32 bits fails to parse and leaves no candidate, so the phrases
        // alone decide.
        if (ec == std::errc{} && end == digits->data() + digits->size()) candidate = os_error_category(code);
    }
    auto const is = [&](std::string_view category) { return candidate && *candidate == category; };

    if (contains_any(text, FfmpegPhrases)) return "ffmpeg";
    if (is("disk_full") || contains_any(text, DiskFullPhrases)) return "disk_full";
    if (is("permission_denied") || contains_any(text, PermissionPhrases)) return "permission_denied";
    if (is("file_in_use") || contains_any(text, InUsePhrases)) return "file_in_use";
    // A site download that fails with "http 403" ends here as "site_video"; only the local
    // failures above keep their own category for it.
    if (site) return "site_video";

    if (auto const digits = first_group(status(), text)) {
        int code = 0;
        auto const [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), code);
        if (ec == std::errc{} && end == digits->data() + digits->size()) {
            switch (code) {
            case 401: return "http_401";
            case 403: return "http_403";
            case 404: return "http_404";
            case 410: return "http_410";
            case 416: return "http_416";
            case 429: return "http_429";
            default: break;
            }
            // Codes with their own name have returned already, so 418 gives "http_4xx" and 503
            // "http_5xx". A code such as 302 falls through to the text tests.
            if (code >= 400 && code <= 499) return "http_4xx";
            if (code >= 500 && code <= 599) return "http_5xx";
        }
    }
    if (matches(tls(), text)) return "tls";
    if (is("dns") || contains_any(text, DnsPhrases)) return "dns";
    // In "timed out (os error 111)" the candidate is "connect", but the phrase is met here first
    // and gives "timeout".
    if (is("timeout") || contains_any(text, TimeoutPhrases)) return "timeout";
    if (is("connection_reset") || contains_any(text, ResetPhrases)) return "connection_reset";
    if (is("connect") || contains_any(text, ConnectPhrases)) return "connect";
    return "other";
}

}  // namespace zorv_core::stats
