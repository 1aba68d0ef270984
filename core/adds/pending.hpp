// Pending additions and pending link lists as the adding code makes, reads and confirms them.
// The tables themselves are the manager's (core/manager/pending.hpp); everything here holds a
// table's lock only for one insertion, copy or removal, and never across a wait.
//
//   auto id = adds::new_pending_from_url(*manager, " https://a/b.zip ", {}, {}, {}, PendingSource::manual);
//   auto found = co_await adds::probe_pending(env, *id);    // probes a copy; the table is untouched
//   auto download = adds::confirm_pending(*manager, *id, user_request);
#pragma once

#include "core/adds/importexport.hpp"
#include "core/adds/probe.hpp"
#include "core/adds/requests.hpp"
#include "core/base/rt.hpp"
#include "core/manager/pending.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::manager {
class Session;
}

namespace zorv_core::adds {

using manager::LinksSource;
using manager::PendingAdd;
using manager::PendingLink;
using manager::PendingLinks;
using manager::PendingSource;
using manager::PendingView;

inline constexpr std::string_view OfferExpired = "this download offer has expired";

// Makes a pending addition of one address and asks for its window. The address is checked but
// kept as given, trimmed of white space; its normal form is made only when it is confirmed.
// Refused while the service lock is on and for an address that does not parse; neither uses an id.
zorv::Expected<std::uint64_t> new_pending_from_url(manager::Session& manager, std::string_view address,
                                                   std::optional<std::string> referer, std::optional<std::string> user,
                                                   std::optional<std::string> password, PendingSource source);

// What the file-information window shows of a pending addition.
zorv::Expected<PendingView> get_pending(manager::Session& manager, std::uint64_t id);

// Takes the pending addition out of its table (for good, also when the add then fails), fills in
// what `request` leaves out from what the intake knew, and adds the download. An id no longer in
// the table is no error: the request is added as it came. Refused while the service lock is on,
// and the addition then stays.
zorv::Expected<std::uint64_t> confirm_pending(manager::Session& manager, std::uint64_t id, AddRequest request,
                                              SiteTest const& is_site_url = {});

// The user's request completed from the stored one: cookies, user agent, headers, post data,
// referrer, page, type and size hint where the user's request has none, and the stored user and
// password together when it has no user.
AddRequest complete_request(AddRequest request, AddRequest const& stored);

// Probes a copy of the pending addition; then the name the intake gave (or a page title for a
// stream), the category, the folder the request names, the existing-file test and the size the
// intake knew take their place in the answer.
rt::Task<zorv::Expected<ProbeResult>> probe_pending(ProbeEnv env, std::uint64_t id);

// Makes a pending link list of the parsable addresses, each text once (the first keeps its link
// text), and asks for its window. `request` is what the source knew for every link; `sizes`,
// where given, one entry per link in the same order, what it knew of their sizes.
std::uint64_t new_pending_links(manager::Session& manager, std::vector<std::pair<std::string, std::string>> links,
                                LinksSource source, AddRequest request,
                                std::vector<std::optional<std::uint64_t>> const& sizes = {});

// What an address from outside the program's own add dialog became.
struct AddOutcome {
    std::optional<std::uint64_t> download;  // added at once: the download's id; none: a pending addition
};

// The one road of single addresses from the browser, the clipboard, the command line and deep
// links: added at once (and started) when `silent` or when the settings switch the
// file-information window off, otherwise a pending addition of the whole request that opens it.
// A link from the browser first answers an armed address refresh (`Manager::refresh_address`)
// when it is the same file: that download takes the address over and starts.
zorv::Expected<AddOutcome> add_from_outside(manager::Session& manager, AddRequest request, PendingSource source,
                                            std::optional<std::string> page_title, bool silent,
                                            SiteTest const& is_site_url = {});

// Where imported files' links go: a pending link list of the source "import" in the manager, whose
// template carries the referrer, cookies and user agent a list file gave.
std::shared_ptr<importexport::PendingLinkLists> import_link_lists(std::shared_ptr<manager::Session> manager);

}  // namespace zorv_core::adds
