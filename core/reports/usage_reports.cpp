#include "core/reports/usage_reports.hpp"

#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/settings/settings_service.hpp"
#include "core/stats/state.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "platform/folders.hpp"
#include "platform/local_time.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

#include <zorv/build_config.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

namespace zorv_core::usage_reports {

// The reports carry what the statistics state holds.
using stats::build_payload;
using stats::Environment;
using stats::load_state;
using stats::log_name;
using stats::opt_out_reason;
using stats::StateFileName;
using stats::Stats;
using stats::StatsEvent;
using stats::system_facts;
using stats::SystemFacts;
using stats::to_json;
using stats::UsagePayload;

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

spdlog::logger& stats_log() { return *zorv::log::logger<"zorv_core::stats">(); }

std::string version_of(ReportWorld const& world)
{
    return world.version.empty() ? std::string{zorv::build::Version} : world.version;
}

// An upload of `payload` with the report address, the proxy settings in force and the credential
// store for proxy passwords.
UploadRequest upload_for(manager::SettingsInForce const& settings_in_force, ReportWorld const& world,
                         Stats const& stats, UsagePayload payload, std::string version)
{
    UploadRequest request;
    request.timeout = ReportTimeout;
    request.endpoint = stats.endpoint();
    request.payload = std::move(payload);
    request.proxy = settings_in_force.settings().proxy;
    if (world.credentials != nullptr) request.passwords = http::password_lookup(*world.credentials);
    request.version = std::move(version);
    return request;
}

std::string language_for(manager::SettingsInForce const& settings_in_force, Stats const& stats, std::string_view hint)
{
    return report_language(stats.ui_language(), settings_in_force.settings().language, hint);
}

// Waits `d` on the clock, or less when the wake-up signal comes: the signal cancels this wait's
// own token, so an idle loop sleeps once per pass.
rt::Task<> wait_or_woken(clock::Clock& clock, clock::Clock::duration d, Stats& stats)
{
    rt::CancelToken woken;
    if (!stats.begin_wait(woken)) co_return;
    struct EndWait {
        Stats& stats;
        ~EndWait() { stats.end_wait(); }
    } const end{stats};
    try {
        co_await clock.sleep(d, woken);
    } catch (boost::system::system_error const&) {
        // Only the wake-up ends the wait early without ending the loop; a cancelled task stops.
        if (!woken.cancelled()) throw;
    }
}

rt::Task<zorv::Expected<void>> send_with(ReportWorld const& world, UploadRequest request)
{
    auto posted = co_await world.post(std::move(request));
    co_return accepted(posted);
}

}  // namespace

// ---- Upload ----------------------------------------------------------------------------------

rt::Task<zorv::Expected<int>> post_report(UploadRequest request)
{
    auto body = to_json(request.payload);
    if (body.size() > MaxReportBytes) co_return zorv::unexpected(std::string{"report too large"});
    if (request.endpoint.empty())
        co_return zorv::unexpected(std::string{"this build has no address for usage reports"});

    http::ClientOptions options;
    options.connect_timeout =
        std::max(std::chrono::seconds{1}, std::chrono::duration_cast<std::chrono::seconds>(request.timeout));
    if (!request.passwords) {
        request.passwords = [](std::string const&, credentials::ProxyBinding const&) -> std::optional<std::string> {
            return std::nullopt;
        };
    }
    auto built = http::build_client(options, request.proxy, request.passwords);
    if (!built) co_return zorv::unexpected(built.error());
    auto client = http::Client::create(options);
    if (!client) co_return zorv::unexpected(fmt::format("cannot create HTTP client: {}", client.error()));

    http::Request post{
        .method = http::Method::post,
        .url = request.endpoint,
        .headers = {{"user-agent", fmt::format("Zorv/{}", request.version)}, {"content-type", "application/json"}},
        .body = std::move(body),
        .follow_redirects = false};
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, request.timeout};
    auto exchange = (*client)->send(std::move(post));
    auto raced = co_await (std::move(exchange) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        co_return zorv::unexpected(fmt::format(
            "no answer within {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
    }
    auto& answer = std::get<0>(raced);
    if (!answer) co_return zorv::unexpected(answer.error().message);
    // The body is never read: dropping the answer ends the exchange.
    co_return answer->status();
}

zorv::Expected<void> accepted(zorv::Expected<int> const& posted)
{
    if (!posted) return zorv::unexpected(posted.error());
    if (*posted < 200 || *posted > 299) return zorv::unexpected(fmt::format("the server answered {}", *posted));
    return {};
}

rt::Task<zorv::Expected<void>> send_report(UploadRequest request)
{
    auto posted = co_await post_report(std::move(request));
    co_return accepted(posted);
}

std::string report_language(std::string_view in_use, std::string_view setting, std::string_view hint)
{
    for (auto const code : {in_use, setting, hint}) {
        if (auto const supported = settings::supported_language(code)) return std::string{*supported};
    }
    return "en";
}

std::string ReportWorld::local_today()
{
    auto const tm = zorv_platform::local_time(std::chrono::system_clock::now());
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// ---- The loops -------------------------------------------------------------------------------

rt::Task<> daily_report_step(SharedSettings settings_in_force, ReportWorld world)
{
    auto const stats = world.stats;
    if (!stats) co_return;
    auto const today = world.today();
    auto const facts = stats->facts();
    auto const state = stats->snapshot();
    if (!facts || !state) co_return;
    StatsEvent event = StatsEvent::first_run;
    if (state->first_run_sent) {
        // A last day later than today (a clock set back) gives a daily report too.
        if (state->last_day == today) co_return;
        event = StatsEvent::daily;
    }
    auto payload =
        build_payload(*state, event, version_of(world), *facts, language_for(*settings_in_force, *stats, state->lang));
    auto request = upload_for(*settings_in_force, world, *stats, std::move(payload), version_of(world));
    auto const sent = co_await send_with(world, std::move(request));
    if (!sent) {
        stats_log().debug("usage statistics: {} not sent ({}); trying again later", log_name(event), sent.error());
        co_return;
    }
    stats_log().debug("usage statistics: {} sent", log_name(event));
    auto mark = [stats, today, copy = *state, daily = event == StatsEvent::daily] {
        stats->mark_sent(today, copy, daily);
    };
    co_await rt::blocking(std::move(mark));
}

rt::Task<> crash_report_step(SharedSettings settings_in_force, ReportWorld world)
{
    auto const stats = world.stats;
    if (!stats) co_return;
    auto const facts = stats->facts();
    auto const state = stats->snapshot();
    if (!facts || !state) co_return;
    auto list = [folder = stats->crashes_folder()] { return crash::list_pending(folder); };
    auto const files = co_await rt::blocking(std::move(list));
    if (files.empty()) co_return;

    auto const language = language_for(*settings_in_force, *stats, state->lang);
    std::size_t sent = 0;
    auto const remove = [](fs::path const& file) {
        std::error_code ignored;
        fs::remove(file, ignored);
    };
    for (std::size_t i = 0; i < files.size() && i < CrashReportsPerPass; ++i) {
        auto const& file = files[i];
        auto read = [file] { return crash::read_pending(file); };
        auto const report = co_await rt::blocking(std::move(read));
        if (!report) {
            remove(file);
            continue;
        }
        auto payload = build_payload(*state, StatsEvent::crash, report->app, *facts, language);
        payload.crash = report->crash;
        // Scrubbed when it was written; again here, so that a file from an older version, or one
        // put there by hand, still sends no address or path.
        payload.crash->message = crash::truncate_chars(crash::scrub_text(report->crash.message), crash::MaxMessage);
        payload.crash->thread = crash::truncate_chars(crash::scrub_text(report->crash.thread), crash::MaxThread);
        auto request = upload_for(*settings_in_force, world, *stats, std::move(payload), version_of(world));
        auto const posted = co_await world.post(std::move(request));
        if (!posted) {
            stats_log().debug("usage statistics: crash report not sent ({}); trying again later", posted.error());
            break;
        }
        int const status = *posted;
        if (status >= 200 && status <= 299) {
            remove(file);
            ++sent;
        } else if (status >= 400 && status <= 499 && status != 408 && status != 429) {
            stats_log().debug("usage statistics: crash report refused ({}); deleted", status);
            remove(file);
        } else {
            stats_log().debug("usage statistics: crash report not sent (the server answered {}); trying again later",
                              status);
            break;
        }
    }
    if (sent > 0) stats_log().debug("usage statistics: {} crash report(s) sent", sent);
}

rt::Task<> alive_loop(SharedSettings settings_in_force, ReportWorld world)
{
    auto const stats = world.stats;
    if (!stats) co_return;
    co_await world.clock->sleep(AliveFirstWait);
    while (true) {
        auto const facts = stats->facts();
        auto const state = stats->snapshot();
        if (facts && state) {
            auto payload = build_payload(*state, StatsEvent::alive, version_of(world), *facts,
                                         language_for(*settings_in_force, *stats, state->lang));
            auto request = upload_for(*settings_in_force, world, *stats, std::move(payload), version_of(world));
            auto const sent = co_await send_with(world, std::move(request));
            if (!sent) stats_log().trace("usage statistics: alive not sent ({})", sent.error());
        }
        co_await world.clock->sleep(AliveInterval);
    }
}

rt::Task<> daily_loop(SharedSettings settings_in_force, ReportWorld world)
{
    auto const stats = world.stats;
    if (!stats) co_return;
    co_await wait_or_woken(*world.clock, DailyFirstWait, *stats);
    while (true) {
        // The two steps run one after the other in this one task, so no two of them ever
        // overlap and no lock between them is needed.
        co_await daily_report_step(settings_in_force, world);
        co_await crash_report_step(settings_in_force, world);
        co_await wait_or_woken(*world.clock, DailyInterval, *stats);
    }
}

bool start_loops(SharedSettings const& settings_in_force, ReportWorld world)
{
    auto const stats = world.stats;
    if (!stats || stats->opt_out()) return false;
    if (stats->endpoint().empty()) {
        stats_log().debug("usage statistics: this build has no report address; no reports are sent");
        return false;
    }
    if (!stats->claim_loops()) return false;
    auto alive = alive_loop(settings_in_force, world);
    rt::spawn(std::move(alive));
    auto daily = daily_loop(settings_in_force, std::move(world));
    rt::spawn(std::move(daily));
    return true;
}

// ---- The uninstall report --------------------------------------------------------------------

namespace {

// The settings as the database holds them, read-only; none when there are none that can be read.
std::optional<settings::Settings> stored_settings(fs::path const& database)
{
    std::error_code ec;
    if (!fs::exists(database, ec)) return std::nullopt;
    // Even a read-only open of a log-mode database creates its log and shared-memory files and
    // leaves them behind, and this run changes no file. With a shared-memory file present a
    // program has (or had) the database open: read beside it without writing; without one, the
    // file is read as it stands (a log left without it is not read) and nothing is created.
    // Side files are never deleted: a running program owns them.
    bool const shared = fs::exists(database.string() + "-shm", ec);
    auto db =
        sqlite::Connection::open(database.string(), shared ? sqlite::OpenMode::Inspect : sqlite::OpenMode::Immutable);
    if (!db) return std::nullopt;
    // A running program may hold the database: wait for it a little only, the report has 4 s.
    if (!db->exec("PRAGMA busy_timeout = 500")) return std::nullopt;
    auto statement = db->prepare("SELECT value FROM kv WHERE key = 'settings'");
    if (!statement) return std::nullopt;
    auto const row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto const type = statement->column_type(0);
    if (type != sqlite::ColumnType::Text && type != sqlite::ColumnType::Blob) return std::nullopt;
    auto const text = statement->column_text(0);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto parsed = settings::from_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

bool report_uninstall(std::string const& endpoint, fs::path const& data_dir, std::string const& version,
                      credentials::CredentialStore& credentials, SystemFacts const& facts,
                      std::chrono::milliseconds limit)
{
    auto const state = load_state(data_dir / StateFileName);
    if (!state) return false;
    auto const stored = stored_settings(data_dir / store::DatabaseFileName);
    if (stored && !stored->usage_stats) return false;
    auto const settings = stored ? *stored : settings::Settings::defaults();
    auto const language = report_language("", settings.language, state->lang);

    UploadRequest request;
    request.timeout = limit;
    request.endpoint = endpoint;
    request.payload = build_payload(*state, StatsEvent::uninstall, version, facts, language);
    request.proxy = settings.proxy;
    request.passwords = http::password_lookup(credentials);
    request.version = version;

    // A runtime of its own on a thread of its own; the wait gives up a little after the limit
    // even when that thread hangs, and the process then ends and takes the thread with it.
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    try {
        std::thread sender([answer, request = std::move(request)]() mutable {
            zorv_platform::name_this_thread("uninstall-report");
            try {
                rt::Runtime runtime;
                auto upload = [request = std::move(request)]() -> rt::Task<bool> {
                    auto sent = co_await send_report(request);
                    co_return sent.has_value();
                };
                answer->set_value(runtime.spawn(std::move(upload)).wait());
            } catch (...) {
                try {
                    answer->set_value(false);
                } catch (...) {
                }
            }
        });
        sender.detach();
    } catch (std::system_error const&) {
        return false;
    }
    if (result.wait_for(limit + std::chrono::milliseconds{250}) != std::future_status::ready) return false;
    return result.get();
}

void report_uninstall_main(credentials::CredentialStore& credentials)
{
    if (auto const reason = opt_out_reason()) {
        stats_log().info("usage statistics: uninstall not reported ({})", *reason);
        return;
    }
    auto const facts = system_facts();
    if (!facts) return;
    report_uninstall(zorv::build::StatsEndpoint, zorv_platform::data_folder(zorv_platform::Environment::process()),
                     zorv::build::Version, credentials, *facts, UninstallTimeout);
}

}  // namespace zorv_core::usage_reports
