// The edit record as the front end sends it: both forms, the keys whose null clears a field, and
// every refusal with the reader's sentence.
#include "core/manager/download_patch.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <string>

// g++ 12 at -O3 warns falsely about an overlapping copy in the string assignments of the fills
// below once they are inlined (-Wrestrict, GCC bug 105651), and warnings are errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace {

namespace json = zorv_core::json;
namespace manager = zorv_core::manager;
namespace store = zorv_core::store;
using manager::DownloadPatch;

// Starts from a default patch, which changes nothing, so each expected value names just the fields
// its text should touch. The parameter is a plain function pointer, so the lambdas passed here
// cannot capture.
DownloadPatch patch_of(void (*fill)(DownloadPatch&))
{
    DownloadPatch p;
    fill(p);
    return p;
}

// Reads each text twice, straight from the text and through a parsed JSON value, and expects the
// same patch from both, so the two readers cannot drift apart unnoticed.
TEST(DownloadPatchTest, readsBothFormsAndTellsNullFromAMissingKey)
{
    struct Case {
        char const* text;
        DownloadPatch expected;
    };
    Case const cases[] = {
        {"{}", {}},
        // Null on a plain key is no change; on a clearable key it clears.
        {R"({"url":null,"description":null,"category":null,"fileName":null,"saveDir":null,"maxConnections":null,
             "completion":null})",
         {}},
        {R"({"referer":null,"user":null,"password":null,"speedLimit":null})", patch_of([](DownloadPatch& p) {
             // An emplace without an argument marks the field as given but null, which clears it.
             // That differs from leaving the field untouched, which means the key was missing and
             // the stored value stays.
             p.referer.emplace();
             p.user.emplace();
             p.password.emplace();
             p.speed_limit.emplace();
         })},
        {R"({"referer":"","description":"","speedLimit":0,"maxConnections":4294967295,"other":[1,{"x":2}]})",
         patch_of([](DownloadPatch& p) {
             // An empty string and a 0 are values in their own right, not clears. 4294967295 is
             // the largest u32 and must be taken; one more is refused in the test below. The
             // unknown key "other" is skipped along with its nested content.
             p.referer.emplace("");
             p.description = "";
             p.speed_limit.emplace(0);
             p.max_connections = 4294967295u;
         })},
        {R"({"speedLimit":18446744073709551615,"completion":{"action":"shutdown"}})", patch_of([](DownloadPatch& p) {
             // The largest u64, which neither a signed 64-bit integer nor a double can hold
             // exactly, so the number has to stay unsigned all the way.
             p.speed_limit.emplace(18446744073709551615u);
             // The object gives only the action; the reader fills in the other two fields, with
             // the dialog shown and force off.
             p.completion = store::CompletionOptions{
                 .show_complete_dialog = true, .action = store::WhenDoneAction::shutdown, .force = false};
         })},
        // Eleven nulls: the clearable keys clear, the rest stay.
        {"[null,null,null,null,null,null,null,null,null,null,null]", patch_of([](DownloadPatch& p) {
             // In the array form the position decides the field: the nulls at places 2, 7, 8 and 9
             // land on referer, user, password and speedLimit.
             p.referer.emplace();
             p.user.emplace();
             p.password.emplace();
             p.speed_limit.emplace();
         })},
        {R"(["u","r","d","video","n.bin","/d","me","pw",5,2,[false,"none",true]])", patch_of([](DownloadPatch& p) {
             // These assignments follow the order of the array's elements, so reordering the
             // fields in the reader would break this case. The nested completion is an array as
             // well: dialog, action, force.
             p.url = "u";
             p.referer.emplace("r");
             p.description = "d";
             p.category = "video";
             p.file_name = "n.bin";
             p.save_dir = "/d";
             p.user.emplace("me");
             p.password.emplace("pw");
             p.speed_limit.emplace(5);
             p.max_connections = 2;
             p.completion = store::CompletionOptions{
                 .show_complete_dialog = false, .action = store::WhenDoneAction::none, .force = true};
         })},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const from_text = json::from_text<DownloadPatch>(c.text);
        ASSERT_TRUE(from_text) << from_text.error();
        EXPECT_EQ(*from_text, c.expected);
        // The value is parsed separately, so a failure here tells a broken parse from a refusal by
        // the patch reader.
        auto const value = json::parse(c.text);
        ASSERT_TRUE(value);
        auto const from_value = json::from_value<DownloadPatch>(*value);
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, c.expected);
    }
}

TEST(DownloadPatchTest, refusesWithTheReadersSentence)
{
    struct Case {
        char const* text;
        // The column counts from 1 and points at the last character read. In {"speedLimit":-1} the
        // key ends at column 13, the colon is 14 and the number fills 15 and 16, so the refusal
        // says 16. For an array of the wrong length it is the character before the closing
        // bracket: ten nulls, nine commas and the opening bracket make 50.
        std::string from_text;   // with the position
        std::string from_value;  // empty: the text's refusal has no value form (a repeated key)
    };
    Case const cases[] = {
        {"[null,null,null,null,null,null,null,null,null,null]",
         "invalid length 10, expected struct DownloadPatch with 11 elements at line 1 column 50",
         "invalid length 10, expected struct DownloadPatch with 11 elements"},
        {"[]", "invalid length 0, expected struct DownloadPatch with 11 elements at line 1 column 1",
         "invalid length 0, expected struct DownloadPatch with 11 elements"},
        {"[null,null,null,null,null,null,null,null,null,null,null,null]",
         "invalid length 12, expected fewer elements in array at line 1 column 60",
         "invalid length 12, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct DownloadPatch at line 1 column 3",
         "invalid type: string \"x\", expected struct DownloadPatch"},
        {"7", "invalid type: integer `7`, expected struct DownloadPatch at line 1 column 1",
         "invalid type: integer `7`, expected struct DownloadPatch"},
        {R"({"user":"a","user":"b"})", "duplicate field `user` at line 1 column 18", ""},
        {R"({"speedLimit":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16",
         "invalid value: integer `-1`, expected u64"},
        {R"({"speedLimit":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 17",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"maxConnections":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"referer":5})", "invalid type: integer `5`, expected a string at line 1 column 12",
         "invalid type: integer `5`, expected a string"},
        {R"({"completion":"none"})",
         "invalid type: string \"none\", expected struct CompletionOptions at line 1 column 20",
         "invalid type: string \"none\", expected struct CompletionOptions"},
    };
    // Where a row has both sentences, they differ only in the "at line ... column ..." ending,
    // because a parsed value no longer knows its place in the text.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const from_text = json::from_text<DownloadPatch>(c.text);
        ASSERT_FALSE(from_text);
        EXPECT_EQ(from_text.error(), c.from_text);
        // The repeated key is checked in text form only, as its row leaves this sentence empty.
        if (!c.from_value.empty()) {
            auto const value = json::parse(c.text);
            ASSERT_TRUE(value);
            auto const from_value = json::from_value<DownloadPatch>(*value);
            ASSERT_FALSE(from_value);
            EXPECT_EQ(from_value.error(), c.from_value);
        }
    }
}

}  // namespace
