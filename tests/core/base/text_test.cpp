/*
 * Pins down text helpers with tables of inputs and exact results: trimming, number parsing, ASCII
 * and UTF-8 checks, Base64, random hex and wildcard matching. The table loops put the row's input
 * in the failure output, so a failing row names itself. Wildcard matching is checked twice, by a
 * table and then on seeded random strings against a slow matcher written here. That matcher
 * compares bytes exactly, so the random alphabets must stay within lower-case ASCII.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace text = zorv_core::text;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// Text rules

TEST(TextRulesTest, trimsExactlyTheUnicodeWhiteSpaceCharacters)
{
    // All 25 White_Space code points, as UTF-8.
    std::string const all_white =
        "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
        "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
        "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
        "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    EXPECT_EQ(text::trim_white_space(all_white + "a b" + all_white), "a b");
    EXPECT_FALSE(text::has_non_white_space(all_white));

    // Look-alikes that are not White_Space stay: zero-width space, the Mongolian vowel
    // separator (White_Space until Unicode 6.3), the byte-order mark, and a lone stray byte.
    for (std::string const& kept : {"\xE2\x80\x8B"s, "\xE1\xA0\x8E"s, "\xEF\xBB\xBF"s, "\xA0"s}) {
        SCOPED_TRACE(kept);
        // A lone 0xA0 is the no-break space in Latin-1 but not in UTF-8, so a trimmer that looked
        // at single bytes would drop it.
        EXPECT_EQ(text::trim_white_space(" " + kept + " "), kept);
        EXPECT_TRUE(text::has_non_white_space(kept));
    }
}

TEST(TextRulesTest, trimSpacesTakesOnlyAsciiWhiteSpace)
{
    EXPECT_EQ(text::trim_spaces(" \t\n\v\f\r a\tb \r\n"), "a\tb");
    EXPECT_EQ(text::trim_spaces(" \t "), "");
    // Unicode spaces, NUL and the other control characters are data to a protocol field.
    for (std::string const& kept : {"\xC2\xA0"s, "\xE3\x80\x80"s, std::string(1, '\0'), "\x1F"s, "\x08"s}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(text::trim_spaces(" " + kept + " "), kept);
    }
}

TEST(TextRulesTest, parseDecimalReadsOnlyAWholeUnsignedNumber)
{
    struct Row {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    // The accepted form is digits with at most one '+' in front and ASCII white space around them,
    // up to 2^64 - 1.
    std::vector<Row> const rows{
        {"0", 0},
        {" \t+42\r\n", 42},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},  // past 64 bits
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"\xC2\xA0"
         "7",
         std::nullopt},  // a Unicode space is not trimmed
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(text::parse_decimal(row.text), row.value);
    }
}

TEST(TextRulesTest, parseDigitsTakesBareDigitsThatFitTheType)
{
    // A port-sized type shows the edge: one past its largest value is refused, not wrapped to a
    // small port or clamped to 65535; leading zeros never count toward the width.
    struct Row {
        std::string text;
        std::optional<std::uint16_t> value;
    };
    // 65536 would wrap to 0 in sixteen bits. The row of leading zeros shows that the limit is on
    // the value, not on the number of digits.
    std::vector<Row> const rows{
        {"65535", 65535},
        {"65536", std::nullopt},
        {"131152", std::nullopt},  // 80 past 2^17: wrapping would give 80
        {"000000000000000000000000080", 80},
        {"0", 0},
        {"", std::nullopt},
        {"+80", std::nullopt},  // the callers that allow a sign strip it themselves
        {"-0", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"8O", std::nullopt},
        {"Ù¨", std::nullopt},  // a non-ASCII digit
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(text::parse_digits<std::uint16_t>(row.text), row.value);
    }
    EXPECT_EQ(text::parse_digits<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(text::parse_digits<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(TextRulesTest, visibleAsciiAllowsTabButNoOtherControlOrHighByte)
{
    EXPECT_TRUE(text::visible_ascii(""));
    EXPECT_TRUE(text::visible_ascii("attachment; filename=\"a b.zip\"\t~"));
    // std::string(1, '\0') makes a one-byte string, where a plain NUL literal converted to
    // std::string would be empty. 0x7F comes right after '~', the last character allowed.
    for (std::string const& refused : {"a\rb"s, "a\nb"s, std::string(1, '\0'), "\x7F"s, "caf\xC3\xA9"s}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(text::visible_ascii(refused));
    }
}

TEST(TextRulesTest, lowerCasesOnlyAsciiLetters)
{
    // É is 0xC3 0x89 and must keep both bytes, though Unicode lower case would make it 0xC3 0xA9;
    // the T between the two is still lowered.
    EXPECT_EQ(text::ascii_lower("AbC-\xC3\x89T\xC3\x89.ZIP"), "abc-\xC3\x89t\xC3\x89.zip");
}

TEST(TextRulesTest, readsIllFormedUtf8AsReplacementCharacters)
{
    std::string const fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // One replacement stands for the longest run that could still begin a valid character. F0 9F
    // 98 lacks just its last byte, so it gives one. ED must be followed by 80 to 9F, so in ED A0
    // 80 the three bytes fail one by one. C0 can never begin a character, and F4 must be followed
    // by 80 to 8F.
    Case const cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9.pdf", "caf" + fffd + ".pdf"},  // Latin-1 byte
        {"\xF0\x9F\x98", fffd},                  // truncated: one maximal subpart
        {"\xF0\x9F\x98x", fffd + "x"},
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate is no prefix
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"a\0b"s, "a\0b"s},
    };
    for (auto const& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(text::utf8_lossy(bytes), text);
        EXPECT_EQ(text::is_valid_utf8(bytes), bytes == text);
    }
}

TEST(TextRulesTest, decodesBase64StrictlyInEitherAlphabet)
{
    using text::Base64Alphabet;
    struct Row {
        std::string_view text;
        Base64Alphabet alphabet;
        bool padding_optional;
        std::optional<std::string> bytes;
    };
    // Q is 16, or 010000, so the four bits left over in "TQ==" are zero; R is 17, or 010001, and
    // its last bit has no byte to go to. A single letter holds six bits, too few for a byte.
    // "+/+/" is 62, 63, 62, 63, whose 24 bits regroup as FB FF BF.
    for (auto const& row : std::vector<Row>{
             {"", Base64Alphabet::standard, false, ""},
             {"TWFu", Base64Alphabet::standard, false, "Man"},
             {"TWE=", Base64Alphabet::standard, false, "Ma"},
             {"TQ==", Base64Alphabet::standard, false, "M"},
             {"TQ", Base64Alphabet::standard, false, std::nullopt},  // the closing '=' is required
             {"TQ", Base64Alphabet::standard, true, "M"},
             {"TQ=", Base64Alphabet::standard, true, std::nullopt},    // half the padding
             {"TR==", Base64Alphabet::standard, false, std::nullopt},  // stray bits in the last letter
             {"T", Base64Alphabet::standard, true, std::nullopt},
             {"TW=u", Base64Alphabet::standard, false, std::nullopt},
             {"+/+/", Base64Alphabet::standard, false, "\xfb\xff\xbf"},
             {"-_-_", Base64Alphabet::url_safe, false, "\xfb\xff\xbf"},
             {"-_-_", Base64Alphabet::standard, false, std::nullopt},
             {"+/+/", Base64Alphabet::url_safe, false, std::nullopt},
             {"TW Fu", Base64Alphabet::standard, true, std::nullopt},
         }) {
        EXPECT_EQ(text::decode_base64(row.text, row.alphabet, row.padding_optional), row.bytes) << row.text;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(RandomHexTest, writesTwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(text::random_hex(0), "");
    for (std::size_t const n : {1u, 4u, 32u}) {
        SCOPED_TRACE(n);
        std::string const hex = text::random_hex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        // regex_match covers the whole string, but '*' takes any length, so the size is checked on
        // its own.
        EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]*"))) << hex;
    }
    EXPECT_NE(text::random_hex(32), text::random_hex(32));
}

// ---------------------------------------------------------------------------------------------
// Patterns

TEST(WildcardMatchTest, matchesTheWholeTextIgnoringCase)
{
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    // '*' takes any run, even an empty one, and '?' takes one character; a '*' in the text is
    // ordinary data. For "a*bc" on "abcbc", an empty star leaves the last "bc" unmatched, so the
    // matcher must come back and let the star take the first one. The É literals are split because
    // the C after \x89 would otherwise be read as another hex digit.
    Case const cases[] = {
        {"a*c", "abc", true},
        {"a*c", "ac", true},
        {"a*c", "a*bc", true},
        {"a*c", "abcd", false},
        {"?", "", false},
        {"?", "x", true},
        {"?", "\xC3\xA9", true},  // one character, two bytes
        {"*", "", true},
        {"*", "*abc", true},
        {"", "", true},
        {"", "a", false},
        {"ABC", "abc", true},
        {"a?c", "ac", false},
        {"ab*", "a", false},
        {"**", "x", true},
        {"a*bc", "abcbc", true},  // the first "bc" is a false start
        {"*a*b", "xaxxb", true},
        {"*.a.example", "dl.a.example", true},
        {"*.a.example", "a.example", false},
        {"\xC3\x89"
         "COLE*",
         "\xC3\xA9"
         "cole.pdf",
         true},  // full Unicode lower-casing
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", true},
    };
    for (auto const& [pattern, text, matches] : cases) {
        SCOPED_TRACE(std::string(pattern) + " ~ " + std::string(text));
        EXPECT_EQ(text::wildcard_match(pattern, text), matches);
    }
}

// Whole-text wildcard matching by dynamic programming: slow, but plainly right.
bool reference_wildcard_match(std::string_view p, std::string_view t)
{
    // m[i][j] tells whether the first i pattern bytes match the first j text bytes; the extra row
    // and column stand for empty prefixes.
    std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(t.size() + 1, false));
    m[0][0] = true;
    for (std::size_t i = 1; i <= p.size(); ++i) {
        // j starts at 0 so that leading stars can match empty text.
        for (std::size_t j = 0; j <= t.size(); ++j) {
            if (p[i - 1] == '*') {
                // The star takes nothing, or one more byte after a match up to j - 1; that cell is
                // already filled because j rises.
                m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            } else if (j > 0) {
                m[i][j] = m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == t[j - 1]);
            }
        }
    }
    return m[p.size()][t.size()];
}

TEST(WildcardMatchTest, agreesWithAnExhaustiveMatcherOnRandomCases)
{
    // The standard fixes this generator's output for a seed, and % adds nothing that varies by
    // library, so the same cases run everywhere.
    std::mt19937 random(20261216);
    auto const text_of = [&](std::string_view alphabet, std::size_t max_length) {
        std::string s(random() % (max_length + 1), ' ');
        for (char& c : s) {
            c = alphabet[random() % alphabet.size()];
        }
        return s;
    };
    for (int i = 0; i < 3000; ++i) {
        // A tiny alphabet and short lengths make matches and near misses frequent. The text may
        // hold '*' as data but has no '?'.
        std::string const pattern = text_of("ab*?", 7);
        std::string const text = text_of("ab*", 9);
        SCOPED_TRACE(pattern + " ~ " + text);
        ASSERT_EQ(text::wildcard_match(pattern, text), reference_wildcard_match(pattern, text));
    }
}

}  // namespace
