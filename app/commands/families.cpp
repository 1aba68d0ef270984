// The list of command families, and the names the front end may call. A family that lands later
// replaces its line below with its registration; one line per family keeps those edits apart.
#include "app/commands/dispatcher.hpp"

#include <array>

namespace zorv_lib::commands {

void register_all(Table& table)
{
    register_grabber_commands(table);

    register_player_commands(table);

    register_settings_commands(table);

    register_queue_commands(table);

    register_app_commands(table);

    register_selftest_commands(table);

    register_service_commands(table);

    register_download_commands(table);

    register_add_commands(table);

    register_integration_commands(table);

    register_tool_commands(table);
}

namespace {
constexpr std::array<std::string_view, 90> Names{
    // Downloads
    "list_downloads", "get_download", "add_download", "start_downloads", "pause_downloads", "stop_all", "resume_all",
    "delete_downloads", "delete_completed", "update_download", "move_download", "redownload", "refresh_address",
    "open_file", "open_folder", "open_with",
    // Adding downloads
    "new_pending_from_url", "get_pending", "probe_pending", "confirm_pending", "cancel_pending", "probe_url",
    "new_pending_links", "get_pending_links", "add_links", "check_links", "cancel_pending_links", "batch_expand",
    "import_list", "import_link_files", "import_dropped_files", "export_list", "zip_preview", "check_folder",
    // Queues
    "list_queues", "create_queue", "update_queue", "delete_queue", "start_queue", "stop_queue", "set_queue",
    "move_in_queue", "cancel_when_done", "wake_timer_state",
    // Settings
    "get_settings", "save_settings", "patch_settings", "reset_settings", "export_settings", "import_settings",
    // Player
    "play_download", "play_info", "play_status", "play_probe", "play_remux", "play_subtitles", "play_with",
    "media_players",
    // Site grabber
    "grabber_start", "grabber_stop", "grabber_state", "grabber_save_project", "grabber_load_project",
    // Tools
    "tool_status", "install_tool", "update_tool",
    // Updates and service status
    "check_for_update", "pending_update", "install_update", "cancel_update", "service_lock", "check_service_status",
    // Browser integration
    "integration_status", "install_integration", "install_in_firefox", "open_extension_folder",
    // Application, windows and files
    "app_info", "quit_app", "release_main_window", "main_question", "open_window", "close_window", "set_ui_language",
    "read_clipboard_text", "play_sound", "find_orphan_parts", "delete_orphan_parts",
    // Self-test
    "selftest_eval", "selftest_report", "selftest_plant_orphan"};
}  // namespace

std::span<std::string_view const> command_names() { return Names; }

}  // namespace zorv_lib::commands
