/*
 * Finds a newer program version through a manifest on the update server, downloads its package,
 * has the signature checked and installs it. The background loop and the handlers that `create`
 * puts into the shared slots use the same steps: `fetch_offer` reads the manifest, `store` keeps
 * the result, and `install` downloads the offer and passes the bytes to `update_package`. The
 * slots' mutex guards the stored offer, the pending record and the cancel function. The atomic
 * `installing` flag admits one install at a time and holds back automatic checks.
 */
#include "app/shell/update_service.hpp"

#include "app/shell/i18n.hpp"
#include "app/shell/minisign.hpp"
#include "app/shell/page_events.hpp"
#include "app/shell/update_package.hpp"
#include "core/base/json_codecs.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <variant>

namespace zorv_lib::updater {
namespace {

namespace asio = boost::asio;
namespace http = zorv_core::http;
namespace json = zorv_core::json;
namespace rt = zorv_core::rt;
using Clock = zorv_core::clock::Clock;

auto const& update_service_log() { return zorv::log::logger<"zorv_lib::updater">(); }

// A manifest is a short JSON document; anything much larger is not one.
constexpr std::size_t MaxManifest = 1 << 20;
// A package this large is no program of ours.
constexpr std::uint64_t MaxPackage = std::uint64_t{1} << 30;
// Chunk waits are bounded by the stall watchdog, not by the client.
constexpr std::chrono::hours NoChunkLimit{24};

constexpr std::string_view NoKey = "This build has no update key, so it cannot update itself.";
// Doubles as a signal: `wait_for_cancel` returns this exact text, `download` passes it on
// unchanged, and `finish` in `install` compares against it to log a cancel as information instead
// of an error.
constexpr std::string_view Cancelled = "cancelled";

// Errors name the address in "for url (…)", which `error_text` takes out before the user sees
// them; the log line that carries the raw text keeps it for whoever reads the log.
std::string for_url(std::string_view what, std::string const& url) { return fmt::format("{} for url ({})", what, url); }

// Has no time limit of its own; `fetch_offer` races it against a timer. Both parameters are taken
// by value so that the coroutine frame owns them across its suspensions.
rt::Task<zorv::Expected<std::string>> read_manifest_text(std::shared_ptr<http::Client const> client, std::string url)
{
    http::Request request;
    request.url = url;
    request.headers = {{"accept", "application/json"}};
    auto response = co_await client->send(std::move(request));
    if (!response) co_return zorv::unexpected(for_url("error sending request", url) + ": " + response.error().message);
    if (response->status() < 200 || response->status() > 299) {
        co_return zorv::unexpected(for_url(fmt::format("the update server answered {}", response->status()), url));
    }
    std::string text;
    while (true) {
        auto chunk = co_await response->next_chunk(NoChunkLimit);
        if (!chunk)
            co_return zorv::unexpected(for_url("error reading the manifest", url) + ": " + chunk.error().message);
        // An empty chunk marks the end of the body.
        if (chunk->empty()) break;
        text.append(chunk->data(), chunk->size());
        // Checked per chunk, so an endless answer is cut off early instead of filling memory.
        if (text.size() > MaxManifest) co_return zorv::unexpected(std::string{"the update manifest is too large"});
    }
    co_return text;
}

// The time of the last received bytes, shared by the download and the stall watchdog.
struct LastData {
    std::mutex mutex;
    // Must be set with `touch` before the watchdog starts, as the stall time is measured from it.
    Clock::time_point at;

    void touch(Clock::time_point now)
    {
        std::lock_guard const hold{mutex};
        at = now;
    }
    Clock::time_point get()
    {
        std::lock_guard const hold{mutex};
        return at;
    }
};

// Holds everything the transfer needs by value or shared pointer, so `fetch_package` does not
// reach back into the `Service`.
struct PackageFetch {
    std::shared_ptr<http::Client const> client;
    std::string url;
    std::string public_key;
    std::string signature;
    minisign::Claims claims;  // what the signature must vouch for
    std::shared_ptr<Clock> clock;
    std::shared_ptr<LastData> last_data;
    std::chrono::milliseconds progress_every;
    std::function<void(std::string const&, std::string const&)> emit_all;
};

void send_progress(PackageFetch const& fetch, UpdateProgress const& progress)
{
    if (fetch.emit_all)
        fetch.emit_all(std::string{shell::page_event::UpdateProgress.name},
                       shell::page_event::UpdateProgress.text(progress));
}

// Collects the whole package in memory and returns it only after the length and signature checks
// pass. Each received chunk also refreshes `last_data`, which keeps `watch_for_stall` from ending
// the download.
rt::Task<zorv::Expected<std::string>> fetch_package(PackageFetch fetch)
{
    http::Request request;
    request.url = fetch.url;
    auto response = co_await fetch.client->send(std::move(request));
    if (!response) {
        co_return zorv::unexpected(for_url("error sending request", fetch.url) + ": " + response.error().message);
    }
    if (response->status() < 200 || response->status() > 299) {
        co_return zorv::unexpected(
            for_url(fmt::format("the update server answered {}", response->status()), fetch.url));
    }
    // Stays empty when the header is missing or is not a number; progress then has no total and
    // the final length check is skipped, while the size limit in the loop still holds.
    std::optional<std::uint64_t> total;
    if (auto length = response->header("content-length")) {
        total = zorv_core::text::parse_digits<std::uint64_t>(*length);
    }
    if (total && *total > MaxPackage) co_return zorv::unexpected(std::string{"the update package is too large"});

    std::string bytes;
    std::optional<Clock::time_point> last_event;
    while (true) {
        auto chunk = co_await response->next_chunk(NoChunkLimit);
        if (!chunk) {
            co_return zorv::unexpected(for_url("error decoding response body", fetch.url) + ": " +
                                       chunk.error().message);
        }
        if (chunk->empty()) break;
        auto const now = fetch.clock->now();
        fetch.last_data->touch(now);
        bytes.append(chunk->data(), chunk->size());
        if (bytes.size() > MaxPackage) co_return zorv::unexpected(std::string{"the update package is too large"});
        // Limits the events, not the reading. With an interval of 100 ms, chunks at 0, 40 and 120
        // ms send events for the first and the third. The last chunk may go unreported; `install`
        // sends a closing event with the full size.
        if (last_event && now - *last_event < fetch.progress_every) continue;
        last_event = now;
        send_progress(fetch, {.downloaded = bytes.size(), .total = total, .installing = false});
    }
    // Gives a short transfer its own message; otherwise it would surface as a signature failure.
    if (total && bytes.size() != *total) {
        co_return zorv::unexpected(
            for_url(fmt::format("the update package ended after {} of {} bytes", bytes.size(), *total), fetch.url));
    }
    // Nothing of the package is used, or even written to disk, before this check.
    if (auto verified = minisign::verify(fetch.public_key, fetch.signature, bytes, fetch.claims); !verified) {
        co_return zorv::unexpected("the update package was refused: " + verified.error());
    }
    co_return bytes;
}

// The file name a package address ends in (percent-decoded, without query or fragment); the
// signature must name the same file.
std::string package_file_name(std::string const& address)
{
    // `path` is a view into `parsed` or `address`, so `parsed` has to live until the function
    // returns.
    auto const parsed = zorv_core::url::parse(address);
    std::string_view path = parsed ? parsed->pathname() : std::string_view{address};
    if (!parsed) path = path.substr(0, path.find_first_of("?#"));
    if (auto const slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // Decoding comes after the cut at the last slash, so "/files/zorv%201.tgz?x=1" gives "zorv
    // 1.tgz" and an encoded slash cannot shift where the name begins.
    return zorv_core::url::percent_decode(path);
}

// Never returns a success: it either reports a cancel or waits until the race in `download` drops
// it.
rt::Task<zorv::Expected<std::string>> wait_for_cancel(rt::Receiver<int> signals)
{
    auto const signal = co_await signals.receive();
    if (signal) co_return zorv::unexpected(std::string{Cancelled});
    // The channel closed without a signal: this branch has nothing more to say and leaves the
    // outcome to the others.
    while (true) {
        // Returning here would end the race in `download` and stop a transfer that nobody
        // cancelled.
        co_await rt::sleep(std::chrono::hours{24});
    }
}

// Looks at the age of the last data once per `every`, so a stall is noticed up to that much late.
// With a limit of 60 s, looks every 5 s and the last data at 2 s, the look at 60 s sees 58 s and
// passes; the one at 65 s sees 63 s and ends the download.
rt::Task<zorv::Expected<std::string>> watch_for_stall(std::shared_ptr<Clock> clock, std::shared_ptr<LastData> last,
                                                      Clock::duration limit, Clock::duration every)
{
    while (true) {
        co_await clock->sleep(every);
        if (clock->now() - last->get() > limit) {
            co_return zorv::unexpected(
                i18n::tr("The download stopped responding. Check your connection and try again."));
        }
    }
}

// The shared pointer sits in the coroutine frame and keeps the service alive until the answer is
// ready. It is null when the service is already gone, since the slot holds only a weak pointer.
rt::Task<zorv::Expected<std::optional<UpdateInfo>>> check_answer(std::shared_ptr<Service> service)
{
    if (!service) co_return commands::fail("the updater is not running");
    auto found = co_await service->check_for_user();
    if (!found) co_return commands::fail(found.error());
    co_return std::move(*found);
}

// Follows `check_answer` in how it holds the service and treats a null one.
rt::Task<zorv::Expected<void>> install_answer(std::shared_ptr<Service> service)
{
    if (!service) co_return commands::fail("the updater is not running");
    auto done = co_await service->install();
    if (!done) co_return commands::fail(done.error());
    co_return commands::null_answer();
}

}  // namespace

std::shared_ptr<Service> Service::create(ServiceOptions options, Hooks hooks,
                                         std::shared_ptr<commands::UpdaterSlots> slots)
{
    auto service = std::make_shared<Service>(std::move(options), std::move(hooks), slots);
    // The service owns the slots through a shared pointer, so handlers holding a shared pointer
    // back would form a cycle and neither would ever be freed.
    std::weak_ptr<Service> const weak = service;
    std::lock_guard const hold{slots->mutex};
    slots->check = [weak] { return check_answer(weak.lock()); };
    slots->install = [weak] { return install_answer(weak.lock()); };
    return service;
}

// `clock_` is chosen from `options_`, not from the moved-from parameter, so `options_` must be
// declared before `clock_` in the class.
Service::Service(ServiceOptions options, Hooks hooks, std::shared_ptr<commands::UpdaterSlots> slots)
    : options_{std::move(options)},
      hooks_{std::move(hooks)},
      slots_{std::move(slots)},
      clock_{options_.clock ? options_.clock : zorv_core::clock::real()}
{
}

WallClock::time_point Service::wall_now() const
{
    return options_.wall_clock ? options_.wall_clock() : WallClock::now();
}

// The offer and the record shown for it change under one lock, so a reader holding the mutex sees
// a matching pair. An empty offer clears both.
void Service::store(std::optional<Offer> offer)
{
    std::optional<UpdateInfo> record;
    if (offer) record = update_info(*offer);
    std::lock_guard const hold{slots_->mutex};
    offer_ = std::move(offer);
    slots_->pending = std::move(record);
}

// Has three outcomes: an error, an empty optional when there is nothing to offer, or an offer. It
// stores nothing; the callers pass the result to `store`.
rt::Task<zorv::Expected<std::optional<Offer>>> Service::fetch_offer()
{
    if (!can_update()) co_return zorv::unexpected(i18n::tr(NoKey));
    auto client = http::Client::create(options_.client);
    if (!client) co_return zorv::unexpected(error_text(client.error()));

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, options_.request_limit};
    auto reading = read_manifest_text(*client, options_.endpoint);
    auto raced = co_await (std::move(reading) || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first; the unfinished read is cancelled by the `||`
    // operator.
    if (raced.index() == 1) {
        co_return zorv::unexpected(error_text(for_url(
            fmt::format("the update check timed out after {} s", options_.request_limit.count()), options_.endpoint)));
    }
    auto& text = std::get<0>(raced);
    if (!text) co_return zorv::unexpected(error_text(text.error()));
    auto offer = read_manifest(*text, options_.current, options_.platform);
    if (!offer) co_return zorv::unexpected(error_text(offer.error()));
    co_return std::move(*offer);
}

rt::Task<zorv::Expected<std::optional<UpdateInfo>>> Service::check_now()
{
    auto offer = co_await fetch_offer();
    if (!offer) co_return zorv::unexpected(offer.error());
    // Reached only after a successful fetch, so a failed check leaves an earlier offer available
    // for `install`.
    store(*offer);
    if (!*offer) co_return std::optional<UpdateInfo>{};
    co_return std::optional<UpdateInfo>{update_info(**offer)};
}

rt::Task<zorv::Expected<std::optional<UpdateInfo>>> Service::check_for_user()
{
    auto found = co_await check_now();
    if (!found) {
        update_service_log()->warn("updater: check failed: {}", found.error());
    } else if (*found) {
        // The asking user gets the answer directly, so the version is only recorded and none of
        // the hooks in `announce` run.
        announcements_.remember((*found)->version, wall_now());
    }
    co_return found;
}

void Service::announce(UpdateInfo const& info)
{
    // The claim comes before any side effect; when it is turned down, there is no event, window or
    // notification.
    if (!announcements_.claim(info.version, wall_now())) return;
    update_service_log()->info("updater: Zorv {} is available (running {})", info.version, info.current);
    if (hooks_.emit_main)
        hooks_.emit_main(std::string{shell::page_event::UpdateAvailable.name},
                         shell::page_event::UpdateAvailable.text(info));
    if (hooks_.show_main) hooks_.show_main();
    if (hooks_.notify) {
        hooks_.notify(i18n::tr("Update available"), i18n::tr_args(i18n::tr("Zorv {version} is ready to install."),
                                                                  {{"version", short_version(info.version)}}));
    }
}

// Never returns. It wakes every `look_every` and leaves it to `check_due` whether a check is due,
// using wall-clock time for that and `clock_` for sleeping.
rt::Task<> Service::loop()
{
    co_await clock_->sleep(options_.first_look);
    std::optional<WallClock::time_point> last;
    while (true) {
        if (check_due(last, wall_now())) {
            bool const wanted = !hooks_.checks_enabled || hooks_.checks_enabled();
            // A failed check counts as a check: the next one comes an hour later, not at once.
            if (wanted && !slots_->installing.load()) {
                // Set only when a check really runs. If checks are switched off or an install is
                // under way, `last` stays as it was and the next look tries again.
                last = wall_now();
                auto found = co_await check_now();
                if (!found) {
                    update_service_log()->warn("updater: check failed: {}", found.error());
                } else if (!*found) {
                    update_service_log()->info("updater: up to date");
                } else {
                    announce(**found);
                }
            }
        }
        co_await clock_->sleep(options_.look_every);
    }
}

void Service::start(rt::Runtime& runtime)
{
    if (!can_update()) {
        update_service_log()->warn("updater: no plugins.updater.pubkey in this build; automatic checks are off");
        return;
    }
    // The captured shared pointer keeps the service alive for as long as the loop runs.
    // `shared_from_this` needs the service to be owned by a shared pointer already, as `create`
    // arranges.
    auto run = [self = shared_from_this()]() -> rt::Task<> { co_await self->loop(); };
    runtime.spawn(std::move(run));
}

rt::Task<zorv::Expected<void>> Service::install()
{
    // `exchange` sets the flag and reads its old value in one step, so of two simultaneous calls
    // just one goes on. The losing call must not use `finish`, which would clear the winner's flag
    // and cancel function.
    if (slots_->installing.exchange(true))
        co_return zorv::unexpected(i18n::tr("An update is already being installed."));

    // Every failure past the flag above has to leave through here; a plain return would keep
    // `installing` set and block later installs and automatic checks.
    auto const finish = [this](std::string text) -> zorv::Expected<void> {
        {
            std::lock_guard const hold{slots_->mutex};
            slots_->cancel = nullptr;
        }
        if (text == Cancelled) {
            update_service_log()->info("updater: download cancelled");
        } else {
            update_service_log()->error("updater: {}", text);
        }
        slots_->installing.store(false);
        return zorv::unexpected(std::move(text));
    };

    std::optional<Offer> offer;
    {
        std::lock_guard const hold{slots_->mutex};
        // Works on a copy, because a check running meanwhile may replace `offer_` through `store`.
        offer = offer_;
    }
    // Without a stored offer the manifest is fetched now, so an install can be asked for with no
    // check before it.
    if (!offer) {
        if (!can_update()) co_return finish(i18n::tr(NoKey));
        auto found = co_await fetch_offer();
        if (!found) co_return finish(found.error());
        store(*found);
        if (!*found) co_return finish(i18n::tr("Zorv is up to date."));
        offer = std::move(*found);
    }

    update_service_log()->info("updater: downloading {}", offer->version);
    auto bytes = co_await download(*offer);
    if (!bytes) co_return finish(bytes.error());

    {
        std::lock_guard const hold{slots_->mutex};
        // From here on a cancel has nothing to act on; the package is complete and about to be put
        // in place.
        slots_->cancel = nullptr;
    }
    if (hooks_.emit_all) {
        UpdateProgress const done{.downloaded = bytes->size(), .total = bytes->size(), .installing = true};
        hooks_.emit_all(std::string{shell::page_event::UpdateProgress.name},
                        shell::page_event::UpdateProgress.text(done));
    }
    if (hooks_.stop_for_install) co_await hooks_.stop_for_install();
    update_service_log()->info("updater: installing {}", offer->version);
    // The closure owns the package bytes, the folder and the version, so the blocking work refers
    // to none of this coroutine's variables.
    auto put_in_place = [package = std::move(*bytes), folder = options_.program_folder, version = offer->version] {
        return update_package::install(package, folder, version);
    };
    auto installed = co_await rt::blocking(std::move(put_in_place));
    if (!installed) {
        // Undoes what `stop_for_install` did, as the program keeps running after a failed install.
        if (hooks_.resume_after_failed_install) hooks_.resume_after_failed_install();
        co_return finish(installed.error());
    }
    update_service_log()->info("updater: installed {}; restarting", offer->version);
    // The installing flag stays set: this process is on its way out.
    if (hooks_.restart) hooks_.restart(*installed);
    co_return zorv::Expected<void>{};
}

rt::Task<zorv::Expected<std::string>> Service::download(Offer offer)
{
    auto client = http::Client::create(options_.client);
    if (!client) co_return zorv::unexpected(error_text(client.error()));

    auto last_data = std::make_shared<LastData>();
    // Starts the stall clock now, so a server that never answers the request also runs into the
    // limit, not just one that goes quiet midway.
    last_data->touch(clock_->now());
    auto channel = rt::channel<int>();
    auto signals = std::move(channel.second);
    {
        std::lock_guard const hold{slots_->mutex};
        // An older sender left here goes, which closes its channel.
        slots_->cancel = [signal = std::move(channel.first)] { return signal.send(1); };
    }

    PackageFetch fetch{
        .client = *client,
        .url = offer.url,
        .public_key = options_.public_key,
        .signature = offer.signature,
        .claims = {.file = package_file_name(offer.url), .version = offer.version, .platform = options_.platform},
        .clock = clock_,
        .last_data = last_data,
        .progress_every = options_.progress_every,
        .emit_all = hooks_.emit_all};
    using namespace asio::experimental::awaitable_operators;
    auto fetching = fetch_package(std::move(fetch));
    auto cancelling = wait_for_cancel(std::move(signals));
    auto watching = watch_for_stall(clock_, last_data, options_.stall_limit, options_.watchdog_every);
    // The first branch to end decides; the others are dropped, and with them the transfer.
    auto either = std::move(fetching) || std::move(cancelling);
    // An error returned as a value ends the race just like a success, because `||` treats only
    // exceptions as failures. Otherwise a cancel or a stall could not stop the transfer.
    auto any = std::move(either) || std::move(watching);
    auto raced = co_await std::move(any);
    // All three branches have the same result type, so one generic lambda takes the outcome out of
    // whichever alternative won.
    auto result = std::visit([](auto& outcome) { return std::move(outcome); }, raced);
    // The cancel text skips `error_text` so that `finish` can still recognise it.
    if (!result && result.error() != Cancelled) co_return zorv::unexpected(error_text(result.error()));
    co_return result;
}

}  // namespace zorv_lib::updater
