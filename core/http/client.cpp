// The transfer loop and the client.
//
// Map of this file:
//   CURL handle owners and global set-up
//   Signal: wakes the one coroutine that waits on a transfer, across threads, cancellable
//   Transfer: one hop's easy handle and the state the loop shares with its reader
//   TransferLoop: the thread around curl_multi_poll; adds, removes and unpauses on commands
//   Response: head and pulled body
//   Client: per-hop set-up (proxy, headers, origin-bound headers) and the redirect loop
#include "core/http/client.hpp"

#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/http/headers.hpp"
#include "platform/log.hpp"
#include "platform/sockets.hpp"

#include <curl/curl.h>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorv_core::http {

namespace {

auto const& client_log() { return zorv::log::logger<"zorv_core::http">(); }

// The transfer loop reads this much from a socket at a time.
constexpr long ReceiveBufferSize = 128 * 1024;
// The reader is woken once its batch is full (the next socket read might not fit into
// `max_chunk`), or once the first bytes it has not taken waited `WakeDelay`: a connection then
// costs one hand-off between threads per batch instead of one per piece, and a slow one still
// delivers within a tenth of a second (what a player waiting on those bytes can bear).
constexpr auto WakeDelay = std::chrono::milliseconds{80};
// A sender that paces its body sends it in pieces smaller than a socket read, each of which
// would wake the loop on its own. Once every socket read of a round was short and one of them
// belonged to a body already this long, the loop waits `Linger` before it polls again, so that
// the next round reads the pieces of several connections at once. The socket buffers hold what
// arrives meanwhile; commands still end the wait at once. Small bodies and saturated
// connections (full reads) never wait.
constexpr std::uint64_t LingerAfterBody = 1024 * 1024;
constexpr auto Linger = std::chrono::milliseconds{3};
// Pooled connections are closed after this long without use.
constexpr long PooledConnectionMaxAgeSecs = 60;
constexpr long KeepAliveIdleSecs = 30;
// How many idle connections the pool keeps (all hosts together).
constexpr long PoolSize = 128;
// How many finished transfers' handles the loop keeps for the next ones: a queue of small files
// then creates no handle per file. The connections stay with the multi handle either way.
constexpr std::size_t SpareHandles = 16;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString {
    char* text = nullptr;
    ~CurlString() { curl_free(text); }
};

void global_init()
{
    // Installs the TLS library once for the process; later calls find it done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's own socket() leaves the descriptor open across exec, and the web views start their
// processes themselves: each would hold a copy of every connection open at that moment, so a
// connection we drop stays open for the server, which keeps sending into it.
curl_socket_t open_connection_socket(void*, curlsocktype, curl_sockaddr* address)
{
    auto descriptor = zorv_platform::open_socket(address->family, address->socktype, address->protocol);
    if (!descriptor) return CURL_SOCKET_BAD;
    return *descriptor;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    CurlString text;
    if (curl_url_get(url, part, &text.text, flags) != CURLUE_OK || !text.text) return std::nullopt;
    return std::string{text.text};
}

}  // namespace

std::string_view method_name(Method method)
{
    switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::head: return "HEAD";
    }
    return "GET";
}

std::optional<Origin> origin_of(std::string_view url)
{
    auto parsed = url::parse(url);
    if (!parsed) return std::nullopt;
    return origin_of(*parsed);
}

std::optional<Origin> origin_of(url::Url const& url)
{
    auto port = url.port_or_default();
    if (!port || url.hostname().empty()) return std::nullopt;
    return Origin{text::ascii_lower(url.scheme()), text::ascii_lower(url.hostname()), *port};
}

std::optional<std::string> resolve_location(std::string const& base, std::string const& location)
{
    auto parsed = url::parse(location, std::string_view{base});
    if (!parsed) return std::nullopt;
    return parsed->href();
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Signal: one waiter at a time; a raise without a waiter is kept until the next wait, so that a
// change between the reader's check and its wait is never lost.
//
// The loop thread completes waits on executors of the readers' contexts, which may be torn down
// at any moment. A wait is therefore registered with its context (`Waits`): the context's shutdown
// takes every registered waiter and destroys it, as asio does with its own pending operations, and
// it waits out a completion the loop thread is in the middle of, so that no executor of a context
// is touched, or even destroyed, by the loop once the context is gone.

class Signal {
    struct State;

    // The waits registered on one execution context.
    class Waits : public asio::execution_context::service {
    public:
        static inline asio::execution_context::id id;

        explicit Waits(asio::execution_context& context) : asio::execution_context::service(context) {}

        // False once the context is shutting down. Called under the state's mutex.
        bool add(std::shared_ptr<State> const& state)
        {
            std::lock_guard lock{mutex_};
            if (stopped_) return false;
            state->slot = waiting_.size();
            waiting_.push_back(state);
            return true;
        }

        // Called under the state's mutex.
        void remove(State& state)
        {
            std::lock_guard lock{mutex_};
            if (stopped_) return;  // the shutdown holds the list and waits for the state's mutex
            auto const slot = state.slot;
            if (slot != waiting_.size() - 1) {
                waiting_[slot] = std::move(waiting_.back());
                waiting_[slot]->slot = slot;
            }
            waiting_.pop_back();
        }

    private:
        void shutdown() override
        {
            std::vector<std::shared_ptr<State>> waiting;
            {
                std::lock_guard lock{mutex_};
                stopped_ = true;
                waiting.swap(waiting_);
            }
            for (auto const& state : waiting) {
                std::optional<asio::any_completion_handler<void(boost::system::error_code)>> waiter;
                asio::any_io_executor executor;
                {
                    std::lock_guard lock{state->mutex};
                    if (state->waits != this) continue;  // completed meanwhile
                    state->waits = nullptr;
                    waiter = std::move(state->waiter);
                    state->waiter.reset();
                    executor = std::move(state->executor);
                }
                // Destroyed outside the lock: the waiting frame goes with the handler, and its
                // response aborts the transfer this state belongs to.
            }
        }

        std::mutex mutex_;
        bool stopped_ = false;
        std::vector<std::shared_ptr<State>> waiting_;
    };

public:
    void raise()
    {
        std::lock_guard lock{state_->mutex};
        if (!state_->waiter) {
            state_->raised = true;
            return;
        }
        state_->complete(boost::system::error_code{});
    }

    // Completes with no error at the next raise (or at once after an earlier one), with
    // operation_aborted when the wait is cancelled.
    auto async_wait()
    {
        auto token = asio::as_tuple(asio::use_awaitable);
        return asio::async_initiate<decltype(token), void(boost::system::error_code)>(Initiate{state_}, token);
    }

private:
    struct State {
        std::mutex mutex;  // guards all below
        bool raised = false;
        std::optional<asio::any_completion_handler<void(boost::system::error_code)>> waiter;
        asio::any_io_executor executor;
        Waits* waits = nullptr;  // where the waiter is registered
        std::size_t slot = 0;    // its place there; guarded by the registry's mutex

        // Called under `mutex`, which the context's shutdown also takes: the executor is used
        // and released before the context can go.
        void complete(boost::system::error_code ec)
        {
            auto handler = std::move(*waiter);
            waiter.reset();
            asio::any_io_executor target = std::move(executor);
            executor = {};
            asio::post(target, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
            target = {};
            if (auto* registry = std::exchange(waits, nullptr)) registry->remove(*this);
        }
    };

    struct Initiate {
        std::shared_ptr<State> state;
        template <class H>
        void operator()(H&& handler) const
        {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto& registry = asio::use_service<Waits>(asio::query(executor, asio::execution::context));
            std::unique_lock lock{state->mutex};
            if (state->raised) {
                state->raised = false;
                lock.unlock();
                asio::post(executor,
                           [h = std::forward<H>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                return;
            }
            if (!registry.add(state)) {
                // The context is shutting down: what is posted now is destroyed with it, not called.
                lock.unlock();
                asio::post(executor,
                           [h = std::forward<H>(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
                return;
            }
            state->waits = &registry;
            // The handler is stored before the slot is given ours: moving an awaitable's
            // handler after assigning its slot leaves the assignment without effect.
            state->executor = std::move(executor);
            state->waiter.emplace(std::forward<H>(handler));
            if (slot.is_connected()) {
                // Holds the state, not the signal: a stale call after completion finds no waiter.
                slot.assign([s = state](asio::cancellation_type) {
                    std::lock_guard l{s->mutex};
                    if (s->waiter) s->complete(asio::error::operation_aborted);
                });
            }
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---------------------------------------------------------------------------------------------
// Transfer: one hop. The easy handle and its buffers belong to the loop thread once added; the
// fields under `mutex` are shared with the reader.

struct Transfer {
    // Set up before the transfer is added; read by the loop thread afterwards.
    EasyPtr easy;
    SlistPtr header_list;
    std::string post_body;
    std::string url;
    std::size_t max_chunk = 0;
    std::shared_ptr<TransferLoop::Impl> loop;  // for aborts and unpauses
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Loop thread only: the body bytes received so far, and the largest socket read since the
    // loop last looked.
    std::uint64_t body_received = 0;
    std::size_t largest_read = 0;
    // Pinned: libcurl holds pointers to this object and to the buffers above.
    Transfer() = default;
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;
    // Hands the handle back to the loop for the next transfer.
    ~Transfer();

    std::mutex mutex;  // guards the fields below
    int status = 0;
    std::string version;
    Headers headers;
    bool head_done = false;
    std::vector<char> ready;  // received bytes the reader has not taken
    // The most `ready` holds before the sender is held back: `max_chunk`, or less for a reader
    // that takes small parts (a speed limit's share), whose buffers then stay small.
    std::size_t batch = 0;
    bool paused = false;  // the loop refused bytes because `ready` was full
    bool woken = false;   // the signal was raised for the bytes in `ready`
    // When the first bytes of `ready` the reader was not woken for arrived; none: no such bytes.
    std::optional<std::chrono::steady_clock::time_point> unwoken_since;
    bool done = false;
    std::optional<Error> failure;
    // The request went out on a kept-alive connection, and what came back before the head was
    // not an answer (garbage, nothing, a broken connection): the connection had gone bad while
    // it waited, and the request deserves one more try on a new one.
    bool stale_connection = false;
    // Stores the body in place of `ready` while the reader waits in `write_through`; `writing`
    // while the loop is inside one of its calls, which the reader waits out before it goes on.
    std::shared_ptr<BodyWriter> writer;
    bool writing = false;
    std::uint64_t written = 0;  // the bytes writers took, over the transfer's life
    // A writer stopped and its reader has not looked since: the bytes after it wait in libcurl
    // (the transfer is paused) rather than in `ready`, since a reader that comes back with a
    // writer would only have them copied twice.
    bool writer_away = false;
    std::condition_variable writer_idle;

    Signal signal;  // raised on every change above

    // Takes the writer away and waits until the loop is out of its call. Never on the loop thread.
    void detach_writer()
    {
        std::unique_lock lock{mutex};
        writer.reset();
        writer_idle.wait(lock, [&] { return !writing; });
    }
};

namespace {

// libcurl's detail text often ends with its own summary of the code ("Failed to connect to h port
// 1 after 0 ms: Couldn't connect to server"); put together naively the summary is said twice.
std::string without_summary(std::string_view details, std::string_view summary)
{
    details = text::trim_spaces(details);
    if (details == summary) return {};
    if (details.size() > summary.size() + 2 && details.ends_with(summary) &&
        details.substr(details.size() - summary.size() - 2, 2) == ": ") {
        details.remove_suffix(summary.size() + 2);
    }
    return std::string{details};
}

// A refused or unreachable connection is best said by the system's reason and where it went:
// "Connection refused (127.0.0.1 port 8080)". The timing libcurl adds says nothing to a user.
std::optional<std::string> connect_failure(std::string_view details, long os_errno)
{
    if (os_errno <= 0) return std::nullopt;
    std::string reason = std::error_code{static_cast<int>(os_errno), std::generic_category()}.message();
    constexpr std::string_view Lead = "Failed to connect to ";
    if (details.starts_with(Lead)) {
        auto where = details.substr(Lead.size());
        if (auto const after = where.find(" after "); after != std::string_view::npos) where = where.substr(0, after);
        if (!where.empty()) return fmt::format("{} ({})", reason, where);
    }
    if (details.empty()) return reason;
    return fmt::format("{}: {}", reason, details);
}

// The codes of an answer that could not be read as HTTP, or of a connection that broke before
// the answer came.
bool is_unreadable_answer(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // "Received HTTP/0.9 when not allowed"
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return true;
    default: return false;
    }
}

Error error_from_code(CURLcode code, char const* details, long os_errno)
{
    std::string message = curl_easy_strerror(code);
    auto const extra = without_summary(details ? std::string_view{details} : std::string_view{}, message);
    if (code == CURLE_COULDNT_CONNECT) {
        if (auto said = connect_failure(extra, os_errno)) message = std::move(*said);
    } else if (!extra.empty() && message.find(extra) == std::string::npos) {
        message += ": ";
        message += extra;
    }
    ErrorKind kind = ErrorKind::transport;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: kind = ErrorKind::timed_out; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: kind = ErrorKind::tls_certificate; break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: kind = ErrorKind::build_request; break;
    default: break;
    }
    return {kind, std::move(message)};
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::string_view line{data, size * count};
    {
        std::lock_guard lock{t->mutex};
        if (t->head_done) return line.size();  // trailers: the head the reader sees stays as it was
        if (line.starts_with("HTTP/")) {
            // A status line: a new answer begins (after a 1xx, for instance).
            t->headers.clear();
            t->status = 0;
            auto space = line.find(' ');
            t->version = std::string{line.substr(5, space == std::string_view::npos ? 0 : space - 5)};
            if (space != std::string_view::npos) {
                std::string_view code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), t->status);
            }
            return line.size();
        }
        std::string_view content = text::trim_spaces(line);
        if (content.empty()) {
            if (t->status >= 200) t->head_done = true;
        } else if (auto colon = content.find(':'); colon != std::string_view::npos) {
            t->headers.emplace_back(text::ascii_lower(text::trim_spaces(content.substr(0, colon))),
                                    std::string{text::trim_spaces(content.substr(colon + 1))});
            return line.size();
        } else {
            return line.size();
        }
    }
    t->signal.raise();
    return line.size();
}

// Has the loop wake the reader of `t` after `WakeDelay` unless it was woken meanwhile. Loop thread only.
void remind_later(Transfer& t);

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t const whole = size * count;
    t->body_received += whole;
    t->largest_read = std::max(t->largest_read, whole);
    bool wake = false;
    bool remind = false;
    bool pause = false;
    std::size_t n = whole;
    std::unique_lock lock{t->mutex};
    // Bytes held for the reader come first: a writer is only ever given the ones after them.
    if (t->writer && t->ready.empty()) {
        auto writer = t->writer;
        t->writing = true;
        lock.unlock();
        auto const taken = writer->write({data, n});
        lock.lock();
        t->writing = false;
        t->writer_idle.notify_all();
        auto const took = std::min(taken.bytes, n);
        t->head_done = true;
        t->written += took;
        data += took;
        n -= took;
        if (taken.stop || n > 0 || !t->writer) {
            t->writer_away = t->writer != nullptr && n == 0;
            t->writer.reset();
            wake = t->woken = true;
            t->unwoken_since.reset();
        }
        // What the writer left goes to `ready`, which nobody filled meanwhile: while the loop is
        // inside a writer's call, its reader waits.
        if (n > 0) t->ready.insert(t->ready.end(), data, data + n);
        lock.unlock();
        writer.reset();  // not under the transfer's lock: the writer's owner may go with it
        if (wake) t->signal.raise();
        return whole;
    }
    if (t->writer_away && t->ready.empty()) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->ready.empty() && t->ready.size() + n > t->batch) {
        // The reader has not taken the last chunk: hold the sender back until it does.
        pause = t->paused = true;
        wake = !std::exchange(t->woken, true);
        t->unwoken_since.reset();
    } else {
        // The reader takes everything that is ready whenever it looks, so it is woken once
        // for what it will take, not once per socket read.
        bool const first = !t->head_done;
        t->head_done = true;
        // Both buffers of the transfer (this one and the reader's, which trade places at
        // each take) grow to what the connection's batches need and are reused from then on:
        // a slow connection, whose batches are cut short by `WakeDelay`, keeps small ones.
        auto const needed = t->ready.size() + n;
        if (needed > t->ready.capacity()) {
            // Grown as a vector grows, but never past the batch: doubling 300 KiB would
            // reserve 600 KiB for a batch of 512 KiB.
            t->ready.reserve(std::max(needed, std::min(2 * t->ready.capacity(), t->batch)));
        }
        t->ready.insert(t->ready.end(), data, data + n);
        if (!t->woken && (first || t->ready.size() + ReceiveBufferSize > t->batch)) {
            wake = t->woken = true;
            t->unwoken_since.reset();
        } else if (!t->woken && !t->unwoken_since) {
            t->unwoken_since = std::chrono::steady_clock::now();
            remind = true;
        }
    }
    lock.unlock();
    if (remind) remind_later(*t);
    if (wake) t->signal.raise();
    return pause ? CURL_WRITEFUNC_PAUSE : whole;
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// TransferLoop

struct TransferLoop::Impl {
    enum class Command { add, remove, unpause };

    CURLM* multi = nullptr;
    std::thread thread;

    mutable std::mutex mutex;  // guards `commands`, `stopping`, `stopped`, `active_count`
    std::vector<std::pair<Command, std::shared_ptr<detail::Transfer>>> commands;
    bool stopping = false;  // the owner asked the loop to end
    bool stopped = false;   // the loop thread took its last commands; no more are queued
    std::size_t active_count = 0;

    // Handles of ended transfers, reset to libcurl's defaults: a handle keeps none of its last
    // request's options, only caches (DNS, TLS sessions) that are the multi handle's anyway.
    std::mutex spare_mutex;
    std::vector<EasyPtr> spare;

    EasyPtr take_handle()
    {
        {
            std::lock_guard lock{spare_mutex};
            if (!spare.empty()) {
                auto easy = std::move(spare.back());
                spare.pop_back();
                return easy;
            }
        }
        return EasyPtr{curl_easy_init()};
    }

    // Only for a handle that is in no multi handle: one that was never added, or was removed.
    void give_back(EasyPtr easy)
    {
        {
            std::lock_guard lock{mutex};
            if (stopped) return;  // the multi handle is going; the handle is freed here
        }
        curl_easy_reset(easy.get());
        std::lock_guard lock{spare_mutex};
        if (spare.size() < SpareHandles) spare.push_back(std::move(easy));
    }

    // Owned by the loop thread.
    std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> active;
    std::vector<CURL*> reminders;             // transfers holding bytes their reader was not woken for
    std::condition_variable commands_queued;  // with `mutex`: ends a linger

    // Whether the last round read only short pieces and one of them was of a long body (see
    // `Linger`); clears the reads' record for the next round.
    bool only_short_reads()
    {
        bool long_body = false;
        bool full_read = false;
        for (auto& [easy, t] : active) {
            if (t->largest_read == 0) continue;
            long_body = long_body || t->body_received >= LingerAfterBody;
            full_read = full_read || t->largest_read >= static_cast<std::size_t>(ReceiveBufferSize);
            t->largest_read = 0;
        }
        return long_body && !full_read;
    }

    void linger()
    {
        std::unique_lock lock{mutex};
        commands_queued.wait_for(lock, Linger, [&] { return stopping || !commands.empty(); });
    }

    // Wakes the readers whose first unwoken bytes waited long enough; gives the time until the
    // next one is due, or -1 when none is.
    int wake_waiting_readers()
    {
        auto const now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::duration> next;
        std::erase_if(reminders, [&](CURL* easy) {
            auto it = active.find(easy);
            if (it == active.end()) return true;
            auto& t = *it->second;
            bool wake = false;
            {
                std::lock_guard lock{t.mutex};
                if (!t.unwoken_since) return true;
                auto const due = *t.unwoken_since + WakeDelay;
                if (due > now) {
                    next = std::min(next.value_or(due - now), due - now);
                    return false;
                }
                t.unwoken_since.reset();
                wake = !std::exchange(t.woken, true);
            }
            if (wake) t.signal.raise();
            return true;
        });
        if (!next) return -1;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next).count());
    }

    // A command that arrives after the loop stopped is answered here: an added transfer fails at
    // once, the others have nothing left to act on. Queuing it instead would leave the transfer
    // in `commands` for good, and the transfer holds this object: neither would ever be freed.
    void submit(Command command, std::shared_ptr<detail::Transfer> transfer)
    {
        {
            std::lock_guard lock{mutex};
            if (!stopped) {
                commands.emplace_back(command, std::move(transfer));
                // Under the lock: `multi` is cleaned up only after the loop set `stopped`.
                curl_multi_wakeup(multi);
                commands_queued.notify_one();
                return;
            }
        }
        if (command == Command::add) finish(*transfer, Error{ErrorKind::cancelled, "the transfer loop stopped"});
    }

    void finish(detail::Transfer& t, std::optional<Error> failure)
    {
        {
            std::lock_guard lock{t.mutex};
            t.done = true;
            t.failure = std::move(failure);
        }
        t.signal.raise();
    }

    void remove(CURL* easy)
    {
        curl_multi_remove_handle(multi, easy);
        active.erase(easy);
        // The handle may come back for another transfer: no reminder of this one may be left.
        std::erase(reminders, easy);
    }

    void run_commands(std::vector<std::pair<Command, std::shared_ptr<detail::Transfer>>>& batch, bool last)
    {
        for (auto& [command, transfer] : batch) {
            CURL* easy = transfer->easy.get();
            switch (command) {
            case Command::add:
                if (last) {
                    finish(*transfer, Error{ErrorKind::cancelled, "the transfer loop stopped"});
                } else if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
                    active.emplace(easy, transfer);
                } else {
                    finish(*transfer, Error{ErrorKind::transport, "cannot start the transfer"});
                }
                break;
            case Command::remove:
                if (active.count(easy)) {
                    remove(easy);
                    finish(*transfer, Error{ErrorKind::cancelled, "the transfer was aborted"});
                }
                break;
            case Command::unpause:
                // Unpausing may deliver the held bytes at once, through on_body.
                if (!last && active.count(easy)) curl_easy_pause(easy, CURLPAUSE_CONT);
                break;
            }
        }
        batch.clear();
    }

    void run()
    {
        for (;;) {
            std::vector<std::pair<Command, std::shared_ptr<detail::Transfer>>> batch;
            bool last = false;
            {
                std::lock_guard lock{mutex};
                batch.swap(commands);
                // From here on `submit` answers commands itself; the ones queued until now are
                // answered below.
                last = stopped = stopping;
            }
            run_commands(batch, last);
            if (last) break;
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                CURLcode code = message->data.result;
                auto it = active.find(easy);
                if (it == active.end()) continue;
                auto transfer = it->second;
                remove(easy);
                on_done(*transfer, code);
            }
            {
                std::lock_guard lock{mutex};
                active_count = active.size();
            }
            auto const reminder = wake_waiting_readers();
            if (only_short_reads()) {
                // The next round reads what arrived meanwhile without a poll: one sleep, not two.
                linger();
            } else {
                curl_multi_poll(multi, nullptr, 0, reminder >= 0 ? std::min(reminder, 1000) : 1000, nullptr);
            }
        }
        for (auto& [easy, transfer] : active) {
            curl_multi_remove_handle(multi, easy);
            finish(*transfer, Error{ErrorKind::cancelled, "the transfer loop stopped"});
        }
        active.clear();
        std::lock_guard lock{mutex};
        active_count = 0;
    }

    void on_done(detail::Transfer& t, CURLcode code)
    {
        if (code == CURLE_OK) {
            finish(t, std::nullopt);
            return;
        }
        long connect_code = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
        bool head_done = false;
        {
            std::lock_guard lock{t.mutex};
            head_done = t.head_done;
            if (!head_done && connect_code >= 300) {
                // A proxy refused the tunnel (407 for a login): report its answer as the answer.
                t.status = static_cast<int>(connect_code);
                t.headers.clear();
                t.head_done = true;
            }
        }
        if (!head_done && connect_code >= 300) {
            finish(t, std::nullopt);
            return;
        }
        long os_errno = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
        auto error = detail::error_from_code(code, t.error_buffer, os_errno);
        char* server_address = nullptr;
        curl_easy_getinfo(t.easy.get(), CURLINFO_PRIMARY_IP, &server_address);
        bool const reached_server = server_address != nullptr && *server_address != '\0';
        bool const unreadable_answer = detail::is_unreadable_answer(code);
        if (reached_server && unreadable_answer) {
            // Whatever a server sends cannot make the request itself wrong (libcurl reports an
            // answer without a status line as an unsupported protocol): a broken connection.
            error.kind = ErrorKind::transport;
        }
        long new_connections = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_NUM_CONNECTS, &new_connections);
        {
            std::lock_guard lock{t.mutex};
            t.stale_connection = !head_done && reached_server && unreadable_answer && new_connections == 0;
        }
        finish(t, std::move(error));
    }
};

namespace detail {
namespace {
void remind_later(Transfer& t) { t.loop->reminders.push_back(t.easy.get()); }
}  // namespace

// The last owner lets go only once the loop removed the handle from the multi handle (or never
// added it): `active` and `commands` hold their transfers until then.
Transfer::~Transfer()
{
    if (easy && loop) loop->give_back(std::move(easy));
}
}  // namespace detail

TransferLoop::TransferLoop() : impl_{std::make_shared<Impl>()}
{
    global_init();
    // The multi handle opens the pair of sockets that wakes its poll without close-on-exec;
    // they are marked as soon as it returns.
    auto const kept_before = zorv_platform::descriptors_kept_across_exec();
    impl_->multi = curl_multi_init();
    for (int descriptor : zorv_platform::descriptors_kept_across_exec()) {
        if (!std::ranges::binary_search(kept_before, descriptor)) zorv_platform::set_close_on_exec(descriptor);
    }
    // Every transfer gets a connection of its own: the connections of one download are meant
    // to be separate, so streams of one HTTP/2 connection are not shared between transfers.
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, PoolSize);
    impl_->thread = std::thread{[impl = impl_] { impl->run(); }};
}

TransferLoop::~TransferLoop()
{
    {
        std::lock_guard lock{impl_->mutex};
        impl_->stopping = true;
    }
    impl_->commands_queued.notify_one();
    curl_multi_wakeup(impl_->multi);
    impl_->thread.join();
    // Transfers may outlive the loop (a `Response` holds its transfer); once `stopped` is set
    // none of them reaches `multi` again.
    curl_multi_cleanup(impl_->multi);
    impl_->multi = nullptr;
}

std::shared_ptr<TransferLoop> TransferLoop::create() { return std::shared_ptr<TransferLoop>{new TransferLoop{}}; }

std::shared_ptr<TransferLoop> TransferLoop::shared()
{
    static std::shared_ptr<TransferLoop> const loop = create();
    return loop;
}

std::size_t TransferLoop::active_transfers() const
{
    std::lock_guard lock{impl_->mutex};
    return impl_->active_count + impl_->commands.size();
}

// ---------------------------------------------------------------------------------------------
// Response

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_{std::move(transfer)} {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept
{
    if (this != &other) {
        abort();
        transfer_ = std::move(other.transfer_);
        chunk_ = std::move(other.chunk_);
    }
    return *this;
}

Response::~Response() { abort(); }

void Response::abort()
{
    if (!transfer_) return;
    // The owner may close what its writer stores into as soon as the response is gone.
    transfer_->detach_writer();
    bool done = false;
    {
        std::lock_guard lock{transfer_->mutex};
        done = transfer_->done;
    }
    if (!done) {
        transfer_->loop->submit(TransferLoop::Impl::Command::remove, transfer_);
    }
    transfer_.reset();
}

int Response::status() const { return transfer_->status; }
std::string const& Response::http_version() const { return transfer_->version; }
std::string const& Response::url() const { return transfer_->url; }
Headers const& Response::headers() const { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view lower_name) const
{
    for (auto const& [name, value] : transfer_->headers) {
        if (name == lower_name) return std::string_view{value};
    }
    return std::nullopt;
}

std::vector<std::string_view> Response::header_values(std::string_view lower_name) const
{
    std::vector<std::string_view> out;
    for (auto const& [name, value] : transfer_->headers) {
        if (name == lower_name) out.emplace_back(value);
    }
    return out;
}

asio::awaitable<Result<void>> Response::wait_for_head()
{
    for (;;) {
        {
            std::lock_guard lock{transfer_->mutex};
            if (transfer_->head_done) co_return Result<void>{};
            if (transfer_->done) {
                if (transfer_->failure) co_return zorv::unexpected(*transfer_->failure);
                co_return zorv::unexpected(Error{ErrorKind::transport, "the server sent no answer"});
            }
        }
        auto [ec] = co_await transfer_->signal.async_wait();
        if (ec) {
            abort();
            co_return zorv::unexpected(Error{ErrorKind::cancelled, "the request was cancelled"});
        }
    }
}

asio::awaitable<Result<std::span<char const>>> Response::next_chunk(std::chrono::milliseconds limit,
                                                                    std::size_t max_bytes)
{
    using namespace asio::experimental::awaitable_operators;
    if (!transfer_) co_return zorv::unexpected(Error{ErrorKind::cancelled, "the transfer was aborted"});
    max_bytes = std::max<std::size_t>(max_bytes, 1);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    chunk_.clear();  // the caller is done with the last chunk
    for (;;) {
        bool unpause = false;
        {
            std::lock_guard lock{transfer_->mutex};
            auto& ready = transfer_->ready;
            transfer_->batch = max_bytes < transfer_->max_chunk / 2
                                   ? std::max<std::size_t>(2 * max_bytes, static_cast<std::size_t>(ReceiveBufferSize))
                                   : transfer_->max_chunk;
            transfer_->batch = std::min(transfer_->batch, transfer_->max_chunk);
            transfer_->writer_away = false;  // this reader takes the next bytes itself
            // What stays ready after this take, or arrives while it waits, wakes the reader anew
            // (also after a writer's stop woke it for bytes that never came to `ready`).
            transfer_->woken = false;
            transfer_->unwoken_since.reset();
            if (ready.size() > max_bytes) {
                // A part: the rest is never handed out unless asked for, so a reader whose range
                // was cut short takes no byte past its end.
                auto const part = ready.begin() + static_cast<std::ptrdiff_t>(max_bytes);
                chunk_.assign(ready.begin(), part);
                ready.erase(ready.begin(), part);
                // A sender held back stays so until there is room for another socket read.
                if (ready.size() <= transfer_->batch / 2) unpause = std::exchange(transfer_->paused, false);
            } else if (!ready.empty()) {
                chunk_.swap(ready);
                ready.clear();
                unpause = std::exchange(transfer_->paused, false);
            } else if (transfer_->done) {
                if (transfer_->failure) co_return zorv::unexpected(*transfer_->failure);
                chunk_.clear();
                co_return std::span<char const>{};
            } else {
                // Held back for a writer that did not come back: this reader takes the bytes.
                unpause = std::exchange(transfer_->paused, false);
            }
        }
        if (unpause) {
            transfer_->loop->submit(TransferLoop::Impl::Command::unpause, transfer_);
        }
        if (!chunk_.empty()) {
            std::span<char const> out{chunk_.data(), chunk_.size()};
            co_return out;
        }
        asio::steady_timer timer{co_await asio::this_coro::executor};
        timer.expires_at(deadline);
        auto woke = co_await (transfer_->signal.async_wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1) {
            auto [timer_ec] = std::get<1>(woke);
            if (!timer_ec) {
                {
                    // Bytes the loop had not woken the reader for yet still count as arrived.
                    std::lock_guard lock{transfer_->mutex};
                    if (!transfer_->ready.empty()) continue;
                }
                co_return zorv::unexpected(
                    Error{ErrorKind::timed_out, "no data received for " + std::to_string(limit.count()) + " ms"});
            }
            abort();
            co_return zorv::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
        }
        auto [ec] = std::get<0>(woke);
        if (ec) {
            abort();
            co_return zorv::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
        }
    }
}

std::optional<std::vector<char>> Response::take_ended_body(std::size_t length)
{
    if (!transfer_) return std::nullopt;
    std::lock_guard lock{transfer_->mutex};
    // A writer is only ever handed over while the body goes on; once done, every byte that no
    // writer took passed `on_body` into `ready`.
    if (!transfer_->done || transfer_->failure || transfer_->writer || transfer_->ready.size() != length) {
        return std::nullopt;
    }
    chunk_.clear();
    return std::exchange(transfer_->ready, {});
}

asio::awaitable<Result<WriteThrough>> Response::write_through(std::shared_ptr<BodyWriter> writer,
                                                              std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    if (!transfer_) co_return zorv::unexpected(Error{ErrorKind::cancelled, "the transfer was aborted"});
    auto const transfer = transfer_;
    chunk_.clear();  // the caller is done with the last chunk
    std::uint64_t taken_here = 0;
    std::uint64_t written_before = 0;  // the loop's count when the writer was handed over
    // Bytes that arrived while no writer was set go to the writer first, here; the writer is
    // handed to the loop once none is left, so that it never sees a byte before an older one.
    for (;;) {
        bool unpause = false;
        {
            std::lock_guard lock{transfer->mutex};
            if (transfer->ready.empty()) {
                transfer->writer_away = false;
                if (transfer->done) {
                    if (transfer->failure) co_return zorv::unexpected(*transfer->failure);
                    co_return WriteThrough{.bytes = taken_here, .end = WriteThrough::End::ended};
                }
                transfer->writer = writer;
                written_before = transfer->written;
                transfer->woken = false;
                transfer->unwoken_since.reset();
                unpause = std::exchange(transfer->paused, false);
                // Only a burst left these buffers large: the writer needs neither.
                if (transfer->ready.capacity() > ReceiveBufferSize) transfer->ready = {};
                if (chunk_.capacity() > ReceiveBufferSize) chunk_ = {};
            } else {
                chunk_.swap(transfer->ready);
                transfer->ready.clear();
                // What arrives meanwhile waits in libcurl: the next round finds nothing left and
                // hands the writer over, however slow the writer is.
                transfer->writer_away = true;
                transfer->woken = false;
                transfer->unwoken_since.reset();
            }
        }
        if (unpause) transfer->loop->submit(TransferLoop::Impl::Command::unpause, transfer);
        if (chunk_.empty()) break;
        auto const taken = writer->write({chunk_.data(), chunk_.size()});
        auto const took = std::min(taken.bytes, chunk_.size());
        taken_here += took;
        if (took < chunk_.size() || taken.stop) {
            {
                // The rest goes back in front of what arrived meanwhile.
                std::lock_guard lock{transfer->mutex};
                transfer->ready.insert(transfer->ready.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(took),
                                       chunk_.end());
            }
            chunk_.clear();
            std::lock_guard lock{transfer->mutex};
            co_return WriteThrough{
                .bytes = taken_here,
                .end = transfer->ready.empty() ? WriteThrough::End::stopped : WriteThrough::End::held};
        }
        chunk_.clear();
    }
    // Whatever way this returns (a cancellation throws out of the wait), the loop no longer calls
    // the writer afterwards.
    struct Detach {
        detail::Transfer& transfer;
        ~Detach() { transfer.detach_writer(); }
    } detach{*transfer};
    std::uint64_t seen = written_before;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock{transfer->mutex};
            auto const taken = taken_here + (transfer->written - written_before);
            if (!transfer->writer) {
                co_return WriteThrough{
                    .bytes = taken,
                    .end = transfer->ready.empty() ? WriteThrough::End::stopped : WriteThrough::End::held};
            }
            if (transfer->done) {
                if (transfer->failure) co_return zorv::unexpected(*transfer->failure);
                co_return WriteThrough{.bytes = taken, .end = WriteThrough::End::ended};
            }
            // The time limit is for a silent connection: bytes the writer took restart it.
            if (transfer->written != seen) {
                seen = transfer->written;
                deadline = std::chrono::steady_clock::now() + limit;
            }
        }
        asio::steady_timer timer{co_await asio::this_coro::executor};
        timer.expires_at(deadline);
        auto woke = co_await (transfer->signal.async_wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1) {
            auto [timer_ec] = std::get<1>(woke);
            if (!timer_ec) {
                {
                    std::lock_guard lock{transfer->mutex};
                    if (transfer->written != seen || !transfer->writer || transfer->done) continue;
                }
                co_return zorv::unexpected(
                    Error{ErrorKind::timed_out, "no data received for " + std::to_string(limit.count()) + " ms"});
            }
            transfer->detach_writer();
            abort();
            co_return zorv::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
        }
        auto [ec] = std::get<0>(woke);
        if (ec) {
            transfer->detach_writer();
            abort();
            co_return zorv::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(ClientOptions options, std::shared_ptr<TransferLoop> loop)
    : options_{std::move(options)}, loop_{std::move(loop)}
{
}

zorv::Expected<std::shared_ptr<Client>> Client::create(ClientOptions options, std::shared_ptr<TransferLoop> loop)
{
    global_init();
    for (auto const& rule : options.proxy.rules) {
        UrlPtr parsed{curl_url()};
        CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, rule.address.c_str(), CURLU_NON_SUPPORT_SCHEME);
        if (code != CURLUE_OK)
            return zorv::unexpected(std::string{"invalid proxy address "} + rule.address + ": " +
                                    curl_url_strerror(code));
        auto scheme = url_part(parsed.get(), CURLUPART_SCHEME).value_or("");
        static constexpr std::string_view known[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
        if (std::find(std::begin(known), std::end(known), scheme) == std::end(known)) {
            return zorv::unexpected("invalid proxy address " + rule.address + ": unsupported proxy scheme " + scheme);
        }
    }
    return std::make_shared<Client>(std::move(options), std::move(loop));
}

namespace {

bool covers(ProxyCovers covers, std::string_view scheme)
{
    switch (covers) {
    case ProxyCovers::all: return true;
    case ProxyCovers::http: return scheme == "http";
    case ProxyCovers::https: return scheme == "https";
    }
    return false;
}

// Sets the proxy of one hop on its easy handle. `decided` is what the per-request rule chose for
// this hop, worked out beforehand off the runtime's workers.
void apply_proxy(CURL* easy, ProxyConfig const& config, std::optional<std::string> const& decided,
                 std::string_view scheme)
{
    switch (config.mode) {
    case ProxyConfig::Mode::system: return;  // libcurl reads the proxy environment variables
    case ProxyConfig::Mode::none: curl_easy_setopt(easy, CURLOPT_PROXY, ""); return;
    case ProxyConfig::Mode::per_request: {
        curl_easy_setopt(easy, CURLOPT_PROXY, decided ? decided->c_str() : "");
        // The script has already weighed the address; an empty list keeps libcurl from letting
        // a no_proxy variable of the environment overrule it.
        if (decided) curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        return;
    }
    case ProxyConfig::Mode::rules:
        for (auto const& rule : config.rules) {
            if (!covers(rule.covers, scheme)) continue;
            curl_easy_setopt(easy, CURLOPT_PROXY, rule.address.c_str());
            curl_easy_setopt(easy, CURLOPT_NOPROXY, rule.bypass.c_str());
            if (rule.credentials) {
                curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, rule.credentials->user.c_str());
                curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, rule.credentials->password.c_str());
                curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
            }
            return;
        }
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        return;
    }
}

Result<std::shared_ptr<detail::Transfer>> make_transfer(
    ClientOptions const& options, std::shared_ptr<TransferLoop::Impl> const& loop, std::string const& url,
    std::optional<Origin> const& origin, Method method, Headers const& headers, Headers const* origin_headers,
    std::optional<std::string> const& body, std::optional<std::string> const& decided_proxy, bool ignore_content_length,
    std::optional<std::chrono::milliseconds> time_left)
{
    if (!origin) return zorv::unexpected(Error{ErrorKind::build_request, "invalid URL: " + url});
    if (origin->scheme != "http" && origin->scheme != "https") {
        return zorv::unexpected(Error{ErrorKind::build_request, "URL scheme is not allowed: " + origin->scheme});
    }

    auto t = std::make_shared<detail::Transfer>();
    t->loop = loop;
    t->url = url;
    t->max_chunk = std::max<std::size_t>(options.max_chunk, 1);
    // Until its reader first looks, a transfer keeps no more than two socket reads.
    t->batch = std::min<std::size_t>(t->max_chunk, 2 * ReceiveBufferSize);
    t->easy = loop->take_handle();
    CURL* easy = t->easy.get();
    if (!easy) return zorv::unexpected(Error{ErrorKind::build_request, "cannot create a transfer"});

    curl_slist* list = nullptr;
    auto add_line = [&](std::string const& line) -> bool {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    };
    bool lines_ok = true;
    auto add_headers = [&](Headers const& set) {
        for (auto const& [name, value] : set) {
            if (!valid_header_name(name) || !valid_header_value(value)) {
                lines_ok = false;
                continue;
            }
            // "name;" sends a header with an empty value; "name:" would remove it.
            lines_ok =
                add_line(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value)) && lines_ok;
        }
    };
    add_headers(headers);
    if (origin_headers) add_headers(*origin_headers);
    add_line("Expect:");  // no 100-continue round for form bodies
    t->header_list.reset(list);
    if (!lines_ok)
        return zorv::unexpected(
            Error{ErrorKind::build_request, "a header name or value holds a character that cannot be sent"});

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list.get());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds{options.connect_timeout}.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, KeepAliveIdleSecs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, KeepAliveIdleSecs);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, PooledConnectionMaxAgeSecs);
    if (ignore_content_length) curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    if (time_left) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left->count()));
    if (options.trusted_ca_pem) {
        curl_blob ca{};
        ca.data = const_cast<char*>(options.trusted_ca_pem->data());  // read only, despite the type
        ca.len = options.trusted_ca_pem->size();
        ca.flags = CURL_BLOB_COPY;
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!options.verify_tls) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    switch (method) {
    case Method::get: break;
    case Method::head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    case Method::post:
        t->post_body = body.value_or("");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->post_body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_body.size()));
        break;
    }
    apply_proxy(easy, options.proxy, decided_proxy, origin->scheme);
    return t;
}

// The per-request rule may run a proxy script that first has to be downloaded, which can take
// seconds: it runs on the blocking pool so that no runtime worker waits for it. Each hop asks
// again, since a redirect may lead to a host the rule sends elsewhere.
asio::awaitable<Result<std::optional<std::string>>> decide_proxy(std::shared_ptr<Client const> client, std::string url)
{
    auto const& proxy = client->options().proxy;
    if (proxy.mode != ProxyConfig::Mode::per_request || !proxy.decide) co_return std::nullopt;
    auto job = [client, url] { return client->options().proxy.decide(url); };
    std::exception_ptr error;
    try {
        co_return co_await rt::blocking(std::move(job));
    } catch (...) {
        error = std::current_exception();
    }
    if (rt::is_cancellation(error)) {
        co_return zorv::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled"});
    }
    std::rethrow_exception(error);
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<Result<Response>> Client::send_hops(std::shared_ptr<Client const> client, Request request)
{
    auto const loop = client->loop_->impl_;
    auto const own_origin = request.origin ? request.origin : origin_of(request.url);
    std::string url = request.url;
    auto hop_origin = own_origin;
    Method method = request.method;
    bool fresh_connection = false;
    for (int hop = 0;; ++hop) {
        bool const same_origin = own_origin && hop_origin && *own_origin == *hop_origin;
        auto decided_proxy = co_await decide_proxy(client, url);
        if (!decided_proxy) co_return zorv::unexpected(decided_proxy.error());
        std::optional<std::chrono::milliseconds> time_left;
        if (request.deadline) {
            auto const left =
                std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) co_return zorv::unexpected(Error{ErrorKind::timed_out, "the time limit passed"});
            time_left = left;
        }
        auto transfer = make_transfer(client->options(), loop, url, hop_origin, method, request.headers,
                                      same_origin ? &request.origin_headers : nullptr, request.body, *decided_proxy,
                                      request.ignore_content_length, time_left);
        if (!transfer) co_return zorv::unexpected(transfer.error());
        if (fresh_connection) curl_easy_setopt((*transfer)->easy.get(), CURLOPT_FRESH_CONNECT, 1L);
        auto const sent = *transfer;
        loop->submit(TransferLoop::Impl::Command::add, *transfer);
        Response response{std::move(*transfer)};
        auto head = co_await response.wait_for_head();
        if (!head) {
            bool stale = false;
            {
                std::lock_guard lock{sent->mutex};
                stale = sent->stale_connection;
            }
            // A form's body is not sent twice: the server may have acted on it before it broke.
            if (stale && !fresh_connection && method != Method::post) {
                // Which request meets a connection gone bad depends on which idle connection the
                // pool hands out at that moment; on a new connection the same request is sound.
                client_log()->debug("{} on a reused connection to {}; asking again on a new one", head.error().message,
                                    url);
                fresh_connection = true;
                --hop;
                continue;
            }
            co_return zorv::unexpected(head.error());
        }
        fresh_connection = false;
        if (!request.follow_redirects || !is_redirect(response.status())) co_return std::move(response);
        auto location = response.header("location");
        if (!location) co_return std::move(response);
        if (hop == MaxRedirects) {
            co_return zorv::unexpected(Error{ErrorKind::too_many_redirects,
                                             "Maximum (" + std::to_string(MaxRedirects) + ") redirects followed"});
        }
        auto next = resolve_location(url, std::string{*location});
        if (!next) {
            co_return zorv::unexpected(
                Error{ErrorKind::bad_redirect,
                      "cannot follow the redirect to \"" + std::string{*location} + "\": not a valid relative URL"});
        }
        auto next_origin = origin_of(*next);
        if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
            co_return zorv::unexpected(
                Error{ErrorKind::bad_redirect, "redirect to \"" + *next + "\" refused: URL scheme is not allowed"});
        }
        client_log()->debug("redirect {} from {} to {}", response.status(), url, *next);
        response.abort();
        // A redirected address is always asked with GET (HEAD stays HEAD), without the form body.
        if (method == Method::post) {
            method = Method::get;
            request.body.reset();
        }
        url = std::move(*next);
        hop_origin = std::move(next_origin);
    }
}

asio::awaitable<Result<Response>> Client::send(Request request) const
{
    return send_hops(shared_from_this(), std::move(request));
}

}  // namespace zorv_core::http
