#include "app/shell/crash.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/rt.hpp"
#include "core/reports/crash.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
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

// ---- Defects that end the process --------------------------------------------------------------
// Each death test forks: the child installs the capture and dies; the parent reads the folder.

class FatalCrashTest : public ::testing::Test {
protected:
    FatalCrashTest()
    {
        // The child must write into this fixture's folder, so it is forked, not started afresh.
        GTEST_FLAG_SET(death_test_style, "fast");
        ::unsetenv("ZORV_NO_STATS");
        ::unsetenv("ZORV_SELFTEST");
        std::ofstream{data.path() / "usage-stats.json"} << "{}";
    }

    std::filesystem::path crashes() const { return data.path() / "crashes"; }

    // The one file in the crashes folder, as its bytes.
    std::string only_record() const
    {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator{crashes(), error}) files.push_back(entry.path());
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        EXPECT_EQ(files[0].extension(), ".json");
        std::ifstream in{files[0], std::ios::binary};
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    zorv::test::TempFolder data;
    // Escaping is done at installation, so a version that needs it shows that it was.
    std::string const version = R"(2.0.1 "q" \)";
};

TEST_F(FatalCrashTest, terminateLeavesARecord)
{
    EXPECT_DEATH(
        {
            install(data.path(), version);
            std::terminate();
        },
        "");
    auto const records = pending_records(crashes());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].crash.message.starts_with("terminate called")) << records[0].crash.message;
    EXPECT_EQ(records[0].app, version);
}

// An abort (a failed assertion, a library's fatal error) and the breakpoint trap of GLib's
// g_error are fatal signals like the others; an exception nobody caught ends in std::terminate,
// whose record carries the exception's text and is the only one: the abort that follows it adds
// none.
TEST_F(FatalCrashTest, anAbortAndAnUncaughtExceptionEachLeaveOneRecord)
{
    struct Case {
        char const* name;
        int signal;
        char const* message;
    };
    Case const cases[] = {
        {"abort", SIGABRT, R"("message":"fatal signal 6")"},
        {"breakpoint trap", SIGTRAP, R"("message":"fatal signal 5")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(crashes());
        EXPECT_EXIT(
            {
                install(data.path(), version);
                if (c.signal == SIGABRT) std::abort();
                std::raise(c.signal);
            },
            ::testing::KilledBySignal(c.signal), "zorv: ended by a fatal signal");
        auto const text = only_record();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find(R"("thread":"main")"), std::string::npos) << text;
    }

    std::filesystem::remove_all(crashes());
    EXPECT_EXIT(
        {
            install(data.path(), version);
            // Out of a thread's function an exception goes nowhere but to std::terminate.
            std::thread throwing{[] {
                zorv_platform::name_this_thread("zorv-worker");
                throw std::runtime_error("boom");
            }};
            throwing.join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    auto const records = pending_records(crashes());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].crash.message, "terminate called after an uncaught exception: boom");
    EXPECT_EQ(records[0].crash.thread, "zorv-worker");
}

// The handler writes by hand exactly what the program's own writer gives for the same facts.
TEST_F(FatalCrashTest, aFatalSignalLeavesTheRecordTheWriterWouldGive)
{
    struct Case {
        char const* name;
        char const* thread_name;  // null: the main thread
        char const* recorded;
    };
    Case const cases[] = {
        {"named thread", "zorv-worker", "zorv-worker"},
        {"main thread", nullptr, "main"},
        {"a name of other characters", "a.b c", "unnamed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(crashes());
        EXPECT_EXIT(
            {
                install(data.path(), version);
                if (c.thread_name == nullptr) {
                    std::raise(SIGSEGV);
                }
                std::thread crashing{[&] {
                    zorv_platform::name_this_thread(c.thread_name);
                    std::raise(SIGSEGV);
                }};
                crashing.join();
            },
            ::testing::KilledBySignal(SIGSEGV), "zorv: ended by a fatal signal");
        auto const text = only_record();
        auto const parsed = zorv_core::json::from_text<zorv_core::crash::PendingCrash>(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_GT(parsed->crash.at, 1'700'000'000);
        auto const expected = zorv_core::crash::build_report("fatal signal 11", std::nullopt, std::string{c.recorded},
                                                             version, parsed->crash.at);
        EXPECT_EQ(text, zorv_core::json::to_text(expected));
    }
}

// A sink that faults while its logger holds the sink's lock: a handler that logged would wait
// on that lock for ever.
class FaultingSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(spdlog::details::log_msg const&) override { std::raise(SIGSEGV); }
    void flush_() override {}
};

TEST_F(FatalCrashTest, aFaultInsideTheLoggerStillEndsTheProcessWithItsRecord)
{
    EXPECT_EXIT(
        {
            install(data.path(), version);
            auto const log = zorv::log::target("zorv_lib");
            log->sinks().push_back(std::make_shared<FaultingSink>());
            log->critical("one line too many");
        },
        ::testing::KilledBySignal(SIGSEGV), "zorv: ended by a fatal signal");
    EXPECT_NE(only_record().find(R"("message":"fatal signal 11")"), std::string::npos);
}

TEST_F(FatalCrashTest, noRecordWhenStatisticsAreOffOrTheFolderIsFull)
{
    struct Case {
        char const* name;
        bool opted_out;
        bool stats_file;
        int present;  // records already waiting
    };
    Case const cases[] = {
        {"opted out for the run", true, true, 0},
        {"statistics switched off", false, false, 0},
        {"twenty waiting", false, true, 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(crashes());
        std::filesystem::create_directories(crashes());
        for (int i = 0; i < c.present; ++i) std::ofstream{crashes() / ("old-" + std::to_string(i) + ".json")} << "{}";
        if (!c.stats_file) std::filesystem::remove(data.path() / "usage-stats.json");
        EXPECT_EXIT(
            {
                if (c.opted_out) ::setenv("ZORV_NO_STATS", "1", 1);
                install(data.path(), version);
                std::raise(SIGSEGV);
            },
            ::testing::KilledBySignal(SIGSEGV), "zorv: ended by a fatal signal");
        EXPECT_EQ(zorv_core::crash::list_pending(crashes()).size(), static_cast<std::size_t>(c.present));
        std::ofstream{data.path() / "usage-stats.json"} << "{}";
    }
}

}  // namespace
}  // namespace zorv_lib::crash
