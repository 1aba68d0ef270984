/*
 * Checks how a pattern with one "*" and a range of numbers or letters is expanded into a list of
 * texts, and how the request for it is read from JSON. Expansion either yields the whole list in
 * ascending order or fails with a message meant for the user, and these messages are compared word
 * for word. The cases sit mostly at the edges: the limit of 1000 entries, the largest 64-bit
 * number and the gap between the capital and the small letters.
 */
#include "core/adds/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zorv_core::batch::BatchRequest;
using zorv_core::batch::expand;

// The check is non-fatal because the function returns a value. After a failure it returns an empty
// list, which the caller's comparison then reports as well.
std::vector<std::string> numbers(std::string const& pattern, std::string from, std::string to, std::uint32_t width = 0)
{
    auto result =
        expand({.pattern = pattern, .mode = "numbers", .from = std::move(from), .to = std::move(to), .width = width});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : std::vector<std::string>{};
}

TEST(BatchExpand, valuesInAscendingOrderWhicheverWayTheRangeIsWritten)
{
    std::vector<std::string> const expected = {"img_1.jpg", "img_2.jpg", "img_3.jpg"};
    EXPECT_EQ(numbers("img_*.jpg", "1", "3"), expected);
    EXPECT_EQ(numbers("img_*.jpg", "3", "1"), expected);
    // The outer spaces and a leading plus are accepted as part of writing a number, but they do
    // not reach the result.
    EXPECT_EQ(numbers("img_*.jpg", " +1 ", "3"), expected);
    // The pattern need not be an address; a bare wildcard gives the bare values.
    EXPECT_EQ(numbers("*", "8", "10"), (std::vector<std::string>{"8", "9", "10"}));
}

TEST(BatchExpand, widthPadsButNeverCuts)
{
    struct Case {
        char const* name;
        char const* from;
        std::uint32_t width;
        char const* first;
    };
    Case const cases[] = {
        {"width 3 pads", "7", 3, "007"},
        {"wider number stays whole", "1234", 3, "1234"},
        {"no width", "7", 0, "7"},
        {"width above 20 counts as 20", "7", 50, "00000000000000000007"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The same value is used for both ends, which gives a range of exactly one entry, so only
        // the padding is under test.
        auto const list = numbers("*", c.from, c.from, c.width);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], c.first);
    }
}

TEST(BatchExpand, rangeLimitAndTheLargestNumber)
{
    // Both ends count, so 0 to 999 is exactly the 1000 allowed, and 0 to 1000 is one too many. The
    // excess is refused as a whole and not cut short.
    EXPECT_EQ(numbers("*", "0", "999").size(), 1000u);
    auto const over = expand({.pattern = "*", .mode = "numbers", .from = "0", .to = "1000", .width = 0});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "at most 1000 files per batch");
    // The loop must not wrap around at the top of the range.
    EXPECT_EQ(numbers("x*", "18446744073709551615", "18446744073709551615"),
              (std::vector<std::string>{"x18446744073709551615"}));
    // Two entries show that the step up to the largest number works, where the case before starts
    // and ends on it.
    EXPECT_EQ(numbers("*", "18446744073709551614", "18446744073709551615").size(), 2u);
}

TEST(BatchExpand, letters)
{
    struct Case {
        char const* from;
        char const* to;
        std::vector<std::string> expected;
    };
    // Only the first character of an end counts, so "abc" starts at "a". A range written backwards
    // is turned round, as it is for numbers.
    Case const cases[] = {
        {"a", "e", {"a", "b", "c", "d", "e"}},
        {"e", "a", {"a", "b", "c", "d", "e"}},
        {"Z", "a", {"Z", "a"}},  // the signs between Z and a are no letters
        {"abc", "d", {"a", "b", "c", "d"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.from) + ".." + c.to);
        auto const result = expand({.pattern = "*", .mode = "letters", .from = c.from, .to = c.to, .width = 0});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
    auto const all = expand({.pattern = "*", .mode = "letters", .from = "A", .to = "z", .width = 0});
    ASSERT_TRUE(all.has_value());
    // The 26 capitals come first and the 26 small letters follow directly, so index 25 is "Z" and
    // index 26 is "a", with none of the signs between them.
    EXPECT_EQ(all->size(), 52u);
    EXPECT_EQ(all->at(25), "Z");
    EXPECT_EQ(all->at(26), "a");
}

TEST(BatchExpand, refusals)
{
    struct Case {
        BatchRequest request;
        char const* error;
    };
    // Several cases sit just past a limit: 8193 letters and the wildcard make 8194 bytes against
    // 8192 allowed, and the end 18446744073709551616 is one more than 64 bits hold. A sign without
    // digits is no number, and a negative start is refused too.
    Case const cases[] = {
        {{.pattern = "http://h/x", .mode = "numbers", .from = "1", .to = "2"}, "the address must contain a * wildcard"},
        {{.pattern = "*/*", .mode = "numbers", .from = "1", .to = "2"}, "use only one * wildcard"},
        // Every address repeats the pattern: a long one would make the answer a thousand times its size.
        {{.pattern = std::string(8193, 'a') + "*", .mode = "numbers", .from = "1", .to = "2"},
         "the address is longer than 8192 bytes"},
        {{.pattern = "*", .mode = "numbers", .from = "-1", .to = "2"}, "the start must be a number"},
        {{.pattern = "*", .mode = "numbers", .from = "5a", .to = "2"}, "the start must be a number"},
        {{.pattern = "*", .mode = "numbers", .from = "", .to = "2"}, "the start must be a number"},
        {{.pattern = "*", .mode = "numbers", .from = "+", .to = "2"}, "the start must be a number"},
        {{.pattern = "*", .mode = "numbers", .from = "1", .to = "18446744073709551616"}, "the end must be a number"},
        {{.pattern = "*", .mode = "letters", .from = "\xC3\xA9", .to = "b"}, "letters must be a\u2013z or A\u2013Z"},
        {{.pattern = "*", .mode = "letters", .from = "  ", .to = "b"}, "enter a start letter"},
        // The missing end is named even though the start is no letter.
        {{.pattern = "*", .mode = "letters", .from = "1", .to = ""}, "enter an end letter"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request.pattern + " " + c.request.from + ".." + c.request.to);
        auto const result = expand(c.request);
        // This must be fatal, since error() may be read only when there is no value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(BatchRequest, everyKeyIsRequired)
{
    auto const full = zorv_core::batch::parse_request(
        R"({"pattern":"a*","mode":"numbers","from":"1","to":"2","width":3,"extra":true})");
    ASSERT_TRUE(full.has_value()) << full.error();
    // The unknown key "extra" is ignored, while each known key arrives in its member.
    EXPECT_EQ(*full, (BatchRequest{.pattern = "a*", .mode = "numbers", .from = "1", .to = "2", .width = 3}));

    // Leaving out the width is an error that names the key. It does not fall back to 0, although 0
    // is a valid width.
    auto const missing = zorv_core::batch::parse_request(R"({"pattern":"a*","mode":"numbers","from":"1","to":"2"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `width`");
    auto const negative =
        zorv_core::batch::parse_request(R"({"pattern":"a*","mode":"x","from":"1","to":"2","width":-1})");
    ASSERT_FALSE(negative.has_value());
    // Only the part about the expected type is compared, so the rest of the message may change.
    // The odd mode "x" is not what this error reports.
    EXPECT_NE(negative.error().find("expected u32"), std::string::npos) << negative.error();
}

}  // namespace
