// File and folder choosers as GTK native choosers (the desktop portal's when there is one), shown
// without blocking the loop; addresses open through GIO's default handler for their scheme.
#include "platform/desktop/file_dialog.hpp"

#include "platform/linux/desktop/native.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace zorv_platform::desktop {
namespace {

// What one shown chooser needs until its answer: made in `choose_files`, freed in `on_response`.
// It holds the only reference this code keeps to the chooser.
struct Open {
    GtkFileChooserNative* chooser;
    std::function<void(std::vector<std::string>)> done;
};

// GTK hands over both the list and its strings: each name is copied and freed in the loop, and the
// list's links go afterwards.
std::vector<std::string> chosen(GtkFileChooser* chooser)
{
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* at = files; at != nullptr; at = at->next) {
        paths.emplace_back(static_cast<char const*>(at->data));
        g_free(at->data);
    }
    g_slist_free(files);
    return paths;
}

// Any answer but "accept" gives an empty list, so the caller hears about a cancelled dialog as
// well.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* open = static_cast<Open*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen(GTK_FILE_CHOOSER(dialog));
    // The callback is moved out and runs last, once the chooser and its record are gone, so it may
    // open another dialog.
    auto done = std::move(open->done);
    g_object_unref(open->chooser);
    delete open;
    if (done) done(std::move(paths));
}

gboolean passes_programs(GtkFileFilterInfo const* info, gpointer)
{
    return info->filename != nullptr && is_program_file(info->filename) ? TRUE : FALSE;
}

// A filter for programs tests each file instead of its name, because programs here are known by
// their execute permission and not by an ending.
void add_filters(GtkFileChooser* chooser, std::vector<FileFilter> const& filters)
{
    for (auto const& filter : filters) {
        GtkFileFilter* made = gtk_file_filter_new();
        gtk_file_filter_set_name(made, filter.name.c_str());
        if (names_programs(filter)) {
            gtk_file_filter_add_custom(made, GTK_FILE_FILTER_FILENAME, passes_programs, nullptr, nullptr);
            gtk_file_chooser_add_filter(chooser, made);
            continue;
        }
        for (auto const& extension : filter.extensions) {
            // "zip" gives the patterns "*.zip" and "*.ZIP"; "*" has no upper-case form and is
            // added once.
            std::string const pattern = extension == "*" ? "*" : "*." + extension;
            gtk_file_filter_add_pattern(made, pattern.c_str());
            // Upper-case names match too, as they do on file systems that ignore case.
            std::string upper = pattern;
            for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
            if (upper != pattern) gtk_file_filter_add_pattern(made, upper.c_str());
        }
        gtk_file_chooser_add_filter(chooser, made);  // takes the filter
    }
}

}  // namespace

// Only a lone "exe", in any case, counts; a list of "exe" and "msi" is matched by name patterns.
bool names_programs(FileFilter const& filter)
{
    return filter.extensions.size() == 1 && g_ascii_strcasecmp(filter.extensions.front().c_str(), "exe") == 0;
}

// The check for a regular file is needed because folders usually carry the execute permission too.
// `stat` follows links, so a link to a program passes.
bool is_program_file(std::string const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Returns as soon as the chooser is shown; `done` runs later from the main loop, with the chosen
// paths.
void choose_files(WebWindow* parent, FileDialog const& dialog, std::function<void(std::vector<std::string>)> done)
{
    using Kind = FileDialog::Kind;
    bool const save = dialog.kind == Kind::save_file;
    bool const folders = dialog.kind == Kind::open_folder || dialog.kind == Kind::open_folders;
    GtkFileChooserAction const action = save      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), NativeAccess::window(parent), action, nullptr, nullptr);
    auto* file_chooser = GTK_FILE_CHOOSER(chooser);
    // Without a parent there is no window to block, so the chooser is not modal.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr ? TRUE : FALSE);
    gtk_file_chooser_set_select_multiple(
        file_chooser, dialog.kind == Kind::open_files || dialog.kind == Kind::open_folders ? TRUE : FALSE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    if (!folders) add_filters(file_chooser, dialog.filters);
    if (!dialog.default_path.empty()) {
        std::filesystem::path const start{dialog.default_path};
        std::error_code error;
        // An existing folder is where the chooser starts. Otherwise the path is taken as a file:
        // saving to /home/u/a.zip starts in /home/u with "a.zip" filled in, while the other kinds
        // use just the parent folder, and only if it exists.
        if (std::filesystem::is_directory(start, error)) {
            gtk_file_chooser_set_current_folder(file_chooser, start.c_str());
        } else if (save) {
            if (start.has_parent_path()) gtk_file_chooser_set_current_folder(file_chooser, start.parent_path().c_str());
            gtk_file_chooser_set_current_name(file_chooser, start.filename().c_str());
        } else if (start.has_parent_path() && std::filesystem::is_directory(start.parent_path(), error)) {
            gtk_file_chooser_set_current_folder(file_chooser, start.parent_path().c_str());
        }
    }
    // From here the record belongs to the "response" handler, which deletes it.
    auto* open = new Open{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// With a parent window, the launch context carries that window's display to the program being
// started; without one GIO launches with no context.
zorv::Expected<void> open_address(WebWindow* parent, std::string const& address)
{
    GError* error = nullptr;
    GdkAppLaunchContext* context = nullptr;
    if (auto* window = NativeAccess::window(parent)) {
        context = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window)));
    }
    gboolean const opened = g_app_info_launch_default_for_uri(
        address.c_str(), context != nullptr ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &error);
    if (context != nullptr) g_object_unref(context);
    if (opened != FALSE) return {};
    std::string message = error != nullptr ? error->message : "no program opens this address";
    if (error != nullptr) g_error_free(error);
    return zorv::unexpected(std::move(message));
}

}  // namespace zorv_platform::desktop
