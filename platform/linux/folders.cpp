/*
 * Finds the user's home, data, configuration and named folders from environment variables, the
 * account database and user-dirs.dirs. The folder functions come in two forms: one takes an
 * Environment whose lookups the caller supplies, the other passes the process's own. The home
 * folder is resolved first and the other answers build on it; without one they fall back to a path
 * under the current directory, so only home_folder can come back empty. Of all of them, only
 * data_folder without arguments creates anything on disk.
 */
#include "platform/folders.hpp"

#include "platform/files.hpp"
#include "platform/log.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace zorv_platform {

namespace fs = std::filesystem;

namespace {

// user-dirs.dirs holds a few short lines; anything far larger is not that file.
constexpr std::size_t MaxUserDirsSize = 64 * 1024;

std::optional<std::string> process_variable(std::string_view name)
{
    // getenv needs a terminated name; the names asked for are short literals.
    std::string const key{name};
    // A variable that is set but empty comes back as an empty string, not as nullopt; callers pass
    // the result through non_empty or absolute_variable to treat both alike.
    if (char const* value = std::getenv(key.c_str())) {
        return std::string{value};
    }
    return std::nullopt;
}

std::optional<std::string> process_account_home()
{
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, so the buffer then starts at 1024 bytes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int const rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles, 1024 to 2048 and so on. Once
        // it has reached 1 MiB, ERANGE falls through to the failure test below, which ends the
        // loop.
        if (rc == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user id without an account entry gives rc 0 and a null found, so the return code alone
        // does not tell success.
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // pw_dir points into buffer, so the text is copied out before the buffer goes.
        return std::string{found->pw_dir};
    }
}

std::optional<std::string> non_empty(std::optional<std::string> value)
{
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

// An XDG base-folder variable counts only when it holds an absolute path; a relative one is
// invalid and ignored, as the base-directory rules say.
std::optional<fs::path> absolute_variable(Environment const& env, std::string_view name)
{
    auto value = non_empty(env.variable(name));
    // Indexing [0] relies on non_empty having turned an empty string into nullopt.
    if (!value || (*value)[0] != '/') {
        return std::nullopt;
    }
    return fs::path{*value};
}

// Both views refer to string literals, so a KnownFolder can be copied and kept freely.
struct KnownFolder {
    std::string_view key;       // the name in user-dirs.dirs: XDG_{key}_DIR
    std::string_view fallback;  // the usual folder name in the home folder
};

KnownFolder known(UserFolder folder)
{
    switch (folder) {
    case UserFolder::desktop: return {"DESKTOP", "Desktop"};
    case UserFolder::documents: return {"DOCUMENTS", "Documents"};
    // The key is singular while the folder name is plural.
    case UserFolder::downloads: return {"DOWNLOAD", "Downloads"};
    case UserFolder::music: return {"MUSIC", "Music"};
    case UserFolder::pictures: return {"PICTURES", "Pictures"};
    case UserFolder::videos: return {"VIDEOS", "Videos"};
    }
    // Reached only by a value outside the cases above; it is treated as downloads.
    return {"DOWNLOAD", "Downloads"};
}

std::string_view skip_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    return s;
}

// Removes prefix from the front of s when it is there and leaves s alone otherwise. An s shorter
// than prefix simply compares unequal, since substr clamps its length.
bool consume(std::string_view& s, std::string_view prefix)
{
    if (s.substr(0, prefix.size()) != prefix) {
        return false;
    }
    s.remove_prefix(prefix.size());
    return true;
}

// One line of user-dirs.dirs: XDG_{key}_DIR="$HOME/rest" or XDG_{key}_DIR="/absolute". The file
// is shell syntax, but only this form is written to it; other lines are not ours to read.
std::optional<fs::path> parse_user_dir_line(std::string_view line, std::string_view key,
                                            std::optional<fs::path> const& home)
{
    line = skip_blanks(line);
    // With the key MUSIC only XDG_MUSIC_DIR passes; comment lines and other keys stop here.
    if (!consume(line, "XDG_") || !consume(line, key) || !consume(line, "_DIR")) {
        return std::nullopt;
    }
    line = skip_blanks(line);
    if (!consume(line, "=")) {
        return std::nullopt;
    }
    line = skip_blanks(line);
    if (!consume(line, "\"")) {
        return std::nullopt;
    }
    std::string value;
    bool relative_to_home = false;
    if (consume(line, "$HOME")) {
        if (!line.empty() && line.front() != '/' && line.front() != '"') {
            return std::nullopt;  // "$HOMEx" is another variable
        }
        relative_to_home = true;
    } else if (line.empty() || line.front() != '/') {
        return std::nullopt;
    }
    bool closed = false;
    while (!line.empty()) {
        char c = line.front();
        line.remove_prefix(1);
        // Whatever follows the closing quote is ignored, such as a carriage return or a trailing
        // comment.
        if (c == '"') {
            closed = true;
            break;
        }
        // A backslash makes the next character literal, so \" adds a quote to the value instead of
        // ending it. This works because the quote test above has already run for this round.
        if (c == '\\' && !line.empty()) {
            c = line.front();
            line.remove_prefix(1);
        }
        value.push_back(c);
    }
    if (!closed) {
        return std::nullopt;
    }
    // "/data//" becomes "/data", while a lone "/" stays as the root.
    while (value.size() > 1 && value.back() == '/') {
        value.pop_back();
    }
    if (!relative_to_home) {
        return fs::path{value};
    }
    if (!home) {
        return std::nullopt;
    }
    // "$HOME" leaves an empty value and "$HOME/" leaves "/"; both mean the home folder itself.
    if (value.empty() || value == "/") {
        return *home;
    }
    auto base = home->native();
    if (base.ends_with('/')) {
        base.pop_back();  // HOME="/" joins "/Downloads", not "//Downloads"
    }
    // The strings are joined because value starts with '/': the path operator / would take it as
    // absolute and drop the home folder. "/home/ann" and "/Music" give "/home/ann/Music".
    return fs::path{base + value};
}

// The configuration folder when the environment names one or has a home folder.
std::optional<fs::path> named_config_folder(Environment const& env, std::optional<fs::path> const& home)
{
    if (auto config = absolute_variable(env, "XDG_CONFIG_HOME")) {
        return config;
    }
    if (home) {
        return *home / ".config";
    }
    return std::nullopt;
}

// Looks the key up in user-dirs.dirs. A missing file, no usable line and no configuration folder
// all give nullopt, so the caller needs just one fallback.
std::optional<fs::path> configured_user_folder(std::string_view key, Environment const& env,
                                               std::optional<fs::path> const& home)
{
    auto const config = named_config_folder(env, home);
    if (!config) {
        return std::nullopt;
    }
    std::ifstream file{*config / "user-dirs.dirs", std::ios::binary};
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    text.resize(MaxUserDirsSize);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the stream's fail bit, so gcount, not the stream state,
    // tells how much arrived. A longer file is cut at the limit, not refused.
    text.resize(static_cast<std::size_t>(file.gcount()));

    std::optional<fs::path> found;
    std::string_view rest{text};
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto const line = rest.substr(0, end);
        // The last line may lack a newline. npos + 1 would wrap to 0 and start over from the same
        // text, so that case ends the loop explicitly.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (auto path = parse_user_dir_line(line, key, home)) {
            found = std::move(path);  // the shell would keep the last assignment
        }
    }
    return found;
}

}  // namespace

Environment const& Environment::process()
{
    static Environment const instance{
        .variable = process_variable,
        .account_home = process_account_home,
    };
    return instance;
}

std::optional<fs::path> home_folder() { return home_folder(Environment::process()); }

// HOME is taken as it stands, even when relative, unlike the XDG variables. The account database
// is asked only when HOME is unset or empty.
std::optional<fs::path> home_folder(Environment const& env)
{
    if (auto home = non_empty(env.variable("HOME"))) {
        return fs::path{*home};
    }
    // account_home may be left unset in an Environment; variable is called without such a test and
    // must be set.
    if (auto home = non_empty(env.account_home ? env.account_home() : std::nullopt)) {
        return fs::path{*home};
    }
    return std::nullopt;
}

fs::path data_folder()
{
    auto folder = data_folder(Environment::process());
    // A failure to create the folder is only logged. The path is returned anyway, so callers meet
    // the problem when they use it.
    if (auto made = create_private_folder(folder); !made) {
        static auto const log = zorv::log::target("zorv_platform::folders");
        log->error("{}", made.error());
    }
    return folder;
}

fs::path data_folder(Environment const& env)
{
    // XDG_DATA_HOME="/data" gives "/data/zorv".
    if (auto data = absolute_variable(env, "XDG_DATA_HOME")) {
        return *data / "zorv";
    }
    if (auto home = home_folder(env)) {
        return *home / ".local" / "share" / "zorv";
    }
    return fs::path{"."} / ".local" / "share" / "zorv";
}

fs::path config_folder() { return config_folder(Environment::process()); }

// Returns the shared configuration folder itself, with no "zorv" part added, unlike data_folder.
fs::path config_folder(Environment const& env)
{
    if (auto config = named_config_folder(env, home_folder(env))) {
        return *config;
    }
    return fs::path{"."} / ".config";
}

fs::path user_folder(UserFolder folder) { return user_folder(folder, Environment::process()); }

fs::path user_folder(UserFolder folder, Environment const& env)
{
    auto const [key, fallback] = known(folder);
    auto const home = home_folder(env);
    // The user's own setting wins, then the usual name under home, then the same name under the
    // current directory. The one home value serves both "$HOME" in the file and the fallback.
    if (auto configured = configured_user_folder(key, env, home)) {
        return *configured;
    }
    if (home) {
        return *home / fallback;
    }
    return fs::path{"."} / fallback;
}

fs::path downloads_folder() { return user_folder(UserFolder::downloads); }

fs::path downloads_folder(Environment const& env) { return user_folder(UserFolder::downloads, env); }

}  // namespace zorv_platform
