// Crash records: what the program keeps of a defect that ended it, to be sent later with the
// usage reports. Every text taken from the crash is first scrubbed of personal data (addresses,
// e-mail addresses, paths, IP addresses and host names become fixed tokens), while positions in
// the program's own sources keep a short relative path.
//
//   auto report = crash::build_report(message, std::nullopt, thread, version, at);
//   crash::write_pending(data_dir / "crashes", report);
#pragma once

#include "core/base/json_record.hpp"
#include "platform/random.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::crash {

struct Crash {
    std::string kind = "panic";
    std::string message;
    std::string location;
    std::string thread;
    std::int64_t at = 0;  // seconds since 1970-01-01 UTC
    bool operator==(Crash const&) const = default;
};

constexpr auto json_record(json::Tag<Crash>)
{
    using C = Crash;
    return json::record<C>("Crash", json::field<&C::kind>("kind"), json::field<&C::message>("message"),
                           json::field<&C::location>("location"), json::field<&C::thread>("thread"),
                           json::field<&C::at>("at"));
}

// One pending report: the version that crashed and the crash.
struct PendingCrash {
    std::string app;
    Crash crash;
    bool operator==(PendingCrash const&) const = default;
};

constexpr auto json_record(json::Tag<PendingCrash>)
{
    using P = PendingCrash;
    return json::record<P>("PendingCrash", json::field<&P::app>("app"), json::field<&P::crash>("crash"));
}

inline constexpr std::size_t MaxMessage = 300;   // characters, head kept
inline constexpr std::size_t MaxLocation = 200;  // characters, tail kept
inline constexpr std::size_t MaxThread = 40;     // characters, head kept
inline constexpr std::size_t MaxPending = 20;    // files in the folder

// Free text with its personal data replaced, control characters as spaces, spaces collapsed.
std::string scrub_text(std::string_view text);
// A source file's path, shortened: relative from the source tree's own folders, else
// "<path>/" and its last component.
std::string scrub_path(std::string_view path);
// One path found inside a text: "<path>", or a source position of the program with its path
// shortened.
std::string scrub_location(std::string_view text);

// At most `limit` characters (code points); a cut text ends (or, keeping the tail, begins) with
// "…", counted in the limit.
std::string truncate_chars(std::string_view text, std::size_t limit, bool keep_tail = false);

struct Location {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

PendingCrash build_report(std::string_view message, std::optional<Location> const& location,
                          std::optional<std::string> const& thread, std::string version, std::int64_t at);

// The 8 lower-case hexadecimal digits that tell apart the records of one second: 4 bytes from
// `source`, or the process id when the source fails (a dying program still keeps its record).
std::string record_id(zorv_platform::RandomSource const& source, std::uint32_t process_id);

// Writes the report as "<at>-<id>.json" into `folder` (made when missing) through a ".json.tmp"
// file; nothing when the folder holds MaxPending reports (as `list_pending` counts them)
// already. True when the report is in place. Nothing is thrown: this runs while the program is
// dying.
bool write_pending(std::filesystem::path const& folder, PendingCrash const& report,
                   zorv_platform::RandomSource const& source = zorv_platform::read_system_random);

// The pending reports of `folder`, oldest first: every file whose extension is exactly "json"
// (temporary ".json.tmp" files and ".JSON" are left out), sorted by path. Empty when the folder
// cannot be read.
std::vector<std::filesystem::path> list_pending(std::filesystem::path const& folder);

// The report in `file` when it is a valid one: a version of two or three numbers, kind "panic",
// a message of at most MaxMessage characters, a location and a thread name of 1 to their limit,
// and a time after 1970-01-01 00:00:00. None otherwise; the sender deletes such files.
std::optional<PendingCrash> read_pending(std::filesystem::path const& file);

}  // namespace zorv_core::crash
