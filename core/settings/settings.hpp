// The settings as a value: one struct holding every user option and its default, with the
// smaller records it nests. A record is only put in force after `normalize`, so the rest of the
// program may rely on its ranges. Next to it live the rules that read it (which category a
// download joins, what the browser extension is told) and its JSON forms: the same text is
// stored in the database, written by an export and merged by a patch, so one reader serves all.
//
// Keeping, saving and announcing the settings in force, and their passwords, is the job of
// core/settings/settings_service.hpp.
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::settings {

// The user agent of requests when the setting `userAgent` is blank. It names Windows on every
// platform: sites answer it as they answer the browsers most people use.
inline constexpr std::string_view BuiltinUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";

inline constexpr std::string_view DefaultBypass = "localhost, 127.0.0.1, ::1";
inline constexpr std::string_view DefaultAntivirusArgs = "\"[File]\"";

// How a new download that clashes with an existing one is settled (its address is already in
// the list, or a file already sits at its target): ask the user, or apply one answer always.
struct DuplicateAction {
    enum Value : std::uint8_t { Ask, Rename, Overwrite, Resume };
    Value value = Ask;

    // "ask", "rename", "overwrite" or "resume", compared exactly; other texts are refused with
    // "unknown variant `{}`, expected one of `ask`, `rename`, `overwrite`, `resume`".
    static zorv::Expected<DuplicateAction> from_name(std::string_view name);
    // A string naming the action, or an object whose one member names it and holds null. With
    // `optional` set, null means that no action was given (the add request).
    static zorv::Expected<std::optional<DuplicateAction>> from_value(json::Value const& value, bool optional);
    std::string_view name() const;

    bool operator==(DuplicateAction const&) const = default;
};

}  // namespace zorv_core::settings

// A `DuplicateAction` member is read like a closed set of names; its value form adds the
// refusals "string or map" and "map with a single key".
template <>
struct zorv_core::json::Codec<zorv_core::settings::DuplicateAction> {
    static std::string expecting() { return "string or map"; }
    static bool read(Reader& r, settings::DuplicateAction& out);
    static bool from_value(Value const& v, settings::DuplicateAction& out, std::string& err);
    static void write(Writer& w, settings::DuplicateAction v);
    static void put_value(settings::DuplicateAction v, Value& out);
    static void put_type(Value& out);
    static Value to_value(settings::DuplicateAction v);
};

namespace zorv_core::settings {

struct ProxyServer {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;  // empty in every record that is stored, exported or answered

    bool operator==(ProxyServer const&) const = default;
};

struct SocksServer {
    std::string host;
    std::uint16_t port = 1080;
    std::string user;
    std::string password;      // empty in every record that is stored, exported or answered
    std::uint8_t version = 5;  // 4 gives SOCKS4, every other value SOCKS5
    bool remote_dns = true;    // the proxy resolves host names (SOCKS4a, SOCKS5h)

    bool operator==(SocksServer const&) const = default;
};

struct ProxySettings {
    // "system", "none", "manual" or "pac" as acted on; any other text is kept and acts as "system".
    std::string mode = "system";
    std::optional<ProxyServer> http;
    std::optional<ProxyServer> https;
    std::optional<ProxyServer> ftp;
    std::optional<SocksServer> socks;
    std::string bypass{DefaultBypass};  // hosts reached directly, separated by commas
    std::string pac_url;

    bool operator==(ProxySettings const&) const = default;
};

struct SiteLogin {
    std::string id;  // names the password's credential, "login:" + id
    std::string pattern;
    std::string user;
    std::string password;  // empty in every record that is stored, exported or answered

    bool operator==(SiteLogin const&) const = default;
};

struct ServerLimit {
    std::string pattern;
    std::uint32_t max_connections = 0;  // held as read: 0 and values above 32 included

    bool operator==(ServerLimit const&) const = default;
};

struct Category {
    std::string id;  // "general" is the general category
    std::string name;
    std::vector<std::string> extensions;  // without the dot, lower-case after normalisation
    std::string save_dir;
    bool builtin = false;
    std::vector<std::string> sites;  // site patterns

    bool operator==(Category const&) const = default;
};

struct Quota {
    bool enabled = false;
    std::uint64_t mb = 1024;
    std::uint32_t hours = 24;

    bool operator==(Quota const&) const = default;
};

struct Sounds {
    bool enabled = true;
    bool complete = true;
    bool failed = true;
    bool queue_start = false;
    bool queue_stop = true;
    std::string complete_file;  // empty: the built-in sound
    std::string failed_file;
    std::string queue_start_file;
    std::string queue_stop_file;

    bool operator==(Sounds const&) const = default;
};

struct Antivirus {
    bool enabled = false;
    std::string program;
    std::string args{DefaultAntivirusArgs};  // [File] stands for the finished file's path

    bool operator==(Antivirus const&) const = default;
};

// Every user option. The members stand in the order of the stored text; the constant defaults
// are given here, the folder-dependent ones (`default_save_dir`, `categories`) and the two
// default lists by `Settings::defaults`.
struct Settings {
    bool launch_on_startup = false;
    bool start_minimized = false;
    bool close_to_tray = true;
    bool check_for_updates = true;
    bool monitor_clipboard = true;
    std::string theme = "system";
    std::string language = "system";
    std::string toolbar_style = "large";
    std::string double_click_action = "open";
    bool keep_awake = true;
    bool notifications = true;
    bool confirm_delete = true;
    bool usage_stats = true;
    bool show_file_info_dialog = true;
    bool show_progress_dialog = true;
    bool show_complete_dialog = true;
    std::string default_save_dir;
    bool use_category_folders = true;
    std::uint32_t max_connections = 8;
    std::vector<ServerLimit> server_limits;
    std::uint32_t max_retries = 10;
    std::uint32_t retry_delay_secs = 5;
    std::uint32_t timeout_secs = 30;
    DuplicateAction duplicate_action;
    std::string user_agent;  // blank: the built-in one; see effective_user_agent()
    bool set_server_time = false;
    bool mark_downloaded_files = true;
    bool ignore_cert_errors = false;
    std::vector<Category> categories;
    bool speed_limit_enabled = false;
    std::uint64_t speed_limit = 1024;  // KiB per second
    Quota quota;
    ProxySettings proxy;
    std::vector<SiteLogin> site_logins;
    bool capture_enabled = true;
    std::vector<std::string> capture_extensions;
    std::vector<std::string> excluded_sites;
    std::uint64_t capture_min_size_kb = 0;
    std::string skip_key = "alt";
    std::string force_key = "insert";
    bool show_video_button = true;
    std::uint64_t media_min_size_kb = 300;
    std::vector<std::string> video_button_excluded_sites;
    Sounds sounds;
    Antivirus antivirus;
    std::string ffmpeg_path;
    std::string ytdlp_path;
    bool ytdlp_auto_update = true;
    json::Box ui;  // the front end's own entries, sorted by name (an object)

    bool operator==(Settings const&) const = default;

    // The default record: the folder from default_save_dir(), the six built-in categories with
    // category folders on, the 69 capture extensions and the seven excluded sites.
    static Settings defaults();

    // Brings the record into its ranges and fills in what is missing (see settings.cpp).
    void normalize();

    // Picks the category that a new download joins by its file extension (possibly empty) and
    // its addresses, listed as: its own, the page's, the referrer's, the final one. Needs a
    // normalised record, which always holds at least one category to fall back on.
    Category const& category_for(std::string_view extension, std::vector<std::string> const& addresses) const;

    // The user agent of a download's requests: the trimmed `userAgent` setting, or
    // BuiltinUserAgent when it is blank.
    std::string effective_user_agent() const;
};

// ----------------------------------------------------------------------------------------------
// Defaults

// The folder used when no download folder is set: the user's Downloads folder, as text (bytes
// that are not UTF-8 become U+FFFD).
std::string default_save_dir();

// The six built-in categories in their order, with their folders below `base`.
std::vector<Category> default_categories(std::string_view base, bool category_folders);
// One built-in category: its folder is `base` when category folders are off or the name is
// "General", else `base` joined with the name.
Category builtin_category(std::string_view base, bool category_folders, std::string_view id, std::string_view name,
                          std::span<std::string_view const> extensions);
ProxySettings default_proxy_settings();

// The nine capture settings sent to the browser extension, as an object sorted by name.
json::Value extension_settings(Settings const& settings);

// ----------------------------------------------------------------------------------------------
// JSON forms. Every form holds all 49 members in declaration order (the free object `ui` sorted
// by name); passwords are written as the record holds them, so callers write copies taken with
// `current` (settings_service.hpp), whose passwords are empty. Reading applies no normalisation.

// The stored text and the import file: one record in object or array form, then only white
// space. Refusals end with " at line L column C".
zorv::Expected<Settings> from_json(std::string_view text);
// The working value of a patch and the argument of the save command; refusals carry no position.
zorv::Expected<Settings> settings_from_value(json::Value const& value);

// The compact text: the stored form, the command answers and the settings-changed payload.
std::string write_settings_json(Settings const& settings);
// The indented text of the export file: `indent` per level, no final line break.
std::string write_settings_pretty(Settings const& settings, std::string_view indent = "  ");
json::Value settings_to_value(Settings const& settings);

// ----------------------------------------------------------------------------------------------
// Member tables: the JSON names in declaration order. Each record `T` is read with
// json::from_text<T> / json::from_value<T> and written with json::to_text (its `write_json`),
// so that for example the compact ProxySettings text is the key of the shared HTTP clients.

constexpr auto json_record(json::Tag<ProxyServer>)
{
    return json::record<ProxyServer>("ProxyServer", json::field<&ProxyServer::host>("host"),
                                     json::field<&ProxyServer::port>("port"), json::field<&ProxyServer::user>("user"),
                                     json::field<&ProxyServer::password>("password"));
}

constexpr auto json_record(json::Tag<SocksServer>)
{
    return json::record<SocksServer>(
        "SocksServer", json::field<&SocksServer::host>("host"), json::field<&SocksServer::port>("port"),
        json::field<&SocksServer::user>("user"), json::field<&SocksServer::password>("password"),
        json::field<&SocksServer::version>("version"), json::field<&SocksServer::remote_dns>("remoteDns"));
}

constexpr auto json_record(json::Tag<ProxySettings>)
{
    return json::record<ProxySettings>(
        "ProxySettings", json::field<&ProxySettings::mode>("mode"), json::field<&ProxySettings::http>("http"),
        json::field<&ProxySettings::https>("https"), json::field<&ProxySettings::ftp>("ftp"),
        json::field<&ProxySettings::socks>("socks"), json::field<&ProxySettings::bypass>("bypass"),
        json::field<&ProxySettings::pac_url>("pacUrl"));
}

constexpr auto json_record(json::Tag<SiteLogin>)
{
    return json::record<SiteLogin>("SiteLogin", json::field<&SiteLogin::id>("id"),
                                   json::field<&SiteLogin::pattern>("pattern"), json::field<&SiteLogin::user>("user"),
                                   json::field<&SiteLogin::password>("password"));
}

constexpr auto json_record(json::Tag<ServerLimit>)
{
    return json::record<ServerLimit>("ServerLimit", json::field<&ServerLimit::pattern>("pattern"),
                                     json::field<&ServerLimit::max_connections>("maxConnections"));
}

constexpr auto json_record(json::Tag<Category>)
{
    return json::record<Category>("Category", json::field<&Category::id>("id"), json::field<&Category::name>("name"),
                                  json::field<&Category::extensions>("extensions"),
                                  json::field<&Category::save_dir>("saveDir"),
                                  json::field<&Category::builtin>("builtin"), json::field<&Category::sites>("sites"));
}

constexpr auto json_record(json::Tag<Quota>)
{
    return json::record<Quota>("Quota", json::field<&Quota::enabled>("enabled"), json::field<&Quota::mb>("mb"),
                               json::field<&Quota::hours>("hours"));
}

constexpr auto json_record(json::Tag<Sounds>)
{
    return json::record<Sounds>(
        "Sounds", json::field<&Sounds::enabled>("enabled"), json::field<&Sounds::complete>("complete"),
        json::field<&Sounds::failed>("failed"), json::field<&Sounds::queue_start>("queueStart"),
        json::field<&Sounds::queue_stop>("queueStop"), json::field<&Sounds::complete_file>("completeFile"),
        json::field<&Sounds::failed_file>("failedFile"), json::field<&Sounds::queue_start_file>("queueStartFile"),
        json::field<&Sounds::queue_stop_file>("queueStopFile"));
}

constexpr auto json_record(json::Tag<Antivirus>)
{
    return json::record<Antivirus>("Antivirus", json::field<&Antivirus::enabled>("enabled"),
                                   json::field<&Antivirus::program>("program"), json::field<&Antivirus::args>("args"));
}

constexpr auto json_record(json::Tag<Settings>)
{
    using S = Settings;
    using json::field;
    return json::record<S>(
               "Settings", field<&S::launch_on_startup>("launchOnStartup"),
               field<&S::start_minimized>("startMinimized"), field<&S::close_to_tray>("closeToTray"),
               field<&S::check_for_updates>("checkForUpdates"), field<&S::monitor_clipboard>("monitorClipboard"),
               field<&S::theme>("theme"), field<&S::language>("language"), field<&S::toolbar_style>("toolbarStyle"),
               field<&S::double_click_action>("doubleClickAction"), field<&S::keep_awake>("keepAwake"),
               field<&S::notifications>("notifications"), field<&S::confirm_delete>("confirmDelete"),
               field<&S::usage_stats>("usageStats"), field<&S::show_file_info_dialog>("showFileInfoDialog"),
               field<&S::show_progress_dialog>("showProgressDialog"),
               field<&S::show_complete_dialog>("showCompleteDialog"), field<&S::default_save_dir>("defaultSaveDir"),
               field<&S::use_category_folders>("useCategoryFolders"), field<&S::max_connections>("maxConnections"),
               field<&S::server_limits>("serverLimits"), field<&S::max_retries>("maxRetries"),
               field<&S::retry_delay_secs>("retryDelaySecs"), field<&S::timeout_secs>("timeoutSecs"),
               field<&S::duplicate_action>("duplicateAction"), field<&S::user_agent>("userAgent"),
               field<&S::set_server_time>("setServerTime"), field<&S::mark_downloaded_files>("markDownloadedFiles"),
               field<&S::ignore_cert_errors>("ignoreCertErrors"), field<&S::categories>("categories"),
               field<&S::speed_limit_enabled>("speedLimitEnabled"), field<&S::speed_limit>("speedLimit"),
               field<&S::quota>("quota"), field<&S::proxy>("proxy"), field<&S::site_logins>("siteLogins"),
               field<&S::capture_enabled>("captureEnabled"), field<&S::capture_extensions>("captureExtensions"),
               field<&S::excluded_sites>("excludedSites"), field<&S::capture_min_size_kb>("captureMinSizeKb"),
               field<&S::skip_key>("skipKey"), field<&S::force_key>("forceKey"),
               field<&S::show_video_button>("showVideoButton"), field<&S::media_min_size_kb>("mediaMinSizeKb"),
               field<&S::video_button_excluded_sites>("videoButtonExcludedSites"), field<&S::sounds>("sounds"),
               field<&S::antivirus>("antivirus"), field<&S::ffmpeg_path>("ffmpegPath"),
               field<&S::ytdlp_path>("ytdlpPath"), field<&S::ytdlp_auto_update>("ytdlpAutoUpdate"),
               field<&S::ui, json::AnyObject>("ui"))
        .with_default(&Settings::defaults);
}

}  // namespace zorv_core::settings
