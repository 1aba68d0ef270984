/*
 * Fixes the behaviour of the JSON layer: how records are read from text and from parsed values,
 * how they are written, and the exact wording of refusals. The types here describe themselves
 * through json_record and json_names overloads, found through the namespace of the type, so each
 * overload stands beside its type. Sample runs through most of the tables, and full_sample feeds
 * the writer and round-trip tests. Many expectations spell out whole texts, columns and array
 * positions, so changing Sample's members or their order means changing the positional, compact
 * and indented tests together.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = zorv_core::json;

enum class Color : std::uint8_t { red, green, blue };
// The names stand in the order of the enumerators, so the two lists must change together. The
// parameter has no name because it only selects the overload.
constexpr std::array<std::string_view, 3> json_names(Color) { return {"red", "green", "blue"}; }

enum class Origin : std::uint8_t { fresh, existing };
// The JSON name need not be the enumerator's: "new" is a C++ keyword and could not be one. With
// two names a refusal reads "expected `new` or `existing`"; with three it reads "expected one of".
constexpr std::array<std::string_view, 2> json_names(Origin) { return {"new", "existing"}; }

// The defaults differ from zero and empty, so a member left at its default can be told from one
// that was merely cleared.
struct Inner {
    bool on = true;
    std::string label = "x";
    bool operator==(Inner const&) const = default;
};

constexpr auto json_record(json::Tag<Inner>)
{
    // The quoted record name appears in refusals, as in "expected struct Inner".
    return json::record<Inner>("Inner", json::field<&Inner::on>("on"), json::field<&Inner::label>("label"));
}

// One member of every kind the records of the program use.
struct Sample {
    // Unsigned 32 bits: 4294967295 is the largest value read, and 4294967296 is refused rather
    // than wrapped.
    std::uint32_t count = 0;
    std::uint64_t big = 0;
    std::int64_t when = 0;
    bool flag = false;
    std::string text;
    // Null and the empty string are different values here, and both must survive a round trip.
    std::optional<std::string> note;
    std::optional<std::uint64_t> size;
    std::vector<std::string> tags;
    // A list of pairs rather than a map, so repeated names and their order are kept; each pair is
    // written as an array of two strings.
    std::vector<std::pair<std::string, std::string>> headers;
    Color color = Color::red;
    Inner inner;
    // Starts as an empty object, not as null, because the AnyObject field refuses everything but a
    // map.
    json::Value ui = json::Value::object();
    // Optional, so null means no choice; for color, which is not optional, null is refused.
    std::optional<Origin> origin;
    std::uint16_t port = 0;
    bool operator==(Sample const&) const = default;
};
// Must equal the number of fields listed in json_record below, because the tests with overlong
// arrays count up to it.
constexpr std::size_t SampleMembers = 14;

constexpr auto json_record(json::Tag<Sample>)
{
    using S = Sample;
    // The order here is the order in which members are written, and it gives the positions in the
    // array form: [1,2] sets count and big.
    return json::record<S>("Sample", json::field<&S::count>("count"), json::field<&S::big>("big"),
                           json::field<&S::when>("when"), json::field<&S::flag>("flag"), json::field<&S::text>("text"),
                           json::field<&S::note>("note"), json::field<&S::size>("size"), json::field<&S::tags>("tags"),
                           json::field<&S::headers>("headers"), json::field<&S::color>("color"),
                           json::field<&S::inner>("inner"), json::field<&S::ui, json::AnyObject>("ui"),
                           json::field<&S::origin>("origin"), json::field<&S::port>("port"));
}

struct TextCase {
    std::string_view input;
    std::string_view message;  // the whole refusal, position included
};

TEST(JsonTextTest, refusalsNameTheFaultAndItsPosition)
{
    // Columns count bytes from 1, and column 0 means that nothing was read on the line yet. In
    // {"count":"5"} the value fills columns 10 to 12, so the fault is at 12; in {"count":[1]} the
    // bracket is at 10 and the fault at 9. A whole number outside the member's range is an
    // "invalid value", while 8.0 is an "invalid type" although it equals 8. An integer beyond 64
    // bits becomes a double first, which is why -9223372036854775809 is reported as ending in
    // 808.0.
    static TextCase const cases[] = {
        // A mistyped scalar is marked at its last byte.
        {R"({"count": null})", "invalid type: null, expected u32 at line 1 column 14"},
        {R"({"count":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 12"},
        {R"({"flag":"a\"b\n"})", "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 16"},
        {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {"{\n  \"count\": true\n}", "invalid type: boolean `true`, expected u32 at line 2 column 15"},
        // Floating point: fractions, exponents, -0 and integers beyond 64 bits, written in plain
        // digits with ".0" when there is no point.
        {R"({"count": 8.0})", "invalid type: floating point `8.0`, expected u32 at line 1 column 13"},
        {R"({"count":8e0})", "invalid type: floating point `8.0`, expected u32 at line 1 column 12"},
        {R"({"count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 12"},
        {R"({"count":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 11"},
        {R"({"count":2.5e-3})", "invalid type: floating point `0.0025`, expected u32 at line 1 column 15"},
        {R"({"big":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 27"},
        {R"({"when":-9223372036854775809})",
         "invalid type: floating point `-9223372036854775808.0`, expected i64 at line 1 column 28"},
        // Out of range integers.
        {R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"when":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
        // A mistyped container is marked at the byte before its bracket.
        {R"({"count":[1]})", "invalid type: sequence, expected u32 at line 1 column 9"},
        {R"({"count": {}})", "invalid type: map, expected u32 at line 1 column 10"},
        {R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
        {R"({"ui":null})", "invalid type: null, expected a map at line 1 column 10"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        // A repeated name is refused at its closing quote, before its value is parsed.
        {R"({"count":1,"count":x})", "duplicate field `count` at line 1 column 18"},
        // ... also when the repeat is the name expected next in declaration order.
        {R"({"big":1,"count":2,"big":3})", "duplicate field `big` at line 1 column 24"},
        {R"({"count)", "EOF while parsing a string at line 1 column 7"},
        // Pairs and positional records.
        {R"({"headers":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 16"},
        {R"({"headers":[["a","b","c"]]})", "trailing characters at line 1 column 22"},
        {R"({"inner":[false,"x","y"]})", "trailing characters at line 1 column 21"},
        {R"({"inner":[false,"x",]})", "trailing comma at line 1 column 21"},
        // Names of closed sets.
        {R"({"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 14"},
        {R"({"color":{"Red":null}})",
         "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 15"},
        {R"({"origin":"old"})", "unknown variant `old`, expected `new` or `existing` at line 1 column 15"},
        {R"({"color":null})", "expected value at line 1 column 10"},
        {R"({"color":3})", "expected value at line 1 column 10"},
        {R"({"color":{}})", "expected value at line 1 column 11"},
        {R"({"color":{3:null}})", "key must be a string at line 1 column 11"},
        {R"({"color":{"green":true}})", "invalid type: boolean `true`, expected unit at line 1 column 22"},
        {R"({"color":{"green":null,"red":null}})", "expected value at line 1 column 22"},
        // Syntax.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {R"({"count":1} x)", "trailing characters at line 1 column 13"},
        {R"({"count":1)", "EOF while parsing an object at line 1 column 10"},
        {R"({"tags":["a")", "EOF while parsing a list at line 1 column 12"},
        {R"({"text":"ab)", "EOF while parsing a string at line 1 column 11"},
        {R"({"flag":tr)", "EOF while parsing a value at line 1 column 10"},
        {R"({"count" 1})", "expected `:` at line 1 column 10"},
        {R"({"tags":["a" "b"]})", "expected `,` or `]` at line 1 column 14"},
        {R"({"count":1 "flag":true})", "expected `,` or `}` at line 1 column 12"},
        {R"({"flag":tru})", "expected ident at line 1 column 12"},
        {R"({"flag":x})", "expected value at line 1 column 9"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"text":"\q"})", "invalid escape at line 1 column 11"},
        {R"({"text":"\u12"})", "invalid escape at line 1 column 15"},
        {R"({"count":01})", "invalid number at line 1 column 11"},
        {R"({"count":-})", "invalid number at line 1 column 11"},
        {R"({"count":1.})", "invalid number at line 1 column 12"},
        {R"({"count":1e})", "invalid number at line 1 column 12"},
        {R"({"big":1e400})", "number out of range at line 1 column 12"},
        {"{\"text\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"text\":\"a\xFF\"}", "invalid unicode code point at line 1 column 12"},
        {R"({"text":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"text":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"text":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"tags":["a",]})", "trailing comma at line 1 column 14"},
        {R"({"count":1,})", "trailing comma at line 1 column 12"},
        {R"([1,2)", "EOF while parsing a list at line 1 column 4"},
        {R"([1,)", "EOF while parsing a value at line 1 column 3"},
        // Values under unknown names are parsed for well-formedness only.
        {R"({"zzz":[1,]})", "expected value at line 1 column 11"},
        {R"({"zzz":{"a":1,}})", "key must be a string at line 1 column 15"},
        {R"({"zzz":[1 2]})", "expected `,` or `]` at line 1 column 11"},
        {R"({"zzz":{"a" 1}})", "expected `:` at line 1 column 13"},
        {R"({"zzz":"a)", "EOF while parsing a string at line 1 column 9"},
        {R"({"zzz":[)", "EOF while parsing a list at line 1 column 8"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const r = json::from_text<Sample>(c.input);
        ASSERT_FALSE(r.has_value());
        // The whole message is compared, so a change of wording or of a column by one fails.
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(JsonTextTest, acceptsBothShapesAndFillsDefaults)
{
    Sample const defaults;
    struct Case {
        std::string_view input;
        Sample expected;
    };
    // Shared by several rows, which differ in what surrounds count: white space, unknown names, or
    // an escape in the name itself.
    Sample counted;
    counted.count = 7;
    Sample mixed;
    // The upper limit of the member, the neighbour of the value refused in the table above.
    mixed.count = 4294967295;
    mixed.when = -5;
    mixed.note = "";
    mixed.color = Color::green;
    mixed.origin = Origin::existing;
    // The input is [false], a positional record cut short, so label keeps its default "x".
    mixed.inner = {.on = false, .label = "x"};
    mixed.headers = {{"A", "1"}, {"A", "2"}};
    mixed.ui = json::Value{{"b", 1}, {"a", json::Value::array({1.5, nullptr})}};
    mixed.text = "\xF0\x9F\x98\x80/\t";
    Sample positional;
    positional.count = 1;
    positional.big = 2;

    Case const cases[] = {
        {"{}", defaults},
        {"[]", defaults},
        {" {\"count\":7}\n\t \r\n", counted},
        {R"({"COUNT":9,"count":7,"zzz":{"deep":[[{"x":null}],-0.5e-3,"\u00e9"]}})", counted},
        // Names that start or extend the one expected next, and one spelt with an escape.
        {R"({"coun":1,"counts":2,"count":7})", counted},
        {R"({"\u0063ount":7})", counted},
        {R"({"size":null,"note":null})", defaults},
        {R"({"count":4294967295,"when":-5,"note":"","color":{"green":null},"origin":"existing",)"
         R"("inner":[false],"headers":[["A","1"],["A","2"]],"ui":{"b":1,"a":[1.5,null]},)"
         R"("text":"\ud83d\ude00\/\t"})",
         mixed},
        {"[1,2]", positional},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const r = json::from_text<Sample>(c.input);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(JsonTextTest, positionalFormRefusesOneElementTooMany)
{
    // Builds as many elements as there are members, but null in second place already fails, since
    // big is not optional. In [0,null the word null fills columns 4 to 7, hence column 7.
    std::string input = "[0";
    for (std::size_t i = 1; i < SampleMembers; ++i) input += ",null";
    // Null is accepted only where a member is optional.
    auto const r = json::from_text<Sample>(input + "]");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid type: null, expected u64 at line 1 column 7");

    // One acceptable value for each member, in declaration order, with the closing bracket left
    // off so that a further element can be appended.
    std::string full = "[0,0,0,false,\"\",null,null,[],[],\"red\",{},{},null,0";
    EXPECT_TRUE(json::from_text<Sample>(full + "]").has_value());
    auto const long_one = json::from_text<Sample>(full + ",9]");
    ASSERT_FALSE(long_one.has_value());
    // The comma follows at full.size() + 1, so the surplus 9 is at full.size() + 2, where reading
    // stops.
    EXPECT_EQ(long_one.error(), "trailing characters at line 1 column " + std::to_string(full.size() + 2));
}

TEST(JsonTextTest, nestingIsLimitedTo127LevelsExceptInSkippedValues)
{
    // Opens the given number of arrays and closes them again, so the bracket that goes one level
    // too deep stands at a column equal to its level.
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(json::parse(nested(127)).has_value());
    auto const deep = json::parse(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");

    // The record itself is the first level.
    std::string in_record = R"({"ui":{"a":)" + nested(125) + "}}";
    // The record is level 1 and the ui object level 2, so 125 arrays reach 127 exactly.
    EXPECT_TRUE(json::from_text<Sample>(in_record).has_value());
    in_record = R"({"ui":{"a":)" + nested(126) + "}}";
    // One array more is level 128. The text before the arrays is 11 bytes long, so the 126th
    // bracket is at column 11 + 126 = 137.
    EXPECT_EQ(json::from_text<Sample>(in_record).error(), "recursion limit exceeded at line 1 column 137");

    // Skipping needs no recursion, so a value under an unknown name may nest deeper.
    EXPECT_TRUE(json::from_text<Sample>(R"({"zzz":)" + nested(5000) + "}").has_value());
}

TEST(JsonTextTest, freeValuesKeepTheirNumberKindsAndLastRepeatedName)
{
    // The name b is repeated on purpose: in a free value the last one wins, where a record member
    // would be refused as a duplicate.
    auto const v = json::parse(R"({"b":1,"a":-2,"c":2.0,"d":-0,"e":18446744073709551615,"b":"again"})");
    ASSERT_TRUE(v.has_value()) << v.error();
    // is_number_integer is also true for unsigned numbers, so the second check is needed to show
    // that -2 is held as signed.
    EXPECT_TRUE((*v)["a"].is_number_integer() && !(*v)["a"].is_number_unsigned());
    EXPECT_TRUE((*v)["c"].is_number_float());
    // Minus zero has no integer form, so it is held as floating point to keep its sign.
    EXPECT_TRUE((*v)["d"].is_number_float());
    EXPECT_EQ((*v)["e"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ((*v)["b"], "again");
    // Keys come out in byte order, not in the order read, and 2.0 keeps its fraction so that it
    // reads back as floating point.
    EXPECT_EQ(json::dump(*v), R"({"a":-2,"b":"again","c":2.0,"d":-0.0,"e":18446744073709551615})");
}

struct ValueCase {
    json::Value input;
    std::string_view message;
};

TEST(JsonValueTest, refusalsCarryNoPosition)
{
    using V = json::Value;
    // The same rules as for text, but some refusals differ because the whole value is already at
    // hand. An overlong array is reported with its length instead of as trailing characters, and a
    // null for color names the type it found instead of saying "expected value". In the row with
    // text and count both wrong, count is reported, since "count" sorts before "text".
    ValueCase const cases[] = {
        {V{{"count", nullptr}}, "invalid type: null, expected u32"},
        {V{{"count", 8.0}}, "invalid type: floating point `8.0`, expected u32"},
        {V{{"count", -1}}, "invalid value: integer `-1`, expected u32"},
        {V{{"count", 4294967296ULL}}, "invalid value: integer `4294967296`, expected u32"},
        {V{{"flag", 1}}, "invalid type: integer `1`, expected a boolean"},
        {V{{"text", nullptr}}, "invalid type: null, expected a string"},
        {V{{"ui", nullptr}}, "invalid type: null, expected a map"},
        {V{{"inner", 7}}, "invalid type: integer `7`, expected struct Inner"},
        {V{{"color", V::object()}}, "invalid value: map, expected map with a single key"},
        {V{{"color", V{{"green", nullptr}, {"red", nullptr}}}}, "invalid value: map, expected map with a single key"},
        {V{{"color", 1}}, "invalid type: integer `1`, expected string or map"},
        {V{{"color", nullptr}}, "invalid type: null, expected string or map"},
        {V{{"color", V::array()}}, "invalid type: sequence, expected string or map"},
        {V{{"color", V{{"green", true}}}}, "invalid type: boolean `true`, expected unit"},
        {V{{"color", V{{"Green", nullptr}}}}, "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
        {V{{"origin", "old"}}, "unknown variant `old`, expected `new` or `existing`"},
        {V{{"headers", V::array({V::array({"a"})})}}, "invalid length 1, expected a tuple of size 2"},
        {V{{"headers", V::array({V::array({"a", "b", "c"})})}}, "invalid length 3, expected fewer elements in array"},
        {V{{"inner", V::array({true, "x", "y"})}}, "invalid length 3, expected fewer elements in array"},
        // Members are taken in byte order of their names, whatever order they were given in.
        {V{{"text", 5}, {"count", "x"}}, "invalid type: string \"x\", expected u32"},
        {V(true), "invalid type: boolean `true`, expected struct Sample"},
        {V("s"), "invalid type: string \"s\", expected struct Sample"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(json::dump(c.input));
        auto const r = json::from_value<Sample>(c.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);
    }

    // Each element is read before the length is checked.
    V long_array = V::array();
    // The loop runs up to and including SampleMembers, so the array has 15 elements, one too many.
    // The refusal still concerns the first null, because count is read before the length matters.
    for (std::size_t i = 0; i <= SampleMembers; ++i) long_array.push_back(nullptr);
    EXPECT_EQ(json::from_value<Sample>(long_array).error(), "invalid type: null, expected u32");
    // From here the elements are made acceptable one by one. Positions 5 and 6 stay null, which
    // note and size allow, since they are optional.
    long_array[0] = 1;
    long_array[1] = 2;
    long_array[2] = 3;
    long_array[3] = false;
    long_array[4] = "";
    // Gives empty arrays to tags and headers at 7 and 8 and to the surplus element at 14; the
    // positions in between are overwritten below where the member needs something else.
    for (std::size_t i = 7; i <= SampleMembers; ++i) long_array[i] = V::array();
    long_array[9] = "red";
    // An empty array is a valid inner too: a positional record with every member left at its
    // default.
    long_array[10] = V::array();
    long_array[11] = V::object();
    long_array[12] = nullptr;
    long_array[13] = 1;
    // With all 14 members readable, the length is the only fault left.
    EXPECT_EQ(json::from_value<Sample>(long_array).error(), "invalid length 15, expected fewer elements in array");
}

TEST(JsonValueTest, readsObjectsArraysAndNullForOptionalChoices)
{
    using V = json::Value;
    // Takes each choice in its less usual shape: origin as null, color as a map with one key and a
    // null, inner as an array. The unknown name is skipped whatever it holds.
    auto const r = json::from_value<Sample>(V{{"count", 5},
                                              {"origin", nullptr},
                                              {"color", V{{"blue", nullptr}}},
                                              {"unknown", V::array({1, nullptr})},
                                              {"inner", V::array({false})}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->count, 5u);
    EXPECT_FALSE(r->origin.has_value());
    EXPECT_EQ(r->color, Color::blue);
    EXPECT_EQ(r->inner, (Inner{.on = false, .label = "x"}));
    // An empty array sets nothing, so the result is a default record.
    EXPECT_EQ(*json::from_value<Sample>(V::array()), Sample{});
}

// Gives members values at the edges of their kinds, where a reader or writer is most likely to
// slip: the largest unsigned numbers, the smallest signed one, text with quotes and control bytes,
// and optionals that are set but empty or zero. The tests that use it rely on these exact values.
Sample full_sample()
{
    Sample s;
    s.count = 4294967295;
    s.big = 18446744073709551615ULL;
    // Written as a subtraction because 9223372036854775808 does not fit a long long, and the minus
    // sign is not part of the literal.
    s.when = -9223372036854775807LL - 1;
    s.flag = true;
    s.text = "q\"b\\n\n\x01\x7f \xC3\xA9/";
    // Set but empty, as size below is set but zero; neither may be written as null.
    s.note = "";
    s.size = 0;
    s.tags = {"zip", "rar"};
    s.headers = {{"Accept", "*/*"}};
    s.color = Color::blue;
    s.inner = {.on = false, .label = ""};
    // The keys are given out of order on purpose. They are written as Beta, alpha, zeta, since
    // capitals come before small letters in byte order.
    s.ui = json::Value{{"zeta", 1}, {"alpha", json::Value{{"y", 0.1}, {"x", json::Value::array()}}}, {"Beta", -2}};
    s.origin = Origin::fresh;
    s.port = 65535;
    return s;
}

TEST(JsonWriterTest, compactTextIsInDeclarationOrderWithMinimalEscapes)
{
    // Only the quote, the backslash and control bytes below 0x20 are escaped; 0x7F, é and the
    // slash go out as they are. Members keep their declaration order, but keys inside ui are
    // sorted. The raw literal is interrupted around \x7f because escapes have no effect inside
    // one.
    EXPECT_EQ(json::to_text(full_sample()),
              R"({"count":4294967295,"big":18446744073709551615,"when":-9223372036854775808,"flag":true,)"
              R"("text":"q\"b\\n\n\u0001)"
              "\x7f \xC3\xA9/"
              R"(","note":"","size":0,"tags":["zip","rar"],"headers":[["Accept","*/*"]],"color":"blue",)"
              R"("inner":{"on":false,"label":""},"ui":{"Beta":-2,"alpha":{"x":[],"y":0.1},"zeta":1},)"
              R"("origin":"new","port":65535})");
    // Empty optionals are written as null and not left out, so a default record still shows every
    // member.
    EXPECT_EQ(json::to_text(Sample{}),
              R"({"count":0,"big":0,"when":0,"flag":false,"text":"","note":null,"size":null,"tags":[],)"
              R"("headers":[],"color":"red","inner":{"on":true,"label":"x"},"ui":{},"origin":null,"port":0})");
}

TEST(JsonTextTest, stringsAreEscapedAndCheckedWhereverTheirSpecialBytesFall)
{
    // Strings are scanned several bytes at a time: each special byte at every place of a long
    // string, so that it falls at each offset of a word and in the tail after the last word.
    struct Case {
        std::string_view raw;      // in the string
        std::string_view written;  // in its JSON text
        bool reads_back;           // the text reads back as the string
    };
    // The characters of two and three bytes check that a sequence running across a word boundary
    // is still accepted as one.
    Case const cases[] = {
        {"\"", R"(\")", true},           {"\\", R"(\\)", true},          {"\x01", R"(\u0001)", true},
        {"\x1f", R"(\u001f)", true},     {"\n", R"(\n)", true},          {" ", " ", true},
        {"\x7f", "\x7f", true},          {"\xC3\xA9", "\xC3\xA9", true}, {"\xE2\x82\xAC", "\xE2\x82\xAC", true},
        {"\xFF", "\xEF\xBF\xBD", false},  // no character starts with it
    };
    for (auto const& c : cases) {
        // The letters around the special byte always add up to 19, so the length stays the same
        // for a given row and only the position moves, from the very start to the very end.
        for (std::size_t at = 0; at <= 19; ++at) {
            SCOPED_TRACE(testing::Message() << "`" << c.written << "` at " << at);
            std::string const before(at, 'a');
            std::string const after(19 - at, 'b');
            std::string const value = before + std::string{c.raw} + after;
            auto const text = json::to_text(value);
            EXPECT_EQ(text, "\"" + before + std::string{c.written} + after + "\"");
            auto const back = json::from_text<std::string>(text);
            ASSERT_TRUE(back.has_value()) << back.error();
            // For 0xFF the text reads without error but gives U+FFFD instead of the byte, so the
            // result has to differ from the original.
            EXPECT_EQ(*back == value, c.reads_back);
        }
    }
    // Read from text, a raw byte that starts no character and a raw control character are
    // refused at every place.
    for (std::size_t at = 0; at <= 19; ++at) {
        SCOPED_TRACE(at);
        std::string const before(at, 'a');
        std::string const after(19 - at, 'b');
        // The quotes are put on by hand here, since to_text would replace the bad byte before the
        // reader saw it.
        auto const invalid = json::from_text<std::string>("\"" + before + "\xFF" + after + "\"");
        ASSERT_FALSE(invalid.has_value());
        // Only the start is compared, because the column in the message moves with the position.
        EXPECT_TRUE(invalid.error().starts_with("invalid unicode code point")) << invalid.error();
        auto const control = json::from_text<std::string>("\"" + before + "\x01" + after + "\"");
        ASSERT_FALSE(control.has_value());
        EXPECT_TRUE(control.error().starts_with("control character")) << control.error();
    }
}

TEST(JsonWriterTest, indentedTextHasTwoSpacesPerLevelAndEmptyContainersInline)
{
    Sample s;
    s.tags = {"zip", "rar"};
    s.headers = {{"a", "b"}};
    // An empty object one level down shows that {} stays on one line inside an indented container
    // as well.
    s.ui = json::Value{{"k", json::Value::object()}};
    // A header pair is indented like any other array, one string to a line, although it stands for
    // a C++ pair.
    EXPECT_EQ(json::to_pretty_text(s),
              "{\n"
              "  \"count\": 0,\n"
              "  \"big\": 0,\n"
              "  \"when\": 0,\n"
              "  \"flag\": false,\n"
              "  \"text\": \"\",\n"
              "  \"note\": null,\n"
              "  \"size\": null,\n"
              "  \"tags\": [\n"
              "    \"zip\",\n"
              "    \"rar\"\n"
              "  ],\n"
              "  \"headers\": [\n"
              "    [\n"
              "      \"a\",\n"
              "      \"b\"\n"
              "    ]\n"
              "  ],\n"
              "  \"color\": \"red\",\n"
              "  \"inner\": {\n"
              "    \"on\": true,\n"
              "    \"label\": \"x\"\n"
              "  },\n"
              "  \"ui\": {\n"
              "    \"k\": {}\n"
              "  },\n"
              "  \"origin\": null,\n"
              "  \"port\": 0\n"
              "}");
}

TEST(JsonWriterTest, stringsAndNumbersOfFreeValues)
{
    struct Case {
        json::Value value;
        std::string_view text;
    };
    // Floating-point numbers are written in plain digits within a range and with an exponent
    // outside it: 1e15 becomes 1000000000000000.0 and 1e16 stays 1e16, while 0.00001 is plain and
    // 1.5e-7 is not. Plain whole numbers get ".0" so that they read back as floating point. The
    // broken string literals are split because a hex escape takes every hex digit after it, and
    // the b following \xFF would be read as one.
    Case const cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e300, "1e300"},
        {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {-3, "-3"},
        {std::string{"\b\f\r\t\x1f"}, R"("\b\f\r\t\u001f")"},
        // A byte that starts no UTF-8 character becomes U+FFFD, so the text always reads back.
        {std::string{"a\xFF"
                     "b\xC3"},
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::dump(c.value), c.text);
        auto const back = json::parse(json::dump(c.value));
        ASSERT_TRUE(back.has_value()) << back.error();
    }
    // The loop only shows that the output parses; this checks that a small number also keeps its
    // exact value.
    EXPECT_EQ(json::parse("1.5e-7")->get<double>(), 1.5e-7);
}

TEST(JsonRoundTripTest, textAndValueFormsGiveBackTheSameRecord)
{
    Sample const s = full_sample();
    std::string const text = json::to_text(s);
    auto const back = json::from_text<Sample>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
    // Writing the record again must give the same bytes, so saving an unchanged record changes
    // nothing.
    EXPECT_EQ(json::to_text(*back), text);

    auto const pretty = json::from_text<Sample>(json::to_pretty_text(s));
    ASSERT_TRUE(pretty.has_value()) << pretty.error();
    EXPECT_EQ(*pretty, s);

    auto const from_value = json::from_value<Sample>(json::to_value(s));
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_EQ(*from_value, s);
    // Both sides go through a free value, which sorts its keys, so declaration order plays no
    // part; comparing dumps also tells 1 from 1.0, which equality of values does not.
    EXPECT_EQ(json::dump(json::to_value(s)), json::dump(*json::parse(text)));
}

struct Folder {
    std::string dir;
    std::map<std::string, std::uint32_t> limits;
    bool operator==(Folder const&) const = default;
    // The state a record starts from before any member is read. Both members differ from what an
    // empty Folder holds, so the test can tell whether the maker was used.
    static Folder make() { return {.dir = "/home/u/Downloads", .limits = {{"a", 1}}}; }
};

constexpr auto json_record(json::Tag<Folder>)
{
    // Without with_default a missing dir would have no source but the member's own initial value,
    // an empty string.
    return json::record<Folder>("Folder", json::field<&Folder::dir>("dir"), json::field<&Folder::limits>("limits"))
        .with_default(&Folder::make);
}

TEST(JsonRecordTest, missingMembersComeFromTheDefaultMaker)
{
    EXPECT_EQ(*json::from_text<Folder>("{}"), Folder::make());
    EXPECT_EQ(*json::from_value<Folder>(json::Value::array()), Folder::make());
    // The limits read replace the default ones as a whole, so the "a" from make() is gone, and a
    // key repeated inside the map takes its last value, 3.
    auto const r = json::from_text<Folder>(R"({"limits":{"b":2,"b":3}})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dir, "/home/u/Downloads");
    EXPECT_EQ(r->limits, (std::map<std::string, std::uint32_t>{{"b", 3}}));
    EXPECT_EQ(json::from_text<Folder>(R"({"limits":[]})").error(),
              "invalid type: sequence, expected a map at line 1 column 10");
}

// A Box stands in for a Value member of a record: copies must not share the value (a copy of
// the settings in force would change with its original), and a moved-from Box must still hold one.
TEST(JsonBoxTest, copiesAreDeepAndMovedFromBoxesStayUsable)
{
    // A fresh Box holds an empty object, where a default json::Value would be null.
    EXPECT_EQ(*json::Box{}, json::Value::object());

    json::Box a = json::Value{{"k", 1}};
    json::Box b = a;
    (*b)["k"] = 2;
    // The change made through b must not show in a, whose k is still 1.
    EXPECT_EQ(*a, (json::Value{{"k", 1}}));
    EXPECT_FALSE(a == b);

    json::Box c = std::move(b);
    EXPECT_EQ(*c, (json::Value{{"k", 2}}));
    EXPECT_TRUE(b->is_null());  // NOLINT(bugprone-use-after-move): the moved-from state is promised
    // Assigning to the moved-from Box must make it fully usable again.
    b = json::Value::array();
    EXPECT_TRUE(b->is_array());

    // c already holds k = 2, so this covers assignment over an existing value, not just copy
    // construction.
    c = a;
    EXPECT_TRUE(c == a);
    EXPECT_TRUE(c == json::Value({{"k", 1}}));
}

// Carries a Box with no AnyObject on its field, so extra takes any JSON value, arrays included.
struct Annotated {
    std::string name;
    json::Box extra;
    bool operator==(Annotated const&) const = default;
};

constexpr auto json_record(json::Tag<Annotated>)
{
    return json::record<Annotated>("Annotated", json::field<&Annotated::name>("name"),
                                   json::field<&Annotated::extra>("extra"));
}

TEST(JsonBoxTest, boxMembersReadAndWriteAsTheirValue)
{
    std::string const text = R"({"name":"n","extra":[1,{"a":null},-2.5]})";
    auto const read = json::from_text<Annotated>(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read->extra, *json::parse(R"([1,{"a":null},-2.5])"));
    // Writing gives back the input byte for byte, which works because the text is already compact
    // and its one object has a single key.
    EXPECT_EQ(json::to_text(*read), text);
    EXPECT_EQ(*json::from_value<Annotated>(json::to_value(*read)), *read);
    // Faults inside a Box get the position in the whole text: the brace that stands where a value
    // should be is at column 13.
    EXPECT_EQ(json::from_text<Annotated>(R"({"extra":[1,}")").error(), "expected value at line 1 column 13");
}

// A member written by another writer in its own order of keys, and a list that only appears when
// it holds something.
struct Found {
    std::string name;
    // Holds JSON text, not the value it describes; the record carries it without rebuilding it.
    std::optional<std::string> media;
    std::vector<std::string> photos;
    bool operator==(Found const&) const = default;
};

constexpr auto json_record(json::Tag<Found>)
{
    // WrittenText puts the string into the output without quotes or escapes, so it must be
    // well-formed JSON itself. Leaving photos out when empty loses nothing, because a missing
    // member reads back as the default empty list.
    return json::record<Found>("Found", json::field<&Found::name>("name"),
                               json::field<&Found::media, json::WrittenText>("media"),
                               json::field_unless_empty<&Found::photos>("photos"));
}

TEST(JsonRecordTest, writtenTextKeepsItsKeysAndEmptyListsAreLeftOut)
{
    struct Case {
        char const* what;
        Found record;
        char const* text;
    };
    // The second row has z before a and y before b, an order that going through a sorted value
    // would lose. In the third, 12.50 keeps its last zero, which a parsed number would not.
    Case const cases[] = {
        {"nothing in either", {"a", std::nullopt, {}}, R"({"name":"a","media":null})"},
        {"keys out of order, one photo",
         {"a", R"({"z":1,"a":[true,{"y":2,"b":3}]})", {"p"}},
         R"({"name":"a","media":{"z":1,"a":[true,{"y":2,"b":3}]},"photos":["p"]})"},
        {"a scalar as the text", {"", "12.50", {"p", "q"}}, R"({"name":"","media":12.50,"photos":["p","q"]})"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json::to_text(c.record), c.text) << c.what;
        auto const read = json::from_text<Found>(c.text);
        ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error();
        EXPECT_EQ(*read, c.record) << c.what;
        // The value form holds the same members, the empty list left out there too.
        EXPECT_EQ(json::to_value(c.record), *json::parse(c.text)) << c.what;
        auto const from_value = json::from_value<Found>(json::to_value(c.record));
        ASSERT_TRUE(from_value.has_value()) << c.what;
        // Only photos are compared here, since the value form sorts the keys inside media and its
        // text may come back in another order.
        EXPECT_EQ(from_value->photos, c.record.photos) << c.what;
    }
    // The text is kept as it stood, spaces inside it and all; a malformed one is refused.
    auto const spaced = json::from_text<Found>(R"({"media": { "b" : [ 1 ] } , "name":"n"})");
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    // The text runs from the opening to the closing brace; the spaces between it and the colon or
    // comma are not part of it.
    EXPECT_EQ(spaced->media, R"({ "b" : [ 1 ] })");
    // The text is checked while it is taken over, and the column is again that of the whole input:
    // the misplaced brace is at 15.
    EXPECT_EQ(json::from_text<Found>(R"({"media":{"b":}})").error(), "expected value at line 1 column 15");
}

TEST(JsonNamesTest, namesMapBothWays)
{
    EXPECT_EQ(json::from_name<Color>("green"), Color::green);
    // Names must match in case, and an unknown one gives an empty optional rather than an error
    // text.
    EXPECT_EQ(json::from_name<Color>("Green"), std::nullopt);
    EXPECT_EQ(json::name_of(Origin::fresh), "new");
}

}  // namespace
