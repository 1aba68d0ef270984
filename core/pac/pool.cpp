/*
 * Answers which proxy a request address should use by running the user's PAC script on worker
 * threads and remembering the answers. A lookup reduces the address to the texts the script may
 * see, tries the cache with the address text as its key, and on a miss queues a request carrying
 * its own reply channel and blocks for the reply. The answer, or a direct connection on failure,
 * is then usually stored with an expiry. Callers share the cache behind one mutex, which is not
 * held during an evaluation, so two callers missing the same address at once both ask the workers.
 */
#include "core/pac/pool.hpp"

#include "platform/log.hpp"
#include "platform/thread.hpp"

#include <fmt/format.h>

namespace zorv_core::pac {

namespace {

auto const& pool_log() { return zorv::log::logger<"zorv_core::pac">(); }

}  // namespace

std::optional<std::vector<PacDirective>> PacPool::cached(std::string const& url) const
{
    // The clock is read before locking, so a supplied clock function does not run under the cache
    // mutex.
    auto const now = now_();
    std::lock_guard lock{cache_mutex_};
    auto found = cache_.find(url);
    // The expiry instant itself counts as expired: an entry stored at 0 s for 60 s is a hit at 59
    // s and a miss at 60 s. A stale entry stays in the map until it is overwritten or `store`
    // makes room.
    if (found == cache_.end() || now >= found->second.expires) return std::nullopt;
    return found->second.directives;
}

void PacPool::store(std::string const& url, std::vector<PacDirective> const& directives, Clock::duration lifetime)
{
    auto const now = now_();
    std::lock_guard lock{cache_mutex_};
    // Room is made before the insertion, so the map does not grow past 2048 entries. The sweep
    // over all entries runs only when that limit is reached, not on each store.
    if (cache_.size() >= MaxCachedAnswers) {
        std::erase_if(cache_, [&](auto const& entry) { return entry.second.expires <= now; });
        // Still full of live answers: start afresh rather than pick which to evict.
        if (cache_.size() >= MaxCachedAnswers) cache_.clear();
    }
    cache_.insert_or_assign(url, PacCacheEntry{now + lifetime, directives});
}

std::size_t PacPool::cache_size() const
{
    std::lock_guard lock{cache_mutex_};
    return cache_.size();
}

zorv::Expected<std::shared_ptr<PacPool>> start_workers(std::string const& script,
                                                       std::function<PacPool::Clock::time_point()> now,
                                                       std::shared_ptr<void const> const& alive)
{
    auto [request_sender, request_receiver] = make_channel<PacRequest>();
    auto shared_requests = std::make_shared<SharedRequests>();
    shared_requests->receiver = std::move(request_receiver);
    auto [ready_sender, ready_receiver] = make_channel<Readiness>();
    auto const shared_script = std::make_shared<std::string const>(script);

    for (std::size_t index = 0; index < WorkerCount; ++index) {
        // Each worker gets its own copies of the queue reference, the readiness sender and
        // `alive`. The lambda is mutable because it moves those captures out, and it lets go of
        // `alive` only after `run_worker` has returned.
        auto body = [shared_script, shared_requests, ready = ready_sender, alive = alive]() mutable {
            run_worker(shared_script, std::move(shared_requests), std::move(ready));
            alive.reset();
        };
        auto started =
            zorv_platform::start_detached_thread(fmt::format("zorv-pac-{}", index), WorkerStackSize, std::move(body));
        // Returning here destroys the local request sender, which closes the queue, so a worker
        // that did start ends by itself. The same holds for the two error returns below.
        if (!started) return zorv::unexpected(fmt::format("cannot start PAC worker: {}", started.error()));
    }
    // Dropping our sender means the readiness channel closes once all workers have reported or exited.
    ready_sender.reset();
    // From here on only the workers hold the receiving end, so sending can fail once they are gone
    // instead of queueing requests that nobody reads.
    shared_requests.reset();

    for (std::size_t i = 0; i < WorkerCount; ++i) {
        // The wait applies to each report separately, so two slow workers can take up to 12 s in
        // total. Reports are taken in order of arrival, whichever worker sent them.
        auto ready = ready_receiver.receive_for(ReadinessWait);
        if (!ready) return zorv::unexpected(std::string{"PAC script did not finish loading in time"});
        if (!*ready) return zorv::unexpected(std::move(*ready).error());
    }
    return std::make_shared<PacPool>(std::move(request_sender), std::move(now));
}

std::optional<ScriptArguments> script_arguments(url::Url const& request_url)
{
    auto const kind = request_url.host_kind();
    if (kind == url::HostKind::none || kind == url::HostKind::empty) return std::nullopt;
    ScriptArguments out;
    std::string_view host = request_url.hostname();
    out.host = std::string{host};
    // Cuts the first and last character, so [::1] becomes ::1. The url text built below keeps the
    // brackets.
    if (kind == url::HostKind::ipv6 && host.size() >= 2) out.host = std::string{host.substr(1, host.size() - 2)};

    std::string_view const scheme = request_url.scheme();
    out.url = fmt::format("{}://{}", scheme, request_url.host());
    if (scheme == "https" || scheme == "wss") {
        // For secure schemes the path and query are private to the peer: one entry per origin.
        out.url += '/';
    } else {
        out.url += request_url.pathname();
        if (auto query = request_url.query()) out.url += fmt::format("?{}", *query);
    }
    return out;
}

std::vector<PacDirective> find_proxy(PacPool& pool, url::Url const& request_url)
{
    auto arguments = script_arguments(request_url);
    if (!arguments) return {PacDirective::direct()};
    if (auto hit = pool.cached(arguments->url)) return std::move(*hit);

    auto [reply_sender, reply_receiver] = make_channel<PacReply>();
    PacRequest request{
        .url = arguments->url,
        .host = arguments->host,
        .deadline = std::chrono::steady_clock::now() + QueueLimit,
        .time_limit = pool.time_limit(),
        .reply = std::move(reply_sender),
    };
    // This initial value is the result when no reply arrives within `ReplyWait`, so a timed-out
    // wait is handled like a request the worker refused as too old.
    PacReply outcome = zorv::unexpected(std::string{"queued too long"});
    if (!pool.requests().send(std::move(request))) {
        outcome = zorv::unexpected(std::string{"PAC workers are gone"});
    } else if (auto reply = reply_receiver.receive_for(ReplyWait)) {
        outcome = std::move(*reply);
    }
    // A late reply finds the receiver gone and is dropped by the worker.

    std::vector<PacDirective> directives;
    PacPool::Clock::duration lifetime = AnswerLifetime;
    if (outcome) {
        directives = parse_answer(*outcome);
    } else {
        pool_log()->warn("PAC evaluation for {} failed ({}); going DIRECT", arguments->url, outcome.error());
        directives = {PacDirective::direct()};
        // The error texts act as codes here: rewording one on either side changes how long a
        // failure is remembered. This one returns before `store`, so the next lookup asks the
        // workers again, while other failures, apart from a script timeout, keep the full 60 s.
        if (outcome.error() == "queued too long") return directives;
        if (outcome.error() == "script timed out") lifetime = TimeoutLifetime;
    }
    pool.store(arguments->url, directives, lifetime);
    return directives;
}

std::optional<std::string> proxy_for_url(PacPool& pool, url::Url const& request_url)
{
    auto const directives = find_proxy(pool, request_url);
    auto address = proxy_address(directives.front());
    // `front` relies on the list not being empty. Later directives are not tried as fallbacks, and
    // an address that does not parse as a URL counts as no proxy.
    if (!address || !url::parse(*address)) return std::nullopt;
    return address;
}

}  // namespace zorv_core::pac
