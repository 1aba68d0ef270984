// The proxy auto-config worker pool and the per-request proxy choice.
//
//   auto pool = pac::start_workers(script);            // two engines, both loaded, or the reason
//   if (!pool) ... fall back to the system proxy ...
//   auto proxy = pac::proxy_for_url(**pool, url);       // "http://p.example:3128" or nothing
//
// `start_workers` starts two detached threads, "zorv-pac-0" and "zorv-pac-1", each with its own
// QuickJS engine (engine.hpp), and returns once both have loaded the script. The pool owns only
// the sending end of their request queue: dropping the last reference closes it, and the
// workers finish what is queued and end by themselves. Lookups block their caller (up to about
// 10.5 s when the script misbehaves), so they belong on the blocking pool, never on the
// asynchronous runtime's threads or the transfer loop's.
#pragma once

#include "core/base/url.hpp"
#include "core/pac/answer.hpp"
#include "core/pac/engine.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv_core::pac {

inline constexpr std::size_t WorkerCount = 2;
inline constexpr std::size_t WorkerStackSize = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds ReadinessWait{6};
inline constexpr std::chrono::seconds EvaluationLimit{2};
// How long a request may wait in the queue before a worker refuses to start it.
inline constexpr std::chrono::seconds QueueLimit{8};
// The lookup's own wait: the evaluation limit plus the queue limit and a little slack.
inline constexpr std::chrono::milliseconds ReplyWait{10'500};
inline constexpr std::size_t MaxCachedAnswers = 2048;
inline constexpr std::chrono::seconds AnswerLifetime{60};
inline constexpr std::chrono::seconds TimeoutLifetime{5};

struct PacCacheEntry {
    std::chrono::steady_clock::time_point expires;
    std::vector<PacDirective> directives;  // never empty
};

class PacPool {
public:
    using Clock = std::chrono::steady_clock;

    PacPool(Sender<PacRequest> requests, std::function<Clock::time_point()> now)
        : requests_{std::move(requests)}, now_{std::move(now)}
    {
    }

    Sender<PacRequest> const& requests() const { return requests_; }
    Clock::duration time_limit() const { return EvaluationLimit; }
    // The clock of the answer cache (tests pass a fake one).
    Clock::time_point now() const { return now_(); }

    std::optional<std::vector<PacDirective>> cached(std::string const& url) const;
    void store(std::string const& url, std::vector<PacDirective> const& directives, Clock::duration lifetime);
    std::size_t cache_size() const;

private:
    Sender<PacRequest> requests_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex cache_mutex_;  // held for one lookup or one insertion, never while waiting
    std::map<std::string, PacCacheEntry> cache_;
};

// Starts the two workers with `script` and waits (up to 6 s each) until both have loaded it.
// Errors: the first worker's load failure as it reported it, a readiness timeout, or a failure to
// spawn a worker thread (messages built in start_workers). `now` is the answer cache's clock.
// Every worker holds a copy of `alive` until its thread ends, so its holder can tell when the
// workers of this start are all gone, whether the start succeeded or not.
zorv::Expected<std::shared_ptr<PacPool>> start_workers(
    std::string const& script, std::function<PacPool::Clock::time_point()> now = &PacPool::Clock::now,
    std::shared_ptr<void const> const& alive = {});

// The directives for a request address: from the cache, else from one evaluation (cached 60 s;
// 5 s when the script timed out; a request that waited too long is not cached). Never empty;
// every failure gives one Direct directive and one warning.
std::vector<PacDirective> find_proxy(PacPool& pool, url::Url const& request_url);

// The proxy address of the first directive, or nothing for a direct connection.
std::optional<std::string> proxy_for_url(PacPool& pool, url::Url const& request_url);

// The address and host texts a script is given for a request address: no credentials or
// fragment, and for https and wss nothing after the port; the host without IPv6 brackets.
struct ScriptArguments {
    std::string url;
    std::string host;
};
std::optional<ScriptArguments> script_arguments(url::Url const& request_url);

}  // namespace zorv_core::pac
