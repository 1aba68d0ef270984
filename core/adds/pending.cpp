/*
 * Keeps links offered to the program until the user decides on them, and settles each offer. An
 * offer is stored as a view to show and a request to act on, and an event then announces its id.
 * That id is used to read the offer, to probe it, and to confirm it, which takes it out and merges
 * its stored request into the one the window sends. A link from outside may skip this: it can give
 * a waiting download its new address, or be added at once. Whole lists of links go through the
 * same tables and a similar event.
 */
#include "core/adds/pending.hpp"

#include "core/adds/intake.hpp"
#include "core/adds/refresh_target.hpp"

#include "core/adds/add.hpp"
#include "core/adds/sources.hpp"
#include "core/base/clock.hpp"
#include "core/base/filename.hpp"
#include "core/base/local_names.hpp"
#include "core/base/notice_codes.hpp"
#include "core/base/text.hpp"
#include "core/http/headers.hpp"
#include "core/manager/downloads.hpp"
#include "core/manager/events.hpp"
#include "core/manager/runs.hpp"
#include "core/manager/settings_in_force.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace zorv_core::adds {

namespace {

// Text made only of white space counts as missing, just like no text.
bool blank(std::optional<std::string> const& text) { return !text || !text::has_non_white_space(*text); }

// Only an absent value is filled. An empty string that is present counts as an answer and stays.
template <class T>
void fill(std::optional<T>& mine, std::optional<T> const& stored)
{
    if (!mine) mine = stored;
}

// Lets the import code hand over its links through the PendingLinkLists interface without knowing
// Intake. It shares ownership of the Intake, so that stays alive as long as this object does.
class ImportLinkLists final : public importexport::PendingLinkLists {
public:
    explicit ImportLinkLists(std::shared_ptr<Intake> intake) : intake_{std::move(intake)} {}

    std::uint64_t new_import_list(std::vector<linkfile::FoundLink> links, linkfile::RequestDetails details) override
    {
        std::vector<std::pair<std::string, std::string>> rows;
        rows.reserve(links.size());
        for (auto& link : links) rows.emplace_back(std::move(link.url), std::move(link.text));
        AddRequest request;
        request.referer = std::move(details.referer);
        request.cookies = std::move(details.cookies);
        request.user_agent = std::move(details.user_agent);
        return intake_->new_pending_links(std::move(rows), LinksSource::import, std::move(request));
    }

private:
    std::shared_ptr<Intake> intake_;
};

}  // namespace

std::shared_ptr<importexport::PendingLinkLists> import_link_lists(std::shared_ptr<Intake> intake)
{
    return std::make_shared<ImportLinkLists>(std::move(intake));
}

// The download waiting for a new address takes this one over when the file is the same: the
// same extension and, when both are known, the same size. Gives its id, or none when nothing is
// waiting or the request is another file (the target then stays for a later link).
std::optional<std::uint64_t> Intake::refresh_waiting_download(AddRequest const& request)
{
    auto const target = refresh_.current(clock_.now());
    if (!target) return std::nullopt;
    auto const download = downloads_.get_download(*target);
    if (!download) return std::nullopt;
    // An absent or empty offered name falls back to the one in the address, so there is still an
    // extension to compare.
    auto const offered =
        request.file_name && !request.file_name->empty() ? *request.file_name : filename::name_from_url(request.url);
    // Only the extensions are compared, not the names: "a.zip" may take over for "b.zip", while
    // "a.exe" may not.
    if (local_names::file_extension(offered) != local_names::file_extension(download->file_name)) return std::nullopt;
    // An unknown size on either side passes. A hint of 650 against a known 700 is refused, and no
    // hint against 700 is accepted.
    if (request.size_hint && download->size && *request.size_hint != *download->size) return std::nullopt;
    // Of two links handed over at once, the one that disarms the target takes the download.
    if (!refresh_.clear(*target)) return std::nullopt;
    if (!downloads_.replace_address(*target, request.url, request.referer, request.cookies, request.user_agent)) {
        return std::nullopt;  // deleted meanwhile: the link becomes an ordinary addition
    }
    events_.send(
        manager::ManagerEvent::Toast{.message = fmt::format("Updated the address of \"{}\"", download->file_name),
                                     .level = "info",
                                     .code = std::string{notice::AddressUpdated.code},
                                     .args = notice::AddressUpdated.args({download->file_name})});
    // Started only after the address was replaced, so the run begins with the new one.
    runs_.start({*target});
    return *target;
}

zorv::Expected<std::uint64_t> Intake::new_pending_from_url(std::string_view address, std::optional<std::string> referer,
                                                           std::optional<std::string> user,
                                                           std::optional<std::string> password, PendingSource source)
{
    if (runs_.paused()) return zorv::unexpected(std::string{PausedRefusal});
    // The parsed form is used only to refuse a bad address; what gets stored is the trimmed text.
    if (auto parsed = http::parse_address(address); !parsed) return zorv::unexpected(std::move(parsed).error());
    std::string const trimmed{text::trim_spaces(address)};

    PendingAdd pending;
    pending.view.id = pending_.next_id();
    pending.view.url = trimmed;
    // Copied here because the same value is moved into the request a few lines below.
    pending.view.referer = referer;
    pending.view.source = source;
    pending.request.url = trimmed;
    pending.request.referer = std::move(referer);
    pending.request.user = std::move(user);
    pending.request.password = std::move(password);
    pending.created = clock_.now();
    // Read before the move, as the event and the result still need it.
    auto const id = pending.view.id;
    // Stored before the event goes out, so a listener that asks for this id at once can find it.
    pending_.put(std::move(pending));
    events_.send(manager::ManagerEvent::PendingAdded{id});
    return id;
}

// The outcome carries an id when a download was updated or added, and is empty when the link now
// waits for the user.
zorv::Expected<AddOutcome> Intake::add_from_outside(AddRequest request, PendingSource source,
                                                    std::optional<std::string> page_title, bool silent,
                                                    SiteTest const& is_site_url)
{
    if (runs_.paused()) return zorv::unexpected(std::string{PausedRefusal});
    if (auto parsed = http::parse_address(request.url); !parsed) return zorv::unexpected(std::move(parsed).error());
    // Only a link clicked in the browser answers the user's request for a new address.
    if (source == PendingSource::browser) {
        if (auto const refreshed = refresh_waiting_download(request)) return AddOutcome{*refreshed};
    }
    // Without a window nobody is there to press start, so the download is told to start by itself.
    if (silent || !settings_in_force_.settings().show_file_info_dialog) {
        request.start_now = true;
        auto id = add_download(std::move(request), is_site_url);
        if (!id) return zorv::unexpected(std::move(id).error());
        return AddOutcome{*id};
    }
    PendingAdd pending;
    pending.view.id = pending_.next_id();
    pending.view.url = request.url;
    pending.view.referer = request.referer;
    pending.view.file_name = request.file_name;
    pending.view.size = request.size_hint;
    pending.view.mime = request.mime;
    pending.view.source = source;
    pending.view.page_url = request.page_url;
    pending.view.page_title = std::move(page_title);
    pending.view.kind = request.kind;
    // The view says only whether there are cookies; their text stays in the request.
    pending.view.has_cookies = request.cookies && !request.cookies->empty();
    // Moved last, because the view's fields above are copied from it.
    pending.request = std::move(request);
    pending.created = clock_.now();
    auto const id = pending.view.id;
    pending_.put(std::move(pending));
    events_.send(manager::ManagerEvent::PendingAdded{id});
    return AddOutcome{};
}

zorv::Expected<PendingView> Intake::get_pending(std::uint64_t id)
{
    auto found = pending_.find(id);
    if (!found) return zorv::unexpected(std::string{OfferExpired});
    return std::move(found->view);
}

// What the window sent wins, and stored values fill only its gaps. The address, file name and kind
// are not filled, so they stay as the window sent them.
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
        // User and password are replaced together. With "guest" and no password from the window,
        // the result has no password, even if one was stored for another user.
        request.user = stored.user;
        request.password = stored.password;
    }
    return request;
}

zorv::Expected<std::uint64_t> Intake::confirm_pending(std::uint64_t id, AddRequest request, SiteTest const& is_site_url)
{
    // Checked before the offer is taken, so a refusal while paused leaves it in place for a later
    // confirmation.
    if (runs_.paused()) return zorv::unexpected(std::string{PausedRefusal});
    // A second confirmation from the same window finds nothing and adds its own request as it is.
    if (auto taken = pending_.take(id)) request = complete_request(std::move(request), taken->request);
    return add_download(std::move(request), is_site_url);
}

// Works in two steps: the probe asks about the address with the stored request, then a blocking
// job settles name, category, folder and size. The tables are read only before the first wait.
rt::Task<zorv::Expected<ProbeResult>> probe_pending(ProbeEnv env, PendingTables const& tables, std::uint64_t id)
{
    auto pending = tables.find(id);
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
    // Copied out first, because env is moved into the probe and the job below still needs the
    // settings.
    auto settings_in_force = env.settings_in_force;
    auto probed = co_await probe(std::move(env), std::move(request));
    if (!probed) co_return probed;

    // The job owns what it reads and gives the result back: a task stopped meanwhile stops
    // waiting for the job, not the job itself.
    auto finish = [pending = std::move(*pending), result = std::move(*probed), settings_in_force]() mutable {
        auto const& view = pending.view;
        auto const& stored = pending.request;
        // The offered name beats the probe's unless the answer is media. Media that is not a site
        // page is named after its page title, and a site page keeps the name the probe gave.
        if (!blank(view.file_name) && !result.media_json) {
            result.file_name = local_names::sanitize_file_name(*view.file_name);
        } else if (result.media_json && result.kind != DownloadKind::site && !blank(view.page_title)) {
            result.file_name = media_file_name(local_names::sanitize_file_name(*view.page_title));
        }
        // The settings object is held until the job returns, since the category is used by
        // reference below.
        auto const settings = settings_in_force->settings();
        std::vector<std::string> addresses{stored.url};
        if (stored.page_url) addresses.push_back(*stored.page_url);
        if (stored.referer) addresses.push_back(*stored.referer);
        addresses.push_back(result.final_url);
        // The order matters from here: the final name gives the extension, which helps pick the
        // category, which gives the default folder, and only then can the check for an existing
        // file look in the right place.
        auto const& category = settings.category_for(local_names::file_extension(result.file_name), addresses);
        result.category = category.id;
        result.save_dir = blank(stored.save_dir) ? category.save_dir : *stored.save_dir;
        result.file_exists = local_names::entry_exists(local_names::join_path(result.save_dir, result.file_name));
        // The size the probe found wins; the one that came with the link is only a fallback.
        if (!result.size) result.size = view.size;
        // The result is a capture and not a local variable, so without the move it would be
        // copied.
        return std::move(result);
    };
    co_return co_await rt::blocking(std::move(finish));
}

// Sizes are matched to links by position in the incoming list, and a link beyond the end of the
// sizes gets none.
std::uint64_t Intake::new_pending_links(std::vector<std::pair<std::string, std::string>> links, LinksSource source,
                                        AddRequest request, std::vector<std::optional<std::uint64_t>> const& sizes)
{
    PendingLinks list;
    list.id = pending_.next_id();
    list.source = source;
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto& [address, text] = links[i];
        // Skips bad addresses and exact repeats, so the first of two equal links keeps its text
        // and size. The index still advances: for links a, bad, a, b with sizes 10, 20, 30, 40,
        // the list holds a with 10 and b with 40.
        if (!http::parse_address(address) || !taken.insert(address).second) continue;
        PendingLink link;
        if (i < sizes.size()) link.size = sizes[i];
        // The name is worked out while the address is still intact; it is moved away just below.
        link.file_name = filename::name_from_url(address);
        link.ext = local_names::file_extension(link.file_name);
        link.url = std::move(address);
        link.text = std::move(text);
        list.links.push_back(std::move(link));
    }
    list.page_url = request.page_url;
    list.referer = request.referer;
    list.request = std::move(request);
    auto const id = list.id;
    pending_.put_links(std::move(list));
    // Sent even when every link was skipped, so a listener must cope with an empty list.
    events_.send(manager::ManagerEvent::PendingLinksAdded{id});
    return id;
}

}  // namespace zorv_core::adds
