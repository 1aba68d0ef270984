/*
 * Opens files and folders with the desktop's default applications, shows an item in the file
 * manager, and starts a named program. Paths are turned into URIs first, because both GIO's
 * launcher and the file manager's bus interface take those. Revealing an item tries the bus and
 * falls back to opening the folder around it, while programs are spawned directly with
 * posix_spawnp. Failures come back as text in the Expected, and the opener itself keeps no state
 * between calls.
 */
#include "platform/opener.hpp"
#include "platform/linux/glib_owners.hpp"

#include "platform/blocking.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this; start_with hands it on so that the child
// inherits our environment.
extern char** environ;

namespace zorv_platform {

namespace {

std::string file_uri(std::filesystem::path const& path)
{
    glib::ObjectPtr<GFile> const file{g_file_new_for_path(path.c_str())};
    glib::Text const uri{g_file_get_uri(file.get())};
    return uri.get();
}

zorv::Expected<void> launch_default(std::filesystem::path const& path)
{
    zorv_platform::assert_may_block("call the session bus");
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(file_uri(path).c_str(), nullptr, &raw)) {
        glib::ErrorPtr const error{raw};
        // For a folder GIO's "No application is registered as handling this file" leaves a user
        // guessing which program is missing.
        std::error_code ignored;
        // The error_code form of is_directory does not throw; a path that cannot be examined
        // counts as no folder and keeps GIO's own message.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) &&
            std::filesystem::is_directory(path, ignored)) {
            return zorv::unexpected(std::string{NoFileManager});
        }
        return zorv::unexpected(std::string{error ? error->message : "cannot open the file"});
    }
    return {};
}

// The file manager's interface on the session bus; a failure is the bus's text.
zorv::Expected<void> show_items(std::filesystem::path const& path)
{
    zorv_platform::assert_may_block("call the session bus");
    GError* raw = nullptr;
    // This is GIO's shared connection, so the owner drops our reference and does not close it.
    glib::ObjectPtr<GDBusConnection> const bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)};
    if (!bus) {
        glib::ErrorPtr const error{raw};
        return zorv::unexpected(std::string{error ? error->message : "no session bus"});
    }
    auto const uri = file_uri(path);
    // The "^as" format reads the array up to its null entry, so the terminator is required.
    char const* uris[] = {uri.c_str(), nullptr};
    // Five seconds: a file manager that is slow to start still answers, a hung one does not hold
    // the caller for the bus's default 25 s.
    constexpr int TimeoutMs = 5'000;
    GVariant* const answer = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, TimeoutMs, nullptr, &raw);
    // raw is filled only when the call fails, and is owned from here on. On success the answer's
    // content is not read, merely released.
    if (answer == nullptr) {
        glib::ErrorPtr const error{raw};
        return zorv::unexpected(std::string{error ? error->message : "the file manager did not answer"});
    }
    g_variant_unref(answer);
    return {};
}

class SystemOpener final : public Opener {
public:
    zorv::Expected<void> open_path(std::filesystem::path const& path) override { return launch_default(path); }

    bool opens_folders() override
    {
        // FALSE also accepts a handler that does not support URIs.
        glib::ObjectPtr<GAppInfo> const handler{g_app_info_get_default_for_type("inode/directory", FALSE)};
        return handler != nullptr;
    }

    zorv::Expected<void> reveal(std::filesystem::path const& path) override
    {
        // The bus error is dropped here, so a caller sees only the fallback's result. For
        // "/music/a.ogg" the fallback opens "/music" without selecting the file.
        if (show_items(path)) {
            return {};
        }
        return launch_default(path.parent_path());
    }

    // Starts the program in a session of its own, so it is detached from our terminal. Success
    // means that it was started; how it exits later is not reported.
    zorv::Expected<void> start_with(std::string const& program, std::vector<std::string> const& arguments) override
    {
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        // A player writes its chatter to the terminal it was given; we give it none.
        posix_spawn_file_actions_t files;
        ::posix_spawn_file_actions_init(&files);
        ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // argv needs writable char pointers and arguments is const, so the words are copied. The
        // program's name goes first, as argv[0].
        std::vector<std::string> words;
        words.reserve(arguments.size() + 1);
        words.push_back(program);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        // The pointers are taken only once words is complete: a later reallocation would move the
        // strings and leave them dangling.
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawnp returns the error number instead of setting errno, and searches PATH when
        // the name has no slash.
        int const failed = ::posix_spawnp(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&files);
        ::posix_spawnattr_destroy(&attributes);
        if (failed != 0) {
            // For a bare name such as "player", ENOENT means the PATH search found nothing;
            // "/opt/player" gets the system's text instead.
            if (failed == ENOENT && program.find('/') == std::string::npos) {
                return zorv::unexpected(std::string{"program not found"});
            }
            return zorv::unexpected(os_error_text(failed));
        }
        // Nobody waits for the program, but an unwaited child would stay behind as a zombie.
        std::thread{[pid] {
            // The thread lasts as long as the program runs and holds pid by value, since
            // start_with has returned by then. A wait broken by a signal is repeated.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }}.detach();
        return {};
    }
};

}  // namespace

Opener& system_opener()
{
    // Built on the first call and shared by all callers, who must not delete it.
    static SystemOpener opener;
    return opener;
}

}  // namespace zorv_platform
