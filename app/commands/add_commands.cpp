// The commands that carry an address from the moment the user gives it to the download: probes,
// pending additions and link lists, and the add itself.
//
// The probes run as tasks and last as long as the probe does; every other command answers on the
// calling thread without waiting on the network.
#include "app/commands/dispatcher.hpp"
#include "core/adds/add.hpp"
#include "core/adds/batch.hpp"
#include "core/adds/importexport.hpp"
#include "core/adds/pending.hpp"
#include "core/adds/probe.hpp"
#include "core/base/json_value.hpp"
#include "core/base/util.hpp"
#include "core/manager/manager.hpp"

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
struct FolderCheck {
    std::optional<std::string> problem;
    std::optional<std::string> error;
};

constexpr auto json_record(json::Tag<FolderCheck>)
{
    using F = FolderCheck;
    return json::record<F>("FolderCheck", json::field<&F::problem>("problem"), json::field<&F::error>("error"));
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
    auto const trial = at / (".zorv-check-" + zorv_core::util::random_hex(12));
    if (!fs::create_directory(trial, error)) {
        return {"notWritable", error ? std::optional{error.message()} : std::nullopt};
    }
    fs::remove(trial, error);
    return {};
}

adds::ProbeEnv probe_env(Context const& context)
{
    adds::ProbeEnv env;
    env.manager = context.manager;
    return env;
}

Answer id_answer(zorv::Expected<std::uint64_t> const& id)
{
    if (!id) return fail(id.error());
    return std::to_string(*id);
}

Answer add_download(Call const& call)
{
    auto request = call.args.required<adds::AddRequest>("req");
    if (!request) return fail(request.error());
    if (!call.ctx().manager) return fail(std::string{ManagerMissing});
    return id_answer(adds::add_download(*call.ctx().manager, std::move(*request)));
}

Answer new_pending_from_url(Call const& call)
{
    auto url = call.args.required<std::string>("url");
    if (!url) return fail(url.error());
    auto extra = call.args.optional<PendingExtra>("extra");
    if (!extra) return fail(extra.error());
    if (!call.ctx().manager) return fail(std::string{ManagerMissing});
    PendingExtra given = extra->value_or(PendingExtra{});
    if (given.user && given.user->empty()) given.user.reset();
    return id_answer(adds::new_pending_from_url(*call.ctx().manager, *url, std::move(given.referer),
                                                std::move(given.user), std::move(given.password),
                                                adds::PendingSource::manual));
}

Answer get_pending(Call const& call)
{
    auto id = call.args.required<std::uint64_t>("id");
    if (!id) return fail(id.error());
    if (!call.ctx().manager) return fail(std::string{ManagerMissing});
    auto view = adds::get_pending(*call.ctx().manager, *id);
    if (!view) return fail(view.error());
    return answer(*view);
}

Answer confirm_pending(Call const& call)
{
    auto id = call.args.required<std::uint64_t>("id");
    if (!id) return fail(id.error());
    auto request = call.args.required<adds::AddRequest>("req");
    if (!request) return fail(request.error());
    if (!call.ctx().manager) return fail(std::string{ManagerMissing});
    return id_answer(adds::confirm_pending(*call.ctx().manager, *id, std::move(*request)));
}

Answer cancel_pending(Call const& call)
{
    auto id = call.args.required<std::uint64_t>("id");
    if (!id) return fail(id.error());
    if (call.ctx().manager) call.ctx().manager->cancel_pending(*id);
    return null_answer();
}

Answer new_pending_links(Call const& call)
{
    auto urls = call.args.required<std::vector<std::string>>("urls");
    if (!urls) return fail(urls.error());
    auto source = call.args.required<adds::LinksSource>("source");
    if (!source) return fail(source.error());
    if (!call.ctx().manager) return fail(std::string{ManagerMissing});
    std::vector<std::pair<std::string, std::string>> links;
    links.reserve(urls->size());
    for (auto& url : *urls) links.emplace_back(std::move(url), std::string{});
    return std::to_string(adds::new_pending_links(*call.ctx().manager, std::move(links), *source, {}));
}

Answer get_pending_links(Call const& call)
{
    auto id = call.args.required<std::uint64_t>("id");
    if (!id) return fail(id.error());
    if (!call.ctx().manager) return fail(std::string{ManagerMissing});
    auto list = call.ctx().manager->pending_links(*id);
    if (!list) return fail(std::string{adds::ListExpired});
    return answer(*list);
}

Answer add_links(Call const& call)
{
    auto request = call.args.required<adds::AddLinksRequest>("req");
    if (!request) return fail(request.error());
    if (!call.ctx().manager) return fail(std::string{ManagerMissing});
    auto ids = adds::add_links(*call.ctx().manager, std::move(*request));
    if (!ids) return fail(ids.error());
    return answer(*ids);
}

Answer cancel_pending_links(Call const& call)
{
    auto id = call.args.required<std::uint64_t>("id");
    if (!id) return fail(id.error());
    if (call.ctx().manager) call.ctx().manager->cancel_pending_links(*id);
    return null_answer();
}

Answer batch_expand(Call const& call)
{
    auto given = call.args.required<json::Value>("req");
    if (!given) return fail(given.error());
    // Every key of the pattern is required, which the record's own reader says in its words.
    auto request = zorv_core::batch::parse_request(json::dump(*given));
    if (!request) return fail(call.args.invalid("req", request.error()));
    auto addresses = zorv_core::batch::expand(*request);
    if (!addresses) return fail(addresses.error());
    return answer(*addresses);
}

Answer import_list(Call const& call)
{
    auto path = call.args.required<std::string>("path");
    if (!path) return fail(path.error());
    auto lists = call.ctx().link_lists;
    if (!lists) {
        if (!call.ctx().manager) return fail(std::string{ManagerMissing});
        lists = adds::import_link_lists(call.ctx().manager);
    }
    auto imported = zorv_core::importexport::import_list(*lists, *path);
    if (!imported) return fail(imported.error());
    return answer(*imported);
}

rt::Task<Answer> probe_url(Call call)
{
    auto request = call.args.required<adds::ProbeRequest>("req");
    if (!request) co_return fail(request.error());
    if (!call.ctx().manager) co_return fail(std::string{ManagerMissing});
    auto found = co_await adds::probe(probe_env(call.ctx()), std::move(*request));
    if (!found) co_return fail(found.error());
    co_return adds::to_json(*found);
}

rt::Task<Answer> probe_pending(Call call)
{
    auto id = call.args.required<std::uint64_t>("id");
    if (!id) co_return fail(id.error());
    if (!call.ctx().manager) co_return fail(std::string{ManagerMissing});
    auto found = co_await adds::probe_pending(probe_env(call.ctx()), *id);
    if (!found) co_return fail(found.error());
    co_return adds::to_json(*found);
}

rt::Task<Answer> check_folder(Call call)
{
    auto path = call.args.required<std::string>("path");
    if (!path) co_return fail(path.error());
    auto work = [wanted = std::filesystem::path{*path}] { return check_folder_at(wanted); };
    co_return answer(co_await rt::blocking(std::move(work)));
}

}  // namespace

void register_add_commands(Table& table)
{
    table.plain("add_download", add_download);
    table.plain("new_pending_from_url", new_pending_from_url);
    table.plain("get_pending", get_pending);
    table.plain("confirm_pending", confirm_pending);
    table.plain("cancel_pending", cancel_pending);
    table.plain("new_pending_links", new_pending_links);
    table.plain("get_pending_links", get_pending_links);
    table.plain("add_links", add_links);
    table.plain("cancel_pending_links", cancel_pending_links);
    table.plain("batch_expand", batch_expand);
    table.plain("import_list", import_list);
    table.async("probe_url", probe_url);
    table.async("probe_pending", probe_pending);
    table.async("check_folder", check_folder);
}

}  // namespace zorv_lib::commands
