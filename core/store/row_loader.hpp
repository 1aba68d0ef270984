// The downloads' rows turned into records: the longest step of the opening, since a list of many
// thousand downloads is mostly the parse of their JSON.
//
//   std::vector<DownloadRecord> records;
//   std::function<void(std::size_t)> const rows = [&](std::size_t n) { records.reserve(n); };
//   std::function<void(DownloadRecord&&)> const take = [&](DownloadRecord&& r) { records.push_back(std::move(r)); };
//   auto loaded = load_rows(db, RowTarget{.rows = rows, .take = take});
//
// The calling thread reads: it steps through the rows in id order and copies their texts out of
// SQLite in batches. Threads of the blocking pool parse the batches, and so does the reader
// whenever it would otherwise wait. A list too short to share (fewer than two parsers' worth of
// rows, `parsers_for`) is read and parsed by the caller alone, row by row, with no copy.
//
// The hand-over rule. Records reach `RowTarget::take` in id order and one call at a time, each
// with its row's id, never two at once. Whichever thread of the load finds the oldest batch parsed
// and nobody handing over takes the turn, and hands over every parsed batch in order before giving
// the turn back; so `take` runs on any of the load's threads, but it sees what one thread reading
// row by row would show it, the log lines of unreadable rows included, and needs no lock of its
// own: each call happens after the one before it. Every call has returned when `load_rows` returns. `take` must not throw, and
// must not wait for the caller: while it runs, the caller may be waiting for it.
//
// Bounds: at most `max_batches_in_flight` batches of `batch_rows` rows are read and not yet handed
// over, so the texts copied out of SQLite stay bounded however far the parsers fall behind the
// reader. Each text is read by `DownloadRecord::deserialize`, which bounds its own depth.
#pragma once

#include "core/base/parallel.hpp"
#include "core/store/download_record.hpp"
#include "core/store/sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zorv_core::store {

// A stored row that does not read as a download: its id and the record reader's refusal. The row
// stays in the table; a later version, or a person, may still read it.
struct UnreadableRow {
    std::int64_t id = 0;
    std::string error;

    bool operator==(UnreadableRow const&) const = default;
};

// Where a load's records go. The functions are the caller's and must outlive the call.
struct RowTarget {
    // Told how many rows the table holds, before the first record; only when it holds any.
    std::function<void(std::size_t)> const& rows;
    // Each readable record, by the hand-over rule.
    std::function<void(DownloadRecord&&)> const& take;
    // None: each unreadable row is logged under `zorv_core::store` as its turn comes ("download
    // <id> unreadable: <refusal>"). Otherwise the rows are kept here in id order instead, for a
    // caller that logs them (`log_unreadable`) once it knows the file is to be kept.
    std::vector<UnreadableRow>* unreadable = nullptr;
};

// How a load shares its work; the defaults are the opening's.
struct RowLoadPlan {
    // Threads at most, the reader's included.
    std::size_t max_threads = parallel::MaxParts;
    // Rows each parser should have at least: a short list is done before other threads would start.
    std::size_t min_rows_per_parser = 4096;
    // Rows in one batch: enough that a hand-over costs little next to the parse, few enough that
    // the parsers start on the first one at once.
    std::size_t batch_rows = 256;
    // Batches read and not yet handed over, at most; at least one.
    std::size_t max_batches_in_flight = 16;
};

// How many threads a load of `rows` rows runs on: 1 when the caller reads and parses them alone.
// Never more than the plan's `max_threads` or the machine's processors.
std::size_t parsers_for(std::size_t rows, RowLoadPlan const& plan);

// Reads every row of the `downloads` table through `db` into `target`, on at most
// `parsers_for(rows, plan)` threads. A row whose columns are not an integer id and a text is passed
// over unreported. A query that fails part way ends the list, the rows handed over so far kept.
// Fails, with nothing handed over, when the rows cannot be asked for at all (the table is missing).
sqlite::Result<void> load_rows(sqlite::Connection& db, RowTarget const& target, RowLoadPlan const& plan = {});

// The log line of an unreadable row, as `load_rows` writes it when it keeps none.
void log_unreadable(UnreadableRow const& row);

}  // namespace zorv_core::store
