// The folders the program keeps its data in and the user's own known folders.
//
// Every lookup has two forms: one reads the process environment, the other takes an
// `Environment` so that tests (and callers that must not touch the real one) can pass their own.
// A lookup reads at most one small configuration file and never caches, so it can run on every
// read of a setting whose default is a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_platform {

struct Environment {
    // The value of an environment variable; nullopt when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> variable{};
    // The user's home folder from the account database; nullopt when there is none.
    std::function<std::optional<std::string>()> account_home{};

    // The environment of this process and the account it runs as.
    static Environment const& process();
};

// The user's home folder: HOME when set and not empty, else the account's home folder.
std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> home_folder(Environment const& env);

// The program's data folder ("zorv" in the user's data folder: $XDG_DATA_HOME/zorv, by
// default ~/.local/share/zorv). This form creates it (mode 0700, parents too) when it is
// missing; a failure to create it is logged and the path still returned, so that the first
// file opened there reports the reason.
std::filesystem::path data_folder();
// The path alone, nothing created.
std::filesystem::path data_folder(Environment const& env);

// The user's configuration folder: $XDG_CONFIG_HOME when it holds an absolute path, else
// ".config" in the home folder; without a home folder "./.config", relative to the current
// folder. Nothing is created.
std::filesystem::path config_folder();
std::filesystem::path config_folder(Environment const& env);

// The user's known folders.
enum class UserFolder {
    desktop,
    documents,
    downloads,
    music,
    pictures,
    videos,
};

// Where a known folder is: the user's choice in user-dirs.dirs of the configuration folder
// ($XDG_CONFIG_HOME, by default ~/.config), with $HOME expanded; else the folder of the usual
// name in the home folder ("Downloads"); else that name under the current folder
// ("./Downloads"). Nothing is created.
std::filesystem::path user_folder(UserFolder folder);
std::filesystem::path user_folder(UserFolder folder, Environment const& env);

// The user's Downloads folder; user_folder(UserFolder::downloads).
std::filesystem::path downloads_folder();
std::filesystem::path downloads_folder(Environment const& env);

}  // namespace zorv_platform
