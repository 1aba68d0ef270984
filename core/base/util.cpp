#include "core/base/util.hpp"

#include "platform/random.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

namespace zorv_core::util {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8 decoding, one code point at a time.

// The start of the code point that ends at `end` (exclusive), for well-formed text.
std::size_t previous_boundary(std::string_view s, std::size_t end)
{
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0u) == 0x80u) {
        --at;
    }
    return at;
}

// Code points of UTF-8 text, ill-formed sequences as U+FFFD.
std::u32string code_points(std::string_view s)
{
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        auto const d = decode_utf8(s, at);
        out += d.code_point;
        at += d.length;
    }
    return out;
}

// The 32 device names Windows reserves in any folder, with or without an extension. The last
// three of the COM and LPT families end in the superscript digits U+00B9, U+00B2, U+00B3.
constexpr std::array<std::string_view, 32> ReservedDeviceNames = {
    "CON",         "PRN",         "AUX",         "NUL",  "CONIN$", "CONOUT$",     "COM0",        "COM1",
    "COM2",        "COM3",        "COM4",        "COM5", "COM6",   "COM7",        "COM8",        "COM9",
    "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT0", "LPT1",   "LPT2",        "LPT3",        "LPT4",
    "LPT5",        "LPT6",        "LPT7",        "LPT8", "LPT9",   "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3",
};

// Whether Windows would take the name for a device: its stem (the text before the first dot),
// without the spaces at its end and with A-Z upper-cased, is one of the reserved names.
bool is_reserved_device_name(std::string_view name)
{
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return std::find(ReservedDeviceNames.begin(), ReservedDeviceNames.end(), upper) != ReservedDeviceNames.end();
}

// Cuts a name longer than the limit to at most `MaxFileNameBytes`, removing whole code points.
// A short extension (1 to 12 bytes) survives in lower case; a longer one is cut with the rest.
// Dots and white space where the cut falls go too: Windows drops dots and spaces from the end of
// a name, and a name made safe again would lose the white space, so a safe name stays as it is.
std::string cap_file_name(std::string name)
{
    if (name.size() <= MaxFileNameBytes) {
        return name;
    }
    std::string const extension = file_extension(name);
    std::string suffix;
    if (!extension.empty() && extension.size() <= 12) {
        suffix = "." + extension;
    }
    std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
    std::size_t const budget = MaxFileNameBytes - suffix.size();
    std::size_t end = stem.size();
    while (end > budget) {
        end = previous_boundary(stem, end);
    }
    while (end > 1) {
        std::size_t const start = previous_boundary(stem, end);
        auto const last = decode_utf8(stem, start);
        bool const dropped = last.code_point == '.' || is_white_space(last.code_point);
        if (start == 0 || !last.valid || !dropped) {
            break;
        }
        end = start;
    }
    return std::string(stem.substr(0, end)) + suffix;
}

// The components that decide whether two paths are the same: the root, then every name,
// leaving out empty components (repeated or final separators) and ".".
std::vector<std::string_view> path_components(std::string const& text)
{
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '/') {
        parts.emplace_back("/");
    }
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        std::string_view const part = rest.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

bool entry_exists(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

Utf8Char decode_utf8(std::string_view s, std::size_t at)
{
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char const lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t needed = 0;
    char32_t cp = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        cp = lead & 0x0Fu;
        lower = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        upper = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        cp = lead & 0x07u;
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t taken = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        if (at + taken >= s.size()) {
            return {0xFFFD, taken, false};
        }
        unsigned char const b = byte(at + taken);
        if (b < lower || b > upper) {
            return {0xFFFD, taken, false};
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3Fu);
        ++taken;
    }
    return {cp, taken, true};
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---------------------------------------------------------------------------------------------
// Text rules

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
    }
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto const d = decode_utf8(text, begin);
        if (!d.valid || !is_white_space(d.code_point)) {
            break;
        }
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t const start = previous_boundary(text, end);
        auto const d = decode_utf8(text, start);
        if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_spaces(std::string_view text)
{
    auto const is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    text = trim_spaces(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    return parse_digits<std::uint64_t>(text);
}

bool visible_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto const b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b < 0x7F) || b == '\t';
    });
}

bool has_non_white_space(std::string_view text) { return !trim_white_space(text).empty(); }

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        auto const d = decode_utf8(bytes, at);
        if (!d.valid) {
            return false;
        }
        at += d.length;
    }
    return true;
}

std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet, bool padding_optional)
{
    char const c62 = alphabet == Base64Alphabet::standard ? '+' : '-';
    char const c63 = alphabet == Base64Alphabet::standard ? '/' : '_';
    std::size_t padding = 0;
    while (padding < 2 && text.ends_with('=')) {
        text.remove_suffix(1);
        ++padding;
    }
    // A last group of two letters makes one byte and of three two; one letter alone makes none.
    std::size_t const needed = text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0;
    if (text.size() % 4 == 1 || (padding != needed && !(padding_optional && padding == 0))) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char const c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == c62) {
            value = 62;
        } else if (c == c63) {
            value = 63;
        }
        if (value < 0) return std::nullopt;
        bits = ((bits << 6) | static_cast<std::uint32_t>(value)) & 0xFFFFFFu;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFFu);
        }
    }
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;  // stray bits in the last letter
    return out;
}

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t at = 0; at < bytes.size();) {
        auto const d = decode_utf8(bytes, at);
        if (d.valid) {
            out.append(bytes.substr(at, d.length));
        } else {
            append_utf8(out, 0xFFFD);
        }
        at += d.length;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// File names

std::string replace_forbidden_chars(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        auto const b = static_cast<unsigned char>(c);
        bool const forbidden = b < 0x20 || b == 0x7F || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
                               c == '>' || c == '?' || c == '\\' || c == '|';
        if (forbidden) {
            c = '_';
        }
    }
    return out;
}

bool is_invisible_format(char32_t c)
{
    struct Range {
        char32_t first;
        char32_t last;
    };
    // The invisible ones of General Category Cf; the visible prepended marks (Arabic number
    // signs and the like) and the joiners U+200C, U+200D are left out.
    static constexpr std::array<Range, 15> ranges{{{0x00AD, 0x00AD},
                                                   {0x061C, 0x061C},
                                                   {0x180E, 0x180E},
                                                   {0x200B, 0x200B},
                                                   {0x200E, 0x200F},
                                                   {0x202A, 0x202E},
                                                   {0x2060, 0x2064},
                                                   {0x2066, 0x206F},
                                                   {0xFEFF, 0xFEFF},
                                                   {0xFFF9, 0xFFFB},
                                                   {0x13430, 0x1343F},
                                                   {0x1BCA0, 0x1BCA3},
                                                   {0x1D173, 0x1D17A},
                                                   {0xE0001, 0xE0001},
                                                   {0xE0020, 0xE007F}}};
    return std::ranges::any_of(ranges, [c](Range const& range) { return c >= range.first && c <= range.last; });
}

namespace {

// The text (valid UTF-8) without its invisible format characters.
std::string without_invisible_format(std::string text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto const d = decode_utf8(text, at);
        if (!is_invisible_format(d.code_point)) out.append(text, at, d.length);
        at += d.length;
    }
    return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view name)
{
    // Names are UTF-8 text; a stray byte would otherwise survive into the record and the disk.
    // The invisible controls go before anything is trimmed: one between dots or spaces would
    // otherwise keep them from going.
    std::string const safe = replace_forbidden_chars(without_invisible_format(utf8_lossy(name)));
    // Until nothing changes: taking the dots off can bare white space (". .name").
    std::string_view rest = safe;
    for (std::size_t before = std::string_view::npos; before != rest.size();) {
        before = rest.size();
        rest = trim_white_space(rest);
        while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) {
            rest.remove_suffix(1);
        }
        while (!rest.empty() && rest.front() == '.') {
            rest.remove_prefix(1);
        }
    }
    if (rest.empty()) {
        return std::string(FallbackFileName);
    }
    // Capped before the device names are looked at: the cut can leave one ("CON" and a long
    // run of spaces). Built by reserve and append: g++ 12 at -O3 takes assigning "_" and then
    // appending for an overlapping copy (-Wrestrict, GCC bug 105329).
    std::string capped = cap_file_name(std::string(rest));
    if (!is_reserved_device_name(capped)) {
        return capped;
    }
    std::string result;
    result.reserve(capped.size() + 1);
    result.push_back('_');
    result.append(capped);
    return cap_file_name(std::move(result));
}

std::string file_extension(std::string_view path_or_name)
{
    std::string_view name = path_or_name;
    if (auto const separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
        name.remove_prefix(separator + 1);
    }
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return ascii_lower(name.substr(dot + 1));
}

// ---------------------------------------------------------------------------------------------
// Paths

fs::path part_path(fs::path const& target) { return fs::path(target.native() + std::string(PartSuffix)); }

fs::path join_path(fs::path const& folder, std::string_view name)
{
    std::string text = folder.native();
    if (!text.empty() && text.back() != '/') {
        text += '/';
    }
    text += name;
    return fs::path(std::move(text));
}

bool same_path(fs::path const& a, fs::path const& b)
{
    return path_components(a.native()) == path_components(b.native());
}

std::string path_key(std::string_view text)
{
    // A name never holds the separator and is never empty, so joining the names with it keeps
    // them apart; the root stays in front as its own "/". No list of parts is made: this runs
    // for every download of a list as it loads.
    std::string key;
    key.reserve(text.size());
    if (!text.empty() && text.front() == '/') {
        key += '/';
    }
    bool first = true;
    while (!text.empty()) {
        auto const slash = text.find('/');
        std::string_view const part = text.substr(0, slash);
        if (!part.empty() && part != ".") {
            if (!first) {
                key += '/';
            }
            key += part;
            first = false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        text.remove_prefix(slash + 1);
    }
    return key;
}

std::string path_key(fs::path const& path) { return path_key(std::string_view{path.native()}); }

std::string path_key(std::string_view folder, std::string_view name)
{
    std::string text{folder};
    if (!text.empty() && text.back() != '/') {
        text += '/';
    }
    text += name;
    return path_key(std::string_view{text});
}

bool is_foreign_entry(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular;
}

bool is_free_path(DownloadTargets const& downloads, std::uint64_t leave_out, fs::path const& path)
{
    return !entry_exists(path) && !entry_exists(part_path(path)) && !downloads.path_in_use(leave_out, path);
}

fs::path free_file_path(DownloadTargets const& downloads, std::uint64_t own_id, fs::path const& folder,
                        std::string_view name)
{
    if (auto candidate = join_path(folder, name); is_free_path(downloads, own_id, candidate)) {
        return candidate;
    }
    std::string const extension = file_extension(name);
    std::string_view const stem = extension.empty() ? name : name.substr(0, name.rfind('.'));
    for (int n = 1; n <= 9999; ++n) {
        std::string numbered = std::string(stem) + " (" + std::to_string(n) + ")";
        if (!extension.empty()) {
            numbered += "." + extension;
        }
        if (auto candidate = join_path(folder, numbered); is_free_path(downloads, own_id, candidate)) {
            return candidate;
        }
    }
    return join_path(folder, random_hex(4) + "-" + std::string(name));
}

// ---------------------------------------------------------------------------------------------
// Identifiers

std::string random_hex(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    zorv_platform::fill_random(bytes);
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (unsigned char const b : bytes) {
        out += Digits[b >> 4];
        out += Digits[b & 0x0F];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Patterns

bool wildcard_match(std::string_view pattern, std::string_view text)
{
    auto const lower = [](std::string_view s) {
        auto folded = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
        folded.toLower(icu::Locale::getRoot());
        std::string utf8;
        folded.toUTF8String(utf8);
        return code_points(utf8);
    };
    std::u32string const p = lower(pattern);
    std::u32string const t = lower(text);

    // Greedy, with the most recent `*` as the one point to come back to: on a mismatch that
    // `*` takes one more character of the text and the walk resumes just after it.
    std::size_t pi = 0;
    std::size_t ti = 0;
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            star_text = ti;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (star) {
            pi = *star + 1;
            ti = ++star_text;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') {
        ++pi;
    }
    return pi == p.size();
}

}  // namespace zorv_core::util
