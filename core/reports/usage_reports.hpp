// Sending the anonymous usage reports: the upload of one report, the two report loops the shell
// starts once per process, and the one-shot uninstall report.
//
//   // At set-up, with the statistics and the credential store; nothing when the run is opted out.
//   usage_reports::start_loops(session, {.stats = stats, .credentials = &keys});
//
// The alive loop posts a small presence report a minute after the start and then every 15
// minutes. The daily loop first runs 20 s after the start, then every 3 hours and whenever the
// statistics are switched on: it sends the install's first-run report until one is delivered,
// afterwards one daily report per local day with the counters, and then up to five pending crash
// reports. A report goes out only while statistics have a state; every upload is bounded by a
// time limit and never retried here: the next pass tries again.
//
// The loops wait on the clock of their `ReportWorld`, so tests move time by hand.
#pragma once

#include "core/base/clock.hpp"
#include "core/base/rt.hpp"
#include "core/http/clients.hpp"
#include "core/reports/usage_payload.hpp"
#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::credentials {
class CredentialStore;
}
namespace zorv_core::manager {
class SettingsInForce;
}

namespace zorv_core::usage_reports {

// A report's JSON text may not be longer.
inline constexpr std::size_t MaxReportBytes = 4096;
inline constexpr std::chrono::seconds ReportTimeout{10};
inline constexpr std::chrono::seconds UninstallTimeout{4};
inline constexpr std::chrono::seconds AliveFirstWait{60};
inline constexpr std::chrono::seconds AliveInterval{900};
inline constexpr std::chrono::seconds DailyFirstWait{20};
inline constexpr std::chrono::seconds DailyInterval{10'800};
inline constexpr std::size_t CrashReportsPerPass = 5;

struct UploadRequest {
    std::chrono::milliseconds timeout = ReportTimeout;  // connecting and the whole exchange
    std::string endpoint{};                             // empty: nothing is sent
    stats::UsagePayload payload{};
    settings::ProxySettings proxy{};
    http::PasswordLookup passwords{};
    std::string version{};  // in the user agent "Zorv/<version>"
};

// Posts the payload as JSON, once, without following a redirect; gives the answer's status, or
// why there was none ("report too large" past MaxReportBytes, nothing connected then).
rt::Task<zorv::Expected<int>> post_report(UploadRequest request);
// Any 2xx status counts as delivered; other statuses give "the server answered <status>".
zorv::Expected<void> accepted(zorv::Expected<int> const& posted);
rt::Task<zorv::Expected<void>> send_report(UploadRequest request);

// The language of a report: the interface language in use, else the `language` setting, else
// `hint` (the state's), the first that is a supported code; "en" when none is.
std::string report_language(std::string_view in_use, std::string_view setting, std::string_view hint);

// What the loops take from outside.
struct ReportWorld {
    std::shared_ptr<clock::Clock> clock = clock::real();
    // Today's local date, "%Y-%m-%d".
    std::function<std::string()> today = &local_today;
    std::function<rt::Task<zorv::Expected<int>>(UploadRequest)> post = &post_report;
    std::string version{};  // the program's; empty: the build's
    // The statistics the reports are built from; none: nothing is reported.
    std::shared_ptr<stats::Stats> stats{};
    // Where the proxy passwords of the uploads are read; none: the proxy gets none.
    credentials::CredentialStore* credentials = nullptr;

    static std::string local_today();
};

// The steps of the daily loop, one at a time. Each report reads the settings in force (the proxy,
// the language) when it is made.
using SharedSettings = std::shared_ptr<manager::SettingsInForce const>;
rt::Task<> daily_report_step(SharedSettings settings_in_force, ReportWorld world);
rt::Task<> crash_report_step(SharedSettings settings_in_force, ReportWorld world);
// The loops; they never end (cancel their task to stop them).
rt::Task<> alive_loop(SharedSettings settings_in_force, ReportWorld world);
rt::Task<> daily_loop(SharedSettings settings_in_force, ReportWorld world);
// Starts both loops on the runtime, at most once per process; nothing when the run is opted out
// or the build has no report address. True when they were started.
bool start_loops(SharedSettings const& settings_in_force, ReportWorld world = {});

// ---- The uninstall report -------------------------------------------------------------------

// The run behind --report-uninstall: sends one uninstall report for the install in the user's
// data folder when statistics were on, within UninstallTimeout, and changes no file.
void report_uninstall_main(credentials::CredentialStore& credentials);

// The uninstall report for the data folder `data_dir`; true when the server accepted it.
// Nothing is sent without a usable state file, or when the stored settings switch statistics off.
bool report_uninstall(std::string const& endpoint, std::filesystem::path const& data_dir, std::string const& version,
                      credentials::CredentialStore& credentials, stats::SystemFacts const& facts,
                      std::chrono::milliseconds limit);

}  // namespace zorv_core::usage_reports
