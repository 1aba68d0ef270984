// The crawl's loop and its two network operations, the page fetch and the size probe.
#include "core/grabber/crawl.hpp"

#include "core/base/text.hpp"
#include "core/html/html.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <random>
#include <utility>

namespace zorv_core::grabber::crawl {

namespace {

namespace asio = boost::asio;
namespace text = zorv_core::text;

spdlog::logger& crawl_log() { return *zorv::log::logger<"zorv_core::grabber::crawl">(); }

std::string limit_text(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0) {
        return fmt::format("timed out after {} seconds", limit.count() / 1000);
    }
    return fmt::format("timed out after {} ms", limit.count());
}

bool successful(int status) { return status >= 200 && status <= 299; }

// The largest page text whose links are read on the fetching task itself (well under a
// millisecond of work); larger ones go to the blocking pool.
constexpr std::size_t InlineExtractBytes = 16 * 1024;

// A header value that may be read as text; anything else counts as absent.
std::optional<std::string_view> visible_header(http::Response const& response, std::string_view name)
{
    auto value = response.header(name);
    if (!value || !text::visible_ascii(*value)) {
        return std::nullopt;
    }
    return value;
}

using Clock = std::chrono::steady_clock;

// The text of a request that failed: the run's own once its time limit has passed (libcurl's
// words for it vary with the moment it struck), else the client's. libcurl keeps time in whole
// milliseconds on a clock of its own, so it may end a transfer a moment before the deadline.
std::string request_failure_text(http::Error const& error, Clock::time_point deadline, std::chrono::milliseconds limit)
{
    constexpr std::chrono::milliseconds Slack{10};
    if (error.kind == http::ErrorKind::timed_out && Clock::now() + Slack >= deadline) {
        return limit_text(limit);
    }
    return error.message;
}

rt::Task<PageOutcome> fetch_outcome(std::shared_ptr<http::Client const> client, RequestHeaders headers,
                                    std::string address, std::chrono::milliseconds limit)
{
    // The client ends the exchange at the deadline, head and body alike.
    auto const deadline = Clock::now() + limit;
    http::Request request{.method = http::Method::get,
                          .url = std::move(address),
                          .headers = std::move(headers.headers),
                          .origin_headers = std::move(headers.origin_headers),
                          .deadline = deadline};
    auto sending = client->send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return PageFailure{request_failure_text(sent.error(), deadline, limit)};
    }
    auto& response = *sent;
    if (!successful(response.status())) {
        co_return PageFailure{fmt::format("HTTP {}", response.status())};
    }
    auto final_address = url::parse(response.url());
    if (!final_address) {
        co_return PageFailure{final_address.error()};
    }
    if (!is_html_content_type(visible_header(response, "content-type"))) {
        co_return NotHtmlPage{std::move(*final_address), declared_size(response.header("content-length"))};
    }

    std::string body;
    while (true) {
        // The client's own wait for a piece is longer than the whole limit, so the deadline
        // decides, with one text for every way of running out of time.
        auto reading = response.next_chunk(limit + std::chrono::seconds{1});
        auto piece = co_await std::move(reading);
        if (!piece) {
            co_return PageFailure{request_failure_text(piece.error(), deadline, limit)};
        }
        if (piece->empty()) {
            break;
        }
        body.append(piece->data(), piece->size());
        if (body.size() >= MaxPageBytes) {
            // The rest of the answer is dropped with the response; a page this large is read as far
            // as it goes, not refused.
            body.resize(MaxPageBytes);
            break;
        }
    }
    response.abort();

    auto page_text = text::utf8_lossy(body);
    body = std::string{};
    std::exception_ptr failure;
    try {
        // A small page's links take less time than the trip to the blocking pool and back, so
        // they are read right here; a larger page goes to the pool and holds no worker.
        if (page_text.size() <= InlineExtractBytes) {
            auto links = zorv_core::html::extract_links(*final_address, page_text);
            co_return HtmlPage{std::move(*final_address), std::move(links)};
        }
        auto extract = [page = *final_address, text = std::move(page_text)] {
            return zorv_core::html::extract_links(page, text);
        };
        auto links = co_await rt::blocking(std::move(extract));
        co_return HtmlPage{std::move(*final_address), std::move(links)};
    } catch (...) {
        failure = std::current_exception();
    }
    if (rt::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    std::string why = "unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        why = error.what();
    } catch (...) {
    }
    co_return PageFailure{"the link extraction failed: " + why};
}

rt::Task<std::optional<std::uint64_t>> probe_size(std::shared_ptr<http::Client const> client, RequestHeaders headers,
                                                  std::string address, std::chrono::milliseconds limit)
{
    {
        http::Request head{.method = http::Method::head,
                           .url = address,
                           .headers = headers.headers,
                           .origin_headers = headers.origin_headers,
                           .ignore_content_length = true,
                           .deadline = Clock::now() + limit};
        auto sending = client->send(std::move(head));
        auto sent = co_await std::move(sending);
        if (sent && successful(sent->status())) {
            if (auto size = declared_size(sent->header("content-length"))) {
                co_return size;
            }
        }
    }
    http::Request ranged{.method = http::Method::get,
                         .url = std::move(address),
                         .headers = std::move(headers.headers),
                         .origin_headers = std::move(headers.origin_headers),
                         .ignore_content_length = true,
                         .deadline = Clock::now() + limit};
    ranged.headers.emplace_back("range", "bytes=0-0");
    auto sending = client->send(std::move(ranged));
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return std::nullopt;
    }
    auto const& response = *sent;
    if (response.status() == 206) {
        co_return content_range_total(response.header("content-range"));
    }
    if (successful(response.status())) {
        co_return declared_size(response.header("content-length"));
    }
    co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The loop's requests

using Completion = std::variant<FetchedPage, ProbedFile>;
using Outcome = std::optional<Completion>;  // none: the request was abandoned

std::string failure_text(std::exception_ptr const& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
    }
    return "unknown failure";
}

// A fetch whose task fails in a way nobody foresaw still completes, as a failed page, so that
// the loop's count of fetches in flight stays true. An abandoned one completes with nothing.
rt::Task<Outcome> fetch_child(std::shared_ptr<http::Client const> client, RequestHeaders headers, PageEntry entry,
                              std::chrono::milliseconds limit)
{
    std::exception_ptr failure;
    try {
        auto fetching = fetch_page(std::move(client), std::move(headers), entry, limit);
        auto fetched = co_await std::move(fetching);
        co_return Completion{std::move(fetched)};
    } catch (...) {
        failure = std::current_exception();
    }
    if (rt::is_cancellation(failure)) {
        co_return std::nullopt;
    }
    rt::report_failure("grabber page fetch", failure);
    co_return Completion{FetchedPage{std::move(entry), PageFailure{failure_text(failure)}}};
}

rt::Task<Outcome> probe_child(std::shared_ptr<http::Client const> client, RequestHeaders headers, GrabbedFile file,
                              std::chrono::milliseconds limit)
{
    std::exception_ptr failure;
    try {
        auto probing = probe_file(std::move(client), std::move(headers), file, limit);
        auto probed = co_await std::move(probing);
        co_return Completion{std::move(probed)};
    } catch (...) {
        failure = std::current_exception();
    }
    if (rt::is_cancellation(failure)) {
        co_return std::nullopt;
    }
    rt::report_failure("grabber size probe", failure);
    co_return Completion{ProbedFile{std::move(file), std::nullopt}};
}

// The loop's requests in flight. They run on the loop's own strand rather than as tasks of
// their own, and an ending one hands its outcome to the waiting loop by resuming it directly:
// at one request at a time, the hand-offs between threads that tasks and channels cost were a
// good part of a crawl's processor time. Each request has its own cancellation signal, emitted
// when the loop leaves. Every member but `interrupt` is called on the loop's strand.
class Children : public std::enable_shared_from_this<Children> {
public:
    explicit Children(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    void start(rt::Task<Outcome> work)
    {
        auto signal = std::make_shared<asio::cancellation_signal>();
        signals_.push_back(signal);
        auto done = [self = shared_from_this(), signal](std::exception_ptr failure, Outcome outcome) {
            std::erase(self->signals_, signal);
            if (failure || !outcome || self->abandoned_) {
                return;
            }
            self->outcomes_.push_back(std::move(*outcome));
            // Still on the strand: the waiting loop goes on right here, before this returns.
            self->wake(boost::system::error_code{}, Resume::here);
        };
        asio::co_spawn(executor_, std::move(work), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
    }

    // An outcome that has arrived, without waiting.
    std::optional<Completion> try_next()
    {
        if (outcomes_.empty()) {
            return std::nullopt;
        }
        auto next = std::move(outcomes_.front());
        outcomes_.pop_front();
        return next;
    }

    // The next outcome; none when the wait was ended by `interrupt` or by the awaiting task's
    // cancellation.
    rt::Task<std::optional<Completion>> next()
    {
        if (outcomes_.empty()) {
            auto initiate = [self = shared_from_this()](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                // The handler is stored before the slot is given ours: moving an awaitable's
                // handler after assigning its slot leaves the assignment without effect.
                self->waiter_.emplace(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr{self}](asio::cancellation_type) {
                        if (auto alive = weak.lock()) {
                            alive->wake(asio::error::operation_aborted, Resume::later);
                        }
                    });
                }
            };
            auto token = asio::as_tuple(asio::use_awaitable);
            auto waiting = asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
            auto [error] = co_await std::move(waiting);
            if (error) {
                co_return std::nullopt;
            }
        }
        co_return try_next();
    }

    // Ends a wait of `next`; from any thread.
    void interrupt()
    {
        asio::post(executor_,
                   [self = shared_from_this()] { self->wake(asio::error::operation_aborted, Resume::later); });
    }

    // Ends every request in flight; what they still deliver is dropped.
    void abandon()
    {
        abandoned_ = true;
        outcomes_.clear();
        for (auto const& signal : std::exchange(signals_, {})) {
            signal->emit(asio::cancellation_type::terminal);
        }
    }

private:
    // `here` resumes the waiting loop inside this call. `later` queues it on the strand: for a
    // call from a cancellation handler, which must not run the loop (and perhaps end it) while
    // the signal that called it is still emitting.
    enum class Resume { here, later };

    void wake(boost::system::error_code error, Resume resume)
    {
        if (!waiter_) {
            return;
        }
        auto resume_loop = [handler = std::move(*waiter_), error]() mutable { std::move(handler)(error); };
        waiter_.reset();
        if (resume == Resume::here) {
            asio::dispatch(executor_, std::move(resume_loop));
        } else {
            asio::post(executor_, std::move(resume_loop));
        }
    }

    asio::any_io_executor executor_;
    std::deque<Completion> outcomes_;
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> waiter_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
    bool abandoned_ = false;
};

// Abandons the requests still in flight whenever the loop leaves, however it leaves.
struct AbandonOnExit {
    explicit AbandonOnExit(std::shared_ptr<Children> children) : children(std::move(children)) {}
    ~AbandonOnExit() { children->abandon(); }
    AbandonOnExit(AbandonOnExit const&) = delete;
    AbandonOnExit& operator=(AbandonOnExit const&) = delete;
    std::shared_ptr<Children> children;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

bool is_html_content_type(std::optional<std::string_view> content_type)
{
    if (!content_type) {
        return true;
    }
    if (content_type->empty()) {
        return false;
    }
    auto const lower = text::ascii_lower(content_type->substr(0, 17));
    return lower.starts_with("text/html") || (content_type->size() >= 17 && lower.starts_with("application/xhtml"));
}

std::optional<std::uint64_t> declared_size(std::optional<std::string_view> value)
{
    if (!value || !text::visible_ascii(*value)) {
        return std::nullopt;
    }
    return text::parse_decimal(*value);
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value)
{
    if (!value || !text::visible_ascii(*value)) {
        return std::nullopt;
    }
    auto const slash = value->find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return text::parse_decimal(value->substr(slash + 1));
}

// ---------------------------------------------------------------------------------------------
// Fetch and probe

rt::Task<FetchedPage> fetch_page(std::shared_ptr<http::Client const> client, RequestHeaders headers, PageEntry entry,
                                 std::chrono::milliseconds limit)
{
    auto fetching = fetch_outcome(std::move(client), std::move(headers), entry.address.href(), limit);
    auto outcome = co_await std::move(fetching);
    co_return FetchedPage{std::move(entry), std::move(outcome)};
}

rt::Task<ProbedFile> probe_file(std::shared_ptr<http::Client const> client, RequestHeaders headers, GrabbedFile file,
                                std::chrono::milliseconds limit)
{
    auto const address = url::parse(file.url);
    if (!address) {
        co_return ProbedFile{std::move(file), std::nullopt};
    }
    auto probing = probe_size(std::move(client), std::move(headers), address->href(), limit);
    auto size = co_await std::move(probing);
    co_return ProbedFile{std::move(file), size};
}

// ---------------------------------------------------------------------------------------------
// The loop

rt::Task<zorv::Expected<CrawlSummary, CrawlError>> run(HeaderSet headers, CrawlSettings settings,
                                                       std::shared_ptr<http::Client const> client,
                                                       std::shared_ptr<CrawlReporter> reporter, rt::CancelToken token,
                                                       std::chrono::milliseconds request_limit)
{
    using Kind = CrawlError::Kind;
    auto parsed = url::parse(text::trim_white_space(settings.start_url));
    if (!parsed) {
        co_return zorv::unexpected(
            CrawlError{Kind::invalid_start_url, fmt::format("{}: {}", settings.start_url, parsed.error())});
    }
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->hostname().empty()) {
        co_return zorv::unexpected(CrawlError{Kind::invalid_start_url, settings.start_url});
    }
    auto const start = without_fragment(*parsed);
    std::uint32_t const max_pages = settings.max_pages == 0 ? DefaultMaxPages : settings.max_pages;
    std::size_t const concurrency = std::clamp<std::uint32_t>(settings.concurrency, 1, MaxConcurrency);
    Crawler crawler{std::move(settings), start, reporter};

    std::uint32_t pages_started = 0;
    std::size_t pages_in_flight = 0;
    std::size_t probes_in_flight = 0;
    std::uint32_t pages_explored = 0;
    std::uint32_t failures = 0;
    std::optional<std::string> current_url;
    std::optional<std::string> start_failure;

    auto const children = std::make_shared<Children>(co_await asio::this_coro::executor);
    AbandonOnExit in_flight{children};
    auto const wake_on_cancel = token.on_cancel([weak = std::weak_ptr{children}] {
        if (auto alive = weak.lock()) {
            alive->interrupt();
        }
    });
    std::minstd_rand coin_source{std::random_device{}()};
    std::bernoulli_distribution coin;

    auto copy_for = [&](url::Url const& address) {
        RequestHeaders copy{.headers = headers.base, .origin_headers = {}};
        if (sends_login(crawler.start_key(), start, address)) {
            copy.origin_headers = headers.login;
        }
        return copy;
    };
    auto progress = [&] {
        auto const budget_left = static_cast<std::size_t>(max_pages - pages_started);
        auto const queued = std::min(budget_left, crawler.page_queue().size()) + pages_in_flight;
        return CrawlProgress{.current_url = current_url,
                             .pages_explored = pages_explored,
                             .pages_queued = static_cast<std::uint32_t>(queued),
                             .files_found = crawler.files_found(),
                             .errors = failures};
    };
    auto const too_many_files = [] { return zorv::unexpected(CrawlError{Kind::too_many_files, {}}); };
    auto const cancelled = [] { return zorv::unexpected(CrawlError{Kind::cancelled, {}}); };

    while (true) {
        if (token.cancelled()) {
            co_return cancelled();
        }
        while (pages_in_flight < concurrency && pages_started < max_pages && !crawler.page_queue().empty()) {
            auto entry = std::move(crawler.page_queue().front());
            crawler.page_queue().pop_front();
            ++pages_started;
            ++pages_in_flight;
            current_url = entry.address.href();
            auto copy = copy_for(entry.address);
            children->start(fetch_child(client, std::move(copy), std::move(entry), request_limit));
        }
        while (probes_in_flight < concurrency && !crawler.probe_queue().empty()) {
            auto file = std::move(crawler.probe_queue().front());
            crawler.probe_queue().pop_front();
            ++probes_in_flight;
            auto const address = url::parse(file.url);
            auto copy = address ? copy_for(*address) : RequestHeaders{.headers = headers.base, .origin_headers = {}};
            children->start(probe_child(client, std::move(copy), std::move(file), request_limit));
        }
        reporter->progress(progress());
        if (pages_in_flight == 0 && probes_in_flight == 0) {
            break;
        }

        // Cancel or one completion, whichever comes first; when both are there, a coin decides
        // which is looked at first, so neither can starve the other.
        std::optional<Completion> done;
        bool const cancel_first = coin(coin_source);
        if (cancel_first && token.cancelled()) {
            co_return cancelled();
        }
        done = children->try_next();
        if (!done) {
            if (token.cancelled()) {
                co_return cancelled();
            }
            bool aborted = false;
            try {
                // A task whose own cancellation came earlier throws here instead of waiting.
                auto waiting = children->next();
                done = co_await std::move(waiting);
            } catch (boost::system::system_error const& error) {
                if (error.code() != asio::error::operation_aborted) {
                    throw;
                }
                aborted = true;
            }
            if (aborted || !done || (token.cancelled() && coin(coin_source))) {
                co_return cancelled();
            }
        }

        if (auto* probed = std::get_if<ProbedFile>(&*done)) {
            --probes_in_flight;
            probed->file.size = probed->size;
            crawler.add_file(std::move(probed->file));
        } else {
            auto& fetched = std::get<FetchedPage>(*done);
            auto const& entry = fetched.entry;
            --pages_in_flight;
            if (auto const* failure = std::get_if<PageFailure>(&fetched.outcome)) {
                ++failures;
                crawl_log().debug("grabber page failed url={} error={}", entry.address.href(), failure->error);
                if (entry.start) {
                    start_failure = fmt::format("{}: {}", entry.address.href(), failure->error);
                }
            } else if (auto const* other = std::get_if<NotHtmlPage>(&fetched.outcome)) {
                if (entry.start) {
                    start_failure = "the start URL is not an HTML page";
                } else if (crawler.file_types().empty() && !is_page_extension(url_extension(other->final_address))) {
                    crawler.consider_file(without_fragment(other->final_address), entry.page_address, other->size);
                }
            } else {
                auto const& page = std::get<HtmlPage>(fetched.outcome);
                ++pages_explored;
                auto final_address = without_fragment(page.final_address);
                crawler.mark_visited(final_address.href());
                crawler.handle_links(entry, final_address, page.links, max_pages - pages_started);
            }
        }
        if (crawler.too_many_files()) {
            co_return too_many_files();
        }
    }

    if (pages_explored == 0 && start_failure) {
        co_return zorv::unexpected(CrawlError{Kind::http, std::move(*start_failure)});
    }
    current_url.reset();
    auto last = progress();
    last.pages_queued = 0;
    reporter->progress(last);
    co_return CrawlSummary{
        .files_found = crawler.files_found(), .pages_explored = pages_explored, .failures = failures};
}

}  // namespace zorv_core::grabber::crawl
