/*
 * Settles whether a run can continue from its stored byte ranges, and how it begins again when it
 * cannot. `saved_rows` turns the live table into the store's signed rows; `saved_progress` takes
 * the way back, refusing negative rows, sorting and renumbering the rest and checking them against
 * the record's size before it builds a resume state. `next_restart` works on a `RestartState` the
 * caller owns, which has to be the same object for the whole run or the limit would not add up.
 */
#include "core/manager/run_resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The ranges cover a file of `size` bytes exactly: from 0, each starting one byte after the
// previous end, none counting more bytes than it holds, the last ending at the file's end.
bool covers_exactly(std::vector<segments::Segment> const& list, std::uint64_t size)
{
    // The first byte not yet covered. Ends are inclusive, so 0-99 and 100-199 cover 200 bytes; a
    // gap, an overlap or an open end fails.
    std::uint64_t next = 0;
    for (auto const& s : list) {
        // The end is tested against the start before the subtraction, which is unsigned and would
        // wrap.
        if (!s.end || s.start != next || *s.end < s.start || s.downloaded > *s.end - s.start + 1) {
            return false;
        }
        next = *s.end + 1;
    }
    return next == size;
}

// Has to be asked before `sorted_segment_rows`, which turns negatives into 0 and could make a
// damaged row look valid.
bool has_negative(store::SavedSegment const& row)
{
    return row.start < 0 || row.downloaded < 0 || (row.end && *row.end < 0);
}

}  // namespace

std::optional<std::string> next_restart(RestartState& state, bool ranges_refused, std::string_view reason)
{
    if (state.restarts >= MaxRestarts) {
        return std::nullopt;
    }
    ++state.restarts;
    // With ranges never refused, the first restart keeps its connections, the second switches to a
    // single one, the third only begins again, and a fourth request gets none.
    if (ranges_refused || (state.restarts > 1 && !state.single_connection)) {
        state.single_connection = true;
        return fmt::format("{}{}", SingleConnectionPrefix, reason);
    }
    return fmt::format("{}{}", FromTheBeginningPrefix, reason);
}

std::vector<store::SavedSegment> saved_rows(segments::SegmentTable const& table)
{
    std::vector<store::SavedSegment> rows;
    rows.reserve(table.list.size());
    for (auto const& s : table.list) {
        // The range's id is not stored; loading numbers the rows afresh by their start.
        rows.push_back({.start = static_cast<std::int64_t>(s.start),
                        .end = s.end ? std::optional{static_cast<std::int64_t>(*s.end)} : std::nullopt,
                        .downloaded = static_cast<std::int64_t>(s.downloaded)});
    }
    return rows;
}

std::vector<segments::Segment> sorted_segment_rows(std::vector<store::SavedSegment> const& rows)
{
    std::vector<store::SavedSegment> sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) { return a.start < b.start; });
    std::vector<segments::Segment> list;
    list.reserve(sorted.size());
    std::uint32_t index = 0;
    for (auto const& row : sorted) {
        segments::Segment s;
        s.start = non_negative(row.start);
        if (row.end) {
            s.end = non_negative(*row.end);
        }
        s.downloaded = non_negative(row.downloaded);
        s.id = index++;
        list.push_back(s);
    }
    return list;
}

std::optional<engine::ResumeState> saved_progress(store::Store& store, store::DownloadRecord const& record)
{
    // `resumable` is optional, so an unset value is refused just like false.
    if (record.resumable != true || !record.temp_path) {
        return std::nullopt;
    }
    fs::path const part{*record.temp_path};
    std::error_code ec;
    // With the error code a failing disk query counts as no partial file instead of throwing.
    if (!fs::is_regular_file(part, ec)) {
        return std::nullopt;
    }
    auto const rows = store.load_segments(static_cast<std::int64_t>(record.id));
    if (rows.empty() || std::any_of(rows.begin(), rows.end(), has_negative)) {
        return std::nullopt;
    }
    auto list = sorted_segment_rows(rows);
    if (record.size && *record.size > 0) {
        if (!covers_exactly(list, *record.size)) {
            return std::nullopt;
        }
    } else if (record.size) {
        // For a recorded size of 0, each closed range must be full: 0-99 with 100 bytes passes
        // (100 > 99), with 99 bytes it does not. Open ranges pass.
        bool const complete = std::all_of(list.begin(), list.end(),
                                          [](auto const& s) { return !s.end || s.start + s.downloaded > *s.end; });
        if (!complete) {
            return std::nullopt;
        }
    } else if (list.size() != 1 || list.front().start != 0 || list.front().end) {
        return std::nullopt;
    }
    engine::ResumeState state{.part_path = part, .table = {}, .size = record.size};
    // The ids run from 0 to the count less one, so the count is the first free id for a range
    // added later.
    state.table.next_id = static_cast<std::uint32_t>(list.size());
    state.table.list = std::move(list);
    return state;
}

}  // namespace zorv_core::manager
