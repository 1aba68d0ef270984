// Decimal digits as the reader, the writer and the codecs of the JSON layer see them; shared by
// their three source files only.
#pragma once

#include <charconv>
#include <string>

namespace zorv_core::json::detail {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

template <class I>
void append_integer(std::string& out, I v)
{
    char buf[24];
    auto const r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace zorv_core::json::detail
