#include "core/adds/pending.hpp"

#include "core/adds/add.hpp"
#include "core/adds/sources.hpp"
#include "core/base/filename.hpp"
#include "core/base/util.hpp"
#include "core/http/headers.hpp"
#include "core/manager/manager.hpp"

#include <unordered_set>

namespace zorv_core::adds {

namespace {

using manager::Manager;

bool blank(std::optional<std::string> const& text) { return !text || !util::has_non_white_space(*text); }

template <class T>
void fill(std::optional<T>& mine, std::optional<T> const& stored)
{
    if (!mine) mine = stored;
}

}  // namespace

zorv::Expected<std::uint64_t> new_pending_from_url(Manager& manager, std::string_view address,
                                                   std::optional<std::string> referer, std::optional<std::string> user,
                                                   std::optional<std::string> password, PendingSource source)
{
    if (manager.paused()) return zorv::unexpected(std::string{PausedRefusal});
    if (auto parsed = http::parse_address(address); !parsed) return zorv::unexpected(std::move(parsed).error());
    std::string const trimmed{util::trim_spaces(address)};

    PendingAdd pending;
    pending.view.id = manager.pending().next_id();
    pending.view.url = trimmed;
    pending.view.referer = referer;
    pending.view.source = source;
    pending.request.url = trimmed;
    pending.request.referer = std::move(referer);
    pending.request.user = std::move(user);
    pending.request.password = std::move(password);
    pending.created = manager.clocks().steady();
    auto const id = pending.view.id;
    manager.pending().put(std::move(pending));
    manager.send(manager::ManagerEvent::PendingAdded{id});
    return id;
}

zorv::Expected<PendingView> get_pending(Manager& manager, std::uint64_t id)
{
    auto found = manager.pending().find(id);
    if (!found) return zorv::unexpected(std::string{OfferExpired});
    return std::move(found->view);
}

AddRequest complete_request(AddRequest request, AddRequest const& stored)
{
    fill(request.cookies, stored.cookies);
    fill(request.user_agent, stored.user_agent);
    fill(request.headers, stored.headers);
    fill(request.post_data, stored.post_data);
    fill(request.referer, stored.referer);
    fill(request.page_url, stored.page_url);
    fill(request.mime, stored.mime);
    fill(request.size_hint, stored.size_hint);
    // A login is one thing: the stored password never joins a user the window typed.
    if (!request.user) {
        request.user = stored.user;
        request.password = stored.password;
    }
    return request;
}

zorv::Expected<std::uint64_t> confirm_pending(Manager& manager, std::uint64_t id, AddRequest request,
                                              SiteTest const& is_site_url)
{
    if (manager.paused()) return zorv::unexpected(std::string{PausedRefusal});
    // A second confirmation from the same window finds nothing and adds its own request as it is.
    if (auto taken = manager.pending().take(id)) request = complete_request(std::move(request), taken->request);
    return add_download(manager, std::move(request), is_site_url);
}

rt::Task<zorv::Expected<ProbeResult>> probe_pending(ProbeEnv env, std::uint64_t id)
{
    auto pending = env.manager->pending().find(id);
    if (!pending) co_return zorv::unexpected(std::string{OfferExpired});
    auto const& stored = pending->request;
    ProbeRequest request{.url = stored.url,
                         .kind = stored.kind,
                         .referer = stored.referer,
                         .cookies = stored.cookies,
                         .user_agent = stored.user_agent,
                         .headers = stored.headers,
                         .post_data = stored.post_data,
                         .user = stored.user,
                         .password = stored.password};
    auto manager = env.manager;
    auto probed = co_await probe(std::move(env), std::move(request));
    if (!probed) co_return probed;

    auto finish = [&pending, &probed, manager] {
        auto& result = *probed;
        auto const& view = pending->view;
        auto const& stored = pending->request;
        if (!blank(view.file_name) && !result.media_json) {
            result.file_name = util::sanitize_file_name(*view.file_name);
        } else if (result.media_json && result.kind != DownloadKind::site && !blank(view.page_title)) {
            result.file_name = media_file_name(util::sanitize_file_name(*view.page_title));
        }
        auto const settings = manager->settings();
        std::vector<std::string> addresses{stored.url};
        if (stored.page_url) addresses.push_back(*stored.page_url);
        if (stored.referer) addresses.push_back(*stored.referer);
        addresses.push_back(result.final_url);
        auto const& category = settings.category_for(util::file_extension(result.file_name), addresses);
        result.category = category.id;
        result.save_dir = blank(stored.save_dir) ? category.save_dir : *stored.save_dir;
        result.file_exists = util::entry_exists(util::join_path(result.save_dir, result.file_name));
        if (!result.size) result.size = view.size;
    };
    co_await rt::blocking(std::move(finish));
    co_return probed;
}

std::uint64_t new_pending_links(Manager& manager, std::vector<std::pair<std::string, std::string>> links,
                                LinksSource source, AddRequest request)
{
    PendingLinks list;
    list.id = manager.pending().next_id();
    list.source = source;
    std::unordered_set<std::string> taken;
    for (auto& [address, text] : links) {
        if (!http::parse_address(address) || !taken.insert(address).second) continue;
        PendingLink link;
        link.file_name = filename::name_from_url(address);
        link.ext = util::file_extension(link.file_name);
        link.url = std::move(address);
        link.text = std::move(text);
        list.links.push_back(std::move(link));
    }
    list.page_url = request.page_url;
    list.referer = request.referer;
    list.request = std::move(request);
    auto const id = list.id;
    manager.pending().put_links(std::move(list));
    manager.send(manager::ManagerEvent::PendingLinksAdded{id});
    return id;
}

}  // namespace zorv_core::adds
