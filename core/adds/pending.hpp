// Pending additions as the adding code probes and confirms them (the tables are in
// pending_tables.hpp, the intake that fills them in intake.hpp). Nothing here holds a table's
// lock across a wait.
//
//   auto id = intake.new_pending_from_url(" https://a/b.zip ", {}, {}, {}, PendingSource::manual);
//   auto found = co_await adds::probe_pending(env, pending, *id);  // probes a copy; the table is untouched
//   auto download = intake.confirm_pending(*id, user_request);
#pragma once

#include "core/adds/importexport.hpp"
#include "core/adds/pending_tables.hpp"
#include "core/adds/probe.hpp"
#include "core/adds/requests.hpp"
#include "core/base/rt.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv_core::adds {

inline constexpr std::string_view OfferExpired = "this download offer has expired";

// The user's request completed from the stored one: cookies, user agent, headers, post data,
// referrer, page, type and size hint where the user's request has none, and the stored user and
// password together when it has no user.
AddRequest complete_request(AddRequest request, AddRequest const& stored);

// Probes a copy of the pending addition (the tables are read before the first wait only); then
// the name the intake gave (or a page title for a stream), the category, the folder the request
// names, the existing-file test and the size the intake knew take their place in the answer.
rt::Task<zorv::Expected<ProbeResult>> probe_pending(ProbeEnv env, PendingTables const& pending, std::uint64_t id);

// What an address from outside the program's own add dialog became.
struct AddOutcome {
    std::optional<std::uint64_t> download;  // added at once: the download's id; none: a pending addition
};

}  // namespace zorv_core::adds
