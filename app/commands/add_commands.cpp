// The commands that carry an address from the moment the user gives it to the download: probes,
// pending additions and link lists, and the add itself.
//
// The probes run as tasks and last as long as the probe does; the rows that add downloads or read
// a list from a file run on the blocking pool; the rest only look at the pending tables.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/adds/add.hpp"
#include "core/adds/batch.hpp"
#include "core/adds/importexport.hpp"
#include "core/adds/intake.hpp"
#include "core/adds/pending.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/probe.hpp"
#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace zorv_lib::commands {

namespace {

namespace adds = zorv_core::adds;

// The optional second argument of `new_pending_from_url`.
struct PendingExtra {
    std::optional<std::string> referer;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

constexpr auto json_record(json::Tag<PendingExtra>)
{
    using P = PendingExtra;
    return json::record<P>("PendingExtra", json::field<&P::referer>("referer"), json::field<&P::user>("user"),
                           json::field<&P::password>("password"));
}

// Whether a download can be saved in a folder, asked when the user chooses one so that a folder
// that would fail only after Start is named before anything is added. `problem` is null when the
// folder is fine (it exists, or can be made, and takes new entries), else "relative", "notFolder"
// or "notWritable"; `error` is the system's sentence when it gave one.
//
// `freeBytes` is what the folder's volume has free for this user (null when the folder has a
// problem or the system cannot tell), so that a window can warn before Start that the file will
// not fit.
struct FolderCheck {
    std::optional<std::string> problem;
    std::optional<std::string> error;
    std::optional<std::uint64_t> free_bytes{};
};

constexpr auto json_record(json::Tag<FolderCheck>)
{
    using F = FolderCheck;
    return json::record<F>("FolderCheck", json::field<&F::problem>("problem"), json::field<&F::error>("error"),
                           json::field<&F::free_bytes>("freeBytes"));
}

FolderCheck check_folder_at(std::filesystem::path const& wanted)
{
    namespace fs = std::filesystem;
    if (wanted.empty() || !wanted.is_absolute()) return {"relative", std::nullopt};
    // A folder that is missing is made by the download; what must take the new entry then is the
    // nearest folder above it that exists.
    fs::path at = wanted.lexically_normal();
    std::error_code error;
    auto status = fs::status(at, error);
    while (status.type() == fs::file_type::not_found && at.has_relative_path()) {
        at = at.parent_path();
        status = fs::status(at, error);
    }
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        return {"notWritable", error ? std::optional{error.message()} : std::nullopt};
    }
    if (status.type() != fs::file_type::directory) return {"notFolder", std::nullopt};
    // Permission bits do not tell the whole story (read-only mounts, access lists, a superuser
    // that may write anywhere): making and removing an entry does.
    auto const trial = at / (".zorv-check-" + zorv_core::text::random_hex(12));
    if (!fs::create_directory(trial, error)) {
        return {"notWritable", error ? std::optional{error.message()} : std::nullopt};
    }
    fs::remove(trial, error);
    FolderCheck fine;
    if (auto free = zorv_platform::free_space(at)) fine.free_bytes = *free;
    return fine;
}

using Intake = zorv_core::adds::Intake;
using Pending = zorv_core::adds::PendingTables;
using Media = zorv_core::adds::MediaProbes;
using SharedSettings = std::shared_ptr<zorv_core::manager::SettingsInForce const>;
using SharedReads = std::shared_ptr<zorv_core::manager::DownloadReads const>;
using Sources = zorv_core::manager::SourceContext;

// What a probe reads with: the settings in force, the downloads (the duplicate test), the
// sources and the media modules.
adds::ProbeEnv probe_env(SharedSettings settings_in_force, SharedReads downloads, Sources const& sources,
                         Media const& media)
{
    adds::ProbeEnv env;
    env.settings_in_force = std::move(settings_in_force);
    env.downloads = std::move(downloads);
    env.sources = sources;
    env.media = media;
    return env;
}

template <class T>
struct Req {
    T req;
};
template <class T>
constexpr auto json_record(json::Tag<Req<T>>)
{
    return json::record<Req<T>>("Req", json::field<&Req<T>::req>("req"));
}

struct NewPendingArgs {
    std::string url;
    std::optional<PendingExtra> extra;
};
constexpr auto json_record(json::Tag<NewPendingArgs>)
{
    using A = NewPendingArgs;
    return json::record<A>("NewPendingArgs", json::field<&A::url>("url"), json::field<&A::extra>("extra"));
}

struct ConfirmArgs {
    std::uint64_t id = 0;
    adds::AddRequest req;
};
constexpr auto json_record(json::Tag<ConfirmArgs>)
{
    using A = ConfirmArgs;
    return json::record<A>("ConfirmArgs", json::field<&A::id>("id"), json::field<&A::req>("req"));
}

struct NewLinksArgs {
    std::vector<std::string> urls;
    adds::LinksSource source{};
    // Beside `urls`, one entry each, where the page knows the sizes (the grabber's list).
    std::optional<std::vector<std::optional<std::uint64_t>>> sizes;
};
constexpr auto json_record(json::Tag<NewLinksArgs>)
{
    using A = NewLinksArgs;
    return json::record<A>("NewLinksArgs", json::field<&A::urls>("urls"), json::field<&A::source>("source"),
                           json::field<&A::sizes>("sizes"));
}

zorv::Expected<std::uint64_t> new_pending_from_url(Call const&, NewPendingArgs const& a, Intake& intake)
{
    PendingExtra given = a.extra.value_or(PendingExtra{});
    if (given.user && given.user->empty()) given.user.reset();
    return intake.new_pending_from_url(a.url, std::move(given.referer), std::move(given.user),
                                       std::move(given.password), adds::PendingSource::manual);
}

zorv::Expected<adds::PendingView> get_pending(Call const&, IdArgs const& a, Intake& intake)
{
    auto view = intake.get_pending(a.id);
    if (!view) return fail(view.error());
    return answer(*view);
}

// Cancelling what is not there is no failure, not even without a manager.
zorv::Expected<void> cancel_pending(Call const&, IdArgs const& a, Pending& pending)
{
    pending.take(a.id);
    return null_answer();
}

zorv::Expected<std::uint64_t> new_pending_links(Call const&, NewLinksArgs const& a, Intake& intake)
{
    std::vector<std::pair<std::string, std::string>> links;
    links.reserve(a.urls.size());
    for (auto const& url : a.urls) links.emplace_back(url, std::string{});
    return intake.new_pending_links(std::move(links), a.source, {},
                                    a.sizes.value_or(std::vector<std::optional<std::uint64_t>>{}));
}

zorv::Expected<adds::PendingLinks> get_pending_links(Call const&, IdArgs const& a, Intake& intake)
{
    auto list = intake.pending().find_links(a.id);
    if (!list) return fail(std::string{adds::ListExpired});
    return answer(*list);
}

zorv::Expected<void> cancel_pending_links(Call const&, IdArgs const& a, Pending& pending)
{
    pending.take_links(a.id);
    return null_answer();
}

zorv::Expected<std::vector<std::string>> batch_expand(Call const& call, Req<json::Box> const& a)
{
    // Every key of the pattern is required, which the record's own reader says in its words.
    auto request = zorv_core::batch::parse_request(json::dump(*a.req));
    if (!request) return fail(call.args.invalid("req", request.error()));
    auto addresses = zorv_core::batch::expand(*request);
    if (!addresses) return fail(addresses.error());
    return answer(*addresses);
}

// ---- On the blocking pool: these write the store or read files --------------------------------

zorv::Expected<std::uint64_t> add_download(Call const&, Req<adds::AddRequest> a, Intake& intake, Media const& media)
{
    return intake.add_download(std::move(a.req), media.is_site_url);
}

zorv::Expected<std::uint64_t> confirm_pending(Call const&, ConfirmArgs a, Intake& intake, Media const& media)
{
    return intake.confirm_pending(a.id, std::move(a.req), media.is_site_url);
}

zorv::Expected<std::vector<std::uint64_t>> add_links(Call const&, Req<adds::AddLinksRequest> a, Intake& intake,
                                                     Media const& media)
{
    auto ids = intake.add_links(std::move(a.req), media.is_site_url);
    if (!ids) return fail(ids.error());
    return answer(*ids);
}

// Reads the folders the links would go to.
zorv::Expected<std::vector<adds::LinkClash>> check_links(Call const&, Req<adds::AddLinksRequest> const& a,
                                                         Intake& intake, Media const& media)
{
    auto clashes = intake.link_clashes(a.req, media.is_site_url);
    if (!clashes) return fail(clashes.error());
    return answer(*clashes);
}

zorv::Expected<zorv_core::importexport::ImportListAnswer> import_list(Call const&, PathArgs const& a,
                                                                      zorv_core::importexport::PendingLinkLists& lists)
{
    auto imported = zorv_core::importexport::import_list(lists, a.path);
    if (!imported) return fail(imported.error());
    return answer(*imported);
}

// ---- Tasks ------------------------------------------------------------------------------------

rt::Task<zorv::Expected<adds::ProbeResult>> probe_url(Call, Req<adds::ProbeRequest> a, SharedSettings settings_in_force,
                                                      SharedReads downloads, std::shared_ptr<Sources const> sources,
                                                      std::shared_ptr<Media const> media)
{
    auto env = probe_env(std::move(settings_in_force), std::move(downloads), *sources, *media);
    auto found = co_await adds::probe(std::move(env), std::move(a.req));
    if (!found) co_return fail(found.error());
    co_return answer(*found);
}

rt::Task<zorv::Expected<adds::ProbeResult>> probe_pending(Call, IdArgs a, SharedSettings settings_in_force,
                                                          std::shared_ptr<Intake> intake, SharedReads downloads,
                                                          std::shared_ptr<Sources const> sources,
                                                          std::shared_ptr<Media const> media)
{
    auto env = probe_env(std::move(settings_in_force), std::move(downloads), *sources, *media);
    auto found = co_await adds::probe_pending(std::move(env), intake->pending(), a.id);
    if (!found) co_return fail(found.error());
    co_return answer(*found);
}

rt::Task<zorv::Expected<FolderCheck>> check_folder(Call, PathArgs a)
{
    auto work = [wanted = std::filesystem::path{a.path}] { return check_folder_at(wanted); };
    co_return answer(co_await rt::blocking(std::move(work)));
}

}  // namespace

void register_add_commands(Table& table)
{
    table.plain("new_pending_from_url", new_pending_from_url);
    table.plain("get_pending", get_pending);
    table.plain("cancel_pending", cancel_pending);
    table.plain("new_pending_links", new_pending_links);
    table.plain("get_pending_links", get_pending_links);
    table.plain("cancel_pending_links", cancel_pending_links);
    table.plain("batch_expand", batch_expand);
    table.blocking("add_download", add_download);
    table.blocking("confirm_pending", confirm_pending);
    table.blocking("add_links", add_links);
    table.blocking("check_links", check_links);
    table.blocking("import_list", import_list);
    table.async("probe_url", probe_url);
    table.async("probe_pending", probe_pending);
    table.async("check_folder", check_folder);
}

}  // namespace zorv_lib::commands
