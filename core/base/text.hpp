// The small text rules the program shares: Unicode white space and invisible format characters,
// trimming, whole numbers in protocol fields, hexadecimal digits, base64, UTF-8 read and
// written, random identifiers and wildcard patterns.
//
// Texts are UTF-8. None of these functions fails: every input yields a result.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace zorv_core::text {

// ---------------------------------------------------------------------------------------------
// Text rules

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// True for the characters that show nothing yet change how the text around them shows or reads,
// or hide in it: Unicode's Default_Ignorable_Code_Point set (the bidirectional controls and marks,
// the soft hyphen, the zero-width space, word joiner and no-break space, the invisible operators,
// the deprecated format controls, the tag characters, the variation selectors, the combining
// grapheme joiner, the Hangul fillers and the code points reserved as ignorable), and the
// invisible format controls outside it (the interlinear annotation marks, the Egyptian hieroglyph
// format controls). The zero-width joiner and non-joiner are not among them: scripts and emoji
// need them.
bool is_invisible_format(char32_t c);
// The text without White_Space code points at either end.
std::string_view trim_white_space(std::string_view text);
// The text without the ASCII white space (space, tab, LF, VT, FF, CR) at either end: the
// trimming that protocol fields such as HTTP header values take, where Unicode spaces are data.
std::string_view trim_spaces(std::string_view text);
// A decimal number that is the whole text: ASCII digits only (no sign, no white space), at least
// one. None for anything else and for a value that `T` cannot hold: too large is refused, never
// wrapped or clamped, and leading zeros are read as zeros.
template <class T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) std::optional<T> parse_digits(std::string_view text)
{
    T value{};
    auto const* const end = text.data() + text.size();
    // For an unsigned type from_chars takes no sign and no space, so "stopped at the end without
    // an error" means digits only.
    auto const [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}
// An unsigned decimal number, with an optional leading "+" and ASCII white space around it;
// none for anything else, a value past 64 bits included. How protocol fields are read.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
// True when every byte is visible ASCII, a space or a tab: a protocol value that can be taken
// as text without decoding.
bool visible_ascii(std::string_view text);
// True when the text holds a code point that is not White_Space.
bool has_non_white_space(std::string_view text);
// The text with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The two alphabets of base64 (RFC 4648): "+/" for the 62nd and 63rd letters, or "-_".
enum class Base64Alphabet { standard, url_safe };
// The bytes of base64 text, read strictly so that one byte string has exactly one encoding:
// nothing outside the alphabet, no set bits in the unused low bits of the last letter, and the
// closing '=' present, or with `padding_optional` either present or left off. None otherwise.
std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                         bool padding_optional = false);
// One code point read from UTF-8 text.
struct Utf8Char {
    char32_t code_point = 0;  // U+FFFD when not valid
    std::size_t length = 1;   // bytes taken; for an ill-formed sequence, its maximal subpart
    bool valid = false;
};
// Decodes the code point that starts at byte `at` (which must be inside the text). An
// ill-formed sequence takes its maximal subpart, the longest prefix that could still begin a
// well-formed sequence and at least one byte: the unit that a lossy reading turns into one
// U+FFFD, as the WHATWG Encoding Standard's decoder does.
Utf8Char decode_utf8(std::string_view text, std::size_t at);
// The start of the code point that ends at `end` (exclusive), for well-formed text.
std::size_t previous_boundary(std::string_view s, std::size_t end);
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes read as UTF-8, each maximal ill-formed sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// ---------------------------------------------------------------------------------------------
// Identifiers

// `count` random bytes from the system's generator, written as 2 * count lower-case hex digits
// (each byte high nibble first). Every random identifier and token comes from here.
std::string random_hex(std::size_t count);

// ---------------------------------------------------------------------------------------------
// Patterns

// Whether the whole text matches the pattern, both fully lower-cased (Unicode, root locale).
// `*` stands for any run of characters, the empty one included; `?` for exactly one.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace zorv_core::text
