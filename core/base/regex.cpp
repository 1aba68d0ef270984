/*
 * Wraps PCRE2 in the order a match needs: `compile` makes the pattern, `match_data` the room for
 * its groups, `find` fills that room and `group` reads it. `group` gets byte offsets back, so it
 * needs the same subject that `find` searched.
 */
#include "core/base/regex.hpp"

namespace zorv_core::regex {

Code compile(char const* pattern, std::uint32_t options)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code{
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr)};
}

Match match_data(pcre2_code const* code)
{
    if (code == nullptr) return Match{};
    return Match{pcre2_match_data_create_from_pattern(code, nullptr)};
}

int find(pcre2_code const* code, pcre2_match_data* match, std::string_view subject, std::size_t start,
         std::uint32_t options, pcre2_match_context* context)
{
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, match,
                       context);
}

std::optional<std::string_view> group(pcre2_match_data* match, std::string_view subject, std::size_t number)
{
    if (number >= pcre2_get_ovector_count(match)) return std::nullopt;
    PCRE2_SIZE const* vector = pcre2_get_ovector_pointer(match);
    auto const begin = vector[2 * number];
    // Unset differs from empty: a group that matched nothing has equal offsets and gives an empty
    // view. Offsets 3 and 5 give two bytes from byte 3.
    if (begin == PCRE2_UNSET) return std::nullopt;
    return subject.substr(begin, vector[2 * number + 1] - begin);
}

}  // namespace zorv_core::regex
