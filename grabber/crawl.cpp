// The crawl's loop and its two network operations, the page fetch and the size probe.
#include "grabber/crawl.hpp"

#include "core/base/util.hpp"
#include "grabber/html.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <random>
#include <utility>

namespace zorv_grabber::crawl {

namespace {

namespace asio = boost::asio;
namespace util = zorv_core::util;

spdlog::logger& crawl_log() { return *zorv::log::logger<"zorv_grabber::crawl">(); }

std::string limit_text(std::chrono::milliseconds limit)
{
    // Whole seconds are told in seconds and the rest in milliseconds, so nothing is rounded away:
    // 30000 ms gives "30 seconds", 1500 ms gives "1500 ms".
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
    // A value with bytes outside visible ASCII is treated like a missing header, which for a
    // content type means the page is taken as HTML by is_html_content_type.
    auto value = response.header(name);
    if (!value || !util::visible_ascii(*value)) {
        return std::nullopt;
    }
    return value;
}

// Sends the request with `deadline` raced against it: none when the deadline came first.
rt::Task<std::optional<http::Result<http::Response>>> send_within(http::Client const& client, http::Request request,
                                                                  asio::steady_timer& deadline)
{
    using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace)
    // The timer belongs to the caller and is not restarted here, so time spent on the request also
    // counts against whatever the caller races with it next.
    auto sending = client.send(std::move(request));
    auto raced = co_await (std::move(sending) || deadline.async_wait(asio::use_awaitable));
    // Index 1 is the timer's side of the race; the operator has cancelled the send by then. The
    // result has two layers: an empty optional means out of time, while a held error means the
    // request itself failed. Callers have to test them in that order.
    if (raced.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(raced));
}

rt::Task<PageOutcome> fetch_outcome(std::shared_ptr<http::Client const> client, RequestHeaders headers,
                                    std::string address, std::chrono::milliseconds limit)
{
    // One timer covers the whole fetch, from the request to the last piece of the body, so a
    // server that trickles its answer cannot stretch the limit.
    asio::steady_timer deadline{co_await asio::this_coro::executor, limit};
    http::Request request{.method = http::Method::get,
                          .url = std::move(address),
                          .headers = std::move(headers.headers),
                          .origin_headers = std::move(headers.origin_headers)};
    auto sending = send_within(*client, std::move(request), deadline);
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return PageFailure{limit_text(limit)};
    }
    if (!*sent) {
        co_return PageFailure{sent->error().message};
    }
    auto& response = **sent;
    if (!successful(response.status())) {
        co_return PageFailure{fmt::format("HTTP {}", response.status())};
    }
    // The address the response reports, not the one asked for, is what the links are read against
    // and what the crawl later marks as visited.
    auto final_address = url::parse(response.url());
    if (!final_address) {
        co_return PageFailure{final_address.error()};
    }
    // Decided from the headers, before any of the body is read. The declared length goes along, so
    // run can list the address as a file without a separate probe.
    if (!is_html_content_type(visible_header(response, "content-type"))) {
        co_return NotHtmlPage{std::move(*final_address), declared_size(response.header("content-length"))};
    }

    using namespace asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace)
    std::string body;
    while (true) {
        // The client's own wait for a piece is longer than the whole limit, so the deadline
        // decides, with one text for every way of running out of time.
        auto reading = response.next_chunk(limit + std::chrono::seconds{1});
        auto raced = co_await (std::move(reading) || deadline.async_wait(asio::use_awaitable));
        if (raced.index() == 1) {
            co_return PageFailure{limit_text(limit)};
        }
        auto& piece = std::get<0>(raced);
        if (!piece) {
            co_return PageFailure{piece.error().message};
        }
        // An empty piece marks the end of the body.
        if (piece->empty()) {
            break;
        }
        body.append(piece->data(), piece->size());
        // The piece is appended before the check, so the buffer may pass the bound by up to one
        // piece before it is cut back to exactly MaxPageBytes.
        if (body.size() >= MaxPageBytes) {
            // The rest of the answer is dropped with the response; a page this large is read as far
            // as it goes, not refused.
            body.resize(MaxPageBytes);
            break;
        }
    }
    // Both the natural end and the size bound lead here. Nothing below needs the response: the
    // text is in `body` and the address in `final_address`.
    response.abort();

    auto page_text = util::utf8_lossy(body);
    // Lets go of the raw bytes before the extraction, so a large page is not held twice; clear()
    // would keep the buffer's capacity.
    body = std::string{};
    // The exception is kept and sorted after the handler: a cancellation travels on, anything else
    // becomes a failed page.
    std::exception_ptr failure;
    try {
        // A small page's links take less time than the trip to the blocking pool and back, so
        // they are read right here; a larger page goes to the pool and holds no worker.
        if (page_text.size() <= InlineExtractBytes) {
            // The links need a statement of their own. Braces evaluate from left to right, so
            // extracting inside the initialiser would read the address after it had been moved
            // from.
            auto links = extract_links(*final_address, page_text);
            co_return HtmlPage{std::move(*final_address), std::move(links)};
        }
        // The closure owns a copy of the address and the text itself, so the work on the pool
        // borrows nothing from this coroutine; the original address is still needed for the
        // result.
        auto extract = [page = *final_address, text = std::move(page_text)] { return extract_links(page, text); };
        auto links = co_await rt::blocking(std::move(extract));
        co_return HtmlPage{std::move(*final_address), std::move(links)};
    } catch (...) {
        failure = std::current_exception();
    }
    // Passed on rather than turned into a failed page, so that fetch_and_post recognises it and
    // posts nothing.
    if (rt::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    // Stays as it is when what was thrown is not a std::exception and so has no text.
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
    // Asks with HEAD first and, when that gives no usable size, with a GET for a single byte. Each
    // request has a timer of its own, so a probe may take twice the limit: 20 seconds for a limit
    // of 10.
    auto const executor = co_await asio::this_coro::executor;
    {
        // The inner scope ends the first timer and drops the HEAD response before the second
        // request starts.
        asio::steady_timer deadline{executor, limit};
        // The address and headers are copied here because the second request may still need them;
        // that one moves them.
        http::Request head{.method = http::Method::head,
                           .url = address,
                           .headers = headers.headers,
                           .origin_headers = headers.origin_headers,
                           .ignore_content_length = true};
        auto sending = send_within(*client, std::move(head), deadline);
        auto sent = co_await std::move(sending);
        if (sent && *sent && successful((*sent)->status())) {
            // A successful answer without a readable length is not the end of the probe; it falls
            // through to the ranged request, as a refusal or a timeout does.
            if (auto size = declared_size((*sent)->header("content-length"))) {
                co_return size;
            }
        }
    }
    asio::steady_timer deadline{executor, limit};
    http::Request ranged{.method = http::Method::get,
                         .url = std::move(address),
                         .headers = std::move(headers.headers),
                         .origin_headers = std::move(headers.origin_headers),
                         .ignore_content_length = true};
    // Byte 0 alone is asked for, so a server that honours the range sends one byte and names the
    // full size in its content-range header.
    ranged.headers.emplace_back("range", "bytes=0-0");
    auto sending = send_within(*client, std::move(ranged), deadline);
    auto sent = co_await std::move(sending);
    if (!sent || !*sent) {
        co_return std::nullopt;
    }
    auto const& response = **sent;
    // A partial answer's content-length covers just the part sent, 1 for this range, so the total
    // has to come from content-range instead.
    if (response.status() == 206) {
        co_return content_range_total(response.header("content-range"));
    }
    // The server ignored the range and is answering with the whole file, so here content-length is
    // the file's size. The body is never read.
    if (successful(response.status())) {
        co_return declared_size(response.header("content-length"));
    }
    co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The loop's child tasks

using Completion = std::variant<FetchedPage, ProbedFile>;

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
// the loop's count of fetches in flight stays true. An abandoned one posts nothing.
rt::Task<> fetch_and_post(std::shared_ptr<http::Client const> client, RequestHeaders headers, PageEntry entry,
                          std::chrono::milliseconds limit, rt::Sender<Completion> done)
{
    std::exception_ptr failure;
    try {
        // The entry is passed as a copy, because the failure path below still needs it to complete
        // the page.
        auto fetching = fetch_page(std::move(client), std::move(headers), entry, limit);
        auto fetched = co_await std::move(fetching);
        done.send(Completion{std::move(fetched)});
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Silence is right here: the token is cancelled when the loop is being left, so its count of
    // pages in flight no longer matters.
    if (rt::is_cancellation(failure)) {
        co_return;
    }
    rt::report_failure("grabber page fetch", failure);
    done.send(Completion{FetchedPage{std::move(entry), PageFailure{failure_text(failure)}}});
}

rt::Task<> probe_and_post(std::shared_ptr<http::Client const> client, RequestHeaders headers, GrabbedFile file,
                          std::chrono::milliseconds limit, rt::Sender<Completion> done)
{
    std::exception_ptr failure;
    try {
        // The file is copied for the same reason as the entry above: a failed probe still has to
        // hand it back.
        auto probing = probe_file(std::move(client), std::move(headers), file, limit);
        auto probed = co_await std::move(probing);
        done.send(Completion{std::move(probed)});
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (rt::is_cancellation(failure)) {
        co_return;
    }
    rt::report_failure("grabber size probe", failure);
    // A failed probe costs the size and not the file; run adds it to the list with the size
    // unknown.
    done.send(Completion{ProbedFile{std::move(file), std::nullopt}});
}

// Cancels the tasks still in flight whenever the loop leaves, however it leaves.
struct AbandonOnExit {
    explicit AbandonOnExit(rt::CancelToken token) : children(std::move(token)) {}
    // Cancels without waiting for the tasks to end. They can outlive the loop because they own
    // their arguments and share the client.
    ~AbandonOnExit() { children.cancel(); }
    // A copy's destructor would cancel the tasks while the loop still counts on their completions.
    AbandonOnExit(AbandonOnExit const&) = delete;
    AbandonOnExit& operator=(AbandonOnExit const&) = delete;
    rt::CancelToken children;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

bool is_html_content_type(std::optional<std::string_view> content_type)
{
    // A missing type gets the benefit of the doubt and is read as HTML, while a type that is
    // present but empty is not.
    if (!content_type) {
        return true;
    }
    if (content_type->empty()) {
        return false;
    }
    // Seventeen is the length of "application/xhtml", the longer of the two prefixes, so no more
    // than that is lowered. "Text/HTML; charset=utf-8" matches by its first nine characters, and
    // parameters after the type do not matter.
    auto const lower = util::ascii_lower(content_type->substr(0, 17));
    return lower.starts_with("text/html") || (content_type->size() >= 17 && lower.starts_with("application/xhtml"));
}

std::optional<std::uint64_t> declared_size(std::optional<std::string_view> value)
{
    if (!value || !util::visible_ascii(*value)) {
        return std::nullopt;
    }
    return util::parse_decimal(*value);
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value)
{
    if (!value || !util::visible_ascii(*value)) {
        return std::nullopt;
    }
    // The total is what follows the slash: "bytes 0-0/5000" gives 5000. The range before it is not
    // checked.
    auto const slash = value->find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return util::parse_decimal(value->substr(slash + 1));
}

// ---------------------------------------------------------------------------------------------
// Fetch and probe

rt::Task<FetchedPage> fetch_page(std::shared_ptr<http::Client const> client, RequestHeaders headers, PageEntry entry,
                                 std::chrono::milliseconds limit)
{
    // href() is read before the entry is moved; the entry itself waits in this frame until the
    // outcome is there to join it.
    auto fetching = fetch_outcome(std::move(client), std::move(headers), entry.address.href(), limit);
    auto outcome = co_await std::move(fetching);
    co_return FetchedPage{std::move(entry), std::move(outcome)};
}

rt::Task<ProbedFile> probe_file(std::shared_ptr<http::Client const> client, RequestHeaders headers, GrabbedFile file,
                                std::chrono::milliseconds limit)
{
    // A file whose address does not parse comes back without a size and without any request being
    // made.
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
    auto parsed = url::parse(util::trim_white_space(settings.start_url));
    if (!parsed) {
        co_return zorv::unexpected(
            CrawlError{Kind::invalid_start_url, fmt::format("{}: {}", settings.start_url, parsed.error())});
    }
    // An address may parse and still be no place to start, such as one with another scheme or
    // without a host. The error then carries the bare address, since there is no parser message to
    // add.
    if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->hostname().empty()) {
        co_return zorv::unexpected(CrawlError{Kind::invalid_start_url, settings.start_url});
    }
    auto const start = without_fragment(*parsed);
    // Zero stands for the default. This and the concurrency are read here because the settings are
    // moved into the crawler just below.
    std::uint32_t const max_pages = settings.max_pages == 0 ? DefaultMaxPages : settings.max_pages;
    // At least one is needed: with zero, neither queue could start a task, and the loop would end
    // at once with nothing fetched.
    std::size_t const concurrency = std::clamp<std::uint32_t>(settings.concurrency, 1, MaxConcurrency);
    Crawler crawler{std::move(settings), start, reporter};

    // Counts pages taken from the queue and never goes down, which is what holds the crawl to
    // max_pages; the two counts in flight go down with each completion and hold the concurrency.
    std::uint32_t pages_started = 0;
    std::size_t pages_in_flight = 0;
    std::size_t probes_in_flight = 0;
    std::uint32_t pages_explored = 0;
    std::uint32_t failures = 0;
    std::optional<std::string> current_url;
    std::optional<std::string> start_failure;

    // Tasks are spawned under a child of the caller's token, so leaving the loop cancels them
    // without touching the caller's own.
    AbandonOnExit in_flight{token.child()};
    auto [post, completions] = rt::channel<Completion>();
    std::minstd_rand coin_source{std::random_device{}()};
    std::bernoulli_distribution coin;

    // Builds fresh headers for each request. The login headers are added only where sends_login
    // agrees for that address, so a link to elsewhere goes out with the base headers alone.
    auto copy_for = [&](url::Url const& address) {
        RequestHeaders copy{.headers = headers.base, .origin_headers = {}};
        if (sends_login(crawler.start_key(), start, address)) {
            copy.origin_headers = headers.login;
        }
        return copy;
    };
    auto progress = [&] {
        // Cannot wrap below zero, since pages are started only while pages_started is under
        // max_pages.
        auto const budget_left = static_cast<std::size_t>(max_pages - pages_started);
        // Counts the pages that can still be fetched, not the whole queue. With 100 allowed, 98
        // started, 10 queued and 3 in flight it reports min(2, 10) + 3 = 5.
        auto const queued = std::min(budget_left, crawler.page_queue().size()) + pages_in_flight;
        return CrawlProgress{.current_url = current_url,
                             .pages_explored = pages_explored,
                             .pages_queued = static_cast<std::uint32_t>(queued),
                             .files_found = crawler.files_found(),
                             .errors = failures};
    };
    auto const too_many_files = [] { return zorv::unexpected(CrawlError{Kind::too_many_files, {}}); };
    auto const cancelled = [] { return zorv::unexpected(CrawlError{Kind::cancelled, {}}); };

    // Each round fills the free places from both queues, reports, then handles one completion,
    // which may queue more pages or files for the next round.
    while (true) {
        if (token.cancelled()) {
            co_return cancelled();
        }
        while (pages_in_flight < concurrency && pages_started < max_pages && !crawler.page_queue().empty()) {
            auto entry = std::move(crawler.page_queue().front());
            crawler.page_queue().pop_front();
            ++pages_started;
            ++pages_in_flight;
            // The address and the headers are taken from the entry before it is moved into the
            // task.
            current_url = entry.address.href();
            auto copy = copy_for(entry.address);
            rt::spawn(in_flight.children,
                      fetch_and_post(client, std::move(copy), std::move(entry), request_limit, post));
        }
        // Probes have their own count, so they do not take places from pages; a concurrency of 4
        // allows up to 8 requests at a time.
        while (probes_in_flight < concurrency && !crawler.probe_queue().empty()) {
            auto file = std::move(crawler.probe_queue().front());
            crawler.probe_queue().pop_front();
            ++probes_in_flight;
            auto const address = url::parse(file.url);
            // An address that does not parse gets no login headers; probe_file will turn it down
            // before sending anything.
            auto copy = address ? copy_for(*address) : RequestHeaders{.headers = headers.base, .origin_headers = {}};
            rt::spawn(in_flight.children,
                      probe_and_post(client, std::move(copy), std::move(file), request_limit, post));
        }
        reporter->progress(progress());
        // With at least one place free for each kind, nothing in flight after the filling means
        // nothing is left to start: the probe queue is empty, and the page queue is empty or the
        // page budget spent.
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
        // Takes a completion that is already there without suspending. If the token was cancelled
        // too, this one is still handled, and the check at the head of the next round ends the
        // crawl.
        done = completions.try_receive();
        if (!done) {
            if (token.cancelled()) {
                co_return cancelled();
            }
            bool aborted = false;
            // A cancelled wait arrives as operation_aborted and becomes the ordinary cancelled
            // result; any other error is a real one and leaves run.
            try {
                done = co_await completions.receive(token);
            } catch (boost::system::system_error const& error) {
                if (error.code() != asio::error::operation_aborted) {
                    throw;
                }
                aborted = true;
            }
            // A completion may arrive together with the cancel, so the coin decides here too
            // whether it is still handled.
            if (aborted || !done || (token.cancelled() && coin(coin_source))) {
                co_return cancelled();
            }
        }

        if (auto* probed = std::get_if<ProbedFile>(&*done)) {
            // The place is given back whether or not the size was found; the file is added either
            // way.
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
                // Any failed page is counted, but only the start page's reason is kept, for the
                // case that nothing could be explored.
                if (entry.start) {
                    start_failure = fmt::format("{}: {}", entry.address.href(), failure->error);
                }
            } else if (auto const* other = std::get_if<NotHtmlPage>(&fetched.outcome)) {
                // A start page of another type is a reason to report but does not add to the count
                // of failures.
                if (entry.start) {
                    start_failure = "the start URL is not an HTML page";
                } else if (crawler.file_types().empty() && !is_page_extension(url_extension(other->final_address))) {
                    crawler.consider_file(without_fragment(other->final_address), entry.page_address, other->size);
                }
            } else {
                auto const& page = std::get<HtmlPage>(fetched.outcome);
                ++pages_explored;
                auto final_address = without_fragment(page.final_address);
                // The address a redirect led to is marked before the links are handled: if /a
                // answered as /b, a link back to /b then finds it already visited.
                crawler.mark_visited(final_address.href());
                // Handed the budget as it stands now, with the pages already in flight taken off
                // it.
                crawler.handle_links(entry, final_address, page.links, max_pages - pages_started);
            }
        }
        // Looked at after each completion, as both files and pages can add to the list; returning
        // here abandons what is in flight.
        if (crawler.too_many_files()) {
            co_return too_many_files();
        }
    }

    // Failed pages do not fail the crawl as a whole. It is an error only when no page was explored
    // and the start page left a reason; otherwise the failures are just a number in the summary.
    if (pages_explored == 0 && start_failure) {
        co_return zorv::unexpected(CrawlError{Kind::http, std::move(*start_failure)});
    }
    // Cleared so that the last report no longer names a page as being fetched.
    current_url.reset();
    auto last = progress();
    last.pages_queued = 0;
    reporter->progress(last);
    co_return CrawlSummary{
        .files_found = crawler.files_found(), .pages_explored = pages_explored, .failures = failures};
}

}  // namespace zorv_grabber::crawl
