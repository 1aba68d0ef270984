// Editing, moving and deleting downloads that exist, the address refresh, and the leftover
// partial files.
//
// The state lock is held only to look up, mark and apply; every file operation runs between two
// lock sections. While an edit moves a download's partial file, the entry is marked `editing` so
// that a start (by the user or a queue) cannot slip in and write to the old place: the run would
// save byte ranges for a file the record no longer names.
#include "core/base/local_names.hpp"
#include "core/base/notice_codes.hpp"
#include "core/base/text.hpp"
#include "core/manager/finishing.hpp"
#include "core/manager/manager_core.hpp"

#include "platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

spdlog::logger& edits_log() { return *zorv::log::logger<"zorv_core::manager">(); }

constexpr std::string_view BeingChanged = "the download is being changed";

std::string password_target(std::uint64_t id) { return fmt::format("download:{}", id); }

bool exists_on_disk(fs::path const& path)
{
    std::error_code error;
    auto const type = fs::symlink_status(path, error).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// The text when it holds more than white space.
std::optional<std::string_view> given(std::optional<std::string> const& text)
{
    if (text && text::has_non_white_space(*text)) {
        return std::string_view{*text};
    }
    return std::nullopt;
}

// Whether the settings hold a category with exactly this id. Names are left out: the front end
// sends ids, and a name may equal another category's id.
bool known_category(settings::Settings const& settings, std::string const& id)
{
    return std::any_of(settings.categories.begin(), settings.categories.end(),
                       [&](settings::Category const& category) { return category.id == id; });
}

// Every file work of one deleted download; each error is ignored, since the record is gone.
void remove_files(store::DownloadRecord const& record, bool delete_files)
{
    std::error_code ignored;
    if (record.temp_path && !record.temp_path->empty()) {
        fs::remove_all(*record.temp_path, ignored);
    }
    auto const target = save_path(record);
    fs::path work = target;
    work += local_names::WorkFolderSuffix;
    if (fs::symlink_status(work, ignored).type() == fs::file_type::directory) {
        fs::remove_all(work, ignored);
    }
    if (delete_files && record.status == store::DownloadStatus::completed) {
        fs::remove(target, ignored);
    }
}

// Clears the entry's `editing` mark when the edit ends, whichever way it ends.
class EditMark {
public:
    EditMark(ManagerCore& manager, std::uint64_t id) : manager_{&manager}, id_{id} {}
    EditMark(EditMark const&) = delete;
    EditMark& operator=(EditMark const&) = delete;
    ~EditMark()
    {
        manager_->with_state([this](ManagerCore::State& state) {
            if (auto const it = state.downloads.find(id_); it != state.downloads.end()) {
                it->second.editing = false;
            }
        });
    }

private:
    ManagerCore* manager_;
    std::uint64_t id_;
};

// The files of a download whose run did not stop in time: the run may still make or write its
// partial file after the delete removed it, so they go again once it has ended, unless a download
// added since has taken the same target (its partial file has the same name).
rt::Task<> remove_files_after_run(std::weak_ptr<ManagerCore> manager, std::shared_ptr<DownloadRun> run,
                                  store::DownloadRecord record, bool delete_files)
{
    while (!co_await run->ended.wait_for(std::chrono::minutes{1})) {
    }
    auto work = [manager = std::move(manager), record = std::move(record), delete_files] {
        auto const held = manager.lock();
        if (held && held->targets().path_in_use(record.id, save_path(record))) return;
        remove_files(record, delete_files);
    };
    co_await rt::blocking(std::move(work));
}

// The first step of an edit: the download's record, and whether a download whose files may move
// was marked as being edited, at once, so that nothing starts it before its partial file is in
// the new place.
struct Claim {
    enum class Found : std::uint8_t { missing, running, busy, ready };
    Found found = Found::missing;
    store::DownloadRecord record{};
    bool marked = false;
};

Claim claim_for_edit(ManagerCore& manager, std::uint64_t id, bool moves_files)
{
    Claim claim;
    claim.found = manager.with_state([&](ManagerCore::State& state) {
        auto const it = state.downloads.find(id);
        if (it == state.downloads.end()) {
            return Claim::Found::missing;
        }
        auto& entry = it->second;
        if (entry.running()) {
            return Claim::Found::running;
        }
        if (moves_files && entry.record.status != store::DownloadStatus::completed) {
            if (entry.editing) {
                return Claim::Found::busy;
            }
            entry.editing = true;
            claim.marked = true;
        }
        claim.record = entry.record;
        return Claim::Found::ready;
    });
    return claim;
}

// A password is kept even when the edit is refused later: it was the user's explicit entry. A
// null password leaves the stored one: the dialog leaves the key out when its field is empty, so
// a null never means "forget it".
void keep_password(ManagerCore& manager, std::uint64_t id, DownloadPatch const& patch)
{
    if (!patch.password || !*patch.password) {
        return;
    }
    auto const target = password_target(id);
    auto stored =
        manager.credentials().set(target, credentials::Secret{.password = **patch.password, .proxy = std::nullopt});
    if (!stored) {
        manager.send(ManagerEvent::Toast{
            .message = fmt::format("the password for {} could not be stored: {}", target, stored.error()),
            .level = "error",
            .code = std::string{notice::PasswordNotStored.code},
            .args = notice::PasswordNotStored.args({target, stored.error()})});
    }
}

// Where an edit puts the download: its new name and folder (none: unchanged) and the partial
// file's new path once it was moved there.
struct EditTarget {
    std::optional<std::string> name;
    std::optional<std::string> dir;
    std::optional<std::string> moved_part;
};

// Moves the partial file of a marked download to its new target; none when the target stays or
// there is no partial file. Refuses a target taken by a file or another download.
zorv::Expected<std::optional<std::string>> move_part_for_edit(ManagerCore& manager, store::DownloadRecord const& record,
                                                              EditTarget const& target)
{
    fs::path const old_target = save_path(record);
    fs::path const new_target = fs::path{target.dir.value_or(record.save_dir)} / target.name.value_or(record.file_name);
    if (local_names::same_path(old_target, new_target)) {
        return std::optional<std::string>{};
    }
    if (auto free = check_new_target(manager.targets(), record.id, old_target, new_target); !free) {
        return zorv::unexpected(std::move(free).error());
    }
    if (!record.temp_path || !exists_on_disk(*record.temp_path)) {
        return std::optional<std::string>{};
    }
    auto const new_part = local_names::part_path(new_target);
    if (auto moved = move_into_place(*record.temp_path, new_part, manager.move_calls()); !moved) {
        return zorv::unexpected("cannot move the partial file: " + moved.error());
    }
    return std::optional<std::string>{new_part.string()};
}

// The patch's members on the record, under the state lock.
void apply_patch(store::DownloadRecord& r, DownloadPatch const& patch, EditTarget const& target,
                 settings::Settings const& settings)
{
    if (auto const url = given(patch.url)) {
        auto const trimmed = std::string{text::trim_white_space(*url)};
        if (trimmed != r.url) {
            r.url = trimmed;
            r.final_url.reset();
        }
    }
    if (patch.referer) {
        r.referer = *patch.referer;
    }
    if (patch.description) {
        r.description = *patch.description;
    }
    if (patch.user) {
        r.user = *patch.user;
    }
    if (patch.category && known_category(settings, *patch.category)) {
        r.category = *patch.category;
    }
    if (target.name) {
        r.file_name = *target.name;
        r.name_locked = true;
    }
    if (target.dir) {
        r.save_dir = *target.dir;
    }
    if (target.moved_part) {
        r.temp_path = target.moved_part;
    }
    if (patch.speed_limit) {
        auto const limit = *patch.speed_limit;
        r.speed_limit = limit && *limit > 0 ? limit : std::nullopt;
    }
    if (patch.max_connections) {
        r.max_connections = engine::clamp_connections(*patch.max_connections);
    }
    if (patch.completion) {
        r.completion = *patch.completion;
    }
}

// The edited download's row; a running one takes its new speed limit and connection count at once.
zorv::Expected<DownloadInfo> edited_row(ManagerCore& manager, std::uint64_t id)
{
    auto row = manager.with_state([&](ManagerCore::State& state) -> std::optional<DownloadInfo> {
        auto const it = state.downloads.find(id);
        if (it == state.downloads.end()) {
            return std::nullopt;
        }
        auto const& entry = it->second;
        if (entry.run) {
            // A stored limit of 0 cannot be reached through an edit, so none means no limit here.
            entry.run->limiter.set_rate(entry.record.speed_limit.value_or(0) * 1024);
            entry.run->connection_limit.store(engine::clamp_connections(entry.record.max_connections));
        }
        return download_info(entry);
    });
    if (!row) {
        return zorv::unexpected(std::string{NoSuchDownload});
    }
    return std::move(*row);
}

}  // namespace

zorv::Expected<DownloadInfo> ManagerCore::update_download(std::uint64_t id, DownloadPatch const& patch)
{
    return edit(id, patch, false);
}

zorv::Expected<DownloadInfo> ManagerCore::edit(std::uint64_t id, DownloadPatch const& patch, bool refuse_running)
{
    auto const new_name = given(patch.file_name);
    auto const new_dir = given(patch.save_dir);
    auto const claim = claim_for_edit(*this, id, new_name || new_dir);
    if (claim.found == Claim::Found::missing) {
        return zorv::unexpected(std::string{NoSuchDownload});
    }
    if (claim.found == Claim::Found::running && refuse_running) {
        return zorv::unexpected(std::string{"stop the download before moving it"});
    }
    if (claim.found == Claim::Found::busy) {
        return zorv::unexpected(std::string{BeingChanged});
    }
    std::optional<EditMark> mark;
    if (claim.marked) {
        mark.emplace(*this, id);
    }
    keep_password(*this, id, patch);
    auto const settings_now = settings();

    // A running download keeps its name and folder.
    EditTarget target;
    if (claim.found != Claim::Found::running) {
        if (new_name) {
            target.name = local_names::sanitize_file_name(text::trim_white_space(*new_name));
        }
        if (new_dir) {
            target.dir = std::string{*new_dir};
        }
    }
    if (claim.marked) {
        auto moved = move_part_for_edit(*this, claim.record, target);
        if (!moved) {
            return zorv::unexpected(std::move(moved).error());
        }
        target.moved_part = std::move(*moved);
    }

    // The patch meets the record as it is now; another operation may have changed it meanwhile.
    std::optional<store::DownloadRecord> saved = with_state([&](State& state) -> std::optional<store::DownloadRecord> {
        auto const it = state.downloads.find(id);
        if (it == state.downloads.end()) {
            return std::nullopt;
        }
        auto& record = it->second.record;
        apply_patch(record, patch, target, settings_now);
        state.targets.file(id, record);
        state.changed.insert(id);
        return record;
    });
    if (!saved) {
        return zorv::unexpected(std::string{NoSuchDownload});
    }
    store_.save_download(*saved);
    mark.reset();
    return edited_row(*this, id);
}

zorv::Expected<DownloadInfo> ManagerCore::move_download(std::uint64_t id, std::string const& new_path)
{
    enum class Found { missing, running, busy, ready };
    store::DownloadRecord record;
    auto const found = with_state([&](State& state) {
        auto const it = state.downloads.find(id);
        if (it == state.downloads.end()) {
            return Found::missing;
        }
        auto& entry = it->second;
        if (entry.running()) {
            return Found::running;
        }
        if (entry.record.status == store::DownloadStatus::completed) {
            // Two moves of one finished file at once would each move it.
            if (entry.editing) {
                return Found::busy;
            }
            entry.editing = true;
        }
        record = entry.record;
        return Found::ready;
    });
    switch (found) {
    case Found::missing: return zorv::unexpected(std::string{NoSuchDownload});
    case Found::running: return zorv::unexpected(std::string{"stop the download before moving it"});
    case Found::busy: return zorv::unexpected(std::string{BeingChanged});
    case Found::ready: break;
    }
    std::optional<EditMark> mark;
    bool const completed = record.status == store::DownloadStatus::completed;
    if (completed) {
        mark.emplace(*this, id);
    }

    fs::path const path{new_path};
    if (new_path.empty() || !path.has_filename() || !path.has_parent_path() || path.filename() == "." ||
        path.filename() == "..") {
        return zorv::unexpected(std::string{"invalid path"});
    }
    // The name goes through the same rules as an edited name, so that the file and the record
    // agree on it.
    auto const name = local_names::sanitize_file_name(text::utf8_lossy(path.filename().native()));
    auto const dir = text::utf8_lossy(path.parent_path().native());
    fs::path const target = fs::path{dir} / name;

    if (completed) {
        auto const old_target = save_path(record);
        // Never over a file of the user's or a path another download will write.
        if (auto free = check_new_target(targets(), id, old_target, target); !free) {
            return zorv::unexpected(std::move(free).error());
        }
        if (exists_on_disk(old_target) && !local_names::same_path(old_target, target)) {
            // The check above looked a moment ago; the rename itself refuses what appeared since.
            auto moved = move_into_free_place(old_target, target, move_calls());
            if (!moved) {
                return zorv::unexpected("cannot move the file: " + moved.error());
            }
            if (*moved == Moved::target_taken) {
                return zorv::unexpected(already_used(target));
            }
        }
        mark.reset();
    }
    DownloadPatch patch;
    patch.file_name = name;
    patch.save_dir = dir;
    return edit(id, patch, true);
}

rt::Task<> ManagerCore::delete_downloads(std::vector<std::uint64_t> ids, bool delete_files)
{
    // First every run is asked to stop and no new one may start; the files go only once the runs
    // have let go of them.
    std::vector<std::uint64_t> waiting;
    with_state([&](State& state) {
        for (auto const id : ids) {
            auto const it = state.downloads.find(id);
            if (it == state.downloads.end()) {
                continue;
            }
            it->second.editing = true;
            if (it->second.running()) {
                it->second.run->cancel.cancel();
                waiting.push_back(id);
            }
        }
    });
    for (auto const id : waiting) {
        co_await stop_and_wait(id);
    }

    std::vector<store::DownloadRecord> deleted;
    std::vector<std::pair<std::shared_ptr<DownloadRun>, store::DownloadRecord>> late;
    with_state([&](State& state) {
        for (auto const id : ids) {
            auto const it = state.downloads.find(id);
            if (it == state.downloads.end()) {
                continue;
            }
            if (it->second.running()) {
                // It did not stop in time; its task finds the entry gone when it ends.
                edits_log().warn("download {} is deleted while its run is still ending", id);
                late.emplace_back(it->second.run, it->second.record);
            }
            deleted.push_back(std::move(it->second.record));
            state.downloads.erase(it);
            state.targets.drop(id);
            state.changed.erase(id);
            state.removed.push_back(id);
        }
    });
    if (deleted.empty()) {
        co_return;
    }
    std::vector<std::uint64_t> gone;
    gone.reserve(deleted.size());
    for (auto const& record : deleted) {
        gone.push_back(record.id);
    }
    for (auto const& end : lists_.removed(gone)) send_list_end(session(), end);
    auto self = shared_from_this();
    auto work = [self, deleted = std::move(deleted), gone, delete_files] {
        bool held_secrets = false;
        for (auto const& record : deleted) {
            self->store().delete_download(static_cast<std::int64_t>(record.id));
            held_secrets = held_secrets || store::holds_request_secrets(record);
            self->credentials().remove(password_target(record.id));
            remove_files(record, delete_files);
        }
        // Deleted rows are overwritten in the database, but their earlier versions stay in its
        // log until it is written back and emptied.
        if (held_secrets) self->store().forget_old_versions();
        self->observer().downloads_removed(gone);
    };
    co_await rt::blocking(std::move(work));
    for (auto& [run, record] : late) {
        runtime().spawn(remove_files_after_run(weak_from_this(), std::move(run), std::move(record), delete_files));
    }
}

rt::Task<zorv::Expected<void>> ManagerCore::download_again(std::uint64_t id,
                                                           std::chrono::steady_clock::duration stop_limit)
{
    if (auto allowed = may_start_work(); !allowed) {
        co_return allowed;
    }
    auto self = shared_from_this();
    auto pause_it = [self, id] { self->pause({id}); };
    co_await rt::blocking(std::move(pause_it));
    if (!co_await run_ended(id, stop_limit)) {
        co_return zorv::unexpected(std::string{StillStopping});
    }
    auto record = downloads_.get_download(id);
    if (!record) {
        co_return zorv::unexpected(std::string{NoSuchDownload});
    }
    // Errors deleting the old files are of no consequence: the next run writes new ones.
    auto start_over = [self, record = std::move(*record)] {
        std::error_code ignored;
        if (record.temp_path && !record.temp_path->empty()) {
            fs::remove(*record.temp_path, ignored);
        }
        if (record.status == store::DownloadStatus::completed) {
            fs::remove(save_path(record), ignored);
        }
        self->store().delete_segments(static_cast<std::int64_t>(record.id));
        self->downloads().reset_for_redownload(record.id);
        self->start({record.id});
    };
    co_await rt::blocking(std::move(start_over));
    co_return zorv::Expected<void>{};
}

rt::Task<std::size_t> ManagerCore::delete_completed()
{
    std::vector<std::uint64_t> ids = with_state([](State& state) {
        std::vector<std::uint64_t> found;
        for (auto const& [id, entry] : state.downloads) {
            if (entry.record.status == store::DownloadStatus::completed) {
                found.push_back(id);
            }
        }
        return found;
    });
    auto const count = ids.size();
    co_await delete_downloads(std::move(ids), false);
    co_return count;
}

}  // namespace zorv_core::manager
