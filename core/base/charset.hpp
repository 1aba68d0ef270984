// Bytes in some character encoding turned into UTF-8 text. Every function here accepts any bytes
// and never fails: what cannot be read becomes U+FFFD, so the result is always valid UTF-8.
// Reading UTF-8 itself (code points, validity, the lossy reading) is `text`'s.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::charset {

// The bytes decoded by the encoding with the given label (an Encoding Standard label: ASCII
// white space around it and letter case do not matter; unknown labels read as UTF-8). For a
// known label a byte-order mark outranks the label and is dropped.
std::string decode(std::string_view bytes, std::string_view label);

enum class Unicode { utf8, utf16le, utf16be };

struct ByteOrderMark {
    Unicode encoding;
    std::size_t length;  // bytes the mark takes
};

// The mark the bytes begin with, if any.
std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes);

// UTF-16 code units, two bytes each. A surrogate without its partner and an odd final byte each
// become one U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

// windows-1252 as browsers read it: 0x80-0x9F by the Encoding Standard's table (five of them map
// to the C1 control of the same number), every other byte to the code point of the same number.
std::string windows_1252_to_utf8(std::string_view bytes);

// Text whose encoding is not declared: by its byte-order mark (which is dropped), else as UTF-8
// when it is valid UTF-8, else as windows-1252.
std::string decode_guessing(std::string_view bytes);

}  // namespace zorv_core::charset
