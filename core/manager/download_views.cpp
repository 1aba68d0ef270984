/*
 * Turns a manager's download entry into the row and the detail shown to the front end, and the
 * detail into one flat JSON object. A view starts from the stored record; while the entry has a
 * run, live values read under that run's progress_mutex are laid over it. The detail is built on
 * top of the finished row, and for an entry without a run the saved ranges are added in a later,
 * separate call. The JSON writers then put the row's members first and the detail's own after
 * them, both driven by member descriptions.
 */
#include "core/manager/download_views.hpp"

#include "core/base/json.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/http/error_words.hpp"
#include "core/store/store.hpp"

#include <mutex>
#include <string>

namespace zorv_core::manager {

namespace {

// The members a detail adds to its row, in the order they follow it.
using D = DownloadDetail;
// The info member is left out because the codec writes the row through DownloadInfo's own
// description. A field added to DownloadDetail reaches the JSON only once it is listed here.
constexpr auto DetailMembers =
    json::record<D>("DownloadDetail", json::field<&D::segments>("segments"), json::field<&D::log>("log"),
                    json::field<&D::user_agent>("userAgent"), json::field<&D::has_cookies>("hasCookies"),
                    json::field<&D::has_post_data>("hasPostData"), json::field<&D::user>("user"),
                    json::field<&D::completion>("completion"), json::field<&D::media_label>("mediaLabel"));

// A saved byte range of a download that does not run.
engine::SegmentRow stored_range_row(store::SavedSegment const& range, std::uint32_t index)
{
    engine::SegmentRow row;
    row.index = index;
    row.start = static_cast<std::uint64_t>(range.start);
    if (range.end) {
        row.end = static_cast<std::uint64_t>(*range.end);
    }
    row.downloaded = static_cast<std::uint64_t>(range.downloaded);
    row.active = false;
    row.speed = 0;
    // The end is inclusive, so a range is complete once start plus downloaded passes it: for 100
    // to 199, 100 bytes give 200 > 199, complete, while 99 bytes give 199, still stopped. A range
    // without an end never counts as complete.
    bool const complete = row.end && row.start + row.downloaded > *row.end;
    row.state = complete ? "Completed" : "Stopped";
    row.code = complete ? engine::SegmentCode::completed : engine::SegmentCode::stopped;
    return row;
}

// save_path's text for a list row, joined as local_names::join_path joins it but without making a path
// of it (which splits it into its components) on each row of a list.
std::string save_path_text(store::DownloadRecord const& record)
{
    std::string text;
    // One byte more than the two parts, for the slash that may go between them.
    text.reserve(record.save_dir.size() + 1 + record.file_name.size());
    text += record.save_dir;
    // "/a" and "/a/" both give "/a/b" for the file "b"; an empty folder gives just "b", not "/b",
    // which would point at the root.
    if (!text.empty() && text.back() != '/') text += '/';
    text += record.file_name;
    return text::utf8_lossy(text);
}

}  // namespace

std::filesystem::path save_path(store::DownloadRecord const& record)
{
    return local_names::join_path(record.save_dir, record.file_name);
}

store::DownloadRecord record_now(DownloadEntry const& entry)
{
    // Works on a copy, so the entry keeps its stored status. Only the status is replaced: bytes,
    // size and error stay as the record has them, even during a run.
    store::DownloadRecord record = entry.record;
    if (entry.run) {
        std::lock_guard lock{entry.run->progress_mutex};
        record.status = entry.run->progress.status;
    }
    return record;
}

DownloadInfo download_info(DownloadEntry const& entry)
{
    auto const& r = entry.record;
    // Filled from the record as if nothing were running: speed and connections are zero, and eta,
    // stage and the retry time are none. The block for a run below overwrites these.
    DownloadInfo info{
        .id = r.id,
        .url = r.url,
        .final_url = r.final_url,
        .file_name = r.file_name,
        .save_dir = r.save_dir,
        .save_path = save_path_text(r),
        .size = r.size,
        .downloaded = r.downloaded,
        .status = r.status,
        .error = r.error,
        .speed = 0,
        .eta = std::nullopt,
        .resumable = r.resumable,
        .connections = 0,
        .max_connections = r.max_connections,
        .category = r.category,
        .queue_id = r.queue_id,
        .description = r.description,
        .referer = r.referer,
        .kind = r.kind,
        .mime = r.mime,
        .added_at = r.added_at,
        .last_try_at = r.last_try_at,
        .completed_at = r.completed_at,
        .speed_limit = r.speed_limit,
        .stage = std::nullopt,
        .next_try_at = std::nullopt,
        .error_code = std::nullopt,
        .error_args = std::nullopt,
    };
    if (entry.run) {
        DownloadRun const& run = *entry.run;
        // Every running value in one hold of the lock: the row shows one moment of the run.
        std::lock_guard lock{run.progress_mutex};
        engine::RunProgress const& p = run.progress;
        info.status = p.status;
        info.downloaded = p.downloaded;
        info.speed = p.speed;
        info.eta = p.eta;
        info.connections = p.connections;
        info.stage = p.stage;
        info.error = p.error;
        info.next_try_at = p.next_try_at;
        // A run that does not know the size yet leaves the record's size in place.
        if (p.size) {
            info.size = p.size;
        }
        // The limit is an atomic outside the progress data. Relaxed order is enough, as no other
        // value read here depends on it.
        info.max_connections = run.connection_limit.load(std::memory_order_relaxed);
    }
    // Comes after the run's values are laid over, so the code and arguments belong to the error
    // the row really shows. A run without an error has cleared the stored one, and then no code is
    // set.
    if (info.error) {
        if (auto words = http::error_words(*info.error)) {
            info.error_code = std::move(words->code);
            info.error_args.emplace(words->args.begin(), words->args.end());
        }
    }
    return info;
}

DownloadDetail download_detail(DownloadEntry const& entry)
{
    auto const& r = entry.record;
    DownloadDetail detail{
        .info = download_info(entry),
        .segments = {},
        .log = {},
        .user_agent = r.user_agent,
        .has_cookies = r.cookies.has_value() && !r.cookies->empty(),
        .has_post_data = r.post_data.has_value(),
        .user = r.user,
        .completion = r.completion,
        .media_label = r.media_label,
    };
    if (entry.run) {
        DownloadRun const& run = *entry.run;
        std::lock_guard lock{run.progress_mutex};
        detail.segments = run.progress.segments;
        detail.log = run.log.lines();  // the log's own lock, taken inside the progress lock
    } else {
        detail.log.assign(entry.log.begin(), entry.log.end());
    }
    return detail;
}

void add_saved_ranges(DownloadDetail& detail, std::vector<store::SavedSegment> const& ranges)
{
    detail.segments.reserve(detail.segments.size() + ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // Indexes count from 0 by position in ranges, not in detail.segments. They match the rows'
        // positions because download_detail leaves segments empty for an entry without a run.
        detail.segments.push_back(stored_range_row(ranges[i], static_cast<std::uint32_t>(i)));
    }
}

}  // namespace zorv_core::manager

namespace zorv_core::json {

void Codec<manager::DownloadDetail>::write(Writer& w, manager::DownloadDetail const& v)
{
    w.begin_object();
    // Row members are written straight into the open object, with no nested "info" key. Names must
    // therefore differ between the two member lists, or a key would be written twice.
    for (auto const& m : Codec<manager::DownloadInfo>::Desc.members) {
        w.key(m.name);
        m.write(w, v.info);
    }
    for (auto const& m : manager::DetailMembers.members) {
        w.key(m.name);
        m.write(w, v);
    }
    w.end_object();
}

Value Codec<manager::DownloadDetail>::to_value(manager::DownloadDetail const& v)
{
    Value o = json::to_value(v.info);
    for (auto const& m : manager::DetailMembers.members) {
        o[std::string{m.name}] = m.to_value(v);
    }
    return o;
}

Value Codec<manager::DownloadDetail>::shape()
{
    // Begins with the row's shape, renames it, then merges in the detail's members and types, so
    // the description matches the flat object that write produces.
    Value out = shape_of<manager::DownloadInfo>();
    out["record"] = "DownloadDetail";
    Value extras;
    detail::put_description_shape(manager::DetailMembers, manager::DownloadDetail{}, extras, 0);
    for (auto const& [name, kind] : extras["members"].items()) out["members"][name] = kind;
    for (auto const& [name, type] : extras["types"].items()) out["types"][name] = type;
    // Names left out of the detail's description are appended to those the row's shape already
    // lists; the key may be absent, so it is checked first.
    if (extras.contains("leftOut")) {
        for (auto const& name : extras["leftOut"]) out["leftOut"].push_back(name);
    }
    return out;
}

}  // namespace zorv_core::json
