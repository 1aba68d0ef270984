/*
 * Turns a request into a stored download, and the links chosen from a pending list into a series
 * of such requests. add_download settles address, kind, name, category and folder on local values,
 * claims the name through the shared Downloads, and then saves, queues and starts by id. add_links
 * builds one request per chosen link and passes it to add_download, holding back the start until
 * the new id has joined the list's watch. link_clashes goes through the same helpers without
 * adding anything, so its forecast uses the name and folder rules of a real add.
 */
#include "core/adds/add.hpp"

#include "core/adds/intake.hpp"
#include "core/adds/refresh_target.hpp"

#include "core/adds/probe.hpp"
#include "core/adds/sources.hpp"
#include "core/base/clock.hpp"
#include "core/base/filename.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/ftp/proxy.hpp"
#include "core/http/headers.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/lists.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/queues/queue_control.hpp"
#include "core/settings/settings_service.hpp"
#include "core/store/store.hpp"
#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace zorv_core::adds {

namespace {

using store::DownloadKind;

spdlog::logger& add_log() { return *zorv::log::logger<"zorv_core::adds">(); }

// Present and not empty.
std::optional<std::string> filled(std::optional<std::string> text)
{
    if (text && text->empty()) return std::nullopt;
    return text;
}

// These kinds get their file name from the media naming helpers, and for them alone the audio-only
// wish is kept in the record.
bool is_media(DownloadKind kind)
{
    return kind == DownloadKind::hls || kind == DownloadKind::dash || kind == DownloadKind::site;
}

// The request's own count comes first, then the FTP proxy's fixed count, then a server limit, and
// last the general setting. The result is held within 1 to 32, so a request for 0 gives 1 and one
// for 100 gives 32.
std::uint32_t connections_for(AddRequest const& request, url::Url const& address, settings::Settings const& settings)
{
    std::uint32_t wanted = settings.max_connections;
    if (request.max_connections) {
        wanted = *request.max_connections;
    } else if (address.scheme() == "ftp" && ftp::proxy::ftp_proxy_for(address.href(), settings.proxy)) {
        // An FTP address that goes through a proxy takes this count without a look at the server
        // limits.
        wanted = ftp::proxy::ProxyConnections;
    } else {
        // The first matching pattern in the order of the settings wins, even if a later one
        // matches too.
        auto const limit = std::find_if(settings.server_limits.begin(), settings.server_limits.end(),
                                        [&](auto const& l) { return url::site_matches(l.pattern, address); });
        if (limit != settings.server_limits.end()) wanted = limit->max_connections;
    }
    return std::clamp<std::uint32_t>(wanted, 1, 32);
}

// A clock set before 1970 would give a negative time; it is stored as 0.
std::int64_t now_unix_ms(clock::Clock const& clock) { return std::max<std::int64_t>(0, clock.unix_ms()); }

// Where a request's file goes: its name, its category and its folder.
struct AddTarget {
    std::string name;
    std::string category;
    std::string folder;
};

// The steps depend on each other: the category may be chosen by the extension of the finished
// name, and the folder may come from the category. Both add_download and link_clashes call this,
// so a change here alters what is stored and what is forecast alike.
AddTarget add_target(settings::Settings const& settings, AddRequest const& request, std::string const& address,
                     DownloadKind kind)
{
    AddTarget target;
    // A name of nothing but white space counts as no name, and the address supplies one.
    bool const named = request.file_name && text::has_non_white_space(*request.file_name);
    target.name = named ? local_names::sanitize_file_name(text::trim_white_space(*request.file_name))
                        : filename::name_from_url(address);
    // Media naming has to come before the category lookup below, which reads the extension of
    // target.name.
    if (is_media(kind))
        target.name = request.media_audio_only ? audio_file_name(target.name) : media_file_name(target.name);

    // A requested category counts only while the settings still hold its id. An unknown id falls
    // through to the choice by extension and addresses instead of being stored.
    if (request.category && std::any_of(settings.categories.begin(), settings.categories.end(),
                                        [&](auto const& c) { return c.id == *request.category; })) {
        target.category = *request.category;
    } else {
        target.category = settings
                              .category_for(local_names::file_extension(target.name),
                                            category_addresses(address, request.page_url, request.referer))
                              .id;
    }
    // Both branches above leave just an id, so the entry is looked up here for its folder. If no
    // entry has that id, the default folder is used.
    auto const category = std::find_if(settings.categories.begin(), settings.categories.end(),
                                       [&](auto const& c) { return c.id == target.category; });
    if (request.save_dir && text::has_non_white_space(*request.save_dir)) {
        target.folder = *request.save_dir;
    } else if (category != settings.categories.end()) {
        target.folder = category->save_dir;
    } else {
        target.folder = settings.default_save_dir;
    }
    return target;
}

// The host of the list's page, whose cookies only its own addresses get.
std::optional<std::string> page_host_of(AddRequest const& base)
{
    // The referer stands in only when page_url is absent. A page_url that is present but does not
    // parse gives no host, and then no link of the list receives cookies.
    auto const& page = base.page_url ? base.page_url : base.referer;
    if (!page) return std::nullopt;
    auto parsed = url::parse(*page);
    if (!parsed || parsed->hostname().empty()) return std::nullopt;
    // Lower case here and in link_request makes the comparison of hosts independent of case.
    return text::ascii_lower(parsed->hostname());
}

// The sizes the list knows, by address.
std::unordered_map<std::string, std::uint64_t> link_sizes(PendingLinks const& list)
{
    std::unordered_map<std::string, std::uint64_t> sizes;
    for (auto const& link : list.links) {
        // emplace keeps the first size when an address is listed twice. A link without a size gets
        // no entry, so its request carries no hint.
        if (link.size) sizes.emplace(link.url, *link.size);
    }
    return sizes;
}

// One chosen link as its own request, from the list's template.
AddRequest link_request(PendingLinks const& list, AddLinksRequest const& request, std::string const& address,
                        std::optional<std::string> const& page_host,
                        std::unordered_map<std::string, std::uint64_t> const& sizes)
{
    // Folder, category, queue and start come from the confirmed request; referer, user agent, page
    // and cookies come from the list's own template.
    auto const& base = list.request;
    bool const queued = request.queue_id && !request.queue_id->empty();
    AddRequest one;
    one.url = address;
    one.save_dir = request.save_dir;
    one.category = request.category;
    one.queue_id = request.queue_id;
    // A link bound for a queue is not started by itself; add_links starts the queue once after the
    // last link.
    one.start_now = request.start_now && !queued;
    one.referer = base.referer;
    one.user_agent = base.user_agent;
    one.page_url = base.page_url;
    if (page_host) {
        auto parsed = url::parse(address);
        // The hosts must be equal, so a link on a subdomain of the page's host gets no cookies.
        if (parsed && text::ascii_lower(parsed->hostname()) == *page_host) one.cookies = base.cookies;
    }
    // The sizes are keyed by the address as the list spells it. Callers must therefore pass that
    // spelling and not the normal form.
    if (auto const size = sizes.find(address); size != sizes.end()) one.size_hint = size->second;
    // The action is filled in here, so the general duplicate setting that add_download falls back
    // on does not apply to links from a list.
    one.duplicate_action =
        request.duplicate_action.value_or(settings::DuplicateAction{settings::DuplicateAction::Rename});
    return one;
}

}  // namespace

// settings and queues are pointers that may be null, and the methods test them before use. Without
// the first a remembered folder is not persisted; without the second no download is filed under a
// queue and no queue is started.
Intake::Intake(manager::EventSink const& events, clock::Clock const& clock,
               manager::SettingsInForce const& settings_in_force, manager::Downloads& downloads, store::Store& store,
               manager::Runs& runs, manager::ListWatch& lists, PendingTables& pending, RefreshTarget& refresh,
               credentials::CredentialStore& credentials, settings::Snapshot* settings, queues::Queues* queues)
    : events_(events),
      clock_(clock),
      settings_in_force_(settings_in_force),
      downloads_(downloads),
      store_(store),
      runs_(runs),
      lists_(lists),
      pending_(pending),
      refresh_(refresh),
      credentials_(credentials),
      settings_(settings),
      queues_(queues)
{
}

// Returns the id of a new download or, under Resume, that of the one already holding the address.
// The paused state and the address are checked before anything is changed, so a refusal leaves no
// trace.
zorv::Expected<std::uint64_t> Intake::add_download(AddRequest request, SiteTest const& is_site_url)
{
    if (runs_.paused()) return zorv::unexpected(std::string{PausedRefusal});
    auto parsed = http::parse_address(request.url);
    if (!parsed) return zorv::unexpected(std::move(parsed).error());
    // The normal form is what gets compared, classified, named and stored from here on, so two
    // spellings with the same normal form count as one address.
    std::string const address = parsed->href();
    // This is a local copy: the folder change further down reaches the settings in force only
    // through persist_settings.
    auto settings = settings_in_force_.settings();

    auto const kind = classify_url(address, request.kind, request.mime, is_site_url);
    auto const action = request.duplicate_action.value_or(settings.duplicate_action);

    // Only Resume looks for an existing address. If it finds none, the request goes on as an
    // ordinary add.
    if (action.value == settings::DuplicateAction::Resume) {
        if (auto const existing = find_duplicate(downloads_, address)) {
            if (request.start_now) {
                // A completed download is not started again, but its id is still the answer.
                auto const completed = downloads_.with_entry(*existing, [](manager::DownloadEntry const& entry) {
                    return entry.record.status == store::DownloadStatus::completed;
                });
                if (completed == false) runs_.start({*existing});
            }
            return *existing;
        }
    }

    bool const named = request.file_name && text::has_non_white_space(*request.file_name);
    auto target = add_target(settings, request, address, kind);
    std::string name = std::move(target.name);
    std::string const category_id = std::move(target.category);
    std::string const folder = std::move(target.folder);
    auto category = std::find_if(settings.categories.begin(), settings.categories.end(),
                                 [&](auto const& c) { return c.id == category_id; });
    // The settings are written only when the folder really differs from the category's present
    // one.
    if (request.remember_dir && category != settings.categories.end() && category->save_dir != folder) {
        category->save_dir = folder;
        if (auto* snapshot = settings_) settings::persist_settings(*snapshot, settings);
    }

    store::DownloadRecord record;
    record.url = address;
    record.save_dir = folder;
    // A hint of 0 counts as unknown. For kinds other than http and site the hint is dropped and
    // the size stays unset.
    if (request.size_hint && *request.size_hint > 0 && (kind == DownloadKind::http || kind == DownloadKind::site)) {
        record.size = request.size_hint;
    }
    // The record starts out stopped; any start goes through runs_ at the very end.
    record.status = store::DownloadStatus::stopped;
    record.max_connections = connections_for(request, *parsed, settings);
    record.category = category_id;
    record.description = request.description.value_or("");
    record.referer = filled(request.referer);
    record.page_url = request.page_url;
    record.cookies = filled(request.cookies);
    record.user_agent = filled(request.user_agent);
    if (request.headers) {
        record.headers = headers_from_map(*request.headers);
        // Sorting gives the stored headers a fixed order, whatever order the map yields.
        std::sort(record.headers.begin(), record.headers.end());
    }
    record.post_data = filled(request.post_data);
    record.user = filled(request.user);
    record.kind = kind;
    record.mime = request.mime;
    record.added_at = now_unix_ms(clock_);
    record.media_variant = request.media_variant;
    record.media_audio = request.media_audio;
    record.media_label = request.media_label;
    record.media_audio_only = is_media(kind) && request.media_audio_only;
    // True only for a name the request gave, not for one taken from the address.
    record.name_locked = named;
    record.play_while_downloading = request.play_while_downloading;

    // The free name is searched on disk with no lock held (it may test thousands of names); it is
    // claimed only if, in the hold of the lock that inserts the download, no other download took
    // it meanwhile. Otherwise the search starts again.
    bool const overwrite = action.value == settings::DuplicateAction::Overwrite;
    local_names::DownloadTargets const& targets = downloads_.targets();
    // The wanted name is kept if no other download targets its path and, unless overwriting,
    // nothing on disk has it. Overwrite thus sets aside a file on disk but not another download's
    // claim to the path.
    auto const free_name = [&] {
        auto const wanted = local_names::join_path(folder, name);
        if (!targets.path_in_use(local_names::DownloadTargets::NoDownload, wanted) &&
            (overwrite || !local_names::entry_exists(wanted))) {
            return name;
        }
        return local_names::free_file_path(targets, local_names::DownloadTargets::NoDownload, folder, name)
            .filename()
            .string();
    };
    std::uint64_t id = 0;
    while (true) {
        record.file_name = free_name();
        if (auto const added = downloads_.add_if_free(record, overwrite)) {
            id = *added;
            break;
        }
    }
    // The id exists only after the insertion, and the local record needs it because this copy is
    // the one saved below.
    record.id = id;

    // The password goes to the credential store under a key made from the id, so this has to
    // follow the insertion. It is kept only along with a user name, and a failure is logged
    // without undoing the add.
    if (record.user && request.password && !request.password->empty()) {
        if (auto saved = credentials_.set(credentials::download_target(id), {*request.password, std::nullopt});
            !saved) {
            add_log().warn("cannot keep the password of download {}: {}", id, saved.error());
        }
    }
    store_.save_download(record);

    if (request.queue_id && !request.queue_id->empty()) {
        if (auto* queues = queues_) queues->set_queue({id}, request.queue_id);
    }
    // Starting comes last, when the password, the saved record and the queue have been dealt with.
    if (request.start_now) runs_.start_download(id);
    return id;
}

// A link that add_download refuses is logged and skipped, so the answer can be shorter than the
// request's list and its positions need not match.
zorv::Expected<std::vector<std::uint64_t>> Intake::add_links(AddLinksRequest request, SiteTest const& is_site_url)
{
    // Checked before the list is taken, so a refusal while paused leaves the pending list alone.
    if (runs_.paused()) return zorv::unexpected(std::string{PausedRefusal});
    auto list = pending_.take_links(request.pending_id);
    if (!list) return zorv::unexpected(std::string{ListExpired});
    auto const page_host = page_host_of(list->request);
    auto const sizes = link_sizes(*list);
    bool const queued = request.queue_id && !request.queue_id->empty();

    // The list's downloads join its watch before any of them starts, so that not one opens a
    // window of its own; the start is made here for the same reason.
    auto& watch = lists_;
    // The watch is opened here, joined by each id and sealed after the loop. No return lies in
    // between, and a new one would have to seal it too.
    auto const watched = watch.begin();
    std::vector<std::uint64_t> ids;
    for (auto const& address : request.urls) {
        auto one = link_request(*list, request, address, page_host, sizes);
        bool const start = one.start_now;
        // With the flag cleared add_download cannot start the download; that happens below, after
        // the join.
        one.start_now = false;
        auto added = add_download(std::move(one), is_site_url);
        if (added) {
            ids.push_back(*added);
            watch.join(watched, *added);
            if (start) runs_.start_download(*added);
        } else {
            add_log().warn("skipping link: {}", added.error());
        }
    }
    // Downloads started in the loop may end while later links are still being added, so the watch
    // is sealed only when no more ids can join.
    if (auto end = watch.seal(watched)) send_list_end(events_, *end);
    // For a queued list this is the only start, made once its links have been filed.
    if (queued && request.start_now) {
        if (auto* queues = queues_) queues->start(*request.queue_id);
    }
    return ids;
}

// Changes nothing and does not ask whether work is paused. Each clash carries the address as the
// request spelled it, so the caller can find it in its own list.
zorv::Expected<std::vector<LinkClash>> Intake::link_clashes(AddLinksRequest const& request, SiteTest const& is_site_url)
{
    auto list = pending_.find_links(request.pending_id);
    if (!list) return zorv::unexpected(std::string{ListExpired});
    auto const settings = settings_in_force_.settings();
    auto const page_host = page_host_of(list->request);
    auto const sizes = link_sizes(*list);

    // The list's addresses are compared in their normal form, as they would be stored.
    std::vector<std::string> addresses;
    addresses.reserve(request.urls.size());
    for (auto const& address : request.urls) {
        auto parsed = http::parse_address(address);
        // An address that does not parse keeps its place as it is, because addresses, duplicates
        // and request.urls are read by the same index below.
        addresses.push_back(parsed ? parsed->href() : address);
    }
    auto const duplicates = find_duplicates(downloads_, addresses);

    std::vector<LinkClash> clashes;
    for (std::size_t i = 0; i < request.urls.size(); ++i) {
        // link_request needs the list's spelling for the size lookup, while kind and target are
        // worked out from the normal form, as in add_download.
        auto const one = link_request(*list, request, request.urls[i], page_host, sizes);
        auto const kind = classify_url(addresses[i], one.kind, one.mime, is_site_url);
        auto const target = add_target(settings, one, addresses[i], kind);
        bool const on_disk = local_names::entry_exists(local_names::join_path(target.folder, target.name));
        if (duplicates[i] || on_disk) {
            clashes.push_back(LinkClash{.url = request.urls[i], .duplicate_of = duplicates[i], .file_exists = on_disk});
        }
    }
    return clashes;
}

}  // namespace zorv_core::adds
