// Desktop entry files in the freedesktop.org desktop-entry format, and the default handler of
// a scheme through GIO, which keeps the user's mimeapps.list the way the desktop reads it.
#include "platform/desktop/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fstream>
#include <sstream>

namespace zorv_platform::desktop {
namespace {

// The variable counts only when it holds an absolute path: with XDG_CONFIG_HOME set to "conf" and
// the home /home/u, the result is /home/u/.config. Without a home folder either the path is empty,
// which callers must check before they append to it.
std::filesystem::path xdg_folder(Environment const& env, std::string_view variable, std::string_view fallback)
{
    if (auto value = env.variable ? env.variable(variable) : std::nullopt;
        value && !value->empty() && (*value)[0] == '/') {
        return *value;
    }
    auto home = home_folder(env);
    if (!home) return {};
    return *home / fallback;
}

// Writes the file next to its place and renames it over, so a reader never sees half of it.
zorv::Expected<void> write_file(std::filesystem::path const& file, std::string const& text)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return zorv::unexpected(error.message());
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system and can replace the old file in one step.
    auto const temporary = file.string() + ".new";
    {
        std::ofstream out{temporary, std::ios::trunc | std::ios::binary};
        out << text;
        // Flushing here brings a write error, such as a full disk, to the check below; the
        // destructor would swallow it. The block then closes the file before the rename.
        out.flush();
        if (!out) return zorv::unexpected("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, file, error);
    if (error) return zorv::unexpected(error.message());
    return {};
}

// A trailing '\r' goes too, so a file with Windows line ends still gives values that compare
// equal.
std::string trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string{text};
}

}  // namespace

std::filesystem::path config_home(Environment const& env) { return xdg_folder(env, "XDG_CONFIG_HOME", ".config"); }

std::filesystem::path data_home(Environment const& env) { return xdg_folder(env, "XDG_DATA_HOME", ".local/share"); }

// Builds the value of an Exec key, quoting just the arguments that need it: /opt/My App/zorv
// becomes "/opt/My App/zorv", while /usr/bin/zorv stays bare.
std::string exec_line(std::vector<std::string> const& argv)
{
    std::string line;
    for (auto const& arg : argv) {
        if (!line.empty()) line += ' ';
        // An empty argument is not plain: it is written as "" and so keeps its place in the line.
        bool const plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
        if (plain) {
            line += arg;
            continue;
        }
        // Inside quotes '"', '`', '$' and '\' take a backslash; the value's own escape rule then
        // doubles every backslash, and a literal '%' is written "%%" (field codes use '%').
        line += '"';
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$') {
                line += "\\\\";
                line += c;
            } else if (c == '\\') {
                // One backslash becomes four: quoting makes it two, and the value's escape rule
                // doubles each of those.
                line += "\\\\\\\\";
            } else if (c == '%') {
                line += "%%";
            } else if (c == '\n') {
                line += "\\n";
            } else {
                line += c;
            }
        }
        line += '"';
    }
    return line;
}

// An empty path means there is no configuration folder; enabling then fails, and disabling has
// nothing to do.
std::filesystem::path autostart_file(Environment const& env)
{
    auto const config = config_home(env);
    if (config.empty()) return {};
    return config / "autostart" / "zorv.desktop";
}

// A missing file means "not enabled", not an error. An entry that is hidden or switched off ends
// the search with false, wherever that line stands; otherwise the last Exec line decides.
zorv::Expected<bool> login_item_enabled(std::filesystem::path const& file, std::filesystem::path const& program)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        // `exists` gives false both for a missing file and for a failed lookup; only the error
        // code tells them apart.
        if (error) return zorv::unexpected(error.message());
        return false;
    }
    std::ifstream in{file};
    if (!in) return zorv::unexpected("cannot read " + file.string());
    // The program is compared in its escaped form, as `enable_login_item` writes it. Arguments may
    // follow after a space, so /opt/zorv matches "/opt/zorv --hidden" but not "/opt/zorv2".
    std::string const expected_exec = exec_line({program.string()});
    bool names_program = false;
    std::string line;
    while (std::getline(in, line)) {
        // The first '=' splits the line, so a value may hold more of them.
        auto const equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto const key = trim(std::string_view{line}.substr(0, equals));
        auto const value = trim(std::string_view{line}.substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
        // An entry left by a copy of the program elsewhere would start that copy: not ours.
        if (key == "Exec") names_program = value == expected_exec || value.starts_with(expected_exec + " ");
    }
    return names_program;
}

// The entry is written anew as a whole, so a Hidden line or a false autostart flag from before
// does not survive enabling.
zorv::Expected<void> enable_login_item(std::filesystem::path const& file, std::filesystem::path const& program,
                                       std::vector<std::string> const& args)
{
    if (file.empty()) return zorv::unexpected(std::string{"no configuration folder"});
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Zorv\n"
         << "Exec=" << exec_line(argv) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Once the program is gone (a removed package), the session skips the entry instead of
    // failing to start it at every login. A string value escapes only its backslashes and line
    // breaks.
    std::string try_exec;
    // This is a path and not a command line, so spaces stay as they are and nothing is quoted,
    // unlike in Exec.
    for (char c : program.string()) {
        if (c == '\\') {
            try_exec += "\\\\";
        } else if (c == '\n') {
            try_exec += "\\n";
        } else {
            try_exec += c;
        }
    }
    text << "TryExec=" << try_exec << "\n";
    return write_file(file, text.str());
}

// Removing a file that is not there sets no error, so disabling twice succeeds.
zorv::Expected<void> disable_login_item(std::filesystem::path const& file)
{
    if (file.empty()) return {};
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return zorv::unexpected("cannot remove " + file.string() + ": " + error.message());
    return {};
}

// Writes the entry first, since GIO then loads it from that file and makes it the default for the
// scheme's type. When a later step fails, the written entry stays in place.
zorv::Expected<void> register_url_scheme(std::string const& name, std::string const& scheme,
                                         std::filesystem::path const& program, Environment const& env)
{
    auto const data = data_home(env);
    if (data.empty()) return zorv::unexpected(std::string{"no data folder"});
    auto const file = data / "applications" / (name + ".desktop");
    std::ostringstream text;
    // The "%u" is added outside `exec_line`, which would double its percent sign and turn the
    // field code for the address into plain text.
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Zorv\n"
         << "Exec=" << exec_line({program.string()}) << " %u\n"
         << "Terminal=false\n"
         << "NoDisplay=true\n"
         << "MimeType=x-scheme-handler/" << scheme << ";\n";
    if (auto written = write_file(file, text.str()); !written) return written;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info == nullptr) return zorv::unexpected("the desktop does not read " + file.string());
    GError* error = nullptr;
    auto const type = "x-scheme-handler/" + scheme;
    bool const set = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error) != FALSE;
    g_object_unref(info);
    if (!set) {
        // The text is copied out before the error that owns it is freed.
        std::string message = error != nullptr ? error->message : "cannot set the default handler";
        if (error != nullptr) g_error_free(error);
        return zorv::unexpected(std::move(message));
    }
    return {};
}

}  // namespace zorv_platform::desktop
