// The page restates every command it may call (web/src/backend/contract.ts: `Commands`, per name
// its arguments and its answer), every event it hears (`Events`) and the sentences of the coded
// notices (web/src/lib/errors.ts). The command table is written from its rows (name, how each
// runs, its argument record and that record's members with their JSON kinds, its answer), the
// events from their payload records and the notices from their codes to
// web/src/contract/commands.ts, which the page's types must satisfy under the TypeScript compiler;
// this test fails when that file no longer matches the core, so a new, renamed or removed command,
// argument, answer member, event member or notice code cannot slip past the page unnoticed.
#include "app/commands/dispatcher.hpp"
#include "app/shell/page_events.hpp"
#include "core/adds/add.hpp"
#include "core/adds/media_probes.hpp"
#include "core/adds/pending.hpp"
#include "core/adds/prefetch.hpp"
#include "core/adds/zippreview.hpp"
#include "core/base/notice_codes.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_lib::commands {
namespace {

constexpr char const* RefreshCommand =
    "ZORV_WRITE_RECORDS=1 <build>/tests/zorv_command_tests --gtest_filter='CommandContract.*'";

std::filesystem::path contract_file()
{
    return std::filesystem::path{ZORV_TEST_SCRIPTS_DIR}.parent_path() / "web" / "src" / "contract" / "commands.ts";
}

std::string_view kind_name(RowKind kind)
{
    switch (kind) {
    case RowKind::plain: return "plain";
    case RowKind::blocking: return "blocking";
    case RowKind::async: return "async";
    }
    return "plain";
}

// A member as the page must be able to send it: a member the core may go without is optional and
// of any type; the others carry the kind the core reads (a record it holds is an object, a list
// of them an array; `records` holds their members).
std::string ts_member(std::string const& name, json::Value const& kind)
{
    if (kind.is_object()) {
        if (kind.value("nullable", false)) return name + "?: unknown";
        return name + (kind.value("list", false) ? ": unknown[]" : ": object");
    }
    auto const& text = kind.get_ref<std::string const&>();
    if (text == "null") return name + "?: unknown";
    if (text == "array") return name + ": unknown[]";
    return name + ": " + text;
}

// Whether the record leaves the member out while it is empty.
bool left_out(json::Value const& shape, std::string const& member)
{
    auto const found = shape.find("leftOut");
    return found != shape.end() && std::find(found->begin(), found->end(), member) != found->end();
}

// An answer, an event's payload or a record an argument holds as the page's type must admit it:
// {kind} or {record, members: {name: kind, or the shape of the record it holds}}, with list and
// nullable. A member the core leaves out while empty is an optional member of the kind it has
// when written.
std::string ts_shape(json::Value const& shape)
{
    std::string out = "{ ";
    if (shape.contains("kind")) {
        out += "kind: \"" + shape["kind"].get<std::string>() + "\"";
    } else {
        out += "record: \"" + shape["record"].get<std::string>() + "\"; members: {";
        std::string members;
        for (auto const& [member, kind] : shape["members"].items()) {
            members += (members.empty() ? " " : "; ") + member + (left_out(shape, member) ? "?" : "") + ": " +
                       (kind.is_object() ? ts_shape(kind) : "\"" + kind.get<std::string>() + "\"");
        }
        out += members + (members.empty() ? "" : " ") + "}";
    }
    if (shape.value("list", false)) out += "; list: true";
    if (shape.value("nullable", false)) out += "; nullable: true";
    return out + " }";
}

std::string contract_text()
{
    Table table;
    register_all(table);
    std::string out =
        "// The core's commands as its command table registers them: per name, how the row runs, the\n"
        "// record of its arguments and that record's members (a member the core may go without is\n"
        "// optional), the records those members hold (`records`), and its answer: a JSON kind or a\n"
        "// record with its members' kinds (\"null\" for one the core may leave null; a member marked\n"
        "// optional is left out while empty) or the records they hold, as a list or nullable. Written\n"
        "// by the command tests (tests/app/commands/contract_test.cpp) from the types the rows read\n"
        "// and answer; do not edit. backend/contract.ts holds the page's `Commands` to it.\n"
        "export interface CoreCommands {\n";
    for (auto const& name : table.names()) {
        Row const* row = table.find(name);
        EXPECT_NE(row->args, nullptr) << name << " declares no argument record";
        std::string record = "unknown";
        std::string members;
        std::string records;
        if (row->args != nullptr) {
            auto const shape = row->args();
            record = shape["record"].get<std::string>();
            for (auto const& [member, kind] : shape["members"].items()) {
                members += (members.empty() ? " " : "; ") + ts_member(member, kind);
                if (kind.is_object()) records += (records.empty() ? " " : "; ") + member + ": " + ts_shape(kind);
            }
        }
        out += "  " + name + ": {\n    kind: \"" + std::string{kind_name(row->kind)} + "\";\n    args: \"" + record +
               "\";\n    members: {" + members + (members.empty() ? "" : " ") + "};\n    records: {" + records +
               (records.empty() ? "" : " ") + "};\n    answer: " + ts_shape(row->answer()) + ";\n  };\n";
    }
    out += "}\n\n";
    out +=
        "// The events the core sends, per name the record of its payload as above (\"null\" for one\n"
        "// that carries nothing). backend/contract.ts holds the page's `Events` to it.\n"
        "export interface CoreEvents {\n";
    for (auto const& event : shell::page_events()) {
        out += "  \"" + std::string{event.name} + "\": " + ts_shape(event.payload()) + ";\n";
    }
    out += "}\n\n";
    // Both as a type, for the compiler to hold the page's table of sentences to the codes, and as
    // a value, for the page's tests to compare each sentence's {placeholders} with the names.
    std::string notices;
    for (auto const& notice : zorv_core::notice::all()) {
        std::string names;
        for (auto const name : notice.names) names += (names.empty() ? "" : ", ") + ("\"" + std::string{name} + "\"");
        notices += "  " + std::string{notice.code} + ": [" + names + "],\n";
    }
    out +=
        "// The notices the core sends by code, with the names of the arguments their sentences take.\n"
        "// lib/errors.ts words each of them.\n"
        "export const CORE_NOTICES = {\n" +
        notices + "} as const;\nexport type CoreNotices = typeof CORE_NOTICES;\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// The records themselves, for the page's types of them.

// Each record the shape names (the shape's own, and those its members hold, through lists and
// optionals), once by name: what it writes (its members' types, and the members left out while
// empty).
void gather_records(json::Value const& shape, std::map<std::string, json::Value>& records)
{
    if (!shape.is_object() || !shape.contains("record") || !shape.contains("types")) return;
    json::Value record = json::Value::object();
    record["types"] = shape["types"];
    record["leftOut"] = shape.contains("leftOut") ? shape["leftOut"] : json::Value::array();
    auto const name = shape["record"].get<std::string>();
    auto const [found, added] = records.emplace(name, record);
    EXPECT_TRUE(added || found->second == record) << "two records that write differently are both named " << name;
    for (auto const& [member, held] : shape["members"].items()) gather_records(held, records);
}

// Whether the page's type of `type` is a union, which needs parentheses inside a list.
bool is_union(json::Value const& type)
{
    return type.is_object() && (type.contains("nullable") || type.contains("oneOf"));
}

// The page's type of a type that `json::shape_of` describes.
std::string ts_type(json::Value const& type, std::map<std::string, json::Value> const& records)
{
    if (type.is_string()) return type.get<std::string>();  // boolean, number, string, unknown
    if (type.contains("nullable")) {
        auto const inner = ts_type(type["nullable"], records);
        return inner.ends_with(" | null") ? inner : inner + " | null";  // an optional double
    }
    if (type.contains("list")) {
        auto const element = ts_type(type["list"], records);
        return (is_union(type["list"]) ? "(" + element + ")" : element) + "[]";
    }
    if (type.contains("map")) return "Record<string, " + ts_type(type["map"], records) + ">";
    if (type.contains("tuple")) {
        return "[" + ts_type(type["tuple"][0], records) + ", " + ts_type(type["tuple"][1], records) + "]";
    }
    if (type.contains("oneOf")) {
        std::string names;
        for (auto const& name : type["oneOf"])
            names += (names.empty() ? "\"" : " | \"") + name.get<std::string>() + "\"";
        return names;
    }
    auto const name = type.value("record", std::string{});
    EXPECT_TRUE(records.contains(name)) << name << " is held only where no shape of it is written (a map or a pair)";
    return name;
}

// The records `shapes` name, and the records they hold, as TypeScript interfaces in byte order of
// their names.
std::string interfaces_text(std::vector<json::Value> const& shapes)
{
    std::map<std::string, json::Value> records;
    for (auto const& shape : shapes) gather_records(shape, records);
    std::string out;
    for (auto const& [name, record] : records) {
        out += "\nexport interface " + name + " {\n";
        auto const& left_out = record["leftOut"];
        for (auto const& [member, type] : record["types"].items()) {
            bool const optional = std::find(left_out.begin(), left_out.end(), member) != left_out.end();
            out += "  " + member + (optional ? "?: " : ": ") + ts_type(type, records) + ";\n";
        }
        out += "}\n";
    }
    return out;
}

// Every record that a command takes or answers or an event carries.
std::string records_text()
{
    Table table;
    register_all(table);
    std::vector<json::Value> shapes;
    for (auto const& name : table.names()) {
        Row const* row = table.find(name);
        // An argument record is the row's own bundle of what it reads (`IdArgs`); the page names
        // it in the command table, so only the records it holds are the page's to know.
        if (row->args != nullptr) {
            auto const args = row->args();
            for (auto const& [member, held] : args["members"].items()) shapes.push_back(held);
        }
        shapes.push_back(row->answer());
    }
    for (auto const& event : shell::page_events()) shapes.push_back(event.payload());
    return "// The records the core's commands take and answer and its events carry, as the core writes\n"
           "// them: per record its members with their types (a member the core leaves out while it is\n"
           "// empty is optional). Written by the command tests (tests/app/commands/contract_test.cpp) from\n"
           "// the core's record descriptions; do not edit. The page takes the core's records from here.\n" +
           interfaces_text(shapes);
}

// The committed copy `file` (in web/src/contract/) holds `expected`; written first when asked.
void expect_current(std::string const& file, std::string const& expected)
{
    auto const path = contract_file().parent_path() / file;
    if (char const* write = std::getenv("ZORV_WRITE_RECORDS"); write != nullptr && std::string{write} == "1") {
        std::ofstream{path, std::ios::binary} << expected;
    }
    std::ifstream in{path, std::ios::binary};
    std::string const stored{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    EXPECT_EQ(stored, expected) << path << " is stale; refresh it with\n  " << RefreshCommand
                                << "\nthen run npm run typecheck --prefix web and adapt the page to what changed.";
}

struct Leaf {
    std::string name;
    std::optional<std::uint64_t> size;
};
constexpr auto json_record(json::Tag<Leaf>)
{
    return json::record<Leaf>("Leaf", json::field<&Leaf::name>("name"), json::field<&Leaf::size>("size"));
}

struct Holder {
    Leaf one;
    std::vector<Leaf> many;
    std::optional<Leaf> maybe;
    std::optional<std::vector<Leaf>> lists;
    json::Box free;
    std::vector<std::string> tags;
};
constexpr auto json_record(json::Tag<Holder>)
{
    using H = Holder;
    return json::record<H>("Holder", json::field<&H::one>("one"), json::field<&H::many>("many"),
                           json::field<&H::maybe>("maybe"), json::field<&H::lists>("lists"),
                           json::field<&H::free, json::AnyObject>("free"), json::field_unless_empty<&H::tags>("tags"));
}

// What the page's copy is written from: a member that holds a record, alone, in a list or in an
// optional, carries that record's shape; a member read by a codec of its own (free JSON) or of a
// plain type keeps its kind; the row's answer is its body's type.
TEST(CommandContract, rowsDescribeTheRecordsTheirMembersHold)
{
    Table table;
    table.plain("holder", [](Call const&, Holder const& a) -> zorv::Expected<std::optional<Holder>> { return a; });
    Row const* row = table.find("holder");
    ASSERT_NE(row, nullptr);
    auto const leaf = [](std::string_view held) {
        auto shape = json::parse(R"({"record":"Leaf","members":{"name":"string","size":"null"},)"
                                 R"("types":{"name":"string","size":{"nullable":"number"}}})")
                         .value();
        if (held.find("list") != std::string_view::npos) shape["list"] = true;
        if (held.find("nullable") != std::string_view::npos) shape["nullable"] = true;
        return shape.dump();
    };
    auto const expected = json::parse(
        R"({"record":"Holder","leftOut":["tags"],"members":{"one":)" + leaf("alone") + R"(,"many":)" + leaf("list") +
        R"(,"maybe":)" + leaf("nullable") + R"(,"lists":)" + leaf("list, nullable") +
        R"(,"free":"object","tags":"array"},)"
        R"("types":{"one":{"record":"Leaf"},"many":{"list":{"record":"Leaf"}},"maybe":{"nullable":{"record":"Leaf"}},)"
        R"("lists":{"nullable":{"list":{"record":"Leaf"}}},"free":{"map":"unknown"},"tags":{"list":"string"}}})");
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(row->args(), *expected);
    auto answer = *expected;
    answer["nullable"] = true;
    EXPECT_EQ(row->answer(), answer);
    // The page's type of it: the records held, with list and nullable; the member left out while
    // empty is optional.
    EXPECT_EQ(
        ts_shape(row->args()),
        R"({ record: "Holder"; members: { free: "object"; lists: { record: "Leaf"; members: { name: "string"; )"
        R"(size: "null" }; list: true; nullable: true }; many: { record: "Leaf"; members: { name: "string"; )"
        R"(size: "null" }; list: true }; maybe: { record: "Leaf"; members: { name: "string"; size: "null" }; )"
        R"(nullable: true }; one: { record: "Leaf"; members: { name: "string"; size: "null" } }; tags?: "array" } })");
    // The page's types of the records: each once, the held ones by name, with lists, optionals,
    // free objects and the member left out while empty.
    EXPECT_EQ(interfaces_text({row->args()}), R"(
export interface Holder {
  free: Record<string, unknown>;
  lists: Leaf[] | null;
  many: Leaf[];
  maybe: Leaf | null;
  one: Leaf;
  tags?: string[];
}

export interface Leaf {
  name: string;
  size: number | null;
}
)");
}

enum class Shade { light, dark };
constexpr std::array<std::string_view, 2> json_names(Shade) { return {"light", "dark"}; }

struct Kinds {
    Shade shade = Shade::light;
    std::vector<std::pair<double, double>> spans;
    std::map<std::string, std::string> labels;
    std::optional<double> seconds;
    json::Box any;
};
constexpr auto json_record(json::Tag<Kinds>)
{
    return json::record<Kinds>("Kinds", json::field<&Kinds::shade>("shade"), json::field<&Kinds::spans>("spans"),
                               json::field<&Kinds::labels>("labels"), json::field<&Kinds::seconds>("seconds"),
                               json::field<&Kinds::any>("any"));
}

// Each member's type is its codec's: a closed set is its names, a pair a tuple, a map a record of
// names, a double a number that is null when it is not finite (so an optional one is no more
// nullable), free JSON unknown.
TEST(CommandContract, theTypesOfARecordsMembersAreTheirCodecs)
{
    EXPECT_EQ(interfaces_text({json::shape_of<Kinds>()}), R"(
export interface Kinds {
  any: unknown;
  labels: Record<string, string>;
  seconds: number | null;
  shade: "light" | "dark";
  spans: [number | null, number | null][];
}
)");
}

TEST(CommandContract, ThePagesCopyOfTheCommandsIsCurrent) { expect_current("commands.ts", contract_text()); }

// The page's types of the records, so that a member renamed, added or given another type in the
// core fails the page's type check wherever the page reads or sends it.
TEST(CommandContract, ThePagesTypesOfTheRecordsAreCurrent) { expect_current("records.ts", records_text()); }

// The page says the core's fixed sentences in the user's language by their English words: each
// sentence of the core that a window's command may fail with stands in the page's table as the
// core writes it, so that rewording one here fails this test rather than leaving it English there.
TEST(CommandContract, ThePageKnowsTheCoresFixedSentencesAsTheyAreWritten)
{
    auto const path = std::filesystem::path{ZORV_TEST_SCRIPTS_DIR}.parent_path() / "web" / "src" / "lib" / "errors.ts";
    std::ifstream in{path, std::ios::binary};
    std::string const page{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    ASSERT_FALSE(page.empty()) << path;
    std::string_view const sentences[] = {
        zorv_core::adds::PausedRefusal,      zorv_core::adds::OfferExpired,           zorv_core::adds::ListExpired,
        zorv_core::adds::ManagerClosed,      zorv_core::manager::NoSuchDownload,      zorv_core::manager::StillStopping,
        zorv_core::manager::DownloadRemoved, zorv_core::zippreview::NotDownloadedYet, zorv_core::adds::LinkToAPage,
        zorv_core::adds::NoAnswerInTime,     zorv_core::adds::WebPageInsteadOfFile,
    };
    for (auto const sentence : sentences) {
        EXPECT_NE(page.find("mark(\"" + std::string{sentence} + "\")"), std::string::npos) << sentence;
    }
}

}  // namespace
}  // namespace zorv_lib::commands
