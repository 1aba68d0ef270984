// The one road by which a new download comes into being, and the road of a chosen link list.
//
//   auto id = adds::add_download(*manager, std::move(request));   // an AddRequest
//   if (!id) return fail(id.error());   // paused, or an address that does not parse
//
// `add_download` checks the address, decides whether the request only resumes a download that
// already has this address, chooses name, category, folder and a free target, stores the record,
// lists it, files it under a queue and, if the request says so, starts it. Nothing after the
// address check fails the add: a failed save is logged by the store, a failed password save is
// ignored.
//
// The choice of the free target, the new id and the insertion happen in one hold of the state
// lock, so two adds at the same instant never take the same name; the record is saved after the
// lock is released.
#pragma once

#include "core/adds/requests.hpp"
#include "core/manager/options.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::adds {

// The refusal of every start and addition while the service lock is on.
inline constexpr std::string_view PausedRefusal = manager::WorkPaused;
inline constexpr std::string_view ListExpired = "this link list has expired";

// The argument of the links window's confirmation.
struct AddLinksRequest {
    std::uint64_t pending_id = 0;
    std::vector<std::string> urls;
    std::optional<std::string> save_dir;
    std::optional<std::string> category;
    std::optional<std::string> queue_id;
    bool start_now = false;
    // How an address already in the list or a name already in the folder is settled; absent: a
    // number is added to the new name.
    std::optional<settings::DuplicateAction> duplicate_action;

    bool operator==(AddLinksRequest const&) const = default;
};

constexpr auto json_record(json::Tag<AddLinksRequest>)
{
    using A = AddLinksRequest;
    return json::record<A>("AddLinksRequest", json::field<&A::pending_id>("pendingId"), json::field<&A::urls>("urls"),
                           json::field<&A::save_dir>("saveDir"), json::field<&A::category>("category"),
                           json::field<&A::queue_id>("queueId"), json::field<&A::start_now>("startNow"),
                           json::field<&A::duplicate_action>("duplicateAction"));
}

// A chosen link that clashes with what is there: its address is a download's (the lowest such
// id), or a file of its name is in the folder it would go to.
struct LinkClash {
    std::string url;
    std::optional<std::uint64_t> duplicate_of;
    bool file_exists = false;

    bool operator==(LinkClash const&) const = default;
};

constexpr auto json_record(json::Tag<LinkClash>)
{
    using C = LinkClash;
    return json::record<C>("LinkClash", json::field<&C::url>("url"), json::field<&C::duplicate_of>("duplicateOf"),
                           json::field<&C::file_exists>("fileExists"));
}

}  // namespace zorv_core::adds
