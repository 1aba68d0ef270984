/*
 * Reads and writes UTF-8, and builds on that the trimming, validation, repair and wildcard
 * matching of text, next to base64, decimal and hex helpers. The loops that walk text forward
 * advance by the length decode_utf8 returns, which is at least 1 even for ill-formed bytes, so
 * they always end. The trimming functions return views into the caller's buffer, which must
 * outlive them. Ill-formed input never throws in the decoder: it is flagged and stands as U+FFFD,
 * and each caller decides whether to stop, refuse or replace.
 */
#include "core/base/text.hpp"

#include "platform/random.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::text {

namespace {

// Code points of UTF-8 text, ill-formed sequences as U+FFFD.
std::u32string code_points(std::string_view s)
{
    std::u32string out;
    // Every code point, a replacement included, uses up at least one byte, so the byte count is an
    // upper bound.
    out.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        auto const d = decode_utf8(s, at);
        out += d.code_point;
        at += d.length;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UTF-8 decoding, one code point at a time.

std::size_t previous_boundary(std::string_view s, std::size_t end)
{
    // `end` must be at least 1, since 0 would wrap around. The result may be a stray continuation
    // byte, or a character that stops short of `end`, so the caller has to decode there and check.
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0u) == 0x80u) {
        --at;
    }
    return at;
}

// `at` must lie inside `s`. The lead byte sets how many continuation bytes follow and the range of
// the first one; each then adds six bits. E2 82 AC starts with 0x2, grows to 0x82 and ends as
// U+20AC with length 3.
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
    // C0 and C1 are left out because they could only spell code points below 0x80, which have a
    // one-byte form.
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
        // The offending byte is not counted in the length, as it may start the next character: E2
        // 41 gives U+FFFD of length 1, and the next call reads the letter A.
        if (b < lower || b > upper) {
            return {0xFFFD, taken, false};
        }
        // Only the first continuation byte has a narrowed range; the later ones take the full 80
        // to BF.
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
        // U+FFFD, for example, becomes EF BF BD.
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
    // These are the code points with Unicode's White_Space property; the zero-width space U+200B
    // is not one of them.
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
        // The length check stops at a stray byte after a whole character: for a space followed by
        // 80, the boundary is the space, whose length 1 does not reach `end`, so both bytes stay.
        if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_spaces(std::string_view text)
{
    // ASCII only: bytes of multi-byte characters never match, whether char is signed or not.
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
    // A single plus sign goes, after the trimming, so " +42 " reaches parse_digits as "42".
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
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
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
    // A third '=' stays in the text and is refused below as a letter without a value.
    while (padding < 2 && text.ends_with('=')) {
        text.remove_suffix(1);
        ++padding;
    }
    // A last group of two letters makes one byte and of three two; one letter alone makes none.
    std::size_t const needed = text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0;
    // Optional padding may be missing altogether but not in part: "QQ" and "QQ==" can pass, "QQ="
    // cannot.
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
        // At most one byte is ready per letter, because fewer than 8 bits are carried over. For
        // "TWE", T and W give 12 bits, so 4D goes out and 4 bits stay; E makes 10, so 61 goes out
        // and 2 stay.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFFu);
        }
    }
    // Without this, several spellings would decode to the same bytes: "QQ" gives the letter A,
    // while "QR" leaves 0001 over and is refused.
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;  // stray bits in the last letter
    return out;
}

std::string utf8_lossy(std::string_view bytes)
{
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    // A replacement takes three bytes and may stand for a single one; the 8 extra bytes cover four
    // of those before the string must grow.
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

bool is_invisible_format(char32_t c)
{
    // This must come before the property lookup, because both joiners are themselves
    // default-ignorable.
    if (c == 0x200C || c == 0x200D) {
        return false;  // the joiners
    }
    // Format controls that are not default-ignorable, since a renderer that does not know them
    // shows a box; one that does shows no character of theirs.
    bool const annotation = c >= 0xFFF9 && c <= 0xFFFB;
    bool const hieroglyph_format = c >= 0x13430 && c <= 0x1343F;
    return annotation || hieroglyph_format ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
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
    // The high half comes first, so 0x3F becomes "3f" and the result has 2 * count digits.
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
    // Lower-casing comes before the split because it can change the number of code points: U+0130
    // becomes two, so it takes two `?` to match. The root locale keeps the result independent of
    // the user's language.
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
        // The star is tested before the literal comparison, so a `*` in the pattern stays a
        // wildcard even where the text has a `*` too.
        if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            star_text = ti;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (star) {
            // For "*ab" against "aab", b fails on the second a; the star then takes the first a,
            // and the walk matches "ab" from index 1.
            pi = *star + 1;
            ti = ++star_text;
        } else {
            return false;
        }
    }
    // Once the text is used up, only stars may remain, as they can match nothing: "ab*" matches
    // "ab", but "ab?" does not.
    while (pi < p.size() && p[pi] == U'*') {
        ++pi;
    }
    return pi == p.size();
}

}  // namespace zorv_core::text
