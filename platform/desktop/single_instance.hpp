// One running program per user: the first start listens on a local socket; a later start hands
// its arguments and working folder over that socket and ends.
//
//   auto claim = SingleInstance::claim(runtime_folder, argv_as_strings, cwd);
//   if (!claim) -> cannot tell (claim.error()); if (!*claim) -> handed over, end with 0
//   (*claim)->on_second_start = [](auto args, auto cwd) { ... };  // main thread
//
// The lock and the socket live in the user's runtime folder ($XDG_RUNTIME_DIR), which only the
// user can enter.
#pragma once

#include "platform/expected.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorv_platform::desktop {

class SingleInstance {
public:
    // The runtime folder to use: $XDG_RUNTIME_DIR, else a private folder under the temporary one.
    static std::filesystem::path runtime_folder();

    // The first start gets an object that listens (from the next turn of the main loop on); a later
    // start hands `args` and `cwd` to the first and gets a null pointer. Main thread, after init().
    static zorv::Expected<std::unique_ptr<SingleInstance>> claim(std::filesystem::path const& folder,
                                                                 std::vector<std::string> const& args,
                                                                 std::string const& cwd);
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
