// Running the video-site tool (yt-dlp): the command every run starts from, the options a run
// derives from a download and the settings, one run to its end under a time limit, the version
// query, the reading of a failed run's error output, and the table of known video sites.
//
//   auto options = site::ytdlp_options(credentials, record, settings);  // Referer, cookies, proxy
//   auto command = co_await site::prepare_ytdlp(ytdlp, options, site::run_parent(data_dir));
//   if (!command) return command.error();          // no private working folder could be made
//   command->options.argv.insert(command->options.argv.end(), {"-J", "--no-progress", "--", url});
//   auto outcome = co_await site::run_ytdlp(std::move(*command), site::ProbeLimit);
//   if (auto* done = std::get_if<site::ProcessOutput>(&outcome); done && done->status != 0)
//       return site::ytdlp_error(done->err);                          // the last "ERROR:" line
//
// Secrets never reach the child's argument list, which any local user can read for as long as it
// runs: the browser's cookies go into a cookie file of their own (mode 0600 in a fresh 0700
// folder) that `CookieFile` removes once the child has been reaped, a proxy password goes into
// the child's environment, and the page's address, its Referer and every other header and proxy
// address go into files of mode 0600 in the run's private working folder, an options file
// ("--config-locations") and a batch file ("--batch-file"): the arguments name only paths. The cookie file names only the page's host, so yt-dlp sends the cookies
// to that host and its sub-domains and not to media hosted elsewhere.
//
// yt-dlp takes options from configuration files it finds (beside itself, in its "home" path or
// working folder, in the user's and the system's folders) and loads Python plugins from several
// folders; a page can get a file of its choosing into a download folder. So every run starts with
// "--ignore-config" (and "--no-plugin-dirs" when the program knows that option) and runs in a
// private, empty working folder of its own (`RunFolder`), never in a download folder.
//
// yt-dlp's output is outside data: a run holds both of its outputs whole, bounded by the time
// limit of the run (15 s for the version, 60 s for a page's information, 180 s for an update).
#pragma once

#include "core/media/records.hpp"
#include "core/settings/credentials.hpp"
#include "core/settings/settings.hpp"
#include "core/store/download_record.hpp"
#include "platform/expected.hpp"
#include "platform/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv_core::media::site {

namespace fs = std::filesystem;
namespace process = zorv_platform::process;
namespace credentials = zorv_core::credentials;

// Time limits of the runs that wait for yt-dlp to end.
inline constexpr std::chrono::milliseconds VersionLimit{15'000};
inline constexpr std::chrono::milliseconds ProbeLimit{60'000};
inline constexpr std::chrono::milliseconds UpdateLimit{180'000};

inline constexpr std::string_view EncryptedText =
    "this video is DRM-protected; Zorv does not download protected videos";

// ---------------------------------------------------------------------------------------------
// Options and command

// The browser's cookies for one page: the Cookie header's text and the host it was sent to.
struct SiteCookies {
    std::string host;     // the page's host name, lower case; the cookies go to it and its sub-domains
    std::string cookies;  // "name=value; name2=value2"
    bool operator==(SiteCookies const&) const = default;
};

// What one run adds to yt-dlp's requests.
struct YtdlpOptions {
    // Header lines yt-dlp adds, in order (in practice the Referer): "--add-header" "Name:value",
    // in the options file.
    std::vector<std::pair<std::string, std::string>> headers{};
    // The proxy address, absent or empty for none: "--proxy" in the options file, or, with a user
    // part, the child's environment.
    std::optional<std::string> proxy{};
    // Written to a cookie file for the run; absent for none.
    std::optional<SiteCookies> cookies{};
    // The page's address, written to the run's batch file; absent when the run names none.
    std::optional<std::string> address{};
    bool operator==(YtdlpOptions const&) const = default;
};

// The text of the options file of a run: "# coding: utf-8", then one line per option, each
// argument in single quotes (a quote inside as '\''), so that yt-dlp reads back exactly these
// arguments whatever a header or address holds: "--add-header" "Name:value" per header, then
// "--proxy" and the address for a proxy without a user part. Empty when there is no such option.
std::string ytdlp_options_text(YtdlpOptions const& options);

// The text of the batch file of a run: the address on a line of its own; empty when there is none,
// or when yt-dlp would not read it back whole: it holds a space or a control character (a line
// break would make it two), or begins with "#", ";" or "]" (a comment line).
std::string ytdlp_batch_text(YtdlpOptions const& options);

// The files of one run in its working folder, mode 0600; an empty path for none.
struct YtdlpFiles {
    fs::path options{};    // `ytdlp_options_text`
    fs::path addresses{};  // `ytdlp_batch_text`
    // The folder (0700) that is the child's PATH and its "--ffmpeg-location": it holds no program but
    // a link to the Python interpreter, so yt-dlp can start no ffmpeg, rtmpdump or player, whose
    // command line would show the video's address and cookies to every user of the computer.
    fs::path programs{};
};

// A cookie file for one run, in a folder of its own: created with O_EXCL, mode 0600 in a 0700
// folder. Destroying (or `remove`) deletes the file and its folder; the owner keeps it until the
// child that reads it has been reaped, because yt-dlp writes the file back as it ends. Blocking
// file-system work: create and destroy it off the runtime's workers where that matters.
class CookieFile {
public:
    CookieFile() = default;  // no file
    CookieFile(CookieFile&& other) noexcept;
    CookieFile& operator=(CookieFile&& other) noexcept;
    CookieFile(CookieFile const&) = delete;
    CookieFile& operator=(CookieFile const&) = delete;
    ~CookieFile();

    // Writes the cookie lines of `cookies` into a new folder under `parent` (created 0700 when
    // missing). Fails with the system's text.
    static zorv::Expected<CookieFile> create(fs::path const& parent, SiteCookies const& cookies);

    fs::path const& path() const noexcept { return file_; }  // empty when there is no file
    explicit operator bool() const noexcept { return !file_.empty(); }
    // Deletes the file and its folder now; safe to repeat.
    void remove() noexcept;

private:
    fs::path folder_{};
    fs::path file_{};
};

// The cookie-file text (Netscape format) for `cookies`: one line per "name=value" piece of the
// header text, for the host and its sub-domains, path "/", no expiry. A piece without "=", with an
// empty name, or whose name or value holds a control character (tab, CR, LF, ...) is left out, so
// no piece can add a line of its own. Empty when no piece is left.
std::string cookie_file_text(SiteCookies const& cookies);

// Where a run's private folders (its working folder, its cookie file) are made:
// $XDG_RUNTIME_DIR/zorv when that variable names a folder, else `<data_dir>/run`.
fs::path run_parent(fs::path const& data_dir);

// The working folder of one run: a new, empty folder of mode 0700 under a private parent, so that
// no configuration file, plugin or program of someone else's lies where yt-dlp looks. Destroying
// (or `remove`) deletes it with whatever the run left in it. Blocking file-system work.
class RunFolder {
public:
    RunFolder() = default;  // no folder
    RunFolder(RunFolder&& other) noexcept;
    RunFolder& operator=(RunFolder&& other) noexcept;
    RunFolder(RunFolder const&) = delete;
    RunFolder& operator=(RunFolder const&) = delete;
    ~RunFolder();

    // Makes the folder under `parent` (created 0700 when missing). Fails with the system's text.
    static zorv::Expected<RunFolder> create(fs::path const& parent);

    fs::path const& path() const noexcept { return folder_; }  // empty when there is none
    explicit operator bool() const noexcept { return !folder_.empty(); }
    void remove() noexcept;

private:
    fs::path folder_{};
};

// One yt-dlp run's child: its options, the cookie file its arguments name and its working folder.
// Both must outlive the child's reap: keep the command (or move them out) until then.
struct YtdlpCommand {
    process::Options options{};
    CookieFile cookie_file{};
    RunFolder folder{};
};

// The command every run starts from: `ytdlp` (made absolute against the working folder), then
// "--ignore-config", "--no-plugin-dirs" when `no_plugin_dirs`, "--no-playlist", "--no-colors",
// "--no-warnings", "--encoding", "utf-8"; "--config-locations" and the options file, when
// `files` names one; "--batch-file" and the batch file, when `files` names one;
// "--ffmpeg-location" and the programs folder, when `files` names one; "--cookies" and the file
// when `cookie_file` holds one. Environment: PYTHONIOENCODING=utf-8, PYTHONUTF8=1, PATH the
// programs folder when `files` names one, and for a proxy with a user part http_proxy,
// https_proxy, all_proxy in both cases. Standard input is /dev/null, both outputs
// piped. No working folder: `prepare_ytdlp` gives it one. The caller appends its own arguments.
YtdlpCommand ytdlp_command(fs::path const& ytdlp, YtdlpOptions const& options, CookieFile cookie_file = {},
                           bool no_plugin_dirs = false, YtdlpFiles const& files = {});

// What every run is started through: `ytdlp_command` with "--no-plugin-dirs" when this program
// knows it (`knows_no_plugin_dirs`), a fresh `RunFolder` under `parent` as its working folder, the
// options and batch files and the programs folder made in it and the cookie file of `options` written under `parent`
// (all on the blocking pool). A cookie file that cannot be written lets the run go without cookies
// (a warning is logged); a working folder or a file in it that cannot be made fails the run with
// `MediaError::Io`; an address the batch file cannot hold fails it with `MediaError::Other`.
boost::asio::awaitable<records::MediaResult<YtdlpCommand>> prepare_ytdlp(fs::path ytdlp, YtdlpOptions options,
                                                                         fs::path parent);

// Whether the program at `ytdlp` accepts "--no-plugin-dirs" (versions from March 2025 on): asked
// once with "--ignore-config --no-plugin-dirs --dump-user-agent" (in a `RunFolder` under `parent`, within
// `limit`) and remembered for the program file as it is (path, size and modification time), so an
// update asks again. Anything but a clean exit counts as no.
boost::asio::awaitable<bool> knows_no_plugin_dirs(fs::path ytdlp, fs::path parent,
                                                  std::chrono::milliseconds limit = VersionLimit);

// The options of a run for `record`: the Referer when set and not empty (as stored); the cookies
// for the record's host unless the address is on the main video site; the manual proxy of the
// settings (SOCKS, then HTTPS, then HTTP; FTP never), none in any other proxy mode. Reads the
// credential store at most once; a null store gives empty passwords.
YtdlpOptions ytdlp_options(credentials::CredentialStore* store, zorv_core::store::DownloadRecord const& record,
                           zorv_core::settings::Settings const& settings);

// "scheme://host:port" with "user:password@" before the host when `user` is not empty; user and
// password percent-encoded (every byte but ASCII letters and digits), the host trimmed. The
// password is the one stored under `key` for this host, port and user (else empty).
std::string proxy_url(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view user,
                      std::string_view key, credentials::CredentialStore* store);

// ---------------------------------------------------------------------------------------------
// Known video sites

// The hosts of the known-site table, one per row (see `is_site_url`). The build's values are
// `build_site_hosts()`; tests hand placeholders.
struct SiteHosts {
    std::string main_domain;         // the main video site
    std::string main_embed_domain;   // its cookie-free embedding domain
    std::string main_short_host;     // its short-link host (exact)
    std::string numeric_domain;      // a site whose video ids are numbers
    std::string second_domain;       // a second video site: /video/<id>
    std::string second_short_host;   // its short-link host (exact)
    std::string social_short_host;   // a social network's short video-link host (exact)
    std::string forum_video_host;    // a discussion site's video host (exact)
    std::string clip_host;           // a clip hosting site (exact): /<id>
    std::string post_domains[2];     // the social site's two domains: /<user>/status/<id>
    std::string photo_domain;        // a photo and short-video network: /p|tv|reel|reels/<id>
    std::string short_video_domain;  // a short-video site: /<user>/video/<id>, vm. and vt. hosts
    std::string social_domain;       // the social network of `social_short_host`
    std::string live_domain;         // a live-streaming site
    std::string live_clip_host;      // its clip host (exact, a sub-host of `live_domain`)
    std::string forum_domain;        // the discussion site of `forum_video_host`: /comments/
    std::string third_domain;        // a third video site: /video/...
    std::string audio_domain;        // an audio site: /<user>/<track>
};

SiteHosts const& build_site_hosts();

// Whether `address` (trimmed) is an http(s) address of a video page on a known site. Leading
// "www." and then "m." are dropped from the host; rows are tried in order and the first whose host
// matches decides. Pure.
bool is_site_url(std::string_view address, SiteHosts const& hosts = build_site_hosts());

// Whether `address` is on the main video site: its domain, its embedding domain (each with
// sub-domains) or exactly its short-link host. The browser's cookies never go there.
bool is_main_video_site_url(std::string_view address, SiteHosts const& hosts = build_site_hosts());

// ---------------------------------------------------------------------------------------------
// Running

// What a run that ended yields.
struct ProcessOutput {
    std::uint32_t status = 0;  // the exit code; 128 + the signal for a child ended by one
    std::string out{};         // all of standard output
    std::string err{};         // all of standard error
};

struct TimedOut {};

// Finished (any exit code: judging it is the caller's business), timed out (the whole group was
// ended; what was read is dropped), or failed (could not start, or the wait failed).
using RunOutcome = std::variant<ProcessOutput, TimedOut, records::MediaError>;

// The handle of a running yt-dlp child: destroying it, or cancelling a wait on it, ends the
// child's whole process group at once.
using KillTreeGuard = process::Child;

// Runs `command` to its end within `limit`, collecting both outputs (process::collect: the group
// goes as soon as yt-dlp has ended, whatever helper of its holds the pipes). A start failure is
// `MediaError::Other` "could not start yt-dlp: {}"; a failed wait `MediaError::Io`. Abandoning
// the run (cancelling its task) ends the group. The cookie file is removed after the reap on
// every path.
boost::asio::awaitable<RunOutcome> run_ytdlp(YtdlpCommand command, std::chrono::milliseconds limit);

// Ends the child's whole group and waits until the child has been reaped. Never fails.
boost::asio::awaitable<void> kill_process_tree(KillTreeGuard& child);

// `ytdlp --ignore-config --version` within 15 s, in a `RunFolder` under `parent`: the trimmed
// output, when the run exited with 0 and printed something.
boost::asio::awaitable<std::optional<std::string>> ytdlp_version(fs::path ytdlp, fs::path parent,
                                                                 std::chrono::milliseconds limit = VersionLimit);

// The error of a failed run from its standard error (decoded as UTF-8, invalid bytes replaced):
// the last line beginning "ERROR:", else the last non-blank line, else "yt-dlp failed"; a line
// mentioning DRM is `MediaError::Encrypted`; otherwise `MediaError::Other` with the message
// stripped of "ERROR:", the "[site]" tag and a leading "<id>: ".
records::MediaError ytdlp_error(std::string_view errors);

// When a failed run's standard error shows that yt-dlp wanted an outside program to fetch the
// video (ffmpeg for a stream its own reader does not take, rtmpdump for RTMP, mpv or mplayer for
// RTSP and MMS), which it never finds here: the sentence that says why Zorv does not download it.
// None for any other failure. One pass over each line.
std::optional<std::string> withheld_program_text(std::string_view errors);

// The sentence a site download stores as its error: the DRM sentence for `Encrypted`, else the
// error's own text.
std::string error_text(records::MediaError error);

}  // namespace zorv_core::media::site
