#include "core/engine/policy.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorv_core::engine {

Policy::Policy(std::shared_ptr<RunContext> ctx, Launch launch) : ctx_(std::move(ctx)), launch_(std::move(launch))
{
    auto const now = ctx_->clock().now();
    last_addition_ = now - 5s;
    hold_until_ = now;
    last_preemption_ = now - PreemptInterval;
    std::lock_guard lock{ctx_->table->mutex};
    best_total_ = segments::downloaded_total(ctx_->table->table);
    largest_remaining_ = segments::largest_remaining(ctx_->table->table);
}

std::uint32_t Policy::target() const { return std::max<std::uint32_t>(run().connection_limit.load(), 1); }

std::optional<std::uint32_t> Policy::take(bool may_steal)
{
    std::lock_guard lock{ctx_->table->mutex};
    return segments::take_largest_idle(ctx_->table->table, next_connection_, may_steal);
}

void Policy::spawn_connection(std::uint32_t segment, std::unique_ptr<http_source::BodyStream> held)
{
    auto const id = next_connection_++;
    ++running_;
    // A connection may start and end between two ticks: its first and last sample are taken
    // here and at its end, so that its bytes still count in the trickle test.
    received_[id].push_back({ctx_->clock().now(), 0});
    launch_(id, segment, std::move(held));
}

void Policy::start_first_connections(std::unique_ptr<http_source::BodyStream> first_body, bool resumed)
{
    if (!resumed) {
        if (auto segment = take(false)) {
            spawn_connection(*segment, std::move(first_body));
        }
        return;
    }
    auto const wanted = target();
    for (std::uint32_t i = 0; i < wanted; ++i) {
        auto segment = take(false);
        if (!segment) {
            break;
        }
        spawn_connection(*segment, nullptr);
    }
    if (running_ == 0) {
        std::optional<std::uint32_t> segment;
        {
            std::lock_guard lock{ctx_->table->mutex};
            if (!segments::all_finished(ctx_->table->table)) {
                segment = segments::take_largest_idle(ctx_->table->table, next_connection_, ctx_->dynamic.load());
            }
        }
        if (segment) {
            spawn_connection(*segment, nullptr);
        }
    }
}

void Policy::connection_ended(std::uint32_t id, ConnectionOutcome const& outcome)
{
    if (auto const totals = ctx_->received_totals(); totals.contains(id)) {
        received_[id].push_back({ctx_->clock().now(), totals.at(id)});
    }
    ctx_->forget(id);
    --running_;
    using Kind = ConnectionOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Done: break;
    case Kind::Released: ctx_->release(id); break;
    case Kind::Fatal:
        pending_restart_ = outcome.text;
        ctx_->token.cancel();
        break;
    case Kind::RangesRefused:
        ranges_refused_ = true;
        ctx_->dynamic.store(false);
        break;
    case Kind::Error:
        run().log.push(fmt::format("Connection {} stopped: {}", id + 1, outcome.text));
        if (running_ > 0) {
            run().connection_limit.store(running_);
            hold_until_ = ctx_->clock().now() + HoldAfterError;
        }
        last_error_ = outcome;
        break;
    case Kind::RefusedAnother: {
        // The server is down for every connection: one keeps trying, and the others come back
        // once it gets through (`manage`), up to the limit the download had.
        if (outcome.outage) break;
        auto const n = std::max<std::uint32_t>(running_, 1);
        auto const old = run().connection_limit.exchange(n);
        if (n < old) {
            run().log.push(
                fmt::format("The server refused another connection ({}); continuing with {}", outcome.text, n));
        }
        hold_until_ = ctx_->clock().now() + HoldAfterRefusal;
        break;
    }
    }
    if (moving_.erase(id) > 0 && (outcome.kind == Kind::Released || outcome.kind == Kind::Done)) {
        refill_moved_place();
    }
}

void Policy::manage(std::uint64_t rate, std::uint64_t largest_remaining)
{
    largest_remaining_ = largest_remaining;
    auto const now = ctx_->clock().now();
    sample_received(now);
    auto const wanted_target = target();
    auto const wanted = run().play_focus.wanted_positions(now);
    bool const focus = !wanted.empty() || run().play_while_downloading.load();
    bool const dynamic = ctx_->dynamic.load();

    auto const positions = RunContext::focus_positions(wanted);
    if (focus && dynamic) {
        auto const block =
            std::clamp<std::uint64_t>(2 * rate / std::max<std::uint32_t>(running_, 1), InitialBlock, MaxBlock);
        ctx_->block_size.store(block);
        serve_windows(positions, rate, wanted_target, now);
    }

    if (ctx_->take_server_back()) {
        // Back after an outage: the connections that gave way return without the usual pause.
        hold_until_ = now;
        last_addition_ = now - AddInterval;
    }
    bool const may_grow = dynamic && running_ < wanted_target && now >= hold_until_ &&
                          now - last_addition_ >= AddInterval && ctx_->all_receiving(running_);
    if (!may_grow) {
        return;
    }
    if (largest_remaining_ < segments::MinStealBytes) {
        if (challenge_trickling_range(now)) {
            last_addition_ = now;
        }
        return;
    }
    // At most double the connections per step.
    auto const n = std::min(wanted_target - running_, std::max<std::uint32_t>(running_, 1));
    for (std::uint32_t i = 0; i < n; ++i) {
        std::optional<std::uint32_t> segment;
        {
            std::lock_guard lock{ctx_->table->mutex};
            segment = focus ? ctx_->focus_work(next_connection_, positions)
                            : segments::take_largest_idle(ctx_->table->table, next_connection_, true);
        }
        if (!segment) {
            break;
        }
        spawn_connection(*segment, nullptr);
    }
    last_addition_ = now;
}

void Policy::sample_received(Steady::time_point now)
{
    auto const totals = ctx_->received_totals();
    for (auto const& [id, total] : totals) {
        received_[id].push_back({now, total});
    }
    auto const window_start = now - BasisWindow;
    for (auto it = received_.begin(); it != received_.end();) {
        auto& samples = it->second;
        while (samples.size() > 1 && samples[1].at <= window_start) {
            samples.pop_front();
        }
        if (!totals.contains(it->first) && samples.back().at < window_start) {
            it = received_.erase(it);
        } else {
            ++it;
        }
    }
}

Policy::Received Policy::recent(std::uint32_t connection, Steady::duration window, Steady::time_point now) const
{
    auto const it = received_.find(connection);
    if (it == received_.end() || it->second.empty()) {
        return {};
    }
    auto const& samples = it->second;
    // The newest sample at or before the window's start, else the oldest.
    auto first = samples.begin();
    for (auto s = samples.begin(); s != samples.end() && s->at <= now - window; ++s) {
        first = s;
    }
    return {samples.back().total - first->total, samples.back().at - first->at};
}

bool Policy::challenge_trickling_range(Steady::time_point now)
{
    // The best rate among connections that received enough to judge by.
    double best_rate = 0;
    for (auto const& entry : received_) {
        auto const basis = recent(entry.first, BasisWindow, now);
        if (basis.bytes >= SlowBasisBytes && basis.span > Steady::duration::zero()) {
            best_rate = std::max(best_rate,
                                 static_cast<double>(basis.bytes) / std::chrono::duration<double>(basis.span).count());
        }
    }
    std::optional<std::uint32_t> target_segment;
    {
        std::lock_guard lock{ctx_->table->mutex};
        if (ctx_->challenge || best_rate == 0) {
            return false;
        }
        for (auto const& segment : ctx_->table->table.list) {
            if (segment.idle() || segment.finished() || !segment.end) {
                continue;
            }
            auto const owner = *segment.connection;
            auto const judged = recent(owner, SlowWindow, now);
            if (judged.span < SlowWindow) {
                continue;  // too young to judge
            }
            auto const owner_rate =
                static_cast<double>(judged.bytes) / std::chrono::duration<double>(judged.span).count();
            if (owner_rate * static_cast<double>(SlowRatio) >= best_rate) {
                continue;
            }
            ctx_->challenge =
                RunContext::Challenge{.segment = segment.id, .owner = owner, .challenger = next_connection_};
            run().log.push(
                fmt::format("Connection {} trickles ({} bytes in {} s); connection {} asks for the rest "
                            "of its range",
                            owner + 1, judged.bytes, SlowWindow.count(), next_connection_ + 1));
            target_segment = segment.id;
            break;
        }
    }
    if (!target_segment) {
        return false;
    }
    spawn_connection(*target_segment, nullptr);
    return true;
}

void Policy::serve_windows(std::vector<std::uint64_t> const& positions, std::uint64_t rate, std::uint32_t wanted_target,
                           Steady::time_point now)
{
    // A piece is about a second of one connection; the window holds a few seconds of media, and
    // at least two pieces for every connection so that none runs out of work in it.
    auto const piece = std::clamp<std::uint64_t>(rate / std::max<std::uint32_t>(running_, 1), MinPiece, MaxPiece);
    auto const media_rate = run().play_focus.media_rate();
    auto const seconds = static_cast<std::uint64_t>(ReadAheadTime.count());
    std::uint64_t length = DefaultReadAhead;
    if (media_rate > 0) {
        length = media_rate > MaxReadAhead / seconds ? MaxReadAhead : media_rate * seconds;
    }
    length = std::min(std::max(length, 2 * piece * wanted_target), MaxReadAhead);
    ctx_->piece_size.store(piece);
    ctx_->window_size.store(length);

    std::uint32_t starts = 0;
    {
        std::lock_guard lock{ctx_->table->mutex};
        auto const& table = ctx_->table->table;
        auto const windows = ctx_->read_ahead_windows(positions);
        if (windows.empty()) {
            return;
        }
        // Whether nobody fetches the window's first byte: the reader waits there.
        auto const waits = [&](segments::Window const& w) {
            return segments::window_free_bytes(table, {w.begin, w.begin + 1}, piece) > 0;
        };
        // Connections move only into the first window: the reader that waits, or else the newest
        // one. An older reader (one the player left with a seek) keeps what works for it until
        // the new one needs its connections.
        auto const& front = windows.front();
        auto const free = segments::window_free_bytes(table, front, piece);
        if (running_ < wanted_target) {
            // Below the limit a reader that waits gets a connection at once; the growth steps
            // add the rest.
            starts = std::any_of(windows.begin(), windows.end(), waits) ? 1 : 0;
        } else if (free > 0 && now - last_preemption_ >= PreemptInterval && (waits(front) || free >= length / 2)) {
            // Every connection works: the ones out of order move to the window's first free
            // bytes. A connection stays when everything between the reader and its own bytes is
            // on disk or on its way; the others go, those behind the reader first, then the
            // farthest ahead. Only a seek or a start leaves this much of the window free; as the
            // reader reads on, the connections in the window take the new bytes at its end.
            auto const pieces = (free + piece - 1) / piece;
            auto const moves = pieces > moving_.size() ? pieces - moving_.size() : 0;
            struct Candidate {
                std::uint32_t connection;
                bool behind;
                std::uint64_t distance;
            };
            std::vector<Candidate> candidates;
            for (auto const& s : table.list) {
                if (s.idle() || s.finished() || moving_.contains(*s.connection)) {
                    continue;
                }
                bool const behind = !segments::serves_window(s, front, piece) && s.frontier() < front.begin;
                if (!behind) {
                    auto const before = segments::Window{front.begin, std::min(s.frontier(), front.end)};
                    if (before.begin >= before.end || segments::window_free_bytes(table, before, piece) == 0) {
                        continue;
                    }
                }
                candidates.push_back(
                    {*s.connection, behind, behind ? front.begin - s.frontier() : s.frontier() - front.begin});
            }
            std::stable_sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
                return a.behind != b.behind ? a.behind : a.distance > b.distance;
            });
            if (candidates.size() > moves) {
                candidates.resize(moves);
            }
            for (auto const& c : candidates) {
                // Stopping the connection closes its transfer; its place goes to the window
                // when it has ended (refill_moved_place), never before, so that no more
                // connections run than the download allows.
                ctx_->cancel_connection(c.connection);
                moving_.insert(c.connection);
                last_preemption_ = now;
            }
        }
    }
    for (std::uint32_t i = 0; i < starts; ++i) {
        std::optional<std::uint32_t> segment;
        {
            std::lock_guard lock{ctx_->table->mutex};
            segment = ctx_->focus_work(next_connection_, positions);
        }
        if (segment) {
            spawn_connection(*segment, nullptr);
        }
    }
}

void Policy::refill_moved_place()
{
    if (running_ >= target() || !ctx_->dynamic.load() || ctx_->token.cancelled()) {
        return;  // (a run that stops ends its connections: none replaces them)
    }
    auto const wanted = run().play_focus.wanted_positions(ctx_->clock().now());
    if (wanted.empty() && !run().play_while_downloading.load()) {
        return;  // the player went away meanwhile: growth refills the place as usual
    }
    auto const positions = RunContext::focus_positions(wanted);
    std::optional<std::uint32_t> segment;
    {
        std::lock_guard lock{ctx_->table->mutex};
        segment = ctx_->focus_work(next_connection_, positions);
    }
    if (segment) {
        spawn_connection(*segment, nullptr);
    }
}

Policy::StallVerdict Policy::stall()
{
    {
        std::lock_guard lock{ctx_->table->mutex};
        segments::release_all(ctx_->table->table);
    }
    if (ranges_refused_) {
        return {.end = RunResult{.kind = RunResult::Kind::ranges_refused,
                                 .text = "the server does not accept ranged requests"}};
    }
    if (last_error_) {
        std::uint64_t total = 0;
        {
            std::lock_guard lock{ctx_->table->mutex};
            total = segments::downloaded_total(ctx_->table->table);
        }
        if (total > best_total_) {
            best_total_ = total;
            stall_count_ = 0;
        }
        if (last_error_->final || stall_count_ >= 2) {
            return {.end = RunResult{.kind = RunResult::Kind::failed, .text = last_error_->text}, .save_first = true};
        }
        ++stall_count_;
    }

    bool const dynamic = ctx_->dynamic.load();
    std::optional<std::uint32_t> segment;
    {
        std::lock_guard lock{ctx_->table->mutex};
        auto& table = ctx_->table->table;
        segment = segments::take_largest_idle(table, next_connection_, false);
        if (!segment && dynamic) {
            segment = segments::steal_half(table, next_connection_);
        }
        if (!segment) {
            segment = segments::take_largest_idle(table, next_connection_, false);
        }
        if (!segment) {
            segment = segments::steal_half(table, next_connection_);
        }
    }
    if (!segment) {
        return {.end = RunResult{.kind = RunResult::Kind::failed,
                                 .text = last_error_ ? last_error_->text : "no work left but the file is incomplete"}};
    }
    spawn_connection(*segment, nullptr);
    return {};
}

}  // namespace zorv_core::engine
