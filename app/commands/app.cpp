// The commands about the program as a whole and its windows: what the program is and where it
// keeps its data, the windows, the clipboard, the interface
// language, the notification sounds and the removal of leftover partial files.
#include "app/commands/arg_records.hpp"
#include "app/commands/dispatcher.hpp"

#include "core/base/text.hpp"
#include "core/manager/download_reads.hpp"
#include "core/manager/settings_in_force.hpp"
#include "core/media/tools.hpp"
#include "core/orphans/orphans.hpp"
#include "core/settings/settings.hpp"
#include "platform/log.hpp"
#include "zorv/build_config.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace zorv_lib::commands {

namespace fs = std::filesystem;
namespace settings = zorv_core::settings;

namespace {

// Asks for the logger under the same name as the dispatcher does, so the lines of both files
// appear together in the log.
auto const& app_log() { return zorv::log::logger<"zorv_lib::commands">(); }

// ---------------------------------------------------------------------------------------------
// Records

struct AppInfo {
    std::string name;
    std::string version;
    std::string os;
    std::string data_dir;
    std::string db_path;
    bool ffmpeg_found = false;
    // Filled from the same look-up as `ffmpeg_found`: it has a value exactly when that flag is
    // true.
    std::optional<std::string> ffmpeg_path;
    bool can_update = false;
    bool sends_usage_reports = false;
};

// The keys here are what the reader of the answer sees, such as `dataDir` for `data_dir`. A member
// can be renamed freely, but a changed key changes the answer.
constexpr auto json_record(json::Tag<AppInfo>)
{
    using S = AppInfo;
    return json::record<S>("AppInfo", json::field<&S::name>("name"), json::field<&S::version>("version"),
                           json::field<&S::os>("os"), json::field<&S::data_dir>("dataDir"),
                           json::field<&S::db_path>("dbPath"), json::field<&S::ffmpeg_found>("ffmpegFound"),
                           json::field<&S::ffmpeg_path>("ffmpegPath"), json::field<&S::can_update>("canUpdate"),
                           json::field<&S::sends_usage_reports>("sendsUsageReports"));
}

// ---------------------------------------------------------------------------------------------
// Arguments

struct QuitArgs {
    // An absent value counts as false in `quit_app`.
    std::optional<bool> confirmed;
};
constexpr auto json_record(json::Tag<QuitArgs>)
{
    return json::record<QuitArgs>("QuitArgs", json::field<&QuitArgs::confirmed>("confirmed"));
}

struct OpenWindowArgs {
    std::string kind;
    // Handed on to the desktop as it came, so a window asked for without an id arrives there as an
    // empty optional, not as 0.
    std::optional<std::uint64_t> id;
};
constexpr auto json_record(json::Tag<OpenWindowArgs>)
{
    using A = OpenWindowArgs;
    return json::record<A>("OpenWindowArgs", json::field<&A::kind>("kind"), json::field<&A::id>("id"));
}

struct QuestionArgs {
    bool open = false;
};
constexpr auto json_record(json::Tag<QuestionArgs>)
{
    return json::record<QuestionArgs>("QuestionArgs", json::field<&QuestionArgs::open>("open"));
}

struct LabelArgs {
    std::string label;
};
constexpr auto json_record(json::Tag<LabelArgs>)
{
    return json::record<LabelArgs>("LabelArgs", json::field<&LabelArgs::label>("label"));
}

struct LanguageArgs {
    std::string code;
};
constexpr auto json_record(json::Tag<LanguageArgs>)
{
    return json::record<LanguageArgs>("LanguageArgs", json::field<&LanguageArgs::code>("code"));
}

struct SoundArgs {
    std::string kind;
    // Absent means the file configured for `kind`. A value that is present is used as given, even
    // when it is the empty text, and the settings are then not consulted.
    std::optional<std::string> file;
};
constexpr auto json_record(json::Tag<SoundArgs>)
{
    using A = SoundArgs;
    return json::record<A>("SoundArgs", json::field<&A::kind>("kind"), json::field<&A::file>("file"));
}

// ---------------------------------------------------------------------------------------------
// Look-ups

std::string const& sound_file_of(settings::Sounds const& sounds, std::string_view kind)
{
    // The reference returned points into `sounds`, so the caller has to keep that object alive for
    // as long as it uses the result.
    if (kind == "complete") return sounds.complete_file;
    if (kind == "failed") return sounds.failed_file;
    if (kind == "queueStart") return sounds.queue_start_file;
    // Every kind not named above ends here, not only the stopping of a queue: a misspelt kind gets
    // this file too, without an error.
    return sounds.queue_stop_file;
}

using SettingsInForce = zorv_core::manager::SettingsInForce;

}  // namespace

// The way a row is registered decides where its body runs. Plain rows run on the window thread and
// must not wait, blocking rows may read the disk, and async rows are coroutines that can move
// between the blocking pool and the main thread. A row that gains a slow step has to change its
// kind as well.
void register_app_commands(Table& table)
{
    // Looking for ffmpeg reads folders on the disk.
    table.blocking("app_info",
                   [](Call const&, NoArgs, SettingsInForce const& in_force,
                      ProgramFacts const& program) -> zorv::Expected<AppInfo> {
                       // A copy of its own, so that text trimmed from it stays usable to the end
                       // of the body even if the settings change meanwhile.
                       auto const configured = in_force.settings().ffmpeg_path;
                       auto const trimmed = zorv_core::text::trim_white_space(configured);
                       std::optional<fs::path> explicit_path;
                       // A setting that is blank after trimming leaves `explicit_path` without a
                       // value, so the locator is told that nothing was configured instead of
                       // being given an empty path.
                       if (!trimmed.empty()) explicit_path = fs::path{std::string{trimmed}};
                       auto const ffmpeg = zorv_core::media::tools::locate_ffmpeg(explicit_path);
                       AppInfo info;
                       info.name = zorv::build::ProductName;
                       // The version the running program was given comes first; the one built in
                       // fills the gap only when that is empty.
                       info.version = program.version.empty() ? std::string{zorv::build::Version} : program.version;
                       info.os = "linux";
                       info.data_dir = program.data_dir.string();
                       // Put together from the data directory, so `/data` gives `/data/zorv.db`.
                       // Nothing here looks whether the file exists.
                       info.db_path = (program.data_dir / "zorv.db").string();
                       info.ffmpeg_found = ffmpeg.has_value();
                       if (ffmpeg) info.ffmpeg_path = ffmpeg->string();
                       info.can_update = program.can_update;
                       info.sends_usage_reports = program.sends_usage_reports;
                       return answer(info);
                   });

    // Async rows take the call, the arguments and the shared pointers by value, because the
    // coroutine frame must own them across each `co_await`. The lambdas themselves capture
    // nothing: a capture would live in the lambda object, not in the frame, and could be gone when
    // the body resumes.
    table.async("quit_app",
                [](Call, QuitArgs a, std::shared_ptr<Desktop> desktop,
                   std::shared_ptr<MainThread const> main) -> rt::Task<zorv::Expected<void>> {
                    // The bus question waits on the blocking pool; the windows are the main thread's.
                    auto ask = [desktop] { return desktop->tray_present(); };
                    // Asked before the hop to the main thread, so that the windows do not stand
                    // still while the answer is awaited. The result then travels into the closure
                    // as a plain bool.
                    bool const tray = co_await rt::blocking(std::move(ask));
                    auto quit = [desktop, confirmed = a.confirmed.value_or(false), tray] {
                        desktop->quit_app(confirmed, tray);
                        return zorv::Expected<void>{};
                    };
                    (void)co_await on_main(*main, std::move(quit));
                    // What `on_main` returned is dropped, so the page gets null whatever came of
                    // the hand-over.
                    co_return null_answer();
                });

    table.plain("release_main_window", [](Call const&, NoArgs, Desktop& desktop) -> zorv::Expected<void> {
        // Called directly, without `on_main`, because a plain row already runs on the window
        // thread.
        desktop.release_main_window();
        return null_answer();
    });

    table.async("main_question",
                [](Call, QuestionArgs a, std::shared_ptr<Desktop> desktop,
                   std::shared_ptr<MainThread const> main) -> rt::Task<zorv::Expected<void>> {
                    // The closure holds its own share of the desktop and a copy of the flag, so it
                    // depends on nothing in this frame when the main thread gets to it.
                    auto mark = [desktop, open = a.open] {
                        desktop->main_question(open);
                        return zorv::Expected<void>{};
                    };
                    (void)co_await on_main(*main, std::move(mark));
                    co_return null_answer();
                });

    table.async("open_window",
                [](Call, OpenWindowArgs a, std::shared_ptr<Desktop> desktop,
                   std::shared_ptr<MainThread const> main) -> rt::Task<zorv::Expected<void>> {
                    // The closure returns the result of `open_window` itself, so a refusal comes
                    // back through `on_main` and becomes the failure of the command below.
                    // `main_question` differs: it reports success whatever the desktop did.
                    auto open = [desktop, kind = a.kind, id = a.id] { return desktop->open_window(kind, id); };
                    auto opened = co_await on_main(*main, std::move(open));
                    if (!opened) co_return fail(opened.error());
                    co_return null_answer();
                });

    // A label without a window is no failure.
    table.async("close_window",
                [](Call, LabelArgs a, std::shared_ptr<Desktop> desktop,
                   std::shared_ptr<MainThread const> main) -> rt::Task<zorv::Expected<void>> {
                    // Errors come back the same way as in `open_window`.
                    auto close = [desktop, label = a.label] { return desktop->close_window(label); };
                    auto closed = co_await on_main(*main, std::move(close));
                    if (!closed) co_return fail(closed.error());
                    co_return null_answer();
                });

    table.plain("set_ui_language", [](Call const&, LanguageArgs const& a, Desktop& desktop) -> zorv::Expected<void> {
        // The code is passed on unchecked by this row; it answers null in any case.
        desktop.set_ui_language(a.code);
        return null_answer();
    });

    // A clipboard that cannot be read, or holds no text, reads as the empty text.
    table.async("read_clipboard_text",
                [](Call, NoArgs, std::shared_ptr<Desktop> desktop,
                   std::shared_ptr<MainThread const> main) -> rt::Task<zorv::Expected<std::string>> {
                    auto read = [desktop] { return desktop->clipboard_text(); };
                    auto text = co_await on_main(*main, std::move(read));
                    // `value_or` folds a failure into the empty text, so the page cannot tell a
                    // failed read from an empty clipboard.
                    co_return answer(text.value_or(std::string{}));
                });

    // The file checks and the preroll of a file may take seconds: on the blocking pool.
    table.blocking(
        "play_sound",
        [](Call const&, SoundArgs const& a, SettingsInForce const& in_force, Desktop& desktop) -> zorv::Expected<void> {
            // A copy, because the arguments are const and the configured file may have to take the
            // place of a missing one.
            std::optional<std::string> file = a.file;
            if (!file) {
                // The configured file of the kind; the sound switches are not looked at,
                // so the options dialog can play a sound that is switched off.
                auto const sounds = in_force.settings().sounds;
                // `sounds` is a local copy, which keeps the reference from `sound_file_of` valid
                // through the trimming and the copy on the next line.
                auto const trimmed = zorv_core::text::trim_white_space(sound_file_of(sounds, a.kind));
                // When the configured entry is blank too, `file` stays empty and the desktop is
                // given the kind alone.
                if (!trimmed.empty()) file = std::string{trimmed};
            }
            desktop.play_sound(a.kind, file);
            return null_answer();
        });

    table.async("delete_orphan_parts",
                [](Call, PathsArgs a, std::shared_ptr<zorv_core::manager::DownloadReads const> downloads,
                   std::shared_ptr<SettingsInForce const> in_force) -> rt::Task<zorv::Expected<std::uint64_t>> {
                    // The frame's shared pointers keep the settings and the downloads alive until
                    // the deletion is over, since only references to them are passed here.
                    auto const deleted = co_await zorv_core::orphans::delete_leftovers(in_force->settings(), *downloads,
                                                                                       std::move(a.paths));
                    app_log()->debug("delete_orphan_parts: {} deleted", deleted);
                    // Only the number goes back, widened to the type the row declares; which paths
                    // were deleted is not part of the answer.
                    co_return answer(static_cast<std::uint64_t>(deleted));
                });
}

}  // namespace zorv_lib::commands
