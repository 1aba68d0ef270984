#include "core/manager/manager_core.hpp"

#include "core/base/filename.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/http/source.hpp"
#include "core/manager/completions.hpp"
#include "core/manager/finishing.hpp"
#include "core/manager/run_resume.hpp"
#include "core/settings/settings_service.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

namespace zorv_core::manager {

namespace fs = std::filesystem;

namespace {

std::int64_t store_id(std::uint64_t id) { return static_cast<std::int64_t>(id); }

// The name, category and folder a download takes from its server's answer.
struct Naming {
    std::string name;
    std::string category;
    std::string folder;
};

// What a download's naming reads of its record: copied under the state lock, the rest of the
// record stays where it is.
struct NamingInput {
    std::string url;
    std::optional<std::string> page_url;
    std::optional<std::string> referer;
    std::string file_name;
    std::string category;
    std::string save_dir;
    bool name_locked = false;
    bool replace_existing = false;
};

Naming naming_for(NamingInput const& record, http_source::OpenAnswer const& answer, settings::Settings const& settings)
{
    Naming naming{record.file_name, record.category, record.save_dir};
    if (record.name_locked) {
        return naming;
    }
    naming.name =
        filename::file_name_for_response(answer.content_disposition, answer.final_url, record.url, answer.mime);

    std::vector<std::string> addresses{record.url};
    if (record.page_url) {
        addresses.push_back(*record.page_url);
    }
    if (record.referer) {
        addresses.push_back(*record.referer);
    }
    addresses.push_back(answer.final_url);
    auto const& chosen = settings.category_for(local_names::file_extension(naming.name), addresses);

    // A download moves with its category only while it sits in its category's folder: a folder
    // the user chose stays chosen. A category that no longer exists never matches.
    auto const current = std::find_if(settings.categories.begin(), settings.categories.end(),
                                      [&](settings::Category const& c) { return c.id == record.category; });
    if (chosen.id != record.category && current != settings.categories.end() && current->save_dir == record.save_dir) {
        naming.category = chosen.id;
        naming.folder = chosen.save_dir;
    }
    return naming;
}

// The target for the download: the candidate when no other download uses it and nothing is
// there (or something is, and the settings say to overwrite it), else a free name beside it.
// Looks at the disk with no lock held.
fs::path choose_target(local_names::DownloadTargets const& manager, std::uint64_t id, Naming const& naming,
                       bool overwrite)
{
    fs::path candidate = local_names::join_path(naming.folder, naming.name);
    // Only the target itself counts here; a partial file of this download beside it does not,
    // but a link or any other entry that is not a plain file at the partial path does.
    if (!manager.path_in_use(id, candidate) && (overwrite || !local_names::entry_exists(candidate)) &&
        !local_names::is_foreign_entry(local_names::part_path(candidate))) {
        return candidate;
    }
    return local_names::free_file_path(manager, id, naming.folder, naming.name);
}

}  // namespace

// On the real clock and with a credential store that keeps nothing until the opening puts the
// options' ones in their place.
ManagerCore::ManagerCore(store::Store store, SettingsSource settings)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      completions_(std::make_shared<Completions>()),
      move_calls_(&system_move_calls()),
      clock_(clock::real()),
      credentials_(std::make_shared<credentials::NoCredentials>())
{
    make_adapters();
}

zorv::Expected<engine::FirstAnswer> ManagerCore::apply_first_answer(std::uint64_t id,
                                                                    http_source::OpenAnswer const& answer,
                                                                    segments::SegmentTable const& start)
{
    return on_response(*this, id, answer, start);
}

zorv::Expected<void> ManagerCore::save_progress(std::uint64_t id, std::optional<std::uint64_t> size,
                                                segments::SegmentTable const& table)
{
    store::DownloadRecord copy;
    {
        std::lock_guard lock{state_mutex_};
        auto const it = state_.downloads.find(id);
        if (it == state_.downloads.end()) {
            return {};
        }
        auto& record = it->second.record;
        record.downloaded = segments::downloaded_total(table);
        if (it->second.run) {
            // The stored row follows what the run shows, not the status it started with.
            std::lock_guard progress_lock{it->second.run->progress_mutex};
            record.status = it->second.run->progress.status;
        }
        if (size) {
            record.size = size;
        }
        copy = record;
    }

    bool const committed = store_.commit_progress(copy, saved_rows(table));

    // A delete that ran while the transaction did removed rows that the commit then wrote back.
    bool gone = false;
    {
        std::lock_guard lock{state_mutex_};
        gone = !state_.downloads.contains(id);
    }
    if (gone) {
        store_.delete_download(store_id(id));
    }
    if (!committed) {
        return zorv::unexpected(std::string{"the database did not take the progress"});
    }
    return {};
}

bool ManagerCore::path_in_use(std::uint64_t leave_out, fs::path const& path) const
{
    std::lock_guard lock{state_mutex_};
    return manager::path_in_use(state_, leave_out, path);
}

bool path_in_use(ManagerCore::State const& state, std::uint64_t leave_out, fs::path const& path)
{
    // Only the downloads filed under the path are looked at; each is checked against its record,
    // which is what counts.
    auto const ids = state.targets.at(path);
    return std::any_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
        if (id == leave_out) {
            return false;
        }
        auto const it = state.downloads.find(id);
        return it != state.downloads.end() && it->second.record.status != store::DownloadStatus::completed &&
               local_names::same_path(save_path(it->second.record), path);
    });
}

std::shared_ptr<settings::Settings const> ManagerCore::shared_settings() const
{
    // A manager without the settings service (tests, tools) has only the copying source.
    auto const* snapshot = settings_snapshot();
    return snapshot != nullptr ? snapshot->shared() : std::make_shared<settings::Settings const>(settings_());
}

zorv::Expected<engine::FirstAnswer> on_response(ManagerCore& manager, std::uint64_t id,
                                                http_source::OpenAnswer const& answer,
                                                segments::SegmentTable const& start)
{
    // Read in place: every response of many small downloads would otherwise copy the whole record.
    auto const held = manager.shared_settings();
    settings::Settings const& settings = *held;
    auto const record = manager.with_state([id](ManagerCore::State const& state) -> std::optional<NamingInput> {
        auto const it = state.downloads.find(id);
        if (it == state.downloads.end()) return std::nullopt;
        auto const& r = it->second.record;
        return NamingInput{.url = r.url,
                           .page_url = r.page_url,
                           .referer = r.referer,
                           .file_name = r.file_name,
                           .category = r.category,
                           .save_dir = r.save_dir,
                           .name_locked = r.name_locked,
                           .replace_existing = it->second.replace_existing};
    });
    if (!record) {
        return zorv::unexpected(std::string{DownloadRemoved});
    }

    Naming const naming = naming_for(*record, answer, settings);
    bool const overwrite =
        settings.duplicate_action.value == settings::DuplicateAction::Overwrite || record->replace_existing;

    while (true) {
        fs::path const target = choose_target(manager.targets(), id, naming, overwrite);
        fs::path const part = local_names::part_path(target);

        // The disk was tested without the lock: the name is reserved only if, in the same hold of
        // the lock that writes it, no other download has taken it meanwhile.
        enum class Outcome { Saved, Removed, Taken };
        store::DownloadRecord copy;
        Outcome const outcome = manager.with_state([&](ManagerCore::State& state) {
            auto const it = state.downloads.find(id);
            if (it == state.downloads.end()) {
                return Outcome::Removed;
            }
            if (manager::path_in_use(state, id, target)) {
                return Outcome::Taken;
            }
            auto& r = it->second.record;
            r.final_url = answer.final_url;
            r.size = answer.size;
            r.resumable = answer.ranges;
            if (answer.mime) {
                r.mime = answer.mime;
            }
            r.etag = answer.etag;
            r.last_modified = answer.last_modified;
            r.file_name = text::utf8_lossy(target.filename().native());
            r.category = naming.category;
            r.save_dir = naming.folder;
            r.temp_path = text::utf8_lossy(part.native());
            r.downloaded = 0;
            state.targets.file(id, r);
            copy = r;
            state.changed.insert(id);
            return Outcome::Saved;
        });
        switch (outcome) {
        case Outcome::Taken: continue;
        case Outcome::Removed: return zorv::unexpected(std::string{DownloadRemoved});
        case Outcome::Saved: break;
        }
        // The row and the starting ranges in one transaction: a small download would otherwise
        // pay a second one a moment later. A table past the database's positions is not saved
        // wrapped: the row goes alone and the run is told.
        engine::FirstAnswer taken{.part = part};
        if (segments::storable(start)) {
            if (!manager.store().commit_progress(copy, saved_rows(start))) {
                taken.saved = zorv::unexpected(std::string{"the database did not take the progress"});
            }
        } else {
            manager.store().save_download(copy);
            taken.saved = zorv::unexpected(std::string{"byte positions too large to save"});
        }
        // A delete that ran while the record was written removed a row that the save then put
        // back; the row goes again, and no partial file may be made for a download that is gone.
        if (!manager.with_state([id](ManagerCore::State const& state) { return state.downloads.contains(id); })) {
            manager.store().delete_download(store_id(id));
            return zorv::unexpected(std::string{DownloadRemoved});
        }
        return taken;
    }
}

void ManagerCore::count_traffic(std::uint64_t bytes) { traffic_.count(clock_->now(), bytes); }

}  // namespace zorv_core::manager
