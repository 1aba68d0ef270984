#include "core/base/filename.hpp"

#include "core/base/charset.hpp"
#include "core/base/regex.hpp"
#include "core/base/url.hpp"
#include "core/base/util.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zorv_core::filename {

namespace {

// ---------------------------------------------------------------------------------------------
// Transfer encodings

using util::hex_value;

// The "Q" encoding of RFC 2047 section 4.2: '_' is a space, "=XX" a byte. An '=' too close to
// the end to carry two digits stays as it is; one followed by two non-digits is malformed.
std::optional<std::string> decode_q(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && at + 2 < text.size()) {
            int const high = hex_value(text[at + 1]);
            int const low = hex_value(text[at + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            at += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Encoded words (RFC 2047) in a `filename` value, which many servers send instead of the
// RFC 5987 form.

// Matched byte by byte: only ASCII delimits the parts, and a UTF mode would have PCRE2 look over
// the rest of the value again for each word, which a value of many thousand words turns into
// minutes.
pcre2_code const* encoded_word_pattern()
{
    static regex::Code const pattern = regex::compile(R"(=\?([^?]+)\?([bBqQ])\?([^?]*)\?=)", 0);
    return pattern.get();
}

struct EncodedWord {
    std::size_t begin;
    std::size_t end;
    std::string_view charset;
    char encoding;
    std::string_view text;
};

// Every match of the pattern, left to right, without overlap.
std::vector<EncodedWord> find_encoded_words(std::string_view value)
{
    std::vector<EncodedWord> words;
    auto const* pattern = encoded_word_pattern();
    if (pattern == nullptr) {
        return words;
    }
    regex::Match const match = regex::match_data(pattern);
    if (!match) {
        return words;
    }
    std::size_t start = 0;
    while (start <= value.size()) {
        if (regex::find(pattern, match.get(), value, start) < 0) {
            break;
        }
        auto const group = [&](std::size_t n) { return regex::group(match.get(), value, n).value_or(""); };
        auto const whole = pcre2_get_ovector_pointer(match.get());
        words.push_back({whole[0], whole[1], group(1), group(2)[0], group(3)});
        start = whole[1];  // a match is never empty, so this always moves on
    }
    return words;
}

// Decodes the encoded words of a value; none when a word's base64 or "=XX" is malformed.
// White space between two words vanishes (RFC 2047 section 6.2); other text stays.
std::optional<std::string> decode_encoded_words(std::string_view value, std::vector<EncodedWord> const& words)
{
    std::string out;
    std::size_t at = 0;
    for (auto const& word : words) {
        std::string_view const between = value.substr(at, word.begin - at);
        if (util::has_non_white_space(between)) {
            out += between;
        }
        auto const bytes =
            (word.encoding == 'b' || word.encoding == 'B') ? util::decode_base64(word.text) : decode_q(word.text);
        if (!bytes) {
            return std::nullopt;
        }
        out += charset::decode(*bytes, util::ascii_lower(word.charset));
        at = word.end;
    }
    out += value.substr(at);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Content-Disposition

// Splits at every ';' outside double quotes. Quotes stay in the parts; inside them a
// backslash keeps the next character from ending the quotes or splitting.
std::vector<std::string_view> split_parameters(std::string_view value)
{
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    bool quoted = false;
    for (std::size_t at = 0; at < value.size(); ++at) {
        char const c = value[at];
        if (quoted && c == '\\') {
            ++at;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            parts.push_back(value.substr(begin, at - begin));
            begin = at + 1;
        }
    }
    parts.push_back(value.substr(begin));
    return parts;
}

// Whether every code point is at most U+00FF and one at least U+0080: text that may be UTF-8
// bytes read one by one as Latin-1. Gives those bytes when so.
std::optional<std::string> latin1_bytes(std::string_view text)
{
    if (!util::is_valid_utf8(text)) {
        return std::nullopt;
    }
    icu::UnicodeString const units =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string bytes;
    bool high = false;
    for (int32_t i = 0; i < units.length(); ++i) {
        char16_t const u = units.charAt(i);
        if (u > 0xFF) {
            return std::nullopt;
        }
        high = high || u >= 0x80;
        bytes += static_cast<char>(u);
    }
    if (!high) {
        return std::nullopt;
    }
    return bytes;
}

// The name a plain `filename` parameter gives, trying the encodings servers actually send.
std::string plain_filename(std::string_view raw)
{
    std::string const value = unquote(raw);
    if (value.find("=?") != std::string::npos && value.find("?=") != std::string::npos) {
        if (auto const words = find_encoded_words(value); !words.empty()) {
            if (auto decoded = decode_encoded_words(value, words)) {
                return std::move(*decoded);
            }
        }
    }
    if (value.find('%') != std::string::npos) {
        if (std::string bytes = url::percent_decode(value); util::is_valid_utf8(bytes)) {
            return bytes;
        }
    }
    // UTF-8 bytes that travelled as Latin-1 characters ("rÃ©sumÃ©" for "résumé").
    if (auto bytes = latin1_bytes(value); bytes && util::is_valid_utf8(*bytes)) {
        return std::move(*bytes);
    }
    return value;
}

// The name an RFC 5987 `filename*` parameter gives: charset'language'percent-encoded-bytes.
std::optional<std::string> extended_filename(std::string_view raw)
{
    std::string const value = unquote(raw);
    auto const first = value.find('\'');
    if (first == std::string::npos) {
        return std::nullopt;
    }
    auto const second = value.find('\'', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    std::string const charset = util::ascii_lower(util::trim_white_space(std::string_view(value).substr(0, first)));
    return charset::decode(url::percent_decode(std::string_view(value).substr(second + 1)), charset);
}

// ---------------------------------------------------------------------------------------------
// Tables

struct MimeExtension {
    std::string_view type;
    std::string_view extension;
};

constexpr std::array<MimeExtension, 56> MimeExtensions = {{
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/x-rar-compressed", "rar"},
    {"application/vnd.rar", "rar"},
    {"application/x-7z-compressed", "7z"},
    {"application/gzip", "gz"},
    {"application/x-gzip", "gz"},
    {"application/x-tar", "tar"},
    {"application/x-bzip2", "bz2"},
    {"application/x-xz", "xz"},
    {"application/zstd", "zst"},
    {"application/pdf", "pdf"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/x-msdownload", "exe"},
    {"application/x-msdos-program", "exe"},
    {"application/vnd.microsoft.portable-executable", "exe"},
    {"application/x-msi", "msi"},
    {"application/x-ms-installer", "msi"},
    {"application/x-apple-diskimage", "dmg"},
    {"application/vnd.android.package-archive", "apk"},
    {"application/x-iso9660-image", "iso"},
    {"application/epub+zip", "epub"},
    {"application/json", "json"},
    {"text/plain", "txt"},
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"audio/mpeg", "mp3"},
    {"audio/mp4", "m4a"},
    {"audio/aac", "aac"},
    {"audio/ogg", "ogg"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/flac", "flac"},
    {"audio/webm", "weba"},
    {"video/mp4", "mp4"},
    {"video/x-matroska", "mkv"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/x-flv", "flv"},
    {"video/mp2t", "ts"},
    {"video/mpeg", "mpg"},
    {"video/3gpp", "3gp"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/x-mpegurl", "m3u8"},
    {"application/dash+xml", "mpd"},
}};

// The name without its last '.' and what follows.
std::string_view stem_of(std::string_view name) { return name.substr(0, name.rfind('.')); }

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string unquote(std::string_view value)
{
    std::string_view const trimmed = util::trim_white_space(value);
    if (trimmed.size() < 2 || trimmed.front() != '"' || trimmed.back() != '"') {
        return std::string(trimmed);
    }
    std::string_view const inner = trimmed.substr(1, trimmed.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t at = 0; at < inner.size(); ++at) {
        if (inner[at] == '\\') {
            ++at;  // the backslash goes, the character after it stays
            if (at == inner.size()) {
                break;
            }
        }
        out += inner[at];
    }
    return out;
}

std::optional<std::string> content_disposition_name(std::string_view value)
{
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    for (std::string_view const part : split_parameters(value)) {
        auto const equals = part.find('=');
        if (equals == std::string_view::npos) {
            continue;  // the disposition type, or a bare word
        }
        std::string const key = util::ascii_lower(util::trim_white_space(part.substr(0, equals)));
        std::string_view const raw = util::trim_white_space(part.substr(equals + 1));
        if (key == "filename") {
            plain = plain_filename(raw);
        } else if (key == "filename*") {
            extended = extended_filename(raw);
        }
    }
    std::optional<std::string> const& winner = extended ? extended : plain;
    if (!winner) {
        return std::nullopt;
    }
    // A path in the name never reaches the disk: only its last component counts.
    std::string_view name = *winner;
    if (auto const separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
        name.remove_prefix(separator + 1);
    }
    if (!util::has_non_white_space(name)) {
        return std::nullopt;
    }
    return util::sanitize_file_name(name);
}

std::string name_from_url(std::string_view address)
{
    auto const parsed = url::parse(address);
    if (!parsed) {
        return std::string(util::FallbackFileName);
    }
    std::string_view const path = parsed->pathname();
    if (!path.empty() && path.front() == '/') {
        std::string_view const last = path.substr(path.rfind('/') + 1);
        std::string const segment = util::utf8_lossy(url::percent_decode(last));
        if (util::has_non_white_space(segment)) {
            return util::sanitize_file_name(segment);
        }
    }
    if (parsed->host_kind() != url::HostKind::none) {
        return util::sanitize_file_name(parsed->hostname());
    }
    return std::string(util::FallbackFileName);
}

std::optional<std::string_view> extension_for_mime(std::string_view content_type)
{
    std::string const type = util::ascii_lower(util::trim_white_space(content_type.substr(0, content_type.find(';'))));
    for (auto const& row : MimeExtensions) {
        if (row.type == type) {
            return row.extension;
        }
    }
    return std::nullopt;
}

bool is_script_extension(std::string_view name)
{
    std::string const extension = util::file_extension(name);
    return std::find(ScriptExtensions.begin(), ScriptExtensions.end(), extension) != ScriptExtensions.end();
}

std::string file_name_for_response(std::optional<std::string_view> content_disposition, std::string_view final_url,
                                   std::string_view requested_url, std::optional<std::string_view> content_type)
{
    std::optional<std::string> from_header;
    if (content_disposition) {
        from_header = content_disposition_name(*content_disposition);
    }
    std::string name;
    if (from_header) {
        name = std::move(*from_header);
    } else {
        name = name_from_url(final_url);
        if (is_script_extension(name)) {
            name = name_from_url(requested_url);
        }
    }

    // Types that say nothing about the content never add an extension. The media type arrives
    // lower-cased, so these prefixes are compared as they stand.
    if (content_type && !content_type->starts_with("application/octet-stream") &&
        !content_type->starts_with("binary/")) {
        if (auto const extension = extension_for_mime(*content_type)) {
            if (util::file_extension(name).empty()) {
                name = name + "." + std::string(*extension);
            } else if (is_script_extension(name)) {
                name = std::string(stem_of(name)) + "." + std::string(*extension);
            }
        }
    }
    return util::sanitize_file_name(name);
}

}  // namespace zorv_core::filename
