// How one transfer divides its file. Each Segment is a range with a frontier: bytes before it are
// written, the rest is owed by the connection marked on it, or by nobody while it is idle. The
// ranges tile the file in order, so the table alone tells what to fetch next and what the
// player may read. The operations are small scans with no waiting; the caller holds
// `SharedSegmentTable::mutex` around each one (or around a short sequence such as a split and
// the marking of its new range).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace zorv_core::segments {

// A range with at least this much left may be halved for a new connection.
inline constexpr std::uint64_t MinStealBytes = 131'072;
// A wanted position this far or farther behind a range's first missing byte is not split for.
inline constexpr std::uint64_t FocusGiveUpBytes = 33'554'432;
// A range whose frontier is at most this far before a wanted position already serves it.
inline constexpr std::uint64_t FocusNearBytes = 1'048'576;

struct Segment {
    std::optional<std::uint64_t> end;         // last byte, inclusive; none while the size is unknown
    std::optional<std::uint32_t> connection;  // the connection filling it; none when idle
    std::uint64_t start = 0;
    std::uint64_t downloaded = 0;  // bytes written, counted from `start`
    // Bytes past the frontier that the connection has read and not yet written (it may be
    // waiting on a speed limit): a cut never falls inside them, or they would be dropped.
    std::uint64_t held = 0;
    std::uint32_t id = 0;  // never reused while the table lives

    std::uint64_t frontier() const { return start + downloaded; }
    std::uint64_t claimed() const { return frontier() + held; }
    bool finished() const { return end.has_value() && frontier() >= *end + 1; }
    bool idle() const { return !connection.has_value(); }
    // Bytes left; a range without an end counts as having the most left of all.
    std::uint64_t remaining() const;
    // Bytes left that nobody holds yet: what a cut may hand over.
    std::uint64_t unclaimed() const;
};

struct SegmentTable {
    std::vector<Segment> list;  // ordered by `start`, covering the file without overlap
    std::uint32_t next_id = 0;

    Segment* find(std::uint32_t id);
    Segment const* find(std::uint32_t id) const;
};

// The table of a running transfer, shared by the run, its connections and the player.
struct SharedSegmentTable {
    std::mutex mutex;
    SegmentTable table;
};
using SharedTable = std::shared_ptr<SharedSegmentTable>;

// The first plan: empty for a known size of 0, else one idle range over the whole file.
SegmentTable initial_plan(std::optional<std::uint64_t> size);

// Marks for `connection` the idle range that still owes the most; with none idle and `may_steal`
// set, cuts the largest range in two and hands over its upper half instead.
std::optional<std::uint32_t> take_largest_idle(SegmentTable& table, std::uint32_t connection, bool may_steal);

// Cuts the range that owes the most (idle or not, and only when it owes MinStealBytes or more
// beyond what its connection holds) in the middle of that, and gives the new upper range to
// `connection`.
std::optional<std::uint32_t> steal_half(SegmentTable& table, std::uint32_t connection);

// Work for a connection while the player wants data at or after `floor`.
std::optional<std::uint32_t> assign_work(SegmentTable& table, std::uint32_t connection, std::uint64_t floor,
                                         std::uint64_t block_size, bool dynamic);

// The read-ahead window of a reader at a position: from the first byte at or after the position
// that is not on disk, a few seconds of media long. Inside it the file is fetched in small pieces
// by as many connections as are free, so that the bytes the reader needs next arrive at the
// download's whole rate rather than at one connection's.
struct Window {
    std::uint64_t begin = 0;  // the reader's first missing byte
    std::uint64_t end = 0;    // one past the window's last byte
};

// The window of `length` bytes for a reader at `position`; none when nothing after the position
// is missing, or when its first missing byte lies FocusGiveUpBytes or more beyond it (the reader
// has long to read before it needs that).
std::optional<Window> read_ahead_window(SegmentTable const& table, std::uint64_t position, std::uint64_t length);

// Bytes of the window that no connection will fetch soon: the idle ranges in it, and what lies
// beyond the first `piece` bytes ahead of each working connection (a connection keeps only one
// piece of the window; the rest goes to others).
std::uint64_t window_free_bytes(SegmentTable const& table, Window window, std::uint64_t piece);

// Marks for `connection` a piece of at most `piece` bytes at the window's first free byte,
// cutting it off an idle range, or off the part of a working connection's range beyond its own
// piece. None when the window has no free byte. Folds finished idle neighbours together first, as
// assign_work does.
std::optional<std::uint32_t> take_window_piece(SegmentTable& table, std::uint32_t connection, Window window,
                                               std::uint64_t piece);

// Whether the range's connection works inside the window or will reach it within one piece.
bool serves_window(Segment const& segment, Window window, std::uint64_t piece);

// A range that lets a new connection start reading at (or just before) `position`, cut off a
// larger one when needed. None when a running connection will reach the position soon anyway,
// or when the position sits so far behind a range's written part that cutting would not help.
std::optional<std::uint32_t> split_at_position(SegmentTable& table, std::uint64_t position);

// Ids of the ranges that currently serve the wanted positions.
std::vector<std::uint32_t> focus_segment_ids(SegmentTable const& table, std::span<std::uint64_t const> wanted);

struct FarthestConnection {
    std::uint32_t connection;
    std::uint64_t distance;
};
// The connection working farthest from `position`, not serving any wanted position.
std::optional<FarthestConnection> farthest_connection(SegmentTable const& table, std::uint64_t position,
                                                      std::span<std::uint64_t const> wanted);

void release_connection(SegmentTable& table, std::uint32_t connection);
void release_all(SegmentTable& table);
std::uint64_t downloaded_total(SegmentTable const& table);
bool all_finished(SegmentTable const& table);
// Whether every position of the table fits the signed 64-bit integers that the database keeps.
bool storable(SegmentTable const& table);
// The most left among ranges with an end; 0 when there is none.
std::uint64_t largest_remaining(SegmentTable const& table);

}  // namespace zorv_core::segments
