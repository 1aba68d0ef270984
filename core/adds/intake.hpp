// The adding of downloads and of what waits in the adding windows: single addresses (added at
// once or kept as pending additions), confirmations, link lists and their confirmation. Made
// once by the opening with the faces it uses; every window's command, the browser channel and
// the clipboard add through it.
//
//   auto id = intake.new_pending_from_url(" https://a/b.zip ", {}, {}, {}, PendingSource::manual);
//   auto download = intake.confirm_pending(*id, user_request);
#pragma once

#include "core/adds/add.hpp"
#include "core/adds/importexport.hpp"
#include "core/adds/pending.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/requests.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::clock {
class Clock;
}
namespace zorv_core::credentials {
class CredentialStore;
}
namespace zorv_core::manager {
class Downloads;
class EventSink;
class ListWatch;
class Runs;
class SettingsInForce;
}  // namespace zorv_core::manager
namespace zorv_core::queues {
class Queues;
}
namespace zorv_core::store {
class Store;
}
namespace zorv_core::settings {
class Snapshot;
}

namespace zorv_core::adds {

class RefreshTarget;

class Intake {
public:
    // Every face must outlive the intake. The additions are decided with `settings_in_force`, dated
    // by `clock` and told through `events`. `settings` is where a remembered folder is saved (none:
    // not saved); `queues` where a request's queue is set and started (none: the queue is left out).
    Intake(manager::EventSink const& events, clock::Clock const& clock,
           manager::SettingsInForce const& settings_in_force, manager::Downloads& downloads, store::Store& store,
           manager::Runs& runs, manager::ListWatch& lists, PendingTables& pending, RefreshTarget& refresh,
           credentials::CredentialStore& credentials, settings::Snapshot* settings, queues::Queues* queues);
    Intake(Intake const&) = delete;
    Intake& operator=(Intake const&) = delete;

    // Returns the new download's id; for a `resume` duplicate, the id of the download it revived.
    zorv::Expected<std::uint64_t> add_download(AddRequest request, SiteTest const& is_site_url = {});

    // Takes the link list out of its table and adds each chosen address, in order, from the
    // list's template: its referrer, user agent and page, and its cookies only for addresses on
    // the page's host. A refused address is logged and skipped. With a queue and `start_now`,
    // that queue is started once at the end instead of each download on its own. Gives the new
    // ids.
    zorv::Expected<std::vector<std::uint64_t>> add_links(AddLinksRequest request, SiteTest const& is_site_url = {});
    // The clashes of the chosen links, in their order, with each one's target decided as
    // `add_links` would decide it (the same folder, category and name); the list stays in its
    // table. Reads the folders: run it off the runtime's threads. Fails only when the list is gone.
    zorv::Expected<std::vector<LinkClash>> link_clashes(AddLinksRequest const& request,
                                                        SiteTest const& is_site_url = {});

    // Makes a pending addition of one address and asks for its window. The address is checked but
    // kept as given, trimmed of white space; its normal form is made only when it is confirmed.
    // Refused while the service lock is on and for an address that does not parse; neither uses
    // an id.
    zorv::Expected<std::uint64_t> new_pending_from_url(std::string_view address, std::optional<std::string> referer,
                                                       std::optional<std::string> user,
                                                       std::optional<std::string> password, PendingSource source);
    // What the file-information window shows of a pending addition.
    zorv::Expected<PendingView> get_pending(std::uint64_t id);
    // Takes the pending addition out of its table (for good, also when the add then fails), fills
    // in what `request` leaves out from what the intake knew, and adds the download. An id no
    // longer in the table is no error: the request is added as it came. Refused while the
    // service lock is on, and the addition then stays.
    zorv::Expected<std::uint64_t> confirm_pending(std::uint64_t id, AddRequest request,
                                                  SiteTest const& is_site_url = {});
    // Makes a pending link list of the parsable addresses, each text once (the first keeps its
    // link text), and asks for its window. `request` is what the source knew for every link;
    // `sizes`, where given, one entry per link in the same order, what it knew of their sizes.
    std::uint64_t new_pending_links(std::vector<std::pair<std::string, std::string>> links, LinksSource source,
                                    AddRequest request, std::vector<std::optional<std::uint64_t>> const& sizes = {});

    // The one road of single addresses from the browser, the clipboard, the command line and deep
    // links: added at once (and started) when `silent` or when the settings switch the
    // file-information window off, otherwise a pending addition of the whole request that opens
    // it. A link from the browser first answers an armed address refresh (`refresh_address`) when
    // it is the same file: that download takes the address over and starts.
    zorv::Expected<AddOutcome> add_from_outside(AddRequest request, PendingSource source,
                                                std::optional<std::string> page_title, bool silent,
                                                SiteTest const& is_site_url = {});

    // The tables the windows read and close.
    PendingTables& pending() { return pending_; }

private:
    // The download waiting for a new address takes this one over when the file is the same.
    std::optional<std::uint64_t> refresh_waiting_download(AddRequest const& request);

    manager::EventSink const& events_;
    clock::Clock const& clock_;
    manager::SettingsInForce const& settings_in_force_;
    manager::Downloads& downloads_;
    store::Store& store_;
    manager::Runs& runs_;
    manager::ListWatch& lists_;
    PendingTables& pending_;
    RefreshTarget& refresh_;
    credentials::CredentialStore& credentials_;
    settings::Snapshot* settings_;
    queues::Queues* queues_;
};

// Where imported files' links go: a pending link list of the source "import", whose template
// carries the referrer, cookies and user agent a list file gave. Keeps the intake alive.
std::shared_ptr<importexport::PendingLinkLists> import_link_lists(std::shared_ptr<Intake> intake);

}  // namespace zorv_core::adds
