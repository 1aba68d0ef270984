// One running program per user: the first start listens on a local socket; a later start hands
// its arguments and working folder over that socket and ends.
//
//   auto folder = SingleInstance::runtime_folder(data_folder / ".runtime-folder");
//   auto claim = SingleInstance::claim(*folder, argv_as_strings, cwd);
//   if (!claim) -> no answer (end with 1) or cannot tell (claim.error()); if (!*claim) -> handed
//   over, end with 0
//   (*claim)->on_second_start = [](auto args, auto cwd) { ... };  // main thread
//
// The lock and the socket live in a folder that only the user can enter: the arguments may carry
// passwords, and whoever listens on the socket decides what happens to them.
#pragma once

#include "platform/expected.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorv_platform::desktop {

enum class ClaimFailure {
    unavailable,  // no guard here (a folder or socket that is not ours, a system error): run without
    no_answer,    // the running program took the arguments but did not confirm them in time
};

struct ClaimError {
    ClaimFailure kind = ClaimFailure::unavailable;
    std::string message{};
};

class SingleInstance {
public:
    // How long a later start waits for the running program to confirm the hand-over. The first
    // answers from its window thread, which may be busy for a moment, never for this long.
    static constexpr std::chrono::milliseconds AnswerLimit{5000};

    // The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is this user's private
    // folder, else "zorv-<uid>" in the temporary folder, made private. When another user holds
    // that name (or it is not private), a folder with a random name is made there instead and its
    // path is kept in the file `record`, so that later starts meet in the same folder.
    static zorv::Expected<std::filesystem::path> runtime_folder(std::filesystem::path const& record);

    // The first start gets an object that listens (from the next turn of the main loop on); a later
    // start hands `args` and `cwd` to the first and gets a null pointer. The socket must belong to
    // this user and be served by a process of this user. Main thread, after init().
    static zorv::Expected<std::unique_ptr<SingleInstance>, ClaimError> claim(
        std::filesystem::path const& folder, std::vector<std::string> const& args, std::string const& cwd,
        std::chrono::milliseconds answer_limit = AnswerLimit);
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // A later start's arguments (its program path first) and working folder. Main thread.
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_start{};

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv_platform::desktop
