/*
 * Pins down the JSON form of a download record: the text it writes, the partial and positional
 * texts it still reads, and the exact message for each refused text. Records go through two
 * routes, the text one (`serialize` and `deserialize`) and the `json::Value` one (`to_value` and
 * `from_value`); their refusals differ because only text has a line and column to report. Most
 * tests run a table of inputs through one of these readers and compare the whole record or the
 * whole message. The last test checks the status grouping and the numeric values of the
 * enumerations.
 */
#include "core/store/download_record.hpp"

#include "core/base/json.hpp"
#include "tests/support/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace json = zorv_core::json;
using zorv_core::store::CompletionOptions;
using zorv_core::store::DownloadKind;
using zorv_core::store::DownloadRecord;
using zorv_core::store::DownloadStatus;
using zorv_core::store::WhenDoneAction;

// One text without white space, split only between members, because it is compared byte for byte.
// Unset optional members appear as null, with one exception: `finishingPath` has no key here.
constexpr std::string_view DefaultText =
    R"({"id":0,"url":"","finalUrl":null,"fileName":"","saveDir":"","size":null,"downloaded":0,)"
    R"("status":"stopped","error":null,"resumable":null,"maxConnections":0,"category":"","queueId":null,)"
    R"("description":"","referer":null,"pageUrl":null,"cookies":null,"userAgent":null,"headers":[],)"
    R"("postData":null,"user":null,"kind":"http","mime":null,"etag":null,"lastModified":null,"addedAt":0,)"
    R"("lastTryAt":null,"completedAt":null,"speedLimit":null,)"
    R"("completion":{"showCompleteDialog":true,"action":"none","force":false},"mediaVariant":null,)"
    R"("mediaAudio":null,"mediaLabel":null,"mediaAudioOnly":false,"nameLocked":false,"tempPath":null,)"
    R"("queueFailures":0,"playWhileDownloading":false})";

using zorv::test::busy_record;

TEST(DownloadRecordTest, writesAllMembersInDeclarationOrder)
{
    // Full equality fixes the names, their order and the defaults at once; the searches below only
    // probe the values that a default record cannot show.
    EXPECT_EQ(DownloadRecord{}.serialize(), DefaultText);
    std::string const text = busy_record().serialize();
    EXPECT_NE(text.find(R"("status":"processing")"), std::string::npos);
    EXPECT_NE(text.find(R"("kind":"dash")"), std::string::npos);
    EXPECT_NE(text.find(R"("finalUrl":"",)"), std::string::npos);  // present though empty
    EXPECT_NE(text.find(R"("completion":{"showCompleteDialog":false,"action":"hibernate","force":true})"),
              std::string::npos);
    // Headers are a list of pairs, not an object, so a repeated name keeps both values and their
    // order.
    EXPECT_NE(text.find(R"("headers":[["X-A","1"],["X-A","2"]])"), std::string::npos);
}

TEST(DownloadRecordTest, textReadsBackToTheSameRecordAndBytes)
{
    DownloadRecord const r = busy_record();
    std::string const text = r.serialize();
    auto const back = DownloadRecord::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, r);
    // Equal records alone would not show a change in the written form, so the second text must
    // match the first byte for byte.
    EXPECT_EQ(back->serialize(), text);

    // The same round trip without text: the record becomes a `json::Value` tree and is read from
    // that.
    auto const value = json::from_value<DownloadRecord>(json::to_value(r));
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, r);
}

TEST(DownloadRecordTest, readsPartialTextsWithDefaults)
{
    // Each expected record starts from the defaults and changes only what its text names, so the
    // comparison also proves that the remaining members were left alone.
    DownloadRecord seven;
    seven.id = 7;
    DownloadRecord sized;
    // Zero and the empty string are values, distinct from null: `"size":0` must not read as an
    // unknown size.
    sized.size = 0;
    sized.final_url = "";
    DownloadRecord wide;
    // The largest value that fits 32 bits; one more, 4294967296, is among the refusals below.
    wide.max_connections = 4294967295u;
    wide.added_at = -5;
    DownloadRecord failed;
    failed.status = DownloadStatus::failed;
    failed.kind = DownloadKind::site;
    DownloadRecord shutdown;
    shutdown.completion.action = WhenDoneAction::shutdown;
    DownloadRecord quiet;
    // Reached through `[false]`: a short array fills members from the front, and the rest keep
    // their defaults.
    quiet.completion.show_complete_dialog = false;
    DownloadRecord positional;
    positional.id = 3;
    positional.url = "u";

    struct Case {
        std::string_view text;
        // A reference to one of the locals above, so texts of different forms can share one
        // expected record.
        DownloadRecord const& expected;
    };
    DownloadRecord const defaults;
    Case const cases[] = {
        {R"({"id":7})", seven},
        {"{}", defaults},
        {"[]", defaults},
        {R"({"size":null,"finalUrl":null,"headers":[]})", defaults},
        {R"({"size":0,"finalUrl":""})", sized},
        {R"({"maxConnections":4294967295,"addedAt":-5})", wide},
        {R"({"status":"failed","kind":"site"})", failed},
        {R"({"status":{"failed":null},"kind":{"site":null}})", failed},
        {R"({"completion":{"action":"shutdown"}})", shutdown},
        {R"({"completion":[false]})", quiet},
        {R"({"completion":[true,"shutdown"]})", shutdown},
        // Names are matched case-sensitively; unknown names are skipped whatever they hold.
        {R"({"id":7,"URL":"x","extra":{"a":[1,{"b":null}]}})", seven},
        {"{\"id\":7}  \r\n\t\n", seven},
        {R"([3,"u"])", positional},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const r = DownloadRecord::deserialize(c.text);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(DownloadRecordTest, refusalsOfStoredTexts)
{
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The column is where reading stopped, counted from 1. In `{"size":-1}` the number ends at
    // column 10, so its range error names 10. A repeated name is refused as soon as it is read:
    // the second `"id"` ends at column 12, before its value. A surplus element is reported at its
    // first character. An unknown member is skipped, but its value must still be valid JSON, as
    // the `extra` case shows.
    Case const cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"id":7} x)", "trailing characters at line 1 column 10"},
        {R"("text")", "invalid type: string \"text\", expected struct DownloadRecord at line 1 column 6"},
        {R"({"size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
        {R"({"extra":[1,})", "expected value at line 1 column 13"},
        {R"({"headers":[["a","b","c"]]})", "trailing characters at line 1 column 22"},
        {R"({"headers":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 16"},
        {R"({"headers":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"maxConnections":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"addedAt":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 14"},
        {R"({"status":"Failed"})",
         "unknown variant `Failed`, expected one of `stopped`, `queued`, `connecting`, `downloading`, "
         "`processing`, `completed`, `failed` at line 1 column 18"},
        {R"({"status":null})", "expected value at line 1 column 11"},
        {R"({"kind":"https"})",
         "unknown variant `https`, expected one of `http`, `ftp`, `hls`, `dash`, `site` at line 1 column 15"},
        {R"({"completion":{"action":"restart"}})",
         "unknown variant `restart`, expected one of `none`, `exit`, `shutdown`, `sleep`, `hibernate` "
         "at line 1 column 33"},
        {R"({"completion":[true,"none",false,1]})", "trailing characters at line 1 column 34"},
        {R"({"completion":{"force":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 24"},
        {R"({"completion":{"force":null}})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"({"completion":"none"})",
         "invalid type: string \"none\", expected struct CompletionOptions at line 1 column 20"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const r = DownloadRecord::deserialize(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(DownloadRecordTest, positionalFormStopsAfterTheFinishingPath)
{
    // Values in declaration order; the 38th is playWhileDownloading.
    std::string const members =
        R"([1,"u",null,"f","d",null,0,"queued",null,null,8,"general",null,"",null,null,null,null,[],null,)"
        R"(null,"ftp",null,null,null,5,null,null,null,{},null,null,null,false,false,null,0,true)";
    // `members` has no closing bracket, so each reading below can end the same array differently.
    auto const r = DownloadRecord::deserialize(members + "]");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Values 8, 22, 26 and 38 are checked, so a member added, removed or moved ahead of them shows
    // up as a wrong value or a refusal.
    EXPECT_EQ(r->status, DownloadStatus::queued);
    EXPECT_EQ(r->kind, DownloadKind::ftp);
    EXPECT_EQ(r->added_at, 5);
    EXPECT_TRUE(r->play_while_downloading);

    // The 39th, finishingPath, is written only while it is set, so stored arrays of 38 still read.
    auto const finishing = DownloadRecord::deserialize(members + R"(,"/d/f"])");
    ASSERT_TRUE(finishing.has_value()) << finishing.error();
    EXPECT_EQ(finishing->finishing_path, "/d/f");

    auto const long_one = DownloadRecord::deserialize(members + R"(,"/d/f",1])");
    ASSERT_FALSE(long_one.has_value());
    // After `members` come a comma (1), the six characters of `"/d/f"` (2 to 7), another comma (8)
    // and the surplus `1` at 9.
    EXPECT_EQ(long_one.error(), "trailing characters at line 1 column " + std::to_string(members.size() + 9));
}

TEST(DownloadEnumerationsTest, valueFormOfCommandArguments)
{
    using V = json::Value;
    struct Case {
        V value;
        std::string_view message;  // empty: read as `kind`
        std::optional<DownloadKind> kind;
    };
    Case const cases[] = {
        {V("site"), "", DownloadKind::site},
        {V{{"hls", nullptr}}, "", DownloadKind::hls},
        {V(nullptr), "", std::nullopt},  // not given
        {V{{"hls", nullptr}, {"dash", nullptr}}, "invalid value: map, expected map with a single key", {}},
        {V::object(), "invalid value: map, expected map with a single key", {}},
        {V(2), "invalid type: integer `2`, expected string or map", {}},
        {V{{"hls", 0}}, "invalid type: integer `0`, expected unit", {}},
        {V("HTTP"), "unknown variant `HTTP`, expected one of `http`, `ftp`, `hls`, `dash`, `site`", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(json::dump(c.value));
        // Two layers: the outer result says whether reading succeeded, the inner optional whether
        // a kind was given. Null is therefore a success holding nothing, while an unknown name is
        // an error.
        auto const r = json::from_value<std::optional<DownloadKind>>(c.value);
        if (c.message.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.kind);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.message);
        }
    }

    // `CompletionOptions` has three members. Here the message gives the array's full length, where
    // the text form reports trailing characters at a column.
    auto const four = json::from_value<CompletionOptions>(V::array({true, "none", false, true}));
    EXPECT_EQ(four.error(), "invalid length 4, expected fewer elements in array");
    auto const number = json::from_value<CompletionOptions>(V(3));
    EXPECT_EQ(number.error(), "invalid type: integer `3`, expected struct CompletionOptions");
    auto const shut = json::from_value<CompletionOptions>(V{{"action", "shutdown"}});
    ASSERT_TRUE(shut.has_value());
    // `force` is not named, so it must equal its default, and the dialog stays on although the
    // input never mentions it.
    EXPECT_EQ(*shut, (CompletionOptions{.show_complete_dialog = true, .action = WhenDoneAction::shutdown}));
}

TEST(DownloadEnumerationsTest, resumeAllPicksOnlyStoppedAndFailed)
{
    using S = DownloadStatus;
    // These five and the two below are all seven statuses, so a new one needs a place in one of
    // the groups.
    for (auto s : {S::queued, S::connecting, S::downloading, S::processing, S::completed})
        EXPECT_FALSE(zorv_core::store::is_stopped_or_failed(s)) << json::name_of(s);
    EXPECT_TRUE(zorv_core::store::is_stopped_or_failed(S::stopped));
    EXPECT_TRUE(zorv_core::store::is_stopped_or_failed(S::failed));
    // The last name of each enumeration is checked, counting from 0: `failed` is the seventh
    // status, hence 6. Inserting or removing a name before it would shift the number.
    EXPECT_EQ(static_cast<int>(S::failed), 6);
    EXPECT_EQ(static_cast<int>(DownloadKind::site), 4);
    EXPECT_EQ(static_cast<int>(WhenDoneAction::hibernate), 4);
}

}  // namespace
