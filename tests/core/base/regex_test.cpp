#include "core/base/regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace regex = zorv_core::regex;

// Group texts after a find from a start offset: a group that took no part, a group number past
// the pattern's groups, and an empty group that did take part must stay apart.
TEST(RegexTest, GroupsOfAFind)
{
    struct Case {
        char const* name;
        char const* pattern;
        std::string_view subject;
        std::size_t start;
        std::size_t group;
        std::optional<std::string_view> expected;
    };
    Case const cases[] = {
        {"whole match", R"(b+)", "abbbc", 0, 0, "bbb"},
        {"first group", R"(a(\d+)z)", "xa42z", 0, 1, "42"},
        {"empty group took part", R"(a(\d*)z)", "az", 0, 1, ""},
        {"group took no part", R"(x|(y))", "x", 0, 1, std::nullopt},
        {"no such group", R"(a(b))", "ab", 0, 5, std::nullopt},
        {"search starts at the offset", R"(\d)", "1a2", 1, 0, "2"},
        {"UTF-8 subject", R"(\w+)", "-é文-", 0, 0, "é文"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        regex::Code const code = regex::compile(c.pattern, regex::Utf);
        ASSERT_NE(code, nullptr);
        regex::Match const match = regex::match_data(code.get());
        ASSERT_NE(match, nullptr);
        ASSERT_GE(regex::find(code.get(), match.get(), c.subject, c.start), 1);
        EXPECT_EQ(regex::group(match.get(), c.subject, c.group), c.expected);
    }
}

TEST(RegexTest, FailuresAreValuesNotErrors)
{
    // A pattern that does not compile gives a null code, and null code gives null match data.
    EXPECT_EQ(regex::compile("a(", regex::Utf), nullptr);
    EXPECT_EQ(regex::match_data(nullptr), nullptr);

    regex::Code const code = regex::compile("b", 0);
    regex::Match const match = regex::match_data(code.get());
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(regex::find(code.get(), match.get(), "abc", 2), PCRE2_ERROR_NOMATCH);
}

}  // namespace
