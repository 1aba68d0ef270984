#include "app/shell/crash.hpp"

#include "core/base/json.hpp"
#include "core/base/rt.hpp"
#include "core/reports/crash.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zorv_lib::crash {
namespace {

TEST(CrashCaptureTest, aRecordIsWrittenOnlyWhileStatisticsAreOn)
{
    struct Case {
        char const* name;
        bool stats_file;
        std::map<std::string, std::string> environment;
        std::int64_t now;
        bool written;
    };
    Case const cases[] = {
        {"statistics on", true, {}, 1'700'000'000, true},
        {"statistics switched off", false, {}, 1'700'000'000, false},
        {"opted out for the run", true, {{"ZORV_NO_STATS", " TRUE "}}, 1'700'000'000, false},
        {"an opt-out variable that says no", true, {{"ZORV_NO_STATS", "0"}}, 1'700'000'000, true},
        {"self-test mode", true, {{"ZORV_SELFTEST", ""}}, 1'700'000'000, false},
        {"clock before 1970", true, {}, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zorv::test::TempFolder data;
        if (c.stats_file) std::ofstream{data.path() / "usage-stats.json"} << "{}";
        auto const environment = [&](char const* name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        };
        record(data.path(), "1.0.0", "boom", std::string{"main"}, c.now, environment);
        EXPECT_EQ(std::filesystem::exists(data.path() / "crashes"), c.written);
    }
}

TEST(CrashCaptureTest, aPayloadThatIsNoTextHasAFixedMessage)
{
    EXPECT_EQ(payload_text(std::make_exception_ptr(std::runtime_error{"bad"})), "bad");
    EXPECT_EQ(payload_text(std::make_exception_ptr(42)), "Box<dyn Any>");
}

std::vector<zorv_core::crash::PendingCrash> pending_records(std::filesystem::path const& folder)
{
    std::vector<zorv_core::crash::PendingCrash> records;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator{folder, error}) {
        std::ifstream file{entry.path()};
        std::stringstream text;
        text << file.rdbuf();
        auto record = zorv_core::json::from_text<zorv_core::crash::PendingCrash>(text.str());
        EXPECT_TRUE(record) << entry.path();
        if (record) records.push_back(std::move(*record));
    }
    return records;
}

// An exception that ends a task is a defect even though the program goes on: it leaves a scrubbed
// record naming the thread it ended on, and still reaches whoever joins the task. A cancelled task
// is no defect.
TEST(CrashCaptureTest, anExceptionThatEndsATaskLeavesARecord)
{
    namespace rt = zorv_core::rt;
    zorv::test::TempFolder data;
    std::ofstream{data.path() / "usage-stats.json"} << "{}";
    record_task_failures(data.path(), "3.1.4");
    struct Reset {
        ~Reset() { zorv_core::rt::set_failure_recorder(nullptr); }
    } const reset;

    rt::Runtime runtime;
    auto failing = []() -> rt::Task<int> {
        throw std::logic_error("no entry for /home/alice/Videos/a.mp4");
        co_return 0;
    };
    EXPECT_THROW(runtime.spawn(failing).wait(), std::logic_error);
    auto records = pending_records(data.path() / "crashes");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].app, "3.1.4");
    EXPECT_EQ(records[0].crash.message, "no entry for <path>");
    EXPECT_EQ(records[0].crash.thread, "zorv-runtime");

    auto cancelled = []() -> rt::Task<> { co_await rt::sleep(std::chrono::hours{1}); };
    auto sleeping = runtime.spawn(cancelled);
    sleeping.cancel();
    EXPECT_THROW(sleeping.wait(), boost::system::system_error);
    EXPECT_EQ(pending_records(data.path() / "crashes").size(), 1u) << "a cancellation is no defect";

    // A job on the blocking pool, with a payload that is not a std::exception.
    auto job = []() -> rt::Task<> {
        auto throwing = [] { throw 7; };
        co_await rt::blocking(std::move(throwing));
    };
    EXPECT_THROW(runtime.spawn(job).wait(), int);
    records = pending_records(data.path() / "crashes");
    ASSERT_EQ(records.size(), 2u) << "one record, although the awaiting task ended with the same exception";
    std::erase_if(records, [](auto const& r) { return r.crash.message != "Box<dyn Any>"; });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].crash.thread, "zorv-blocking");
}

}  // namespace
}  // namespace zorv_lib::crash
