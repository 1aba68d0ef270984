/*
 * Recognises the page addresses that go to yt-dlp, and prepares, runs and explains a run of that
 * program. `ytdlp_options` turns a download record and the settings into options, to which the
 * caller adds the address. `prepare_ytdlp` then makes a private working folder, writes the
 * options, address and cookies into files and builds the command, which owns those folders.
 * `run_ytdlp` consumes the command and deletes the folders once the child has ended. The program's
 * error output goes through `withheld_program_text` and `ytdlp_error` to become a sentence for the
 * user.
 */
#include "core/media/site.hpp"

#include "core/base/rt.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/media/program_answers.hpp"
#include "core/media/tools.hpp"
#include "core/settings/settings_service.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

#include <zorv/build_config.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace zorv_core::media::site {

namespace asio = boost::asio;
namespace url = zorv_core::url;
namespace text = zorv_core::text;
namespace rt = zorv_core::rt;

namespace {

auto const& site_runner_log() { return zorv::log::logger<"zorv_core::media::site_task">(); }

// The line by which a cookie file in the Netscape format is known; it has to stand first.
constexpr std::string_view SiteCookieFileHeader = "# Netscape HTTP Cookie File\n";

// True for bytes below 0x20 and for 0x7F. The cast to unsigned matters: with a signed char, the
// bytes of UTF-8 text above 0x7F would be negative and count as controls.
bool site_holds_control(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Every byte but ASCII letters and digits as "%XX": what a proxy address's user part may hold.
std::string site_encode_userinfo(std::string_view text)
{
    std::string result;
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        bool const plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        if (plain) {
            result += c;
        } else {
            // Works byte by byte, so "p@ss" becomes "p%40ss" and a two-byte UTF-8 letter becomes
            // two escapes.
            result += fmt::format("%{:02X}", byte);
        }
    }
    return result;
}

// Gives an empty string for an address that does not parse; callers take that as no host.
std::string site_lower_host(std::string_view address)
{
    auto parsed = url::parse(address);
    if (!parsed) {
        return {};
    }
    return text::ascii_lower(parsed->hostname());
}

// True for the domain itself and for its sub-domains. The dot before the ending is checked, so
// "a.example" lies in "example" but "myexample" does not. Both sides must already be in the same
// case.
bool site_in_domain(std::string_view host, std::string_view domain)
{
    // An empty domain stands for a site that is not configured. Without this test it would match
    // an empty host, and a host that ends in a dot.
    if (domain.empty()) {
        return false;
    }
    return host == domain ||
           (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cookie file

std::string cookie_file_text(SiteCookies const& cookies)
{
    // The host goes into a line of fields split by tabs, where a control character could start
    // another field or another line. Such a host gives no cookie file at all.
    if (cookies.host.empty() || site_holds_control(cookies.host) ||
        cookies.host.find_first_of(" ;") != std::string::npos) {
        return {};
    }
    // A leading dot (with the flag that must agree with it) lets the cookies go to sub-domains too.
    std::string const domain = "." + cookies.host;
    std::string lines;
    std::string_view rest = cookies.cookies;
    while (!rest.empty()) {
        // Without a further ";" the end is `npos`, and `substr` takes all that is left.
        auto const end = rest.find(';');
        auto const piece = text::trim_spaces(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Split at the first "=" only, because a value may hold more of them: "token=ab==" gives
        // the name "token" and the value "ab==".
        auto const equals = piece.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        auto const name = text::trim_spaces(piece.substr(0, equals));
        auto const value = text::trim_spaces(piece.substr(equals + 1));
        // A bad cookie is dropped alone and the others are kept. An empty value is allowed, an
        // empty name is not.
        if (name.empty() || site_holds_control(name) || site_holds_control(value)) {
            continue;
        }
        // The fields are the domain, whether sub-domains match, the path, whether HTTPS is
        // required, the expiry, the name and the value. An expiry of 0 marks a session cookie, and
        // the path "/" covers the whole host.
        lines += fmt::format("{}\tTRUE\t/\tFALSE\t0\t{}\t{}\n", domain, name, value);
    }
    // A header without cookies is not worth a file: `CookieFile::create` takes the empty text as
    // nothing to write.
    if (lines.empty()) {
        return {};
    }
    return std::string{SiteCookieFileHeader} + lines;
}

// Prefers the user's runtime folder, but only when the variable holds an absolute path to a folder
// that exists. Otherwise it falls back to "run" in the data folder. Nothing is created here.
fs::path run_parent(fs::path const& data_dir)
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        std::error_code ec;
        if (fs::is_directory(runtime, ec)) {
            return fs::path{runtime} / "zorv";
        }
    }
    return data_dir / "run";
}

// Taking the paths out of `other` leaves it empty, so only one object ever deletes the folder.
CookieFile::CookieFile(CookieFile&& other) noexcept
    : folder_{std::exchange(other.folder_, {})}, file_{std::exchange(other.file_, {})}
{
}

CookieFile& CookieFile::operator=(CookieFile&& other) noexcept
{
    // Without this test, moving an object onto itself would delete the folder it is meant to keep.
    if (this != &other) {
        remove();
        folder_ = std::exchange(other.folder_, {});
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

CookieFile::~CookieFile() { remove(); }

// May be called more than once: an empty path means that nothing is owned, as after a move or an
// earlier call. A failed deletion is ignored, since the destructor calls this and has nobody to
// tell.
void CookieFile::remove() noexcept
{
    if (folder_.empty()) {
        return;
    }
    // The whole folder: yt-dlp may have saved the file back through a temporary name.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
    file_.clear();
}

RunFolder::RunFolder(RunFolder&& other) noexcept : folder_{std::exchange(other.folder_, {})} {}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept
{
    if (this != &other) {
        remove();
        folder_ = std::exchange(other.folder_, {});
    }
    return *this;
}

RunFolder::~RunFolder() { remove(); }

// Works like `CookieFile::remove`: does nothing without a folder, and forgets the path afterwards
// so that the destructor does not delete it again.
void RunFolder::remove() noexcept
{
    if (folder_.empty()) {
        return;
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
}

// Makes the parent first, then a folder of its own for this run inside it, so runs at the same
// time do not share files. The result owns that folder, and its destructor deletes it.
zorv::Expected<RunFolder> RunFolder::create(fs::path const& parent)
{
    if (auto made = zorv_platform::create_private_folder(parent); !made) {
        return zorv::unexpected(made.error());
    }
    auto folder = zorv_platform::create_unique_private_folder(parent, "ytdlp-");
    if (!folder) {
        return zorv::unexpected(folder.error());
    }
    RunFolder result;
    result.folder_ = std::move(*folder);
    return result;
}

// Success with an empty `CookieFile` means that there were no usable cookies; an error means that
// the disk refused.
zorv::Expected<CookieFile> CookieFile::create(fs::path const& parent, SiteCookies const& cookies)
{
    auto const text = cookie_file_text(cookies);
    if (text.empty()) {
        return CookieFile{};
    }
    if (auto made = zorv_platform::create_private_folder(parent); !made) {
        return zorv::unexpected("cannot make the cookie folder: " + made.error());
    }
    auto folder = zorv_platform::create_unique_private_folder(parent, "cookies-");
    if (!folder) {
        return zorv::unexpected("cannot make the cookie folder: " + folder.error());
    }
    CookieFile result;
    // Owned before the file is written, so a failed write deletes the new folder again on return.
    result.folder_ = std::move(*folder);
    auto file = result.folder_ / "cookies.txt";
    if (auto written = zorv_platform::create_private_file(file, text); !written) {
        return zorv::unexpected("cannot write the cookie file: " + written.error());
    }
    // Set only after the write succeeded, so the path never names a file that was not written.
    result.file_ = std::move(file);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Command and options

namespace {

// One argument of an options file, read back by a POSIX shell-like splitter: in single quotes
// nothing is special but the quote itself, which is closed, escaped and opened again.
std::string site_quoted(std::string_view text)
{
    std::string quoted = "'";
    for (char const c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Tells the two ways of passing a proxy apart: an address with "@" goes into the environment, one
// without it into the options file. `proxy_url` escapes any "@" inside the user name and password.
bool site_proxy_has_user(std::string const& proxy) { return proxy.find('@') != std::string::npos; }

}  // namespace

// Empty when there is neither a header nor a proxy to pass; no options file is written then, and
// the command does not name one.
std::string ytdlp_options_text(YtdlpOptions const& options)
{
    std::string lines;
    for (auto const& [name, value] : options.headers) {
        lines += "--add-header " + site_quoted(fmt::format("{}:{}", name, value)) + "\n";
    }
    if (options.proxy && !options.proxy->empty() && !site_proxy_has_user(*options.proxy)) {
        lines += "--proxy " + site_quoted(*options.proxy) + "\n";
    }
    if (lines.empty()) {
        return {};
    }
    // Without it yt-dlp reads the file in the locale's encoding.
    return "# coding: utf-8\n" + lines;
}

// Empty both when no address was given and when the address cannot be passed on.
// `site_make_command` tells the two apart by looking at `options.address` itself.
std::string ytdlp_batch_text(YtdlpOptions const& options)
{
    // yt-dlp reads a line that starts with "#", ";" or "]" as a comment and cuts one at white
    // space followed by "#"; a well-formed address holds neither white space nor controls.
    if (!options.address || options.address->empty() || site_holds_control(*options.address) ||
        options.address->find(' ') != std::string::npos ||
        std::string_view{"#;]"}.find(options.address->front()) != std::string_view::npos) {
        return {};
    }
    return *options.address + "\n";
}

// Only puts the command together; the files it names must already be written. It takes over the
// cookie file, whose folder then lives as long as the command.
YtdlpCommand ytdlp_command(fs::path const& ytdlp, YtdlpOptions const& options, CookieFile cookie_file,
                           bool no_plugin_dirs, YtdlpFiles const& files)
{
    // An absolute program path: a bare name would be looked up in PATH after the change into the
    // child's working folder, where a downloaded file of that name may lie.
    std::error_code ec;
    auto program = fs::absolute(ytdlp, ec);
    if (ec) {
        program = ytdlp;
    }
    YtdlpCommand command;
    auto& argv = command.options.argv;
    // First of all: no configuration file may add options (an "--exec" in one runs any command).
    argv = {program.string(), "--ignore-config"};
    // A yt-dlp that does not know this option would refuse to run, so the caller finds out first
    // through `knows_no_plugin_dirs`.
    if (no_plugin_dirs) {
        argv.emplace_back("--no-plugin-dirs");
    }
    argv.insert(argv.end(), {"--no-playlist", "--no-colors", "--no-warnings", "--encoding", "utf-8"});
    // The headers, the proxy and the address are read from files: any local user can read a
    // child's arguments for as long as it runs, and an address or a Referer may carry a session.
    if (!files.options.empty()) {
        // "--ignore-config" does not cover files named by this option, so ours is still read.
        argv.insert(argv.end(), {"--config-locations", files.options.string()});
    }
    if (!files.addresses.empty()) {
        argv.insert(argv.end(), {"--batch-file", files.addresses.string()});
    }
    if (!files.programs.empty()) {
        argv.insert(argv.end(), {"--ffmpeg-location", files.programs.string()});
    }
    // The path is copied into the arguments here, before the cookie file is moved into the command
    // below.
    if (cookie_file) {
        argv.push_back("--cookies");
        argv.push_back(cookie_file.path().string());
    }
    auto& environment = command.options.environment;
    // Makes Python write UTF-8 whatever the locale says; the output is read as UTF-8 afterwards.
    environment = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
    // The PATH given to the child names this folder alone, so programs installed elsewhere are not
    // found through it.
    if (!files.programs.empty()) environment.emplace_back("PATH", files.programs.string());
    if (options.proxy && !options.proxy->empty()) {
        // A user part may carry a password; the environment is readable by the user alone.
        if (site_proxy_has_user(*options.proxy)) {
            // Set in both spellings because programs differ in which one they read. A proxy
            // without a user part is already in the options file, so it takes just one of the two
            // ways.
            for (char const* name :
                 {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
                environment.emplace_back(name, *options.proxy);
            }
        }
    }
    // With no input to read, yt-dlp cannot stop and wait for an answer at a prompt.
    command.options.input = process::Input::null;
    command.options.output = process::Output::pipe;
    command.options.errors = process::Output::pipe;
    command.cookie_file = std::move(cookie_file);
    return command;
}

namespace {

// The question of `knows_no_plugin_dirs` in the book of the programs' answers.
constexpr std::string_view NoPluginDirsQuestion = "yt-dlp --no-plugin-dirs";

// The programs folder of a run in its working folder `folder`: yt-dlp's PATH and its ffmpeg
// location. yt-dlp hands a stream it does not read itself to ffmpeg, and some protocols to
// rtmpdump, mpv or mplayer, each with the video's address, Referer and cookies on its command line,
// which every user of the computer can read while it runs; a program it cannot find, it cannot
// start. So the folder holds nothing but the Python interpreter that a yt-dlp script's first line
// may look up through env; the merges and fix-ups yt-dlp would have ffmpeg make are ours, on the
// files it wrote (`finish_ytdlp_files`).
zorv::Expected<fs::path> site_programs_folder(fs::path const& folder)
{
    auto const programs = folder / "programs";
    std::error_code error;
    fs::create_directory(programs, error);
    if (error) {
        return zorv::unexpected("cannot make the programs folder: " + error.message());
    }
    // Only the search path is filled in, so python3 is looked for along the user's own PATH. If it
    // is not found the folder stays empty, which is not an error.
    tools::SearchPlaces places;
    places.path_variable = tools::SearchPlaces::current().path_variable;
    if (auto const python = tools::find_executable("python3", std::nullopt, {}, {}, places)) {
        fs::create_symlink(*python, programs / "python3", error);
        if (error) {
            return zorv::unexpected("cannot make the programs folder: " + error.message());
        }
    }
    return programs;
}

// The command with its working folder (and cookie file) made on the blocking pool.
asio::awaitable<records::MediaResult<YtdlpCommand>> site_make_command(fs::path ytdlp, YtdlpOptions options,
                                                                      fs::path parent, bool no_plugin_dirs)
{
    // What the blocking part hands back. `folder` also carries the first failure, and the later
    // steps look at it before they do anything.
    struct Made {
        zorv::Expected<RunFolder> folder;
        CookieFile cookie_file;
        YtdlpFiles files;
    };
    // Checked before anything is made on disk. Without it, a refused address would give no address
    // file, and yt-dlp would start with nothing to fetch.
    if (options.address && ytdlp_batch_text(options).empty()) {
        co_return zorv::unexpected(records::MediaError::other(
            "the address holds white space or control characters, which yt-dlp cannot take"));
    }
    // Takes a copy of the options, because they are needed again for the command once the files
    // are written.
    auto make = [given = std::move(parent), options]() {
        // Absolute: the child runs in the new folder, where a relative path would name nothing.
        std::error_code error;
        auto const parent = fs::absolute(given, error);
        Made made{
            .folder = error ? zorv::Expected<RunFolder>{zorv::unexpected(error.message())} : RunFolder::create(parent),
            .cookie_file = {},
            .files = {}};
        // Written in the run's own new folder, which nobody else may enter.
        auto write = [&made](std::string_view name, std::string const& text, fs::path& path) {
            // An empty text writes no file and leaves its path empty, and `ytdlp_command` then
            // leaves the matching option out. After a failure the remaining writes are skipped.
            if (!made.folder || text.empty()) {
                return;
            }
            auto file = made.folder->path() / name;
            if (auto written = zorv_platform::create_private_file(file, text); !written) {
                // Putting the error in place of the folder drops the `RunFolder`, whose destructor
                // deletes what was already written.
                made.folder = zorv::unexpected("cannot write " + std::string{name} + ": " + written.error());
                return;
            }
            path = std::move(file);
        };
        write("options.conf", ytdlp_options_text(options), made.files.options);
        write("addresses.txt", ytdlp_batch_text(options), made.files.addresses);
        if (made.folder) {
            if (auto programs = site_programs_folder(made.folder->path())) {
                made.files.programs = std::move(*programs);
            } else {
                made.folder = zorv::unexpected(std::move(programs).error());
            }
        }
        auto const& cookies = options.cookies;
        // The cookies get a folder of their own beside the working folder. Failing to write them
        // is only logged, since many videos can be fetched without them.
        if (made.folder && cookies) {
            if (auto written = CookieFile::create(parent, *cookies)) {
                made.cookie_file = std::move(*written);
            } else {
                site_runner_log()->warn("yt-dlp runs without the browser's cookies: {}", written.error());
            }
        }
        return made;
    };
    // Disk work could hold up everything else on the executor, so it is done on another thread and
    // awaited here.
    auto made = co_await rt::blocking(std::move(make));
    if (!made.folder) {
        co_return zorv::unexpected(
            records::MediaError::io("cannot make a working folder for yt-dlp: " + made.folder.error()));
    }
    auto command = ytdlp_command(ytdlp, options, std::move(made.cookie_file), no_plugin_dirs, made.files);
    // Read before the folder is moved on the next line, which leaves `made.folder` without a path.
    command.options.working_folder = made.folder->path();
    // From here the command keeps the folder alive; dropping the command deletes it, so it must
    // outlast the child.
    command.folder = std::move(*made.folder);
    co_return command;
}

}  // namespace

// Whether this yt-dlp accepts "--no-plugin-dirs". The answer comes from the remembered ones if
// there is one, otherwise from a short trial run, and is then remembered. False also stands for
// not known, which only leaves the option out.
asio::awaitable<bool> knows_no_plugin_dirs(fs::path ytdlp, fs::path parent, std::chrono::milliseconds limit)
{
    auto const program = program_answers::absolute_program(ytdlp);
    auto look = [program] { return program_answers::recall_now(program, NoPluginDirsQuestion); };
    auto const [stamp, known] = co_await rt::blocking(std::move(look));
    if (known) {
        co_return *known;
    }
    if (!stamp) {
        co_return false;  // nothing to run; the run itself will say so
    }
    // Passes true so that the option under test is on the command line. It calls
    // `site_make_command` directly because `prepare_ytdlp` would come back here and ask the same
    // question without end.
    auto command = co_await site_make_command(program, {}, std::move(parent), true);
    if (!command) {
        co_return false;
    }
    // Not "--version": that answers before the other options are read, known or not.
    command->options.argv.emplace_back("--dump-user-agent");
    auto outcome = co_await run_ytdlp(std::move(*command), limit);
    auto const* done = std::get_if<ProcessOutput>(&outcome);
    if (done == nullptr) {
        co_return false;  // no answer in time (a busy machine) is asked again next time
    }
    // An option that yt-dlp does not know ends it with a non-zero status before it does anything.
    bool const answer = done->status == 0;
    // Only an answer from a run that finished gets here; a failed start or a timeout returned
    // above and is not remembered. The stamp is the one read before the trial run.
    auto note = [program, stamp = *stamp, answer] {
        program_answers::shared().remember(program, stamp, NoPluginDirsQuestion, answer);
    };
    co_await rt::blocking(std::move(note));
    co_return answer;
}

asio::awaitable<records::MediaResult<YtdlpCommand>> prepare_ytdlp(fs::path ytdlp, YtdlpOptions options, fs::path parent)
{
    // The paths are copied here because the next call needs them again.
    bool const no_plugin_dirs = co_await knows_no_plugin_dirs(ytdlp, parent);
    co_return co_await site_make_command(std::move(ytdlp), std::move(options), std::move(parent), no_plugin_dirs);
}

std::string proxy_url(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view user,
                      std::string_view key, credentials::CredentialStore* store)
{
    auto const trimmed_host = text::trim_white_space(host);
    std::string user_part;
    if (!user.empty()) {
        std::string password;
        if (store != nullptr) {
            // The host goes in as the settings hold it; only the address below uses the trimmed
            // one.
            zorv_core::settings::ProxyServer const entry{
                .host = std::string{host}, .port = port, .user = std::string{user}, .password = {}};
            password = zorv_core::settings::proxy_password(*store, std::string{key}, entry);
        }
        user_part = site_encode_userinfo(user) + ":" + site_encode_userinfo(password) + "@";
    }
    return fmt::format("{}://{}{}:{}", scheme, user_part, trimmed_host, port);
}

// Gathers what the record and the settings have to say: the Referer, the cookies and the proxy.
// The page address is not set here, so a caller that wants a video fetched has to add it.
YtdlpOptions ytdlp_options(credentials::CredentialStore* store, zorv_core::store::DownloadRecord const& record,
                           zorv_core::settings::Settings const& settings)
{
    YtdlpOptions options;
    if (record.referer && !record.referer->empty()) {
        options.headers.emplace_back("Referer", *record.referer);
    }
    // Pages of the main video site run without the browser's cookies, even when the record has
    // them.
    if (record.cookies && !record.cookies->empty() && !is_main_video_site_url(record.url)) {
        // Cookies are scoped to the page's host; an address without one has nowhere to send them.
        if (auto host = site_lower_host(text::trim_white_space(record.url)); !host.empty()) {
            options.cookies = SiteCookies{.host = std::move(host), .cookies = *record.cookies};
        }
    }
    auto const& proxy = settings.proxy;
    if (proxy.mode == "manual") {
        // A server entry counts only when it is present and its host is not blank. The first
        // usable one in the order SOCKS, HTTPS, HTTP is taken and the others are ignored.
        auto usable = [](auto const& server) { return server && !text::trim_white_space(server->host).empty(); };
        if (usable(proxy.socks)) {
            auto const& socks = *proxy.socks;
            // "socks5h" leaves the lookup of host names to the proxy, while "socks5" looks them up
            // on this computer.
            std::string_view const scheme = socks.version == 4 ? "socks4" : socks.remote_dns ? "socks5h" : "socks5";
            options.proxy = proxy_url(scheme, socks.host, socks.port, socks.user, credentials::ProxySocks, store);
        } else if (usable(proxy.https)) {
            auto const& https = *proxy.https;
            // The scheme says how to talk to the proxy itself, which is plain HTTP even when the
            // proxy carries HTTPS traffic.
            options.proxy = proxy_url("http", https.host, https.port, https.user, credentials::ProxyHttps, store);
        } else if (usable(proxy.http)) {
            auto const& http = *proxy.http;
            options.proxy = proxy_url("http", http.host, http.port, http.user, credentials::ProxyHttp, store);
        }
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// Known video sites

SiteHosts const& build_site_hosts()
{
    namespace build = zorv::build;
    // Built once, at the first call, and valid for the rest of the run. A field left empty
    // switches its site off, because both the domain test and the exact host test refuse an empty
    // value.
    static SiteHosts const hosts{
        .main_domain = build::MainVideoSiteDomain,
        .main_embed_domain = build::MainVideoSiteEmbedDomain,
        .main_short_host = build::MainVideoSiteShortHost,
        .numeric_domain = build::NumericIdVideoDomain,
        .second_domain = build::SecondVideoDomain,
        .second_short_host = build::SecondVideoShortHost,
        .social_short_host = build::SocialVideoShortHost,
        .forum_video_host = build::ForumVideoHost,
        .clip_host = build::ClipHost,
        .post_domains = {build::SocialSiteDomains[0], build::SocialSiteDomains[1]},
        .photo_domain = build::PhotoNetworkDomain,
        .short_video_domain = build::ShortVideoDomain,
        .social_domain = build::SocialNetworkDomain,
        .live_domain = build::LiveStreamingDomain,
        .live_clip_host = build::LiveStreamingClipHost,
        .forum_domain = build::ForumDomain,
        .third_domain = build::ThirdVideoDomain,
        .audio_domain = build::AudioSiteDomain,
    };
    return hosts;
}

namespace {

// Empty pieces are dropped, so "/video//123/" gives "video" and "123". The pieces are views into
// `path`, which must outlive them.
std::vector<std::string_view> site_path_segments(std::string_view path)
{
    std::vector<std::string_view> segments;
    while (!path.empty()) {
        auto const end = path.find('/');
        auto const piece = path.substr(0, end);
        if (!piece.empty()) {
            segments.push_back(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        path.remove_prefix(end + 1);
    }
    return segments;
}

std::string site_form_decode(std::string_view text)
{
    std::string spaced{text};
    // Done before the percent-decoding: afterwards, a "+" that was written as "%2B" would turn
    // into a space as well. So "a%2Bb+c" gives "a+b c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return url::percent_decode(spaced);
}

// True when a parameter named "v" has a value. An empty one does not end the search, so "v=&v=abc"
// counts.
bool site_has_video_parameter(std::optional<std::string_view> query)
{
    if (!query) {
        return false;
    }
    std::string_view rest = *query;
    while (!rest.empty()) {
        auto const end = rest.find('&');
        auto const piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (piece.empty()) {
            continue;
        }
        auto const equals = piece.find('=');
        auto const name = site_form_decode(piece.substr(0, equals));
        auto const value =
            equals == std::string_view::npos ? std::string{} : site_form_decode(piece.substr(equals + 1));
        if (name == "v" && !value.empty()) {
            return true;
        }
    }
    return false;
}

// Accepts the path "/watch" with a video parameter, or one of four known first segments with
// something after it: "/shorts/abc" passes, "/shorts" alone does not.
bool site_main_shape(url::Url const& parsed, std::vector<std::string_view> const& segments)
{
    if (parsed.pathname() == "/watch" && site_has_video_parameter(parsed.query())) {
        return true;
    }
    if (segments.size() < 2) {
        return false;
    }
    auto const first = segments.front();
    return first == "v" || first == "live" || first == "embed" || first == "shorts";
}

bool site_any_segment(std::vector<std::string_view> const& segments, std::string_view wanted)
{
    return std::find(segments.begin(), segments.end(), wanted) != segments.end();
}

bool site_first_segment(std::vector<std::string_view> const& segments, std::string_view wanted)
{
    return !segments.empty() && segments.front() == wanted;
}

std::string_view site_without_prefixes(std::string_view host, std::string_view prefix)
{
    // Takes the prefix off as often as it is repeated, not just once.
    while (host.starts_with(prefix)) {
        host.remove_prefix(prefix.size());
    }
    return host;
}

}  // namespace

// Judges by the form of the address alone; nothing is fetched. The first site whose host matches
// decides with its own path rule, and later sites are not tried, so the order of the branches
// matters if two domains overlap.
bool is_site_url(std::string_view address, SiteHosts const& hosts)
{
    auto parsed = url::parse(text::trim_white_space(address));
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        return false;
    }
    auto const host = text::ascii_lower(site_without_prefixes(site_without_prefixes(parsed->hostname(), "www."), "m."));
    auto const segments = site_path_segments(parsed->pathname());
    auto const count = segments.size();

    if (site_in_domain(host, hosts.main_domain) || site_in_domain(host, hosts.main_embed_domain)) {
        return site_main_shape(*parsed, segments);
    }
    if (!hosts.main_short_host.empty() && host == hosts.main_short_host) {
        return count == 1;
    }
    if (site_in_domain(host, hosts.numeric_domain)) {
        // A video is known here by a segment of at least six digits and nothing else, anywhere in
        // the path: "/channels/123456" passes, "/12345" does not.
        return std::any_of(segments.begin(), segments.end(), [](std::string_view segment) {
            return segment.size() >= 6 &&
                   std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
        });
    }
    if (site_in_domain(host, hosts.second_domain)) {
        return count >= 2 && segments[0] == "video";
    }
    auto exact = [&](std::string const& value) { return !value.empty() && host == value; };
    if (exact(hosts.second_short_host) || exact(hosts.social_short_host) || exact(hosts.forum_video_host)) {
        return count >= 1;
    }
    if (exact(hosts.clip_host)) {
        return count == 1;
    }
    if (site_in_domain(host, hosts.post_domains[0]) || site_in_domain(host, hosts.post_domains[1])) {
        // Expects a name, then "status", then an id, as in "/name/status/123".
        return count >= 3 && segments[1] == "status";
    }
    if (site_in_domain(host, hosts.photo_domain)) {
        if (count < 2) {
            return false;
        }
        auto const first = segments[0];
        return first == "p" || first == "tv" || first == "reel" || first == "reels";
    }
    if (site_in_domain(host, hosts.short_video_domain)) {
        // The two short-link hosts are accepted with any path, because their paths do not show
        // what they lead to.
        return (count >= 2 && segments[1] == "video") || host.starts_with("vm.") || host.starts_with("vt.");
    }
    if (site_in_domain(host, hosts.social_domain)) {
        return site_any_segment(segments, "videos") || site_first_segment(segments, "reel") ||
               (site_first_segment(segments, "watch") && parsed->query().has_value());
    }
    if (site_in_domain(host, hosts.live_domain)) {
        // The clip host is looked at only inside this branch, so it counts only as a host within
        // `live_domain`.
        return site_first_segment(segments, "videos") || site_any_segment(segments, "clip") ||
               exact(hosts.live_clip_host);
    }
    if (site_in_domain(host, hosts.forum_domain)) {
        return site_any_segment(segments, "comments");
    }
    if (site_in_domain(host, hosts.third_domain)) {
        return site_first_segment(segments, "video");
    }
    if (site_in_domain(host, hosts.audio_domain)) {
        // Two segments, such as an artist and a title; an artist's page alone has only one.
        return count >= 2;
    }
    return false;
}

// Looks at the host alone, whatever the path, unlike `is_site_url`. `ytdlp_options` uses it to
// decide whether cookies may go along.
bool is_main_video_site_url(std::string_view address, SiteHosts const& hosts)
{
    auto parsed = url::parse(address);
    if (!parsed || parsed->hostname().empty()) {
        return false;
    }
    auto const host = text::ascii_lower(parsed->hostname());
    return (!hosts.main_short_host.empty() && host == hosts.main_short_host) ||
           site_in_domain(host, hosts.main_domain) || site_in_domain(host, hosts.main_embed_domain);
}

// ---------------------------------------------------------------------------------------------
// Running

namespace {

// A child ended by a signal has no exit code, so it gets 128 plus the signal number, as in a
// shell: signal 9 gives 137. The result is then never 0, so it cannot pass for success.
std::uint32_t ytdlp_exit_code(process::ExitStatus const& status)
{
    if (status.code) {
        return static_cast<std::uint32_t>(*status.code);
    }
    return 128U + static_cast<std::uint32_t>(status.signal.value_or(0));
}

}  // namespace

// Runs the command to its end or to the limit. The outcome is the output with its exit status, a
// timeout, or an error when the program could not be started or awaited. A non-zero status is not
// an error here; callers must look at it.
asio::awaitable<RunOutcome> run_ytdlp(YtdlpCommand command, std::chrono::milliseconds limit)
{
    command.options.input = process::Input::null;
    command.options.output = process::Output::pipe;
    command.options.errors = process::Output::pipe;
    // Only the options are moved out; the cookie file and the working folder stay in `command`, so
    // they last while the child runs.
    auto spawned = KillTreeGuard::spawn(co_await asio::this_coro::executor, std::move(command.options));
    if (!spawned) {
        // The platform's text names the program; the user's sentence names the tool instead.
        auto text = spawned.error();
        // Cuts the lead-in: "cannot start /opt/yt-dlp: no such file" leaves "no such file".
        if (auto colon = text.find(": "); text.starts_with("cannot start ") && colon != std::string::npos) {
            text.erase(0, colon + 2);
        }
        co_return records::MediaError::other("could not start yt-dlp: " + text);
    }
    auto collected = co_await process::collect(*spawned, limit);
    if (!collected) {
        // A wait ends this way only when the run's own task was cancelled.
        if (collected.error() == "cancelled") {
            co_return records::MediaError::cancelled();
        }
        co_return records::MediaError::io(collected.error());
    }
    // Removed only now that the child is reaped: yt-dlp writes the cookie file back as it ends.
    command.cookie_file.remove();
    command.folder.remove();
    // Checked after the folders are gone, so a run that timed out leaves no files behind either.
    if (collected->timed_out) {
        co_return TimedOut{};
    }
    co_return ProcessOutput{.status = ytdlp_exit_code(collected->status),
                            .out = std::move(collected->out),
                            .err = std::move(collected->err)};
}

// Waits after the kill so that the child is reaped by the time this returns. The guard is held by
// reference and must outlive the call.
asio::awaitable<void> kill_process_tree(KillTreeGuard& child)
{
    child.kill();
    auto ignored = co_await child.wait();
    (void)ignored;
}

// None stands for every way of not getting a version: no start, no answer in time, a failing
// status or blank output.
asio::awaitable<std::optional<std::string>> ytdlp_version(fs::path ytdlp, fs::path parent,
                                                          std::chrono::milliseconds limit)
{
    // The plugin option is left out, so there is no need to find out first whether this yt-dlp
    // knows it.
    auto command = co_await site_make_command(std::move(ytdlp), {}, std::move(parent), false);
    if (!command) {
        co_return std::nullopt;
    }
    command->options.argv.emplace_back("--version");
    auto outcome = co_await run_ytdlp(std::move(*command), limit);
    auto const* done = std::get_if<ProcessOutput>(&outcome);
    if (done == nullptr || done->status != 0) {
        co_return std::nullopt;
    }
    // Copied into a string at once, because the decoded text is a temporary that ends with this
    // statement.
    auto text = std::string{text::trim_white_space(text::utf8_lossy(done->out))};
    if (text.empty()) {
        co_return std::nullopt;
    }
    co_return text;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::optional<std::string> withheld_program_text(std::string_view errors)
{
    // What yt-dlp's downloaders say when the program they start is not there.
    struct Withheld {
        // `said` is searched for in the error line; the other two go into the sentence for the
        // user.
        std::string_view said;
        std::string_view program;
        std::string_view reason;
    };
    static constexpr std::array<Withheld, 3> known{{
        {.said = "ffmpeg could not be found",
         .program = "ffmpeg",
         .reason = "its stream is in a form yt-dlp does not read itself, such as one under a SAMPLE-AES key"},
        {.said = "\"rtmpdump\" could not be run", .program = "rtmpdump", .reason = "it is delivered over RTMP"},
        {.said = "\"mplayer\" nor \"mpv\" could be run",
         .program = "mpv or mplayer",
         .reason = "it is delivered over RTSP or MMS"},
    }};
    std::string_view rest = errors;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto const line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Only error lines count, so the same words in a warning or in progress output do not
        // trigger the message.
        if (!line.starts_with("ERROR:")) {
            continue;
        }
        // The first error line that matches decides, and none is returned when no line does.
        for (auto const& withheld : known) {
            if (line.find(withheld.said) != std::string_view::npos) {
                return fmt::format(
                    "yt-dlp would hand this video to {} ({}), whose command line any user of this computer can read, "
                    "with the video's address and cookies on it; Zorv does not download it",
                    withheld.program, withheld.reason);
            }
        }
    }
    return std::nullopt;
}

// Picks one line of the error output and strips it down to its sentence. "ERROR: [site] abc123:
// Video unavailable" ends as "Video unavailable".
records::MediaError ytdlp_error(std::string_view errors)
{
    auto const text = text::utf8_lossy(errors);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        // Output with CRLF line ends would otherwise leave a carriage return in the message.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    std::string_view chosen;
    bool found = false;
    // Searched from the end, so the last error line wins over earlier ones.
    for (auto line = lines.rbegin(); line != lines.rend() && !found; ++line) {
        if (line->starts_with("ERROR:")) {
            chosen = *line;
            found = true;
        }
    }
    // Without an error line the last line that is not blank has to do; if there is none, a fixed
    // text follows.
    for (auto line = lines.rbegin(); line != lines.rend() && !found; ++line) {
        if (!text::trim_white_space(*line).empty()) {
            chosen = *line;
            found = true;
        }
    }
    if (!found) {
        chosen = "yt-dlp failed";
    }
    // Any mention of DRM in the chosen line, in either case, is reported as an encrypted video,
    // and the line itself is dropped.
    if (text::ascii_lower(chosen).find("drm") != std::string::npos) {
        return records::MediaError::encrypted();
    }

    std::string_view message = text::trim_white_space(chosen);
    // A loop, because an error passed on by another one can carry the prefix twice.
    while (message.starts_with("ERROR:")) {
        message = text::trim_white_space(message.substr(6));
    }
    if (message.starts_with('[')) {
        // The form with a colon is tried first, then the one with only a space. If neither is
        // found the message keeps its bracket.
        auto cut = message.find("]: ");
        if (cut == std::string_view::npos) {
            cut = message.find("] ");
        }
        if (cut != std::string_view::npos) {
            message.remove_prefix(cut);
            while (message.starts_with(']')) {
                message.remove_prefix(1);
            }
            while (message.starts_with(':')) {
                message.remove_prefix(1);
            }
            message = text::trim_white_space(message);
            // "<video id>: sentence" gives the sentence; a lead-in with spaces is part of it.
            if (auto colon = message.find(": ");
                colon != std::string_view::npos && message.substr(0, colon).find(' ') == std::string_view::npos) {
                // Reached only when no space comes before the colon: "abc123: Private video" loses
                // its lead-in, while "Unable to download webpage: timed out" stays whole.
                message.remove_prefix(colon + 2);
            }
        }
    }
    // Copied here because `message` is a view into `text`, which ends with this function.
    return records::MediaError::other(std::string{message});
}

// An encrypted video gets the fixed sentence of this part of the program; every other error speaks
// for itself.
std::string error_text(records::MediaError error)
{
    if (error.kind() == records::MediaError::Kind::Encrypted) {
        return std::string{EncryptedText};
    }
    return error.display();
}

}  // namespace zorv_core::media::site
