// Finding the outside programs on the disk: one rule for a single candidate, one search order
// over candidates, the ffmpeg search that the joins, the remux runs and the commands share, and
// the yt-dlp search with the program's own copy in `<data folder>/bin`.
//
//   auto ffmpeg = tools::ffmpeg_path(settings);           // the setting, beside us, PATH, ...
//   if (!ffmpeg) return fail("ffmpeg was not found");
//   auto ffprobe = tools::ffprobe_beside(*ffmpeg);        // not searched: its absence shows when run
//   auto ytdlp = site_task::ensure_ytdlp(data_dir, settings);  // the setting, our copy, ...
//
// Every search queries the file system and blocks: call it from the blocking pool or another
// thread that may block, never from a runtime worker. No search fails: a place that cannot be
// read counts as empty, and every path found is absolute, so a child is never started by a bare or
// relative name (the spawn would look such a name up after changing its working folder).
//
// The second half (media/tools_ytdlp.cpp) keeps the program's own copy of yt-dlp: its status for
// the front end, the install from the release folder checked against the published SHA-256 list,
// the update through the program's own "-U", and the once-a-day background update. They reach the
// program through `ToolHost` (the manager implements it: core/manager/tool_host.hpp). At most one
// install or update runs in the process at a time (`BUSY`).
#pragma once

#include "core/base/json_record.hpp"
#include "core/base/rt.hpp"
#include "core/http/client.hpp"
#include "core/settings/settings.hpp"
#include "platform/expected.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::media::tools {

namespace fs = std::filesystem;

// The places a search reads from this process; tests hand their own.
struct SearchPlaces {
    // The folder of the running program; none skips the program folder and `../Resources`.
    std::optional<fs::path> program_folder{};
    // The value of PATH; none (unset) skips the PATH step.
    std::optional<std::string> path_variable{};
    // The folders looked at after PATH for ffmpeg, in order (the build's list, with "~/" resolved).
    std::vector<fs::path> ffmpeg_folders{};
    // The same for yt-dlp.
    std::vector<fs::path> ytdlp_folders{};

    // This process's places: its executable's folder, PATH, and the build's ffmpeg and yt-dlp
    // folders under the current HOME.
    static SearchPlaces current();
};

// The build's ffmpeg folders with a leading "~/" replaced by `home`; those entries drop out when
// `home` is none or empty.
std::vector<fs::path> ffmpeg_folders(std::optional<std::string> const& home);
// The build's yt-dlp folders, the same way.
std::vector<fs::path> ytdlp_folders(std::optional<std::string> const& home);

// The candidate itself when it is a regular file (links followed), else `<candidate>/<name>` when
// the candidate is a folder and that is a regular file, else none. One level only.
std::optional<fs::path> probe_candidate(std::string_view name, fs::path const& candidate);

// The first candidate accepted, in this order: the explicit path (when not empty), each leading
// folder, the program folder, `<program folder>/../Resources`, each PATH entry (split at ":",
// empty entries skipped: POSIX would read them as the working folder), each trailing folder.
std::optional<fs::path> find_executable(std::string_view name, std::optional<fs::path> const& explicit_path,
                                        std::vector<fs::path> const& leading, std::vector<fs::path> const& trailing,
                                        SearchPlaces const& places);

// ffmpeg by the order above, with no leading folders and the places' ffmpeg folders as trailing.
std::optional<fs::path> locate_ffmpeg(std::optional<fs::path> const& explicit_path,
                                      SearchPlaces const& places = SearchPlaces::current());

// "ffmpeg" in the program folder when it is a regular file there.
std::optional<fs::path> find_ffmpeg(SearchPlaces const& places = SearchPlaces::current());

// The ffmpeg to use: the setting `ffmpegPath` trimmed, when not empty, else the one beside the
// program, as the explicit path of `locate_ffmpeg`.
std::optional<fs::path> ffmpeg_path(zorv_core::settings::Settings const& settings,
                                    SearchPlaces const& places = SearchPlaces::current());

// "ffprobe" in the folder of `ffmpeg`.
fs::path ffprobe_beside(fs::path const& ffmpeg);

// ---------------------------------------------------------------------------------------------
// yt-dlp: where it is.

inline constexpr std::string_view YtdlpName = "yt-dlp";

// yt-dlp by the order of `find_executable`: `extra_folder` (when given) is searched first of the
// folders, and the places' yt-dlp folders last.
std::optional<fs::path> locate_ytdlp(std::optional<fs::path> const& explicit_path,
                                     std::optional<fs::path> const& extra_folder,
                                     SearchPlaces const& places = SearchPlaces::current());

// The program's own tools folder: `<data folder>/bin`.
fs::path bin_dir(fs::path const& data_dir);
// The program's own copy of yt-dlp: `<data folder>/bin/yt-dlp`.
fs::path managed_ytdlp(fs::path const& data_dir);

// Whether `tool` lies directly in `bin_dir(data_dir)`: compared component by component, letter
// case significant, with doubled or trailing separators of no account; anything deeper inside
// `bin` is someone else's. Only this copy is ever replaced or updated by the program.
bool is_managed(fs::path const& data_dir, fs::path const& tool);

// ---------------------------------------------------------------------------------------------
// yt-dlp: its status, install and update.

// The state of yt-dlp as the front end sees it; the JSON object carries every key, `null` for an
// absent path or version.
struct ToolStatus {
    std::string name{YtdlpName};
    bool found = false;                    // a yt-dlp was found (`site_task::ensure_ytdlp`)
    std::optional<std::string> path{};     // its path as display text
    std::optional<std::string> version{};  // what its "--version" said; none when it said nothing
    bool managed = false;                  // it is the program's own copy (`is_managed`)
    bool installable = true;               // the program can install its own copy; always
    bool busy = false;                     // an install or update runs (`BUSY`)

    bool operator==(ToolStatus const&) const = default;
};

constexpr auto json_record(zorv_core::json::Tag<ToolStatus>)
{
    namespace json = zorv_core::json;
    using S = ToolStatus;
    return json::record<S>("ToolStatus", json::field<&S::name>("name"), json::field<&S::found>("found"),
                           json::field<&S::path>("path"), json::field<&S::version>("version"),
                           json::field<&S::managed>("managed"), json::field<&S::installable>("installable"),
                           json::field<&S::busy>("busy"));
}

// The JSON object of a status, keys in the order above.
std::string serialize_tool_status(ToolStatus const& status);

// True for as long as the program's yt-dlp is being installed or updated, by whoever started it. Taken only through
// `BusyMark`, read by the status and the daily update.
extern std::atomic<bool> BUSY;

// The holder of `BUSY`: taking it fails while another holds it; the holder gives it back when it
// is destroyed, which happens on every way out of an operation, a dropped task included.
class BusyMark {
public:
    // The mark, or none when an install or update holds it already (which then goes on).
    static std::optional<BusyMark> take();
    BusyMark(BusyMark&& other) noexcept;
    BusyMark& operator=(BusyMark&&) = delete;
    BusyMark(BusyMark const&) = delete;
    BusyMark& operator=(BusyMark const&) = delete;
    ~BusyMark();
    // Gives the mark back now; the destructor then does nothing.
    void release() noexcept;

private:
    BusyMark() = default;
    bool held_ = false;
};

// Where the program's copy of yt-dlp comes from. The defaults are the build's settings; tests
// point them at a loopback server and sign with a key of their own.
struct YtdlpSource {
    // The release folder; its checksum list is `<release base>/SHA2-256SUMS`, signed by
    // `<release base>/SHA2-256SUMS.sig`.
    std::string release_base;
    // The file the checksum list names for the program.
    std::string asset_name;
    // Where that file is downloaded from.
    std::string program_address;
    // The body of the OpenPGP public-key packet (version 4, RSA) of the key that signs the
    // checksum list, in hexadecimal: the build pins the yt-dlp project's signing key.
    std::string signing_key;

    static YtdlpSource build();
};

// The time limits of the install and the update; tests shorten them.
struct ToolLimits {
    std::chrono::milliseconds checksums{60'000};  // the whole checksum list
    std::chrono::milliseconds answer{60'000};     // the program file's answer (status and headers)
    std::chrono::milliseconds stall{60'000};      // each piece of the program file's body
    std::chrono::milliseconds update{180'000};    // the "-U" run
    std::chrono::milliseconds version{15'000};    // the "--version" run
    // Progress events of a download come at most this often, plus the first and the last.
    std::chrono::milliseconds progress_interval{200};
};

// What the yt-dlp operations need of the program. The manager implements it
// (core/manager/tool_host.hpp); tests put a fake in. Every function may be called from any thread;
// the ones marked "blocks" only from the blocking pool or another thread that may block.
class ToolHost {
public:
    virtual ~ToolHost() = default;

    // The program's data folder.
    virtual fs::path data_dir() const = 0;
    // A copy of the settings in force.
    virtual zorv_core::settings::Settings settings() const = 0;
    // A value of the store's key/value table; none when absent or unreadable. Blocks.
    virtual std::optional<std::string> kv_get(std::string const& key) = 0;
    // Stores a value; a failure is ignored. Blocks.
    virtual void kv_set(std::string const& key, std::string const& value) = 0;
    // Sends the front end's `tool-progress` event; never blocks.
    virtual void tool_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
    // The HTTP client for tool downloads: the one the settings' proxy rules give, or the sentence
    // of why there is none. The tools always ask with `ignore_cert_errors` off, so the client
    // checks certificates whatever the downloads' setting says. Blocks.
    virtual zorv::Expected<std::shared_ptr<zorv_core::http::Client const>> http_client(
        zorv_core::settings::Settings const& settings) = 0;
    // Milliseconds since 1970 (0 for a clock before 1970).
    virtual std::int64_t unix_now_ms() const = 0;
    // Where the background update runs.
    virtual zorv_core::rt::RuntimeHandle runtime() const = 0;

    virtual YtdlpSource source() const { return YtdlpSource::build(); }
    virtual ToolLimits limits() const { return {}; }
    // Where yt-dlp is looked for besides the setting and the data folder.
    virtual SearchPlaces places() const { return SearchPlaces::current(); }
};

// The key of the time of the last install, update or start of a daily update (decimal text of
// milliseconds since 1970).
inline constexpr std::string_view YtdlpUpdatedAt = "ytdlp_updated_at";

// The status: the program found (a seed copy may be made), its version, whether it is our copy,
// and whether an install or update runs, read after the version. Never fails.
zorv_core::rt::Task<ToolStatus> ytdlp_status(std::shared_ptr<ToolHost> host);

// Downloads the release's program into `bin`, checks it against the release's checksum list and
// puts it in place; answers the fresh status, or the sentence of what failed (the previous copy
// then stays as it was).
zorv_core::rt::Task<zorv::Expected<ToolStatus>> install_ytdlp(std::shared_ptr<ToolHost> host);

// Runs our copy with "-U"; refuses a yt-dlp that is not ours. Answers the fresh status or the
// sentence of what failed.
zorv_core::rt::Task<zorv::Expected<ToolStatus>> update_ytdlp(std::shared_ptr<ToolHost> host);

// The program file at `address`, checked against `digest` (64 hexadecimal digits) while it
// streams into `bin/yt-dlp.download`, then renamed to `bin/yt-dlp`. Sends progress events.
zorv_core::rt::Task<zorv::Expected<void>> download_ytdlp(std::shared_ptr<ToolHost> host, std::string address,
                                                         std::string digest);

// The release's checksum list as text, through `client`, or the sentence of what failed. The
// caller bounds the time; the list's size is bounded here.
zorv_core::rt::Task<zorv::Expected<std::string>> fetch_checksums(std::shared_ptr<zorv_core::http::Client const> client,
                                                                 std::string release_base);

// The largest signature file read.
inline constexpr std::size_t MaxSignatureBytes = 16 * 1024;

// Whether `signature` is a valid detached signature of `data` by the key `key_packet` (the body of
// a version 4 OpenPGP RSA public-key packet). Read: one binary OpenPGP signature packet (as
// "gpg --detach-sign" writes it, at most `MaxSignatureBytes`), version 4, of a binary document,
// RSA with SHA-256, SHA-384 or SHA-512, no critical subpacket but creation time, expiry and
// issuer; anything else is refused. Answers the sentence of what is wrong. Pure.
zorv::Expected<void> check_signature(std::string_view data, std::string_view signature, std::string_view key_packet);

// The bytes that `hex` (an even number of hexadecimal digits, either case) spells; none otherwise.
std::optional<std::string> bytes_from_hex(std::string_view hex);

// The digest the checksum list gives for `name` (lines of "<digest> [*]<name>"), as 64 lower-case
// hexadecimal digits; none when no line names it with a usable digest.
std::optional<std::string> checksum_for(std::string_view list, std::string_view name);

// The temporary beside a downloaded tool file: "<name>.download".
std::string download_temp_name(std::string_view name);

// The daily update: when the setting allows it, our copy is the yt-dlp in use, nothing runs yet
// and the last refresh is 24 hours old, notes the time and starts `update_ytdlp` in the
// background; returns at once. Blocks (a search and a store read).
void maybe_update_ytdlp(std::shared_ptr<ToolHost> const& host, zorv_core::settings::Settings const& settings);

// What a site probe and a site download call before they run yt-dlp: the program to run
// (`site_task::ensure_ytdlp`), with the daily update's check made when one was found. Blocks.
std::optional<fs::path> ytdlp_for_site(std::shared_ptr<ToolHost> const& host,
                                       zorv_core::settings::Settings const& settings);

}  // namespace zorv_core::media::tools

namespace zorv_core::media::site_task {

// The yt-dlp to use: the setting `ytdlpPath` (trimmed; a file or a folder holding yt-dlp), else
// our copy in `<data folder>/bin`, which is first made from a yt-dlp shipped beside the program
// when there is none yet, then the program folder, `../Resources`, PATH and the build's folders.
// A setting that names nothing found does not stop the search. Blocks.
std::optional<std::filesystem::path> ensure_ytdlp(std::filesystem::path const& data_dir,
                                                  zorv_core::settings::Settings const& settings,
                                                  tools::SearchPlaces const& places = tools::SearchPlaces::current());

}  // namespace zorv_core::media::site_task
