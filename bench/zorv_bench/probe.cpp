// `probe` opens a manager the same way and times the probe of PAGE as a site page, as the add
// window asks for it: {"seconds":P,"found":true|false,"warning":...}, P from the call to the answer
// (a page whose offer cannot be read still counts as answered, with its warning). --state DIR keeps
// the programs' answers in DIR, as `site` does.
#include "bench/zorv_bench/driver.hpp"

#include "core/adds/probe.hpp"
#include "core/base/json.hpp"
#include "core/media/site.hpp"
#include "core/media/site_probe.hpp"

#include <fmt/format.h>

#include <iostream>

namespace zorv_bench {

namespace {

// The site probe as the program wires it for the add window, for one manager.
zorv_core::rt::Task<zorv_core::adds::SiteOutcome> bench_site_probe(
    std::shared_ptr<zorv_core::manager::ManagerCore> manager, std::string address,
    zorv_core::adds::ProbeRequest request)
{
    namespace site = zorv_core::media::site;
    site::ProbeInput input{.address = std::move(address),
                           .referer = std::move(request.referer),
                           .cookies = std::move(request.cookies),
                           .user_agent = std::move(request.user_agent)};
    auto env = site::probe_env(manager->data_dir(), &manager->credentials());
    auto found = co_await site::probe_with_ytdlp(std::move(env), std::move(input), manager->settings());
    if (found.tool_missing) co_return zorv_core::adds::SiteOutcome{.tool_missing = true};
    if (!found.info) co_return zorv_core::adds::SiteOutcome{.error = std::move(found.error)};
    co_return zorv_core::adds::SiteOutcome{
        .media = zorv_core::adds::MediaFound{.kind = zorv_core::store::DownloadKind::site,
                                             .json = zorv_core::media::records::to_json(*found.info)}};
}

}  // namespace

int probe_main(Started /*process_start*/, Args argv)
{
    auto const args = site_bench_args(argv);
    if (!args) {
        return fail(Usage);
    }
    TempFolder const temp;
    zorv_core::rt::Runtime runtime;
    auto opened = open_manager(runtime, temp.path / "zorv");
    if (!opened) {
        return fail(opened.error());
    }
    auto const manager = opened->manager;
    keep_answers(args->state);
    use_ytdlp(*manager, fs::absolute(args->ytdlp), temp.path / "out");

    zorv_core::adds::ProbeEnv env{.settings_in_force = opened->faces.settings_in_force,
                                  .downloads = zorv_core::manager::shared_reads(manager),
                                  .sources = {.clients = &manager->clients(), .credentials = &manager->credentials()}};
    env.media.is_site_url = [](std::string_view address) { return zorv_core::media::site::is_site_url(address); };
    env.media.site = [manager](std::string address, zorv_core::adds::ProbeRequest request) {
        return bench_site_probe(manager, std::move(address), std::move(request));
    };
    zorv_core::adds::ProbeRequest request;
    request.url = args->page;
    request.kind = zorv_core::store::DownloadKind::site;

    auto const started = std::chrono::steady_clock::now();
    auto answer = runtime.spawn(zorv_core::adds::probe(std::move(env), std::move(request))).wait();
    auto const seconds = since(started);
    manager->stop_all();
    if (!answer) {
        return fail(fmt::format("the probe failed: {}", answer.error()));
    }
    bool const found = answer->media_json.has_value();
    std::cout << fmt::format(R"({{"seconds":{:.3f},"found":{},"warning":{}}})", seconds, found,
                             answer->warning ? zorv_core::json::dump(zorv_core::json::Value(*answer->warning))
                                             : std::string{"null"})
              << std::endl;
    return 0;
}

}  // namespace zorv_bench
