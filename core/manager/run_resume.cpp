#include "core/manager/run_task.hpp"

#include "core/base/util.hpp"
#include "core/http/source.hpp"
#include "core/http/wetransfer.hpp"
#include "core/manager/download_source.hpp"
#include "core/manager/manager.hpp"
#include "core/pac/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The ranges cover a file of `size` bytes exactly: from 0, each starting one byte after the
// previous end, none counting more bytes than it holds, the last ending at the file's end.
bool covers_exactly(std::vector<segments::Segment> const& list, std::uint64_t size)
{
    std::uint64_t next = 0;
    for (auto const& s : list) {
        if (!s.end || s.start != next || *s.end < s.start || s.downloaded > *s.end - s.start + 1) {
            return false;
        }
        next = *s.end + 1;
    }
    return next == size;
}

bool has_negative(store::SavedSegment const& row)
{
    return row.start < 0 || row.downloaded < 0 || (row.end && *row.end < 0);
}

// Makes the byte source of one attempt of a run, on the blocking pool (a credential store or a
// proxy script may make it wait). `restarted` is false for the first attempt only: a restart
// begins the file again, so nothing known about the old file may be passed on.
using SourceMaker = std::function<zorv::Expected<std::shared_ptr<http_source::RangeSource>>(bool restarted)>;

SourceMaker sources_for(std::shared_ptr<Manager> manager, store::DownloadRecord const& record,
                        settings::Settings const& settings)
{
    // Shared, not copied: the maker is copied into every job that makes a source.
    auto const held = std::make_shared<std::pair<store::DownloadRecord, settings::Settings> const>(record, settings);
    return [manager, held](bool restarted) {
        auto const& [rec, set] = *held;
        SourceContext const context{
            .clients = &manager->clients(), .credentials = manager->credentials(), .pac = pac::loader()};
        if (!restarted) return request_for_download(context, rec, set);
        // The size and validators belong to the old file.
        auto fresh = rec;
        fresh.size.reset();
        fresh.etag.reset();
        fresh.last_modified.reset();
        return request_for_download(context, fresh, set);
    };
}

rt::Task<RunOutcome> transfer_road(std::shared_ptr<Manager> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run,
                                   store::DownloadRecord record, settings::Settings settings, SourceMaker make)
{
    // The saved ranges and the first attempt's source, in one job on the blocking pool.
    using Made = zorv::Expected<std::shared_ptr<http_source::RangeSource>>;
    auto load_first = [manager, record, make]() {
        return std::make_pair(saved_progress(manager->store(), record), make(false));
    };
    auto first = co_await rt::blocking(std::move(load_first));
    std::optional<engine::ResumeState> resume = std::move(first.first);
    std::optional<Made> first_source = std::move(first.second);
    if (!resume && record.downloaded > 0) {
        run->log.push(CannotResumeLine);
    }

    engine::RunParams const params{.retry_delay = std::chrono::seconds{settings.retry_delay_secs},
                                   .request_timeout = std::chrono::seconds{settings.timeout_secs},
                                   .max_retries = settings.max_retries};
    RestartState restart;
    bool restarted = false;
    while (true) {
        // The job holds its own copy of the maker: a stopped download stops waiting for the job,
        // not the job itself, so it must not reach into this frame.
        auto make_one = [make, restarted]() { return make(restarted); };
        Made source = zorv::unexpected(std::string{});
        if (first_source) {
            source = std::move(*first_source);
            first_source.reset();
        } else {
            source = co_await rt::blocking(std::move(make_one));
        }
        if (!source) {
            co_return RunOutcome::failure(std::move(source).error());
        }
        // Only the first attempt continues the saved ranges; a restart starts over.
        auto transfer = engine::run_http(std::move(*source), *manager, id, params, run,
                                         std::exchange(resume, std::nullopt), restart.single_connection);
        auto const result = co_await std::move(transfer);
        switch (result.kind) {
        case engine::RunResult::Kind::finished:
            co_return RunOutcome{.kind = RunOutcome::Kind::finished, .path = result.path, .bytes = result.total};
        case engine::RunResult::Kind::stopped: co_return RunOutcome{.kind = RunOutcome::Kind::stopped};
        case engine::RunResult::Kind::failed: co_return RunOutcome::failure(result.text);
        case engine::RunResult::Kind::restart:
        case engine::RunResult::Kind::ranges_refused: break;
        }
        bool const refused = result.kind == engine::RunResult::Kind::ranges_refused;
        auto line = next_restart(restart, refused, result.text);
        if (!line) {
            co_return RunOutcome::failure(result.text);
        }
        run->log.push(*line);
        restarted = true;
        if (run->cancel.cancelled()) {
            co_return RunOutcome{.kind = RunOutcome::Kind::stopped};
        }
    }
}

std::string_view kind_name(store::DownloadKind kind) { return json::name_of(kind); }

// A share link of the file-transfer service names a landing page, not the file: the run asks
// the service for the direct address once, and every attempt of this run requests that address.
// The link's cookies and its final address belong to the service's pages and stay behind. The
// service's name for the file becomes the download's locked name on the first run, so that a
// later run (or a rename by the user) keeps it.
rt::Task<zorv::Expected<store::DownloadRecord>> resolved_transfer(std::shared_ptr<Manager> manager,
                                                                  store::DownloadRecord record,
                                                                  settings::Settings settings,
                                                                  wetransfer::TransferLink link)
{
    auto make_client = [manager, settings]() {
        SourceContext const context{
            .clients = &manager->clients(), .credentials = manager->credentials(), .pac = pac::loader()};
        return client_for(context, settings);
    };
    auto client = co_await rt::blocking(std::move(make_client));
    if (!client) co_return zorv::unexpected(std::move(client).error());
    auto resolved = co_await wetransfer::resolve(std::move(*client), std::move(link));
    if (!resolved) co_return zorv::unexpected(std::move(resolved).error());
    if (!record.name_locked) {
        auto name = util::sanitize_file_name(resolved->file_name);
        if (!manager->lock_file_name(record.id, name)) co_return zorv::unexpected(std::string{DownloadRemoved});
        record.file_name = std::move(name);
        record.name_locked = true;
    }
    record.url = std::move(resolved->url);
    record.final_url.reset();
    record.cookies.reset();
    co_return record;
}

}  // namespace

std::optional<std::string> next_restart(RestartState& state, bool ranges_refused, std::string_view reason)
{
    if (state.restarts >= MaxRestarts) {
        return std::nullopt;
    }
    ++state.restarts;
    if (ranges_refused || (state.restarts > 1 && !state.single_connection)) {
        state.single_connection = true;
        return fmt::format("{}{}", SingleConnectionPrefix, reason);
    }
    return fmt::format("{}{}", FromTheBeginningPrefix, reason);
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
    if (record.resumable != true || !record.temp_path) {
        return std::nullopt;
    }
    fs::path const part{*record.temp_path};
    std::error_code ec;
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
        bool const complete = std::all_of(list.begin(), list.end(),
                                          [](auto const& s) { return !s.end || s.start + s.downloaded > *s.end; });
        if (!complete) {
            return std::nullopt;
        }
    } else if (list.size() != 1 || list.front().start != 0 || list.front().end) {
        return std::nullopt;
    }
    engine::ResumeState state{.part_path = part, .table = {}, .size = record.size};
    state.table.next_id = static_cast<std::uint32_t>(list.size());
    state.table.list = std::move(list);
    return state;
}

rt::Task<RunOutcome> run_download(std::shared_ptr<Manager> manager, std::uint64_t id, std::shared_ptr<DownloadRun> run)
{
    auto record = manager->get_download(id);
    if (!record) {
        co_return RunOutcome::failure(std::string{DownloadRemoved});
    }
    // The run keeps this copy to its end: a settings change applies to the next run.
    auto settings = manager->settings();
    if (auto link = wetransfer::parse_link(record->url, manager->transfer_domain())) {
        auto direct = co_await resolved_transfer(manager, std::move(*record), settings, std::move(*link));
        // A stop while the service answered: nothing was fetched, nothing is lost.
        if (run->cancel.cancelled()) co_return RunOutcome{.kind = RunOutcome::Kind::stopped};
        if (!direct) co_return RunOutcome::failure(std::move(direct).error());
        record = std::move(*direct);
    }
    auto make = sources_for(manager, *record, settings);
    if (goes_ftp_way(*record)) {
        co_return co_await transfer_road(std::move(manager), id, std::move(run), std::move(*record),
                                         std::move(settings), std::move(make));
    }
    switch (record->kind) {
    case store::DownloadKind::http:
    case store::DownloadKind::ftp: break;
    case store::DownloadKind::hls:
    case store::DownloadKind::dash:
    case store::DownloadKind::site:
        co_return RunOutcome::failure(
            fmt::format("downloads of the kind \"{}\" are not supported yet", kind_name(record->kind)));
    }
    co_return co_await transfer_road(std::move(manager), id, std::move(run), std::move(*record), std::move(settings),
                                     std::move(make));
}

}  // namespace zorv_core::manager
