#include "core/store/row_loader.hpp"

#include "platform/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace zorv_core::store {

namespace {

constexpr std::string_view CountRows = "SELECT count(*) FROM downloads";
constexpr std::string_view SelectRows = "SELECT id, data FROM downloads ORDER BY id";

// Some consecutive rows: their texts, copied out of SQLite by the reader, and once parsed, their
// records.
struct RowBatch {
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> ends;  // where each row's text ends in `texts`
    std::string texts;
    std::vector<zorv::Expected<DownloadRecord>> records;
    bool parsed = false;  // under the lock of the batches' owner

    void add(std::int64_t id, std::string_view text)
    {
        ids.push_back(id);
        texts.append(text);
        ends.push_back(texts.size());
    }

    void parse()
    {
        records.reserve(ids.size());
        std::size_t begin = 0;
        for (auto const end : ends) {
            records.push_back(DownloadRecord::deserialize(std::string_view{texts}.substr(begin, end - begin)));
            begin = end;
        }
    }
};

// Hands one row's record over, or tells why the row cannot be read.
void hand_over(std::int64_t id, zorv::Expected<DownloadRecord>& record, RowTarget const& target)
{
    if (!record) {
        UnreadableRow row{.id = id, .error = std::move(record).error()};
        if (target.unreadable != nullptr) {
            target.unreadable->push_back(std::move(row));
        } else {
            log_unreadable(row);
        }
        return;
    }
    record->id = static_cast<std::uint64_t>(id);  // the row's id wins over the text's
    target.take(std::move(*record));
}

// The reader's batches, parsed by whichever thread is free (the reader too, while it would
// otherwise wait) and handed over by one thread at a time, in the order they were read: whoever
// finds the oldest batch parsed and nobody handing over takes the turn.
class ParsedRows {
public:
    ParsedRows(RowTarget const& target, std::size_t max_in_flight)
        : target_{target}, max_in_flight_{std::max<std::size_t>(max_in_flight, 1)}
    {
    }

    // The reader: one more batch. Returns once fewer than `max_in_flight_` wait.
    void push(std::unique_ptr<RowBatch> batch)
    {
        std::unique_lock lock{mutex_};
        batches_.push_back(std::move(batch));
        work_.notify_one();
        while (batches_.size() >= max_in_flight_) {
            if (!help(lock)) {
                changed_.wait(lock);
            }
        }
    }

    // The reader, at the end of the rows: returns when every batch has been handed over. The
    // workers return then.
    void finish()
    {
        std::unique_lock lock{mutex_};
        closed_ = true;
        work_.notify_all();
        while (!batches_.empty() || handing_over_) {
            if (!help(lock)) {
                changed_.wait(lock);
            }
        }
    }

    // A worker: parses batches, and hands them over in its turn, until the reader has finished.
    void work()
    {
        std::unique_lock lock{mutex_};
        while (true) {
            work_.wait(lock, [&] { return closed_ || next_ < batches_.size(); });
            if (next_ >= batches_.size()) {
                return;
            }
            parse_next(lock);
        }
    }

private:
    // Parses the next batch here, or hands over the parsed ones; false when there was nothing to
    // do but wait for another thread.
    bool help(std::unique_lock<std::mutex>& lock)
    {
        if (next_ < batches_.size()) {
            parse_next(lock);
            return true;
        }
        if (!handing_over_ && !batches_.empty() && batches_.front()->parsed) {
            hand_over_parsed(lock);
            return true;
        }
        return false;
    }

    void parse_next(std::unique_lock<std::mutex>& lock)
    {
        RowBatch* const batch = batches_[next_++].get();
        lock.unlock();
        batch->parse();
        lock.lock();
        batch->parsed = true;
        changed_.notify_all();
        hand_over_parsed(lock);
    }

    // Takes the turn, unless another thread has it: that one sees the batches parsed meanwhile,
    // since it looks at the front again under the lock before it gives the turn back.
    void hand_over_parsed(std::unique_lock<std::mutex>& lock)
    {
        if (handing_over_) {
            return;
        }
        handing_over_ = true;
        while (!batches_.empty() && batches_.front()->parsed) {
            auto batch = std::move(batches_.front());
            batches_.pop_front();
            --next_;  // a parsed batch was taken: it lay before `next_`
            changed_.notify_all();
            lock.unlock();
            for (std::size_t i = 0; i < batch->ids.size(); ++i) {
                hand_over(batch->ids[i], batch->records[i], target_);
            }
            batch.reset();
            lock.lock();
        }
        handing_over_ = false;
        changed_.notify_all();
    }

    RowTarget const& target_;
    std::size_t const max_in_flight_;
    std::mutex mutex_;
    std::condition_variable work_;                   // a batch to parse, or the end of the rows
    std::condition_variable changed_;                // a batch parsed or handed over, or a turn ended
    std::deque<std::unique_ptr<RowBatch>> batches_;  // read and not yet handed over, in order
    std::size_t next_ = 0;                           // the first of `batches_` that nobody parses yet
    bool handing_over_ = false;                      // some thread has the turn to hand over
    bool closed_ = false;
};

spdlog::logger& rows_log() { return *zorv::log::logger<"zorv_core::store">(); }

}  // namespace

std::size_t parsers_for(std::size_t rows, RowLoadPlan const& plan)
{
    return std::max<std::size_t>(std::min(parallel::parts_for(rows, plan.min_rows_per_parser), plan.max_threads), 1);
}

void log_unreadable(UnreadableRow const& row) { rows_log().error("download {} unreadable: {}", row.id, row.error); }

sqlite::Result<void> load_rows(sqlite::Connection& db, RowTarget const& target, RowLoadPlan const& plan)
{
    std::size_t expected = 0;
    if (auto count = db.prepare(CountRows)) {
        if (auto const row = count->step(); row && *row && count->column_int(0) > 0) {
            expected = static_cast<std::size_t>(count->column_int(0));
            target.rows(expected);
        }
    }
    auto st = db.prepare(SelectRows);
    if (!st) {
        return zorv::unexpected(std::move(st).error());
    }
    // Whether a row holds what a download's row holds; others are skipped.
    auto const well_formed = [&] {
        return st->column_type(0) == sqlite::ColumnType::Integer && st->column_type(1) == sqlite::ColumnType::Text;
    };
    // Not checked as UTF-8 as a whole first: the record's reader refuses any byte outside its
    // strings that is not JSON and checks each string that holds more than ASCII.
    std::size_t const parsers = parsers_for(expected, plan);
    if (parsers == 1) {
        for (auto row = st->step(); row && *row; row = st->step()) {
            if (!well_formed()) {
                continue;
            }
            auto record = DownloadRecord::deserialize(st->column_view(1));
            hand_over(st->column_int(0), record, target);
        }
        return {};
    }
    // The parse of a row's text costs more than SQLite's step to the next one: this thread reads,
    // the others parse and hand over in turn.
    std::size_t const batch_rows = std::max<std::size_t>(plan.batch_rows, 1);
    ParsedRows parsed{target, plan.max_batches_in_flight};
    parallel::run_parts(parsers, [&](std::size_t part) {
        if (part != 0) {
            parsed.work();
            return;
        }
        auto batch = std::make_unique<RowBatch>();
        for (auto row = st->step(); row && *row; row = st->step()) {
            if (!well_formed()) {
                continue;
            }
            batch->add(st->column_int(0), st->column_view(1));
            if (batch->ids.size() == batch_rows) {
                parsed.push(std::move(batch));
                batch = std::make_unique<RowBatch>();
            }
        }
        if (!batch->ids.empty()) {
            parsed.push(std::move(batch));
        }
        parsed.finish();
    });
    return {};
}

}  // namespace zorv_core::store
