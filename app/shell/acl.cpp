/*
 * Turns a table written as groups of windows and commands into a lookup by command, and answers
 * from it whether a given window may make a given call. rows() holds the grants as written, and
 * grants() turns them round once, on first use, into a map that stays unchanged afterwards.
 * allowed() finds the command there and tries its patterns against the window's label with
 * label_matches(). Whatever the table does not name is denied, so a new command or window kind can
 * do nothing until it is entered here.
 */
#include "app/shell/acl.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace zorv_lib::acl {
namespace {

// "main" has to stay first, because all_but_main() leaves out the first element by position. The
// entries without "*" match only that exact label.
constexpr std::string_view All[] = {"main",       "selftest",   "links-*",     "fileinfo-*",
                                    "complete-*", "progress-*", "playready-*", "player-*"};
// The same patterns as in All without "main" and "selftest". The two lists are kept by hand, so a
// new window kind of this sort goes into both.
constexpr std::string_view PerDownload[] = {"links-*",    "fileinfo-*",  "complete-*",
                                            "progress-*", "playready-*", "player-*"};

// One grant: each window pattern listed may call each command listed. The views point at string
// literals, so rows can be copied and dropped freely.
struct Row {
    std::vector<std::string_view> windows;
    std::vector<std::string_view> commands;
};

std::vector<std::string_view> all_but_main() { return {std::begin(All) + 1, std::end(All)}; }

// The grants by groups of windows; every command stands in exactly one row.
std::vector<Row> rows()
{
    // A windows entry made of std::begin and std::end copies that whole array; the others list
    // their patterns directly.
    return {
        {{std::begin(All), std::end(All)},
         {"check_for_update", "check_service_status", "get_settings", "install_update", "open_window", "patch_settings",
          "pending_update", "quit_app", "service_lock", "set_ui_language"}},
        {all_but_main(), {"close_window"}},
        {{"main", "selftest", "complete-*", "progress-*", "playready-*"}, {"get_download"}},
        {{"main", "selftest", "links-*", "fileinfo-*"}, {"list_queues"}},
        {{"main", "selftest", "progress-*", "player-*"}, {"start_downloads"}},
        {{"main", "selftest", "progress-*", "playready-*"}, {"play_download"}},
        {{"main", "complete-*", "progress-*"}, {"open_file"}},
        {{"main", "selftest", "fileinfo-*"}, {"new_pending_links"}},
        {{"main", "selftest", "progress-*"}, {"pause_downloads", "update_download"}},
        {{"main", "complete-*"}, {"open_folder", "open_with"}},
        {{"main", "fileinfo-*"}, {"install_tool"}},
        // The self-test checks the status and skips its yt-dlp download on a computer without it.
        {{"main", "selftest"}, {"tool_status"}},
        {{"main", "selftest"}, {"app_info",           "batch_expand",         "cancel_when_done",
                                "create_queue",       "delete_downloads",     "delete_orphan_parts",
                                "delete_queue",       "export_list",          "export_settings",
                                "find_orphan_parts",  "grabber_load_project", "grabber_save_project",
                                "grabber_start",      "grabber_state",        "import_settings",
                                "integration_status", "list_downloads",       "move_download",
                                "move_in_queue",      "new_pending_from_url", "play_sound",
                                "redownload",         "resume_all",           "save_settings",
                                "set_queue",          "start_queue",          "stop_all",
                                "update_queue",       "wake_timer_state",     "zip_preview"}},
        {{"selftest", "fileinfo-*"},
         {"cancel_pending", "check_folder", "confirm_pending", "get_pending", "probe_pending"}},
        // The link list asks the sizes its list did not know of the links it shows, and so does the
        // grabber's list of found files in the main window.
        {{"main", "selftest", "fileinfo-*", "links-*"}, {"probe_url"}},
        {{"selftest", "links-*"}, {"add_links", "cancel_pending_links", "check_links", "get_pending_links"}},
        {{"selftest", "player-*"}, {"play_info"}},
        {{"main"},
         {"cancel_update", "delete_completed", "grabber_stop", "import_dropped_files", "import_link_files",
          "install_in_firefox", "install_integration", "main_question", "open_extension_folder", "read_clipboard_text",
          "refresh_address", "release_main_window", "reset_settings", "stop_queue", "update_tool"}},
        {{"player-*"}, {"media_players", "play_probe", "play_remux", "play_status", "play_subtitles", "play_with"}},
        {{"selftest"}, {"add_download", "import_list", "selftest_eval", "selftest_plant_orphan", "selftest_report"}},
        // The shell's own components.
        {{std::begin(All), std::end(All)},
         {"plugin:dialog|open",
          "plugin:event|emit",
          "plugin:event|emit_to",
          "plugin:event|listen",
          "plugin:event|unlisten",
          "plugin:opener|open_url",
          "plugin:window|activity_name",
          "plugin:window|available_monitors",
          "plugin:window|close",
          "plugin:window|current_monitor",
          "plugin:window|cursor_position",
          "plugin:window|get_all_windows",
          "plugin:window|inner_position",
          "plugin:window|inner_size",
          "plugin:window|internal_toggle_maximize",
          "plugin:window|is_always_on_top",
          "plugin:window|is_closable",
          "plugin:window|is_decorated",
          "plugin:window|is_enabled",
          "plugin:window|is_focused",
          "plugin:window|is_fullscreen",
          "plugin:window|is_maximizable",
          "plugin:window|is_maximized",
          "plugin:window|is_minimizable",
          "plugin:window|is_minimized",
          "plugin:window|is_resizable",
          "plugin:window|is_visible",
          "plugin:window|minimize",
          "plugin:window|monitor_from_point",
          "plugin:window|outer_position",
          "plugin:window|outer_size",
          "plugin:window|primary_monitor",
          "plugin:window|scale_factor",
          "plugin:window|scene_identifier",
          "plugin:window|set_theme",
          "plugin:window|start_dragging",
          "plugin:window|theme",
          "plugin:window|title"}},
        {{std::begin(PerDownload), std::end(PerDownload)}, {"plugin:window|set_size", "plugin:window|set_title"}},
        {{"main", "fileinfo-*"}, {"plugin:dialog|save"}},
        {{"main"}, {"plugin:window|toggle_maximize"}},
        {{"player-*"}, {"plugin:window|center", "plugin:window|set_always_on_top", "plugin:window|set_fullscreen"}},
    };
}

constexpr std::array<std::string_view, 4> OpenerPatterns{"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

// Both ends are anchored: "main" does not match "main2", and "player-*" fails on "playready-3" at
// the fifth character. The run for "*" may be empty, so "links-*" also matches "links-".
bool label_matches(std::string_view pattern, std::string_view label)
{
    // Iterative wildcard match with one back-tracking point: enough for "*" alone.
    std::size_t p = 0;
    std::size_t l = 0;
    // Position of the latest "*" seen; npos means there is nothing to go back to, so the first
    // mismatch is final.
    std::size_t star = std::string_view::npos;
    // Where in the label the text after that "*" is currently tried. It only moves forward, which
    // is why the loop ends.
    std::size_t resume = 0;
    while (l < label.size()) {
        // Tested before the literal comparison, so that a "*" in the pattern stays a wildcard even
        // when the label has the same character there.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // The "*" takes one more character and the rest of the pattern is tried again. For
            // "links-*" and "links-12", the star is at 6; "1" and then "2" are taken here, l
            // reaches 8 and the loop ends with the pattern used up.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The label is used up by now; pattern text still left over, as with "main" against "mai",
    // means no match.
    return p == pattern.size();
}

// The transparent comparison std::less<> lets allowed() look up a string_view without building a
// string. The reference stays valid until the program's statics are destroyed.
std::map<std::string, std::vector<std::string>, std::less<>> const& grants()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // later calls only read it.
    static auto const table = [] {
        std::map<std::string, std::vector<std::string>, std::less<>> built;
        for (auto const& row : rows()) {
            for (auto const command : row.commands) {
                // Appends to an existing entry, so a command standing in two rows would get the
                // windows of both, with shared patterns listed twice.
                auto& patterns = built[std::string{command}];
                for (auto const window : row.windows) patterns.emplace_back(window);
                // For "probe_url" this gives "fileinfo-*", "links-*", "main", "selftest", whatever
                // order the row uses.
                std::sort(patterns.begin(), patterns.end());
            }
        }
        return built;
    }();
    return table;
}

// The name must equal the table's key in full, including any "plugin:" prefix. For example,
// "plugin:window|set_size" from "main" is found but refused, since its patterns cover just the
// PerDownload windows.
bool allowed(std::string_view name, std::string_view label, bool local)
{
    if (!local) return false;
    auto const found = grants().find(name);
    if (found == grants().end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](std::string const& pattern) { return label_matches(pattern, label); });
}

// The text is the same whether the page was not local, the command is unknown or the window lacks
// the grant.
std::string refusal(std::string_view name) { return "Command " + std::string{name} + " not allowed by ACL"; }

// allowed() decides on the command and the window alone and does not look at the address, so these
// patterns are a separate condition. The span refers to a constant array and stays valid.
std::span<std::string_view const> opener_patterns() { return OpenerPatterns; }

}  // namespace zorv_lib::acl
