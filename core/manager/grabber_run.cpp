// A grabber run from its start to its end: the checks and the set-up of `start_run`, the sink
// the crawl reports to, and the task that closes the run's state.
#include "core/base/text.hpp"
#include "core/http/auth.hpp"
#include "core/http/clients.hpp"
#include "core/http/headers.hpp"
#include "core/manager/download_source.hpp"
#include "core/manager/grabber_task.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/session.hpp"
#include "core/pac/load.hpp"
#include "core/settings/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace zorv_core::grabber_task {

namespace {

using grabber::runs::Run;
using manager::ManagerCore;
using manager::ManagerEvent;
using manager::Session;

// The deepest a run follows links on the start site and on other sites.
constexpr std::uint32_t MaxRunDepth = 20;
constexpr std::uint32_t MaxOtherSitesDepth = 5;

constexpr std::string_view PageAccept = "text/html,application/xhtml+xml,*/*;q=0.8";

std::uint64_t kib_to_bytes(std::uint64_t kib)
{
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return kib > most / 1024 ? most : kib * 1024;
}

std::vector<std::string> without_blank(std::vector<std::string> const& patterns)
{
    std::vector<std::string> kept;
    for (auto const& pattern : patterns) {
        if (!text::trim_white_space(pattern).empty()) kept.push_back(pattern);
    }
    return kept;
}

// Closes the run's state when the crawl is over and tells the front end: a crawl that failed as
// a whole counts one error more and raises a toast (under the state's lock, as the window reads
// both together); the last change event goes out after the lock, outside the sink's limit.
void close_run(Session& session, Run& run, std::uint64_t id, std::optional<std::string> failure)
{
    {
        std::lock_guard lock{run.mutex};
        run.state.running = false;
        run.state.done = true;
        run.state.current_url.reset();
        if (failure) {
            ++run.state.errors;
            session.send(ManagerEvent::Toast{.message = fmt::format("Grabber: {}", *failure), .level = "error"});
        }
    }
    session.send(ManagerEvent::GrabberChanged{.id = id});
}

// The run's one task. It is spawned without the run's token: the crawl watches that token itself
// and ends with `cancelled`, after which this task still has to close the state.
rt::Task<void> run_task(crawl::HeaderSet headers, crawl::CrawlSettings settings,
                        std::shared_ptr<zorv_core::http::Client const> client, std::shared_ptr<GrabberSink> sink,
                        rt::CancelToken token, std::shared_ptr<Run> run, std::shared_ptr<Session> session,
                        std::uint64_t id, std::chrono::milliseconds request_limit)
{
    std::exception_ptr escaped;
    std::optional<std::string> failure;
    try {
        auto result = co_await crawl::run(std::move(headers), std::move(settings), std::move(client), std::move(sink),
                                          std::move(token), request_limit);
        if (!result && result.error().kind != crawl::CrawlError::Kind::cancelled) failure = result.error().text();
    } catch (...) {
        escaped = std::current_exception();
    }
    // A run that ends any other way (the runtime stopping, a fault) is closed all the same, so the
    // window never waits for it; the fault goes on to the runtime's log.
    close_run(*session, *run, id, std::move(failure));
    if (escaped) std::rethrow_exception(escaped);
}

}  // namespace

crawl::CrawlSettings crawl_settings(GrabberProject const& project, url::Url const& start)
{
    return crawl::CrawlSettings{
        .start_url = start.href(),
        .include_patterns = without_blank(project.include_patterns),
        .exclude_patterns = without_blank(project.exclude_patterns),
        .file_types = crawl::normalize_file_types(project.file_types),
        .min_size = kib_to_bytes(project.min_size_kb),
        .max_size = kib_to_bytes(project.max_size_kb),
        .depth = std::min(project.depth, MaxRunDepth),
        .other_sites_depth = std::min(project.other_sites_depth, MaxOtherSitesDepth),
        .max_pages = project.max_pages,
        .concurrency = std::clamp(project.concurrency, std::uint32_t{1}, crawl::MaxConcurrency),
        .same_site_only = project.same_site_only,
        .has_size_limit = project.min_size_kb != 0 || project.max_size_kb != 0,
    };
}

crawl::HeaderSet run_headers(GrabberProject const& project, settings::Settings const& settings)
{
    crawl::HeaderSet set;
    set.base = http::request_headers(settings.effective_user_agent(), std::nullopt, {});
    http::set_header(set.base, "accept", std::string{PageAccept});
    // A cookie text that cannot be a header value is left out without a word: the run still starts.
    if (project.cookies && http::valid_header_value(*project.cookies)) {
        set.login.emplace_back("cookie", *project.cookies);
    }
    if (project.user && !project.user->empty()) {
        auto const login = *project.user + ":" + project.password.value_or("");
        set.login.emplace_back("authorization", "Basic " + http::base64(login));
    }
    return set;
}

GrabberSink::GrabberSink(std::shared_ptr<Run> run, std::uint64_t id, clock::Clock const& clock, SendEvent send,
                         std::chrono::milliseconds interval)
    : run_{std::move(run)}, id_{id}, clock_{clock}, send_{std::move(send)}, interval_{interval}, last_sent_{clock.now()}
{
}

void GrabberSink::file_found(zorv_core::grabber::records::GrabbedFile file)
{
    run_->add_file(file);
    notify();
}

void GrabberSink::progress(zorv_core::grabber::records::CrawlProgress const& progress)
{
    {
        std::lock_guard lock{run_->mutex};
        run_->state.current_url = progress.current_url;
        run_->state.pages_explored = progress.pages_explored;
        run_->state.pages_queued = progress.pages_queued;
        run_->state.errors = progress.errors;
    }
    notify();
}

void GrabberSink::notify()
{
    {
        std::lock_guard lock{time_mutex_};
        auto const now = clock_.now();
        if (now - last_sent_ < interval_) return;
        last_sent_ = now;
    }
    send_(ManagerEvent::GrabberChanged{.id = id_});
}

rt::Task<zorv::Expected<std::uint64_t>> start_run(std::shared_ptr<ManagerCore> manager, GrabberProject project,
                                                  std::chrono::milliseconds request_limit)
{
    std::shared_ptr<Session> const session{manager, &manager->session()};
    if (auto may = manager->may_start_work(); !may) co_return zorv::unexpected(may.error());
    auto start = url::parse(text::trim_white_space(project.start_url));
    if (!start) co_return zorv::unexpected(std::string{"enter a valid start address (http:// or https://)"});
    if (start->scheme() != "http" && start->scheme() != "https") {
        co_return zorv::unexpected(std::string{"the start page must be an http:// or https:// address"});
    }
    auto settings = session->settings();
    auto client = co_await http::client_for_url_async(
        manager->clients(), settings, manager::proxy_password_lookup(&manager->credentials()), pac::loader());
    if (!client) co_return zorv::unexpected(std::move(client.error()));
    auto headers = run_headers(project, settings);
    auto run_settings = crawl_settings(project, *start);

    auto const id = manager->grabber_runs().next_id();
    auto run = std::make_shared<Run>();
    run->state.id = id;
    auto const token = run->token;
    manager->grabber_runs().put(id, run);
    auto send = [session](ManagerEvent event) { session->send(std::move(event)); };
    auto sink = std::make_shared<GrabberSink>(run, id, session->clock(), std::move(send));
    auto task = run_task(std::move(headers), std::move(run_settings), std::move(*client), std::move(sink), token,
                         std::move(run), session, id, request_limit);
    session->runtime().spawn(std::move(task));
    co_return id;
}

void stop_run(grabber::runs::Registry& runs, std::uint64_t id) { runs.cancel(id); }

namespace {

class ManagerGrabberRuns final : public GrabberRuns {
public:
    explicit ManagerGrabberRuns(std::shared_ptr<ManagerCore> manager) : manager_{std::move(manager)} {}

    rt::Task<zorv::Expected<std::uint64_t>> start(GrabberProject project) override
    {
        return start_run(manager_, std::move(project));
    }
    void stop(std::uint64_t id) override { stop_run(manager_->grabber_runs(), id); }
    std::shared_ptr<std::string const> state_json(std::uint64_t id) const override
    {
        return manager_->grabber_runs().state_json(id);
    }

private:
    std::shared_ptr<ManagerCore> manager_;
};

}  // namespace

std::shared_ptr<GrabberRuns> grabber_runs(std::shared_ptr<ManagerCore> manager)
{
    return std::make_shared<ManagerGrabberRuns>(std::move(manager));
}

}  // namespace zorv_core::grabber_task
