// Decimal digits as the reader, the writer and the codecs of the JSON layer see them, and the
// scan over the bytes of a string that need no escape; shared by their three source files only.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zorv_core::json::detail {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

template <class I>
void append_integer(std::string& out, I v)
{
    char buf[24];
    auto const r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Whether any byte of the eight in `w` is a quote, a backslash or a control character: the bytes
// that end a plain run of a JSON string (the classic tests for a zero byte and a byte below n).
inline bool word_ends_run(std::uint64_t w)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    auto const has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    bool const control = ((w - ones * 0x20) & ~w & highs) != 0;
    return control || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

// The first index from `at` on whose byte is a quote, a backslash or a control character, or
// with `StopAboveAscii` a byte above ASCII (the size when none is); `beyond_ascii` turns true
// when a byte above ASCII was passed. Eight bytes at a time: most of the text in a record is
// addresses, names and words without any escape.
template <bool StopAboveAscii>
std::size_t plain_run_end(std::string_view s, std::size_t at, bool& beyond_ascii)
{
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t seen_high = 0;
    for (; at + 8 <= s.size(); at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, s.data() + at, 8);
        if (word_ends_run(w) || (StopAboveAscii && (w & highs) != 0)) break;
        seen_high |= w & highs;
    }
    beyond_ascii |= seen_high != 0;
    for (; at < s.size(); ++at) {
        auto const b = static_cast<unsigned char>(s[at]);
        if (b == '"' || b == '\\' || b < 0x20 || (StopAboveAscii && b >= 0x80)) break;
        beyond_ascii |= b >= 0x80;
    }
    return at;
}

}  // namespace zorv_core::json::detail
