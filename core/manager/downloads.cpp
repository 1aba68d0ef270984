// The downloads' face of the manager: reads of rows, records and runs, each in one hold of the
// state lock.
#include "core/manager/downloads.hpp"

#include "core/base/json.hpp"
#include "core/base/local_names.hpp"
#include "core/base/parallel.hpp"
#include "core/engine/download_run.hpp"
#include "core/manager/download_views.hpp"
#include "core/manager/manager_core.hpp"
#include "core/manager/queue_room.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::manager {

bool Downloads::visit_one(std::uint64_t id, EntryCall<DownloadEntry> call)
{
    std::lock_guard lock{manager_.state_mutex_};
    auto const it = manager_.state_.downloads.find(id);
    if (it == manager_.state_.downloads.end()) {
        return false;
    }
    call(it->second);
    return true;
}

void Downloads::visit_all(EntryCall<DownloadEntry const> call) const
{
    std::lock_guard lock{manager_.state_mutex_};
    for (auto const& [id, entry] : manager_.state_.downloads) {
        call(entry);
    }
}

std::optional<std::uint64_t> Downloads::add_if_free(store::DownloadRecord record, bool replace_existing)
{
    std::lock_guard lock{manager_.state_mutex_};
    auto& state = manager_.state_;
    if (manager::path_in_use(state, local_names::DownloadTargets::NoDownload,
                             local_names::join_path(record.save_dir, record.file_name))) {
        return std::nullopt;
    }
    record.id = state.next_id++;
    auto const id = record.id;
    auto& entry = state.downloads.renew(id);
    entry.record = std::move(record);
    entry.replace_existing = replace_existing;
    state.targets.file(id, entry.record);
    state.changed.insert(id);
    return id;
}

std::vector<std::uint64_t> Downloads::running_ids() const
{
    std::lock_guard lock{manager_.state_mutex_};
    std::vector<std::uint64_t> ids;
    for (auto const& [id, entry] : manager_.state_.downloads) {
        if (entry.running()) {
            ids.push_back(id);
        }
    }
    return ids;
}

Downloads::UserWork Downloads::user_work() const
{
    std::lock_guard lock{manager_.state_mutex_};
    UserWork work;
    for (auto const& [id, entry] : manager_.state_.downloads) {
        // A queue's own downloads come back with their queue.
        if (entry.running() && !entry.started_by_queue) {
            work.downloads.push_back(id);
        }
    }
    QueueRoom room{manager_.state_};
    work.queues = manager_.observer().running_queues(room);
    return work;
}

std::shared_ptr<engine::LiveFeed> Downloads::live_feed(std::uint64_t id) const
{
    std::lock_guard lock{manager_.state_mutex_};
    auto const it = manager_.state_.downloads.find(id);
    if (it == manager_.state_.downloads.end() || !it->second.run) {
        return nullptr;
    }
    auto const& run = it->second.run;
    // The feed lives inside the run: the handle keeps the run alive.
    return {run, &run->live_feed};
}

void Downloads::insert(store::DownloadRecord record)
{
    std::lock_guard lock{manager_.state_mutex_};
    auto const id = record.id;
    manager_.state_.next_id = std::max(manager_.state_.next_id, id + 1);
    auto& entry = manager_.state_.downloads.renew(id);
    entry.record = std::move(record);
    manager_.state_.targets.file(id, entry.record);
    ++manager_.reopened_count_;
}

void Downloads::adopt(DownloadTable loaded, TargetIndex filed)
{
    std::lock_guard lock{manager_.state_mutex_};
    auto& state = manager_.state_;
    manager_.reopened_count_ += loaded.size();
    if (state.downloads.empty()) {
        for (auto const& [id, entry] : loaded) {
            state.next_id = std::max(state.next_id, id + 1);
        }
        state.targets = std::move(filed);
        state.downloads = std::move(loaded);
        return;
    }
    state.targets.reserve(state.downloads.size() + loaded.size());
    for (auto const& [id, entry] : loaded) {
        state.next_id = std::max(state.next_id, id + 1);
        state.targets.file(id, entry.record);
    }
    for (auto& [id, entry] : loaded) {
        state.downloads.renew(id) = std::move(entry);
    }
}

std::optional<store::DownloadRecord> Downloads::get_download(std::uint64_t id) const
{
    std::lock_guard lock{manager_.state_mutex_};
    auto const it = manager_.state_.downloads.find(id);
    if (it == manager_.state_.downloads.end()) {
        return std::nullopt;
    }
    return record_now(it->second);
}

std::vector<DownloadInfo> Downloads::list_rows() const
{
    std::lock_guard lock{manager_.state_mutex_};
    std::vector<DownloadInfo> rows;
    rows.reserve(manager_.state_.downloads.size());
    for (auto const& [id, entry] : manager_.state_.downloads) {
        rows.push_back(download_info(entry));
    }
    manager_.list_answered();
    return rows;
}

namespace {

// Rows below which a list is written by one thread: a short list is done before a thread starts.
constexpr std::size_t MinRowsPerPart = 4096;
// Rows written before a part's text is reserved for the rest from their size.
constexpr std::size_t SampledRows = 16;

}  // namespace

std::string Downloads::list_answer() const
{
    std::lock_guard lock{manager_.state_mutex_};
    auto const& table = manager_.state_.downloads;
    std::size_t const count = table.size();
    std::size_t const parts = parallel::parts_for(count, MinRowsPerPart);
    // Each part's first entry, and the end: consecutive shares of the table in id order.
    std::vector<DownloadTable::const_iterator> starts;
    std::vector<std::size_t> sizes;
    starts.reserve(parts + 1);
    {
        auto it = table.begin();
        for (std::size_t part = 0; part < parts; ++part) {
            starts.push_back(it);
            std::size_t const rows = count / parts + (part < count % parts ? 1 : 0);
            sizes.push_back(rows);
            std::advance(it, rows);
        }
        starts.push_back(it);
    }
    // Each part writes its rows as the elements of an array of its own; the arrays' insides are
    // joined in order. The compact writer puts nothing between elements but a comma, so the
    // joined text is the one a single writer writes.
    std::vector<std::string> texts(parts);
    parallel::run_parts(parts, [&](std::size_t part) {
        std::string& out = texts[part];
        json::Writer w{out};
        w.begin_array();
        std::size_t written = 0;
        for (auto it = starts[part]; it != starts[part + 1]; ++it) {
            json::Codec<DownloadInfo>::write(w, download_info(it->second));
            if (++written == SampledRows && sizes[part] > 4 * SampledRows) {
                // The rows are much alike: room for the rest, an eighth more than the first ones
                // foretell, so that the text is not copied at every doubling. The first part's
                // text becomes the answer: it has room for every part's rows.
                auto const rows = part == 0 ? count : sizes[part];
                auto const each = out.size() / SampledRows + 1;
                out.reserve(out.size() + each * (rows - SampledRows) / 8 * 9);
            }
        }
        w.end_array();
    });
    manager_.list_answered();

    std::string answer = std::move(texts.front());
    answer.pop_back();  // the first part's closing bracket
    std::size_t total = answer.size() + 1;
    for (std::size_t part = 1; part < parts; ++part) {
        total += texts[part].size();
    }
    answer.reserve(total);
    for (std::size_t part = 1; part < parts; ++part) {
        std::string_view const inside = std::string_view{texts[part]}.substr(1, texts[part].size() - 2);
        if (inside.empty()) {
            continue;
        }
        if (answer.size() > 1) {
            answer += ',';
        }
        answer += inside;
        std::string{}.swap(texts[part]);  // given back as soon as it is copied
    }
    answer += ']';
    return answer;
}

std::vector<store::DownloadRecord> Downloads::records() const
{
    std::lock_guard lock{manager_.state_mutex_};
    std::vector<store::DownloadRecord> records;
    records.reserve(manager_.state_.downloads.size());
    for (auto const& [id, entry] : manager_.state_.downloads) {
        records.push_back(record_now(entry));
    }
    return records;
}

local_names::DownloadTargets const& Downloads::targets() const { return manager_.targets(); }

bool Downloads::is_running(std::uint64_t id) const
{
    std::lock_guard lock{manager_.state_mutex_};
    auto const it = manager_.state_.downloads.find(id);
    return it != manager_.state_.downloads.end() && it->second.running();
}

std::size_t Downloads::running_count() const
{
    std::lock_guard lock{manager_.state_mutex_};
    return static_cast<std::size_t>(std::count_if(manager_.state_.downloads.begin(), manager_.state_.downloads.end(),
                                                  [](auto const& item) { return item.second.running(); }));
}

bool Downloads::idle() const
{
    std::lock_guard lock{manager_.state_mutex_};
    return manager_.state_.running.empty();
}

std::optional<DownloadDetail> Downloads::download_detail(std::uint64_t id) const
{
    std::optional<DownloadDetail> detail;
    bool running = false;
    {
        std::lock_guard lock{manager_.state_mutex_};
        auto const it = manager_.state_.downloads.find(id);
        if (it == manager_.state_.downloads.end()) {
            return std::nullopt;
        }
        detail = manager::download_detail(it->second);
        running = it->second.running();
    }
    // The query runs without the state lock: a busy database may hold it for seconds, and every
    // row, tick and transfer of every download waits for that lock.
    if (!running) {
        add_saved_ranges(*detail, manager_.store_.load_segments(static_cast<std::int64_t>(id)));
    }
    return detail;
}

std::unordered_set<std::uint64_t> Downloads::take_changed()
{
    std::lock_guard lock{manager_.state_mutex_};
    return std::exchange(manager_.state_.changed, {});
}

std::shared_ptr<engine::LiveFeed> Downloads::end_player_use(std::uint64_t download_id)
{
    std::lock_guard lock{manager_.state_mutex_};
    auto const it = manager_.state_.downloads.find(download_id);
    if (it == manager_.state_.downloads.end() || !it->second.run) {
        return nullptr;
    }
    auto run = it->second.run;
    run->play_focus.clear();
    run->live_feed.set_played(false);
    // The feed lives inside the run: the run is kept alive with it.
    return {run, &run->live_feed};
}

}  // namespace zorv_core::manager
