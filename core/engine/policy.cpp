#include "core/engine/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zorv_core::engine {

Policy::Policy(std::shared_ptr<RunContext> ctx, Launch launch) : ctx_(std::move(ctx)), launch_(std::move(launch))
{
    auto const now = ctx_->clock().now();
    last_addition_ = now - 5s;
    hold_until_ = now;
    last_rebalance_ = now;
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
    std::uint64_t const focus_position = wanted.empty() ? 0 : wanted.front();

    if (focus && dynamic) {
        auto const block =
            std::clamp<std::uint64_t>(2 * rate / std::max<std::uint32_t>(running_, 1), InitialBlock, MaxBlock);
        ctx_->block_size.store(block);
        serve_wanted_positions(wanted, wanted_target, now);
        rebalance(wanted, focus_position, block, wanted_target, now);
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
            segment = focus ? segments::assign_work(ctx_->table->table, next_connection_, focus_position,
                                                    ctx_->block_size.load(), dynamic)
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

void Policy::serve_wanted_positions(std::vector<std::uint64_t> const& wanted, std::uint32_t wanted_target,
                                    Steady::time_point now)
{
    for (auto const position : wanted) {
        if (running_ >= wanted_target && now - last_preemption_ < PreemptInterval) {
            continue;
        }
        std::optional<std::uint32_t> segment;
        {
            std::lock_guard lock{ctx_->table->mutex};
            auto& table = ctx_->table->table;
            segment = segments::split_at_position(table, position);
            if (!segment) {
                continue;
            }
            if (running_ >= wanted_target) {
                last_preemption_ = now;
                if (auto victim = segments::farthest_connection(table, position, wanted)) {
                    ctx_->cancel_connection(victim->connection);
                }
            }
            if (auto* s = table.find(*segment)) {
                s->connection = next_connection_;
            }
        }
        spawn_connection(*segment, nullptr);
    }
}

void Policy::rebalance(std::vector<std::uint64_t> const& wanted, std::uint64_t focus_position, std::uint64_t block,
                       std::uint32_t wanted_target, Steady::time_point now)
{
    if (now - last_rebalance_ < RebalanceInterval) {
        return;
    }
    auto const window = block * wanted_target;
    auto const window_end = focus_position > std::numeric_limits<std::uint64_t>::max() - window
                                ? std::numeric_limits<std::uint64_t>::max()
                                : focus_position + window;
    std::optional<segments::FarthestConnection> victim;
    {
        std::lock_guard lock{ctx_->table->mutex};
        auto const& table = ctx_->table->table;
        victim = segments::farthest_connection(table, focus_position, wanted);
        if (!victim || victim->distance <= window) {
            return;
        }
        auto const unit = 2 * std::max(block, segments::MinStealBytes);
        bool const worth_it = std::any_of(table.list.begin(), table.list.end(), [&](segments::Segment const& s) {
            return s.end && s.frontier() < window_end && *s.end >= focus_position && s.remaining() > 0 &&
                   (s.remaining() >= unit || s.idle());
        });
        if (!worth_it) {
            return;
        }
    }
    last_rebalance_ = now;
    ctx_->cancel_connection(victim->connection);
    std::optional<std::uint32_t> segment;
    {
        std::lock_guard lock{ctx_->table->mutex};
        segment =
            segments::assign_work(ctx_->table->table, next_connection_, focus_position, block, ctx_->dynamic.load());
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
