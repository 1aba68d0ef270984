// Whole proxy auto-config scripts, fed arbitrary text, loaded and asked twice by one worker of
// the engine the program runs, with its memory and stack limits but short time limits and name
// lookups answered here (a fuzzed script reaches no resolver). Whatever a script does, the
// worker loads it or says why not, answers each request with a text or a reason, within its time
// limits, and the answer reads as directives.
#include "fuzz/fuzz_target.hpp"

#include "core/pac/answer.hpp"
#include "core/pac/engine.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

ZORV_FUZZ_TARGET(pac_script)
{
    namespace pac = zorv_core::pac;
    using zorv::fuzz::require;
    using Clock = std::chrono::steady_clock;
    constexpr auto SetupLimit = std::chrono::milliseconds{250};
    constexpr auto CallLimit = std::chrono::milliseconds{250};

    auto script = std::make_shared<std::string const>(zorv::fuzz::text_of(data));
    auto [request_sender, request_receiver] = pac::make_channel<pac::PacRequest>();
    auto requests = std::make_shared<pac::SharedRequests>();
    requests->receiver = std::move(request_receiver);
    auto [ready_sender, ready_receiver] = pac::make_channel<pac::Readiness>();

    std::vector<pac::Receiver<pac::PacReply>> replies;
    for (auto const& [url, host] :
         {std::pair{"http://example.com/a?b", "example.com"}, std::pair{"https://[::1]:8443/", "::1"}}) {
        auto [reply_sender, reply_receiver] = pac::make_channel<pac::PacReply>();
        require(
            request_sender.send({url, host, Clock::now() + std::chrono::hours{1}, CallLimit, std::move(reply_sender)}),
            "a request can be queued");
        replies.push_back(std::move(reply_receiver));
    }
    request_sender.reset();  // the worker serves the two requests, then returns

    pac::WorkerOptions options;
    options.setup_limit = SetupLimit;
    options.lookup = [](std::string_view name) {
        return name.find("none") != std::string_view::npos ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"192.0.2.7", "2001:db8::7"};
    };
    auto const started = Clock::now();
    pac::run_worker(std::move(script), std::move(requests), std::move(ready_sender), std::move(options));
    auto const took = Clock::now() - started;
    // Generous beside the limits: the sanitizers, the garbage collector and a busy machine all
    // add to the time, but a script that ignores the limits takes far longer.
    require(took < SetupLimit + 2 * CallLimit + std::chrono::seconds{3}, "a worker keeps to its time limits");

    auto const ready = ready_receiver.receive();
    require(ready.has_value(), "a worker reports whether it loaded the script");
    for (auto& receiver : replies) {
        auto const reply = receiver.receive();
        require(reply.has_value() == ready->has_value(), "a loaded worker answers every request");
        if (reply && *reply) require(!pac::parse_answer(**reply).empty(), "an answer reads as directives");
    }
}
