// Owners and small helpers over PCRE2 (8-bit code units) for the modules that match constant
// patterns: each compiles its patterns once, at first use, and shares them read-only between
// threads; every match call has its own match data.
//
//   static regex::Code const code = regex::compile(R"(os error (\d+))", regex::Utf);
//   regex::Match const match = regex::match_data(code.get());
//   if (match && regex::find(code.get(), match.get(), text) >= 0) {
//       auto digits = regex::group(match.get(), text, 1);  // none when the group took no part
//   }
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zorv_core::regex {

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using Match = std::unique_ptr<pcre2_match_data, MatchDeleter>;

// UTF-8 subjects with Unicode character classes: the options most patterns here compile with.
inline constexpr std::uint32_t Utf = PCRE2_UTF | PCRE2_UCP;

// A constant pattern compiled with `options`; null when it does not compile, which callers treat
// as "no match" (or fail closed) rather than as an error to report.
Code compile(char const* pattern, std::uint32_t options);

// Match data sized for the pattern's groups; null for a null pattern or when out of memory.
Match match_data(pcre2_code const* code);

// The first match in `subject` at or after byte `start`, into `match`: pcre2_match's result
// (the number of groups set plus one; PCRE2_ERROR_NOMATCH or another negative code for none).
int find(pcre2_code const* code, pcre2_match_data* match, std::string_view subject, std::size_t start = 0,
         std::uint32_t options = 0, pcre2_match_context* context = nullptr);

// The text of group `number` (0 for the whole match) of the last successful find; none when the
// group took no part in it or the pattern has no such group.
std::optional<std::string_view> group(pcre2_match_data* match, std::string_view subject, std::size_t number);

}  // namespace zorv_core::regex
