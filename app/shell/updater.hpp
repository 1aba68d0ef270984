// The program's own updates, the parts that do not depend on the network: whether a build can
// update itself, the record the front end gets for a found update, the texts of the
// announcement, how often the background check looks, and an error text without addresses.
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_lib::updater {

// A found update as the pages see it (keys in this order).
struct UpdateInfo {
    std::string current;
    std::string version;
    std::string notes;                       // "" when the manifest has none
    std::optional<std::string> changelog{};  // the manifest's top-level text, else null
    std::optional<std::string> date{};       // the manifest's pub_date exactly as written, else null
    bool operator==(UpdateInfo const&) const = default;
};

constexpr auto json_record(zorv_core::json::Tag<UpdateInfo>)
{
    using U = UpdateInfo;
    namespace json = zorv_core::json;
    return json::record<U>("UpdateInfo", json::field<&U::current>("current"), json::field<&U::version>("version"),
                           json::field<&U::notes>("notes"), json::field<&U::changelog>("changelog"),
                           json::field<&U::date>("date"));
}

// The payload of "update-progress" (keys in this order).
struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool installing = false;
};

constexpr auto json_record(zorv_core::json::Tag<UpdateProgress>)
{
    namespace json = zorv_core::json;
    using P = UpdateProgress;
    return json::record<P>("UpdateProgress", json::field<&P::downloaded>("downloaded"), json::field<&P::total>("total"),
                           json::field<&P::installing>("installing"));
}

// A build can update itself when its public key is not blank.
bool can_update(std::string_view public_key);

// The record of a found update; `manifest` is the manifest's JSON text (its `changelog` and
// `pub_date` count only when they are texts).
UpdateInfo update_info(std::string current, std::string version, std::optional<std::string> notes,
                       std::string_view manifest);

// An updater error for the user: every parenthesised web address leaves the text, together with
// the words " for url" before it.
std::string error_text(std::string_view text);

// A version as the announcement names it: "2.1.0" as "2.1"; any other form unchanged.
std::string short_version(std::string_view version);

using WallClock = std::chrono::system_clock;

// Whether the background loop checks now: never checked, an hour passed, or the clock went back.
bool check_due(std::optional<WallClock::time_point> last, WallClock::time_point now);

// Keeps a version from nagging the user more than once per day; a check the user asked for
// counts too, so the background loop does not repeat what was just shown.
class Announcements {
public:
    // True (and remembered) when `version` was not announced within the last 24 hours.
    bool claim(std::string const& version, WallClock::time_point now);
    void remember(std::string const& version, WallClock::time_point now);

private:
    std::mutex mutex_;
    std::optional<std::pair<std::string, WallClock::time_point>> last_;
};

// The manifest's key for this program's packages.
#if defined(__aarch64__)
inline constexpr std::string_view PlatformKey = "linux-aarch64";
#else
inline constexpr std::string_view PlatformKey = "linux-x86_64";
#endif

// A version: an optional "v", then major.minor with .patch when present, then perhaps a
// pre-release suffix ("-" and dot-separated identifiers); build metadata after "+" is ignored. Compared the usual
// way: numbers in order, then a release above its pre-releases, then the pre-release identifiers
// one by one (numbers numerically and below words, words by character code, the longer list
// above). None when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// What a manifest offers to a running version: the found-update record, with what the download
// needs besides what the pages see.
struct Offer {
    std::string current;
    std::string version;
    std::optional<std::string> notes;
    std::string manifest;   // the manifest's text, for its changelog and date
    std::string url;        // the package of this platform
    std::string signature;  // its minisign signature file, as base64 text
};

// Reads a manifest: none when it offers no version newer than `current`, an error when it cannot
// be read or offers a newer version without a package and signature for `platform`.
zorv::Expected<std::optional<Offer>> read_manifest(std::string_view manifest, std::string const& current,
                                                   std::string_view platform = PlatformKey);

UpdateInfo update_info(Offer const& offer);

}  // namespace zorv_lib::updater
