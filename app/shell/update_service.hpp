// The program's own updates at work: the manifest check, the hourly background look with its
// daily announcement, and the install (package download with progress, signature check, the
// swap of the program folder and the restart).
//
//   auto service = updater::Service::create(options, hooks, context->updater);
//   service->start(runtime);        // the background look, when the build has a key
//   co_await service->install();    // the command's body; on success the program restarts
//
// The service fills the updater slots the commands read (the found update, the cancel signal of
// a running download, the installing flag) and sets the slots' check and install entries, so
// that the commands reach it. Everything the service does to the rest of the program goes
// through `Hooks`, which tests fill with recorders.
#pragma once

#include "app/commands/dispatcher.hpp"
#include "app/shell/update_package.hpp"
#include "app/shell/updater.hpp"
#include "core/base/clock.hpp"
#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorv_lib::updater {

// What the updater does to the rest of the program. Any of them may be empty.
struct Hooks {
    // An event to every window ("update-progress").
    std::function<void(std::string const& event, std::string const& payload)> emit_all;
    // An event to the main window, held while its page is not ready ("update-available").
    std::function<void(std::string const& event, std::string const& payload)> emit_main;
    // Shows the main window (made again when it was released), restored and focused.
    std::function<void()> show_main;
    // A desktop notification, shown when the user's settings allow notifications.
    std::function<void(std::string const& title, std::string const& body)> notify;
    // Whether the background look may check now (the `checkForUpdates` setting).
    std::function<bool()> checks_enabled;
    // Once the package is verified: marks the program as quitting, saves the running downloads and
    // queues for the next start, stops them and waits a while for them to end.
    std::function<zorv_core::rt::Task<>()> stop_for_install;
    // After a failed install: clears the quitting and stop-all marks and continues what was saved.
    std::function<void()> resume_after_failed_install;
    // After a successful install: ends this process and hands over to the new program.
    std::function<void(update_package::Installed const& installed)> restart;
};

struct ServiceOptions {
    std::string endpoint;    // the manifest's address
    std::string public_key;  // base64 of the minisign key file; blank: the build cannot update
    std::string current;     // the running version
    std::string platform{PlatformKey};
    // The folder the install replaces: the one that holds the running executable.
    std::filesystem::path program_folder;
    std::chrono::seconds request_limit{30};                                      // the whole fetch of the manifest
    std::chrono::milliseconds progress_every{150};                               // the most progress events per time
    zorv_core::clock::Clock::duration stall_limit = std::chrono::seconds{60};    // no data this long ends it
    zorv_core::clock::Clock::duration watchdog_every = std::chrono::seconds{5};  // how often the stall is looked for
    zorv_core::clock::Clock::duration first_look = std::chrono::seconds{20};     // after start-up
    zorv_core::clock::Clock::duration look_every = std::chrono::seconds{600};
    std::shared_ptr<zorv_core::clock::Clock> clock;     // none: the real clock
    std::function<WallClock::time_point()> wall_clock;  // none: the system clock
    zorv_core::http::ClientOptions client{};
};

class Service : public std::enable_shared_from_this<Service> {
public:
    static std::shared_ptr<Service> create(ServiceOptions options, Hooks hooks,
                                           std::shared_ptr<commands::UpdaterSlots> slots);

    bool can_update() const { return updater::can_update(options_.public_key); }

    // One check: the manifest is fetched and read; a found update (or none) replaces the stored
    // one. A failure leaves the stored update as it was and answers the text for the user.
    zorv_core::rt::Task<zorv::Expected<std::optional<UpdateInfo>>> check_now();

    // The check the user asked for: as `check_now`, and a found version is not announced again
    // by the background look within the day.
    zorv_core::rt::Task<zorv::Expected<std::optional<UpdateInfo>>> check_for_user();

    // Downloads the stored (or a newly found) update with progress events, checks its signature,
    // stops the downloads, installs the package and restarts. Fails with the text for the user;
    // "cancelled" after `cancel_update`.
    zorv_core::rt::Task<zorv::Expected<void>> install();

    // Tells the user about a found update, at most once a day for the same version.
    void announce(UpdateInfo const& info);

    // The background look: first after `first_look`, then every `look_every`; checks when an
    // hour has passed and the user allows it. Never ends by itself.
    zorv_core::rt::Task<> loop();

    // Starts the background look on `runtime` when the build can update itself; otherwise says
    // in the log that automatic checks are off.
    void start(zorv_core::rt::Runtime& runtime);

    Service(ServiceOptions options, Hooks hooks, std::shared_ptr<commands::UpdaterSlots> slots);

private:
    zorv_core::rt::Task<zorv::Expected<std::optional<Offer>>> fetch_offer();
    zorv_core::rt::Task<zorv::Expected<std::string>> download(Offer offer);
    void store(std::optional<Offer> offer);
    WallClock::time_point wall_now() const;

    ServiceOptions options_;
    Hooks hooks_;
    std::shared_ptr<commands::UpdaterSlots> slots_;
    std::shared_ptr<zorv_core::clock::Clock> clock_;
    // The found update with what its download needs; behind the slots' mutex, beside its record.
    std::optional<Offer> offer_;
    Announcements announcements_;
};

}  // namespace zorv_lib::updater
