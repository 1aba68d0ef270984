#pragma once
// Dates in HTTP headers (Date, Last-Modified, Retry-After) and the wait a Retry-After asks for.
//
// Bounds: a value longer than MaxDateText bytes is no date; the reader keeps at most eight words of
// it. Every field is range-checked before any arithmetic, and the arithmetic itself is checked, so
// no input and no `now` (the extremes of 64 bits included) can overflow it: an overflow is no answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv_core::http {

inline constexpr std::size_t MaxDateText = 128;

// A date in any of the forms servers send, as Unix seconds; none for any other text:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   (the fixed form, and RFC 2822's: weekday optional, seconds
//                                      optional, "+0200", "UT", "UTC", "Z" and the US zones)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  (the obsolete form with dashes and a two-digit year)
//   "Sun Nov  6 08:49:37 1994"        (C's asctime, in UTC)
// Names are read in any case; a two-digit year below 50 is in the 2000s. A field out of its range
// (day 31 in April, month name unknown, year 0 or past 9999, hour 24, minute 60) makes it no date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The seconds a Retry-After value asks to wait: delta-seconds (digits with an optional "+"), or
// one of the dates above counted from `now_unix_seconds` (0 when it has passed). Leading and
// trailing white space is ignored. Uncapped: each caller holds it to its own longest pause.
std::optional<std::uint64_t> retry_after_seconds(std::string_view text, std::int64_t now_unix_seconds);

}  // namespace zorv_core::http
