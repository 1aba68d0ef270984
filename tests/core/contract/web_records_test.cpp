// The page restates the records it exchanges with the core (web/src/types.ts) and the defaults it
// falls back on (the options dialog, the queue editor, the browser's stand-in core). The member
// names, their JSON kinds and the defaults are written from the records' own descriptions to
// web/src/contract/records.json, which the page's tests compare against; this test fails when that
// file no longer matches the core, so a renamed member or a changed default cannot slip past the
// page unnoticed.
#include "core/adds/add.hpp"
#include "core/adds/requests.hpp"
#include "core/adds/zippreview.hpp"
#include "core/base/json.hpp"
#include "core/manager/add_request.hpp"
#include "core/manager/download_views.hpp"
#include "core/queues/queues.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using zorv_core::json::Value;
namespace json = zorv_core::json;
namespace settings = zorv_core::settings;
namespace manager = zorv_core::manager;
namespace queues = zorv_core::queues;
namespace adds = zorv_core::adds;
namespace engine = zorv_core::engine;
namespace store = zorv_core::store;
namespace zippreview = zorv_core::zippreview;

constexpr char const* RefreshCommand =
    "ZORV_WRITE_RECORDS=1 <build>/tests/zorv_core_tests --gtest_filter='WebRecords.*'";

std::filesystem::path contract_file()
{
    return std::filesystem::path{ZORV_TEST_SCRIPTS_DIR}.parent_path() / "web" / "src" / "contract" / "records.json";
}

template <class R>
R default_of()
{
    constexpr auto description = json_record(json::Tag<R>{});
    if constexpr (description.custom_default) {
        return description.make_default();
    } else {
        return R{};
    }
}

// The JSON kind of a member as its default record writes it; "null" marks a member that may be
// null (an optional one, absent by default).
std::string kind_of(Value const& v)
{
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

template <class R>
void add_members(Value& records)
{
    constexpr auto description = json_record(json::Tag<R>{});
    R const def = default_of<R>();
    Value members = Value::object();
    for (auto const& member : description.members) members[std::string{member.name}] = kind_of(member.to_value(def));
    records[std::string{description.name}] = std::move(members);
}

// The default download folder depends on the user's home; the file names it "<downloads>" so that
// it is the same on every machine.
void neutralise_folder(Value& v, std::string const& folder)
{
    if (v.is_string()) {
        auto const text = v.get<std::string>();
        if (!folder.empty() && text.rfind(folder, 0) == 0) v = "<downloads>" + text.substr(folder.size());
    } else if (v.is_structured()) {
        for (auto& child : v) neutralise_folder(child, folder);
    }
}

std::string contract_text()
{
    Value records = Value::object();
    add_members<manager::DownloadInfo>(records);
    add_members<queues::Queue>(records);
    add_members<queues::QueueSchedule>(records);
    add_members<queues::WhenDone>(records);
    add_members<engine::SegmentRow>(records);
    add_members<store::CompletionOptions>(records);
    add_members<manager::AddRequest>(records);
    add_members<adds::AddLinksRequest>(records);
    add_members<adds::ProbeRequest>(records);
    add_members<zippreview::ZipEntry>(records);
    add_members<zippreview::ZipListing>(records);
    add_members<settings::Settings>(records);
    add_members<settings::Category>(records);
    add_members<settings::Sounds>(records);
    add_members<settings::Quota>(records);
    add_members<settings::ProxySettings>(records);
    add_members<settings::Antivirus>(records);

    auto const def = settings::Settings::defaults();
    Value defaults = Value::object();
    defaults["Settings"] = json::to_value(def);
    neutralise_folder(defaults["Settings"], def.default_save_dir);
    defaults["Queue"] = json::to_value(queues::Queue{});

    Value file = Value::object();
    file["records"] = std::move(records);
    file["defaults"] = std::move(defaults);
    return file.dump(2) + "\n";
}

TEST(WebRecords, ThePagesCopyOfTheRecordsIsCurrent)
{
    auto const expected = contract_text();
    auto const path = contract_file();
    if (char const* write = std::getenv("ZORV_WRITE_RECORDS"); write != nullptr && std::string{write} == "1") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream{path, std::ios::binary} << expected;
    }
    std::ifstream in{path, std::ios::binary};
    std::string const stored{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    EXPECT_EQ(stored, expected) << path << " is stale; refresh it with\n  " << RefreshCommand
                                << "\nthen run npm test --prefix web and adapt the page to what changed.";
}

}  // namespace
