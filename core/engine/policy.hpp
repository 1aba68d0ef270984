// Internal to the run: how many connections run and which range each takes.
//
// The policy grows a run from one connection up to the download's connection limit, at most
// doubling every AddInterval and only while every running connection receives; it holds growth
// back for a while after a connection failed or the server refused one more, and lowers the limit
// to what the server accepted. While the player wants data (focus mode) it keeps a read-ahead
// window after each wanted position filled first: the window is cut into small pieces that the
// free connections take in order, and when every connection is busy elsewhere, the ones working
// outside the windows are stopped (their transfers closed) and their places go to the window as
// each one ends, so that no more connections run than the download allows. When no connection runs
// and the file is incomplete (a stall) it starts one more, and gives the download up after
// repeated stalls that brought no byte.
//
// A range too small to split can still hold the download up for ever when its connection
// trickles while the server serves everyone else at full speed. When a connection slot is free
// and growth is otherwise allowed, the policy sends a second connection after the rest of such a
// range; whichever of the two delivers a byte first keeps it (RunContext::challenge). A range
// counts as trickling when its connection, judged over the last SlowWindow (and having run that
// long), received at less than 1/SlowRatio of the rate of the run's best other connection over
// the last BasisWindow; that connection must have received at least SlowBasisBytes in it. The
// basis window is the longer one because the fast connections usually finish (and end) well
// before the slow one can be judged.
//
// The run loop owns one Policy and calls it from its own task only, so the policy's state needs
// no lock; what it shares with the connections lives in the RunContext.
#pragma once

#include "core/engine/run_context.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace zorv_core::engine {

inline constexpr auto AddInterval = 500ms;
inline constexpr auto HoldAfterError = 20s;
inline constexpr auto HoldAfterRefusal = 60s;
inline constexpr auto PreemptInterval = 300ms;
inline constexpr auto SlowWindow = 3s;
inline constexpr auto BasisWindow = 10s;
inline constexpr std::uint64_t SlowRatio = 16;
inline constexpr std::uint64_t SlowBasisBytes = 64 * 1024;

class Policy {
public:
    // Starts connection `connection` on `segment`, reading on from `held` when given.
    using Launch = std::function<void(std::uint32_t connection, std::uint32_t segment,
                                      std::unique_ptr<http_source::BodyStream> held)>;

    Policy(std::shared_ptr<RunContext> ctx, Launch launch);

    // The first connections: the fresh download's one, which reads on from the first body, or up
    // to the connection count of a resumed one.
    void start_first_connections(std::unique_ptr<http_source::BodyStream> first_body, bool resumed);

    // A connection ended: forgets it and applies what its end means for the others.
    void connection_ended(std::uint32_t id, ConnectionOutcome const& outcome);

    // Connection management of one tick while connections run: the player's positions first,
    // then growth. `rate` is the run's recent speed in bytes per second, `largest_remaining` the
    // most any range with an end has left.
    void manage(std::uint64_t rate, std::uint64_t largest_remaining);

    // What a stall (no connection runs, the file is incomplete) leads to.
    struct StallVerdict {
        std::optional<RunResult> end;  // the run ends with this; none: a connection was started
        bool save_first = false;       // save the ranges before ending
    };
    StallVerdict stall();

    std::uint32_t running() const { return running_; }
    // The text of a change on the server that ends the run in a restart.
    std::optional<std::string> const& pending_restart() const { return pending_restart_; }

private:
    engine::DownloadRun& run() const { return *ctx_->run; }
    std::uint32_t target() const;
    std::optional<std::uint32_t> take(bool may_steal);
    void spawn_connection(std::uint32_t segment, std::unique_ptr<http_source::BodyStream> held);
    // Focus mode: sizes the window and its pieces, then fills the windows of `positions`.
    void serve_windows(std::vector<std::uint64_t> const& positions, std::uint64_t rate, std::uint32_t wanted_target,
                       Steady::time_point now);
    // A connection stopped to move into a window ended: its place goes to the window.
    void refill_moved_place();

    // Samples the bytes each connection received so far, for the trickle test.
    void sample_received(Steady::time_point now);
    // Bytes `connection` received over the last `window` (or since its first sample when it is
    // younger) and the time they span.
    struct Received {
        std::uint64_t bytes = 0;
        Steady::duration span{};
    };
    Received recent(std::uint32_t connection, Steady::duration window, Steady::time_point now) const;
    // Sends a connection after a trickling range; true when one was started.
    bool challenge_trickling_range(Steady::time_point now);

    struct Sample {
        Steady::time_point at;
        std::uint64_t total;
    };

    std::shared_ptr<RunContext> ctx_;
    Launch launch_;
    // Per connection, oldest first: one sample at or before the window's start, then newer ones.
    // A connection that ended keeps its samples until they leave the window.
    std::map<std::uint32_t, std::deque<Sample>> received_;
    std::uint32_t running_ = 0;
    std::uint32_t next_connection_ = 0;
    std::optional<std::string> pending_restart_;
    std::optional<ConnectionOutcome> last_error_;
    bool ranges_refused_ = false;
    Steady::time_point last_addition_;
    Steady::time_point hold_until_;
    Steady::time_point last_preemption_;
    // Connections stopped to move into a read-ahead window that have not ended yet.
    std::set<std::uint32_t> moving_;
    std::uint32_t stall_count_ = 0;
    std::uint64_t best_total_ = 0;
    std::uint64_t largest_remaining_ = 0;
};

}  // namespace zorv_core::engine
