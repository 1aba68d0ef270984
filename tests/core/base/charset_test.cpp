#include "core/base/charset.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace charset = zorv_core::charset;
using namespace std::string_literals;

std::string const Fffd = "\xEF\xBF\xBD";

TEST(CharsetTest, decodesByEncodingStandardLabels)
{
    struct Case {
        std::string bytes;
        std::string_view label;
        std::string text;
    };
    Case const cases[] = {
        {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
        {"\x80", "latin1", "\xE2\x82\xAC"},  // Latin-1 labels mean windows-1252
        {"\x80", " ISO-8859-1 ", "\xE2\x82\xAC"},
        {"\x80", "\t\n\f\rWINDOWS-1252\r", "\xE2\x82\xAC"},  // ASCII white space only:
        {"\x80", "\vwindows-1252", Fffd},                    // a vertical tab makes it unknown
        {"\xA4", "iso-8859-15", "\xE2\x82\xAC"},
        {"\xAA", "iso-8859-16", "\xC8\x98"},  // not in ICU's data
        {"\xC1", "koi8-r", "\xD0\xB0"},
        {"\x82\xA0", "shift_jis", "\xE3\x81\x82"},
        {"\x82\xA0", "sjis", "\xE3\x81\x82"},
        {"\xA4\xA2", "euc-jp", "\xE3\x81\x82"},
        {"\x1B$B$\"\x1B(B", "iso-2022-jp", "\xE3\x81\x82"},
        {"\xC4\xE3\xBA\xC3", "gb2312", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"\xB0\xA1", "euc-kr", "\xEA\xB0\x80"},
        {"\xA4\x40", "big5", "\xE4\xB8\x80"},
        {"a\0b\0"s, "utf-16", "ab"},
        {"\0a\xD8\x00"s, "utf-16be", "a" + Fffd},  // unpaired surrogate
        {"a\0b"s, "utf-16le", "a" + Fffd},         // odd final byte
        {"A\xF7", "x-user-defined", "A\xEF\x9F\xB7"},
        {"abc", "iso-2022-kr", Fffd},  // the replacement encoding
        {"", "iso-2022-kr", ""},
        // UTF-8, and labels the standard does not list, read as UTF-8 with U+FFFD.
        {"caf\xC3\xA9", "utf-8", "caf\xC3\xA9"},
        {"caf\xE9", "", "caf" + Fffd},
        {"caf\xE9", "utf8", "caf" + Fffd},
        {"caf\xE9", "x-klingon", "caf" + Fffd},
        {"\xF0\x9F\x98!", "unicode-1-1-utf-8", Fffd + "!"},
        // Malformed input becomes U+FFFD, not ICU's U+001A.
        {"\x82", "shift_jis", Fffd},
        {"\xB0", "euc-kr", Fffd},  // a lead byte with nothing after it
        // A byte-order mark outranks a known label and is removed.
        {"\xFF\xFE"
         "a\0"s,
         "windows-1252", "a"},
        {"\xFE\xFF\0a"s, "iso-8859-2", "a"},
        {"\xEF\xBB\xBF\xC3\xA9", "shift_jis", "\xC3\xA9"},
    };
    for (auto const& [bytes, label, text] : cases) {
        SCOPED_TRACE(std::string(label) + ": " + bytes);
        EXPECT_EQ(charset::decode(bytes, label), text);
    }
}

TEST(CharsetTest, findsByteOrderMarks)
{
    struct Case {
        std::string bytes;
        std::optional<charset::Unicode> encoding;
        std::size_t length;
    };
    Case const cases[] = {
        {"\xEF\xBB\xBF", charset::Unicode::utf8, 3},
        {"\xEF\xBB\xBFx", charset::Unicode::utf8, 3},
        {"\xFF\xFE", charset::Unicode::utf16le, 2},
        {"\xFE\xFF\0a"s, charset::Unicode::utf16be, 2},
        {"\xFF\xFE\0\0"s, charset::Unicode::utf16le, 2},  // UTF-32 is not read: this is UTF-16
        {"\xEF\xBB", std::nullopt, 0},                    // cut short
        {"\xFE", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"a\xEF\xBB\xBF", std::nullopt, 0},  // only at the start
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto const mark = charset::byte_order_mark(c.bytes);
        ASSERT_EQ(mark.has_value(), c.encoding.has_value());
        if (mark) {
            EXPECT_EQ(mark->encoding, *c.encoding);
            EXPECT_EQ(mark->length, c.length);
        }
    }
}

TEST(CharsetTest, readsUtf16AndWindows1252ByHand)
{
    struct Case {
        std::string bytes;
        bool big_endian;
        std::string text;
    };
    Case const utf16[] = {
        {"", false, ""},
        {"a", false, Fffd},  // a lone byte
        {"a\0\xE9\0"s, false, "a\xC3\xA9"},
        {"\0a\0\xE9"s, true, "a\xC3\xA9"},
        {"\xD8\x3D\xDE\x00"s, true, "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"\x3D\xD8\x00\xDE"s, false, "\xF0\x9F\x98\x80"},
        {"\x3D\xD8"s, false, Fffd},  // a high surrogate at the end
        {"\x3D\xD8"
         "a\0"s,
         false, Fffd + "a"},  // ... before no low one
        {"\x00\xDE"
         "a\0"s,
         false, Fffd + "a"},                                              // a low surrogate alone
        {"\x3D\xD8\x00"s, false, Fffd + Fffd},                            // a high one, then an odd byte
        {"\x3D\xD8\x3D\xD8\x00\xDE"s, false, Fffd + "\xF0\x9F\x98\x80"},  // the second pairs
        // The edges of the surrogate ranges.
        {"\xFF\xD7"s, false, "\xED\x9F\xBF"},
        {"\x00\xE0"s, false, "\xEE\x80\x80"},
        {"\xFF\xDB\xFF\xDF"s, false, "\xF4\x8F\xBF\xBF"},
        {"\x00\xD8\x00\xDC"s, false, "\xF0\x90\x80\x80"},
    };
    for (auto const& c : utf16) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(charset::utf16_to_utf8(c.bytes, c.big_endian), c.text);
    }
    // Every byte has a character: the table's end points, the C1 controls it keeps, Latin-1 above.
    EXPECT_EQ(charset::windows_1252_to_utf8("\x80\x81\x8D\x8F\x90\x9D\x9F\xA0\xFF\x7F"),
              "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8\xC2\xA0\xC3\xBF\x7F");
    EXPECT_EQ(charset::windows_1252_to_utf8(""), "");
}

TEST(CharsetTest, guessesUndeclaredText)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    Case const cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // valid UTF-8 stays
        {"caf\xE9", "caf\xC3\xA9"},      // else windows-1252
        {"\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"\xEF\xBB\xBF", ""},  // a mark alone
        {"\xEF\xBB\xBF"
         "caf\xE9",
         "caf" + Fffd},                                  // a UTF-8 mark holds to UTF-8
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // only the first mark goes
        {"\xFF\xFE"
         "a\0"s,
         "a"},
        {"\xFE\xFF\0a\0"s, "a" + Fffd},
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // an encoded surrogate is not UTF-8
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(charset::decode_guessing(c.bytes), c.text);
    }
}

}  // namespace
