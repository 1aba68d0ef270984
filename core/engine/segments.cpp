#include "core/engine/segments.hpp"

#include <algorithm>
#include <limits>

namespace zorv_core::segments {

namespace {

constexpr std::uint64_t Unbounded = std::numeric_limits<std::uint64_t>::max();

// Adds a range and restores the order by `start`; the sort is stable so equal starts keep
// the order in which they were added.
std::uint32_t append_range(SegmentTable& table, Segment segment)
{
    segment.id = table.next_id++;
    auto const id = segment.id;
    table.list.push_back(segment);
    std::stable_sort(table.list.begin(), table.list.end(),
                     [](Segment const& a, Segment const& b) { return a.start < b.start; });
    return id;
}

// Cuts `segment` so that it ends just before `new_start` and appends the rest as a new idle
// range; returns the new range's id. Only bytes at or after the frontier ever move.
std::uint32_t split_off(SegmentTable& table, std::size_t index, std::uint64_t new_start)
{
    auto const old_end = table.list[index].end;
    table.list[index].end = new_start - 1;
    return append_range(table, Segment{.end = old_end, .connection = std::nullopt, .start = new_start});
}

void mark(SegmentTable& table, std::uint32_t id, std::uint32_t connection)
{
    if (auto* segment = table.find(id)) {
        segment->connection = connection;
    }
}

// The first range that has no end, or ends at or after `position` and is unfinished.
std::optional<std::size_t> range_for_position(SegmentTable const& table, std::uint64_t position)
{
    for (std::size_t i = 0; i < table.list.size(); ++i) {
        auto const& s = table.list[i];
        if (!s.end || (*s.end >= position && !s.finished())) {
            return i;
        }
    }
    return std::nullopt;
}

// Folds neighbouring finished idle ranges into one, keeping the sum of their bytes.
void compact(SegmentTable& table)
{
    std::vector<Segment> kept;
    kept.reserve(table.list.size());
    for (auto const& s : table.list) {
        if (!kept.empty()) {
            auto& last = kept.back();
            bool const both_done = last.finished() && s.finished() && last.end && s.end && last.idle() && s.idle();
            if (both_done) {
                last.end = s.end;
                last.downloaded += s.downloaded;
                continue;
            }
        }
        kept.push_back(s);
    }
    table.list = std::move(kept);
}

}  // namespace

std::uint64_t Segment::remaining() const
{
    if (!end) {
        return Unbounded;
    }
    auto const limit = *end + 1;
    return limit > frontier() ? limit - frontier() : 0;
}

std::uint64_t Segment::unclaimed() const
{
    if (!end) {
        return Unbounded;
    }
    auto const limit = *end + 1;
    return limit > claimed() ? limit - claimed() : 0;
}

Segment* SegmentTable::find(std::uint32_t id)
{
    auto it = std::find_if(list.begin(), list.end(), [id](Segment const& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

Segment const* SegmentTable::find(std::uint32_t id) const { return const_cast<SegmentTable*>(this)->find(id); }

SegmentTable initial_plan(std::optional<std::uint64_t> size)
{
    SegmentTable table;
    if (size == std::uint64_t{0}) {
        return table;
    }
    std::optional<std::uint64_t> end;
    if (size) {
        end = *size - 1;
    }
    table.list.push_back(Segment{.end = end, .connection = std::nullopt, .start = 0, .downloaded = 0, .id = 0});
    table.next_id = 1;
    return table;
}

std::optional<std::uint32_t> take_largest_idle(SegmentTable& table, std::uint32_t connection, bool may_steal)
{
    Segment* best = nullptr;
    for (auto& s : table.list) {
        if (s.idle() && !s.finished() && (best == nullptr || s.remaining() > best->remaining())) {
            best = &s;
        }
    }
    if (best != nullptr) {
        best->connection = connection;
        return best->id;
    }
    return may_steal ? steal_half(table, connection) : std::nullopt;
}

std::optional<std::uint32_t> steal_half(SegmentTable& table, std::uint32_t connection)
{
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < table.list.size(); ++i) {
        auto const& s = table.list[i];
        if (s.end && s.unclaimed() >= MinStealBytes && (!best || s.unclaimed() > table.list[*best].unclaimed())) {
            best = i;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    auto const& chosen = table.list[*best];
    auto const new_start = chosen.claimed() + chosen.unclaimed() / 2;
    auto const id = split_off(table, *best, new_start);
    mark(table, id, connection);
    return id;
}

std::optional<std::uint32_t> assign_work(SegmentTable& table, std::uint32_t connection, std::uint64_t floor,
                                         std::uint64_t block_size, bool dynamic)
{
    compact(table);

    for (auto& s : table.list) {
        if (s.idle() && (!s.end || (*s.end >= floor && !s.finished()))) {
            s.connection = connection;
            return s.id;
        }
    }

    if (dynamic) {
        auto const block = std::max(block_size, MinStealBytes);
        for (std::size_t i = 0; i < table.list.size(); ++i) {
            auto const& s = table.list[i];
            if (s.end && *s.end >= floor && s.unclaimed() >= 2 * block) {
                auto const id = split_off(table, i, s.claimed() + block);
                mark(table, id, connection);
                return id;
            }
        }
    }

    if (auto id = take_largest_idle(table, connection, false)) {
        return id;
    }
    return dynamic ? steal_half(table, connection) : std::nullopt;
}

std::optional<std::uint32_t> split_at_position(SegmentTable& table, std::uint64_t position)
{
    auto const index = range_for_position(table, position);
    if (!index) {
        return std::nullopt;
    }
    auto const& s = table.list[*index];
    auto const frontier = s.frontier();
    auto const wanted = std::max(position, frontier);
    if (wanted - position >= FocusGiveUpBytes) {
        return std::nullopt;
    }
    if (wanted - frontier > FocusNearBytes) {
        // What the range's connection holds stays its own.
        auto const cut = std::max(wanted, s.claimed());
        if (!s.end || cut > *s.end) {
            return std::nullopt;
        }
        return split_off(table, *index, cut);
    }
    return s.idle() ? std::optional{s.id} : std::nullopt;
}

namespace {

std::uint64_t range_limit(Segment const& s) { return s.end ? *s.end + 1 : Unbounded; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > Unbounded - b ? Unbounded : a + b; }

// Where a working connection's hold on the window stops: one piece past what it has read. A
// connection still short of the window keeps that piece only when it reaches into the window;
// otherwise the window starts free at its first byte.
std::uint64_t kept_until(Segment const& s, Window window, std::uint64_t piece)
{
    auto const reach = saturating_add(s.claimed(), piece);
    return reach > window.begin ? reach : std::max(window.begin, s.claimed());
}

// The part of `s` inside the window that no connection will fetch soon: [first, last).
struct FreeSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool empty() const { return first >= last; }
};

FreeSpan free_span(Segment const& s, Window window, std::uint64_t piece)
{
    if (s.finished() || (s.end && *s.end < window.begin)) {
        return {};
    }
    auto const missing = std::max(s.frontier(), window.begin);
    auto const last = std::min(range_limit(s), window.end);
    if (s.idle()) {
        return {missing, last};
    }
    if (!s.end) {
        return {};  // a range of unknown length is never cut
    }
    return {std::max(missing, kept_until(s, window, piece)), last};
}

}  // namespace

std::optional<Window> read_ahead_window(SegmentTable const& table, std::uint64_t position, std::uint64_t length)
{
    auto const index = range_for_position(table, position);
    if (!index) {
        return std::nullopt;
    }
    auto const begin = std::max(table.list[*index].frontier(), position);
    if (begin - position >= FocusGiveUpBytes) {
        return std::nullopt;
    }
    return Window{begin, saturating_add(begin, std::max<std::uint64_t>(length, 1))};
}

std::uint64_t window_free_bytes(SegmentTable const& table, Window window, std::uint64_t piece)
{
    std::uint64_t free = 0;
    for (auto const& s : table.list) {
        if (s.start >= window.end) {
            break;
        }
        if (auto const span = free_span(s, window, piece); !span.empty()) {
            free += span.last - span.first;
        }
    }
    return free;
}

std::optional<std::uint32_t> take_window_piece(SegmentTable& table, std::uint32_t connection, Window window,
                                               std::uint64_t piece)
{
    piece = std::max<std::uint64_t>(piece, 1);
    // Finished pieces fold together again, or a long playback would leave thousands of ranges.
    compact(table);
    for (std::size_t i = 0; i < table.list.size() && table.list[i].start < window.end; ++i) {
        auto const span = free_span(table.list[i], window, piece);
        if (span.empty()) {
            continue;
        }
        auto index = i;
        if (span.first > table.list[i].frontier()) {
            // Cut where the free part begins: what lies before it stays with the range (its owner's
            // piece, or idle bytes behind the reader). The new range sorts right after this one.
            split_off(table, i, span.first);
            index = i + 1;
        }
        auto& taken = table.list[index];
        if (taken.end && range_limit(taken) - span.first > piece) {
            split_off(table, index, span.first + piece);
        }
        auto& marked = table.list[index];
        marked.connection = connection;
        return marked.id;
    }
    return std::nullopt;
}

bool serves_window(Segment const& segment, Window window, std::uint64_t piece)
{
    if (segment.idle() || segment.finished() || segment.frontier() >= window.end) {
        return false;
    }
    return saturating_add(segment.claimed(), piece) > window.begin;
}

std::vector<std::uint32_t> focus_segment_ids(SegmentTable const& table, std::span<std::uint64_t const> wanted)
{
    std::vector<std::uint32_t> ids;
    for (auto const position : wanted) {
        if (auto const index = range_for_position(table, position)) {
            auto const& s = table.list[*index];
            if (std::max(position, s.frontier()) - s.frontier() <= FocusNearBytes) {
                ids.push_back(s.id);
            }
        }
    }
    return ids;
}

std::optional<FarthestConnection> farthest_connection(SegmentTable const& table, std::uint64_t position,
                                                      std::span<std::uint64_t const> wanted)
{
    // A connection working behind the position always counts as farther than any ahead of it.
    constexpr std::uint64_t BehindBias = std::uint64_t{1} << 62;
    auto const serving = focus_segment_ids(table, wanted);
    std::optional<FarthestConnection> best;
    for (auto const& s : table.list) {
        if (s.idle() || s.finished() || std::find(serving.begin(), serving.end(), s.id) != serving.end()) {
            continue;
        }
        auto const f = s.frontier();
        auto const distance = f >= position ? f - position : BehindBias + (position - f);
        if (!best || distance >= best->distance) {
            best = FarthestConnection{*s.connection, distance};
        }
    }
    return best;
}

void release_connection(SegmentTable& table, std::uint32_t connection)
{
    for (auto& s : table.list) {
        if (s.connection == connection) {
            s.connection.reset();
            s.held = 0;
        }
    }
}

void release_all(SegmentTable& table)
{
    for (auto& s : table.list) {
        s.connection.reset();
        s.held = 0;
    }
}

std::uint64_t downloaded_total(SegmentTable const& table)
{
    std::uint64_t total = 0;
    for (auto const& s : table.list) {
        total += s.downloaded;
    }
    return total;
}

bool all_finished(SegmentTable const& table)
{
    return std::all_of(table.list.begin(), table.list.end(), [](Segment const& s) { return s.finished(); });
}

bool storable(SegmentTable const& table)
{
    constexpr auto Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::all_of(table.list.begin(), table.list.end(), [](Segment const& s) {
        // The frontier is the largest sum a reader of the rows forms.
        return s.start <= Max && s.downloaded <= Max - s.start && (!s.end || *s.end <= Max);
    });
}

std::uint64_t largest_remaining(SegmentTable const& table)
{
    std::uint64_t most = 0;
    for (auto const& s : table.list) {
        if (s.end) {
            most = std::max(most, s.remaining());
        }
    }
    return most;
}

}  // namespace zorv_core::segments
