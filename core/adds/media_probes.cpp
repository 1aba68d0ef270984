/*
 * Turns a video-site page's address into the answer the add flow works with. media_probes packs
 * the page test, the site probe and the stream probe into one value. The site probe runs yt-dlp in
 * the host's environment and reduces what it reports through site_found, or answers with a missing
 * tool or an error text.
 */
#include "core/adds/media_probes.hpp"

#include "core/manager/download_source.hpp"
#include "core/manager/site_probe_host.hpp"
#include "core/media/site.hpp"
#include "core/media/site_probe.hpp"
#include "core/media/tools.hpp"

#include <memory>
#include <string>
#include <utility>

namespace zorv_core::adds {

namespace {

namespace site = zorv_core::media::site;
namespace tools = zorv_core::media::tools;

// The parameters come by value because the coroutine's frame has to own them across the wait.
rt::Task<SiteOutcome> probe_site_page(std::weak_ptr<manager::SiteProbeHost> weak, std::string address,
                                      ProbeRequest request)
{
    // Once locked, this pointer stays in the frame until the probe ends, so the host outlives a
    // probe that has begun.
    auto host = weak.lock();
    if (!host) co_return SiteOutcome{.error = std::string{ManagerClosed}};
    auto env = site::probe_env(host->data_dir(), host->sources().credentials);
    // A page probe is one of the moments the daily update of our own copy may start; it runs
    // on its own and the probe does not wait for it.
    env.maybe_update = [updater = host->tools()](settings::Settings const& settings) {
        tools::maybe_update_ytdlp(updater, settings);
    };
    // Sizes the answer leaves out are asked through the session's clients, with its proxy rules.
    env.http_client =
        [weak](settings::Settings const& settings) -> zorv::Expected<std::shared_ptr<http::Client const>> {
        // Locked anew on each call, since the callback captures only the weak pointer and storing
        // it does not keep the host alive.
        auto held = weak.lock();
        if (!held) return zorv::unexpected(std::string{ManagerClosed});
        return manager::client_for(held->sources(), settings);
    };
    site::ProbeInput input{.address = std::move(address),
                           .referer = std::move(request.referer),
                           .cookies = std::move(request.cookies),
                           .user_agent = std::move(request.user_agent)};
    auto outcome = co_await site::probe_with_ytdlp(std::move(env), std::move(input), host->settings());
    // Media information wins over the other two results, and the error text is used only when the
    // tool was there.
    if (outcome.info) co_return SiteOutcome{.media = site_found(*outcome.info)};
    if (outcome.tool_missing) co_return SiteOutcome{.tool_missing = true};
    co_return SiteOutcome{.error = std::move(outcome.error)};
}

}  // namespace

MediaFound site_found(zorv_core::media::records::MediaInfo const& info)
{
    MediaFound found{.kind = DownloadKind::site, .json = zorv_core::media::records::to_json(info)};
    if (info.site) found.title = info.site->title;
    // Audio counts only when there are no variants at all, whatever size the first variant
    // carries.
    if (!info.variants.empty()) {
        found.first_size = info.variants.front().size;
    } else if (!info.audio.empty()) {
        found.first_size = info.audio.front().size;
    }
    return found;
}

SiteTest site_test()
{
    return [](std::string_view address) { return site::is_site_url(address); };
}

MediaProbes media_probes(std::weak_ptr<manager::SiteProbeHost> host)
{
    MediaProbes probes;
    probes.is_site_url = site_test();
    probes.site = [host = std::move(host)](std::string address, ProbeRequest request) {
        return probe_site_page(host, std::move(address), std::move(request));
    };
    probes.stream = stream_probe();
    return probes;
}

}  // namespace zorv_core::adds
