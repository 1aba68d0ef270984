// Handing a download's file to the desktop: open it with its default program, show it selected
// in the file manager, or start a program the user chose with the file (or the addresses it is to
// play) as its arguments.
//
// Callers take an Opener by reference, so tests give a recording one; the program gives
// system_opener(). None of these waits for the program it starts.
//
//   if (auto opened = opener.open_path(target); !opened) return fail(opened.error());
#pragma once

#include "platform/expected.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_platform {

// The refusal of a reveal, or of opening a folder, on a desktop where no program opens folders.
inline constexpr std::string_view NoFileManager =
    "no file manager is registered to open folders; install one, or open the folder yourself";

class Opener {
public:
    virtual ~Opener() = default;

    // Opens the file or folder with the desktop's default handler for its type. The target itself
    // is never executed, also when it is a program.
    virtual zorv::Expected<void> open_path(std::filesystem::path const& path) = 0;
    // Shows the file selected in its folder in the file manager; when no file manager answers,
    // opens the folder that holds it. Fails with `NoFileManager` when nothing can open folders.
    virtual zorv::Expected<void> reveal(std::filesystem::path const& path) = 0;
    // Starts `program` (a path, or a bare name looked up in PATH) with `arguments`, each one argv
    // entry with no shell between, inheriting our environment and working folder; its standard
    // input and output go to /dev/null. The child gets a session of its own, so it outlives us,
    // and is reaped when it ends. A bare name found nowhere fails with "program not found"; any
    // other failure with the system's text.
    virtual zorv::Expected<void> start_with(std::string const& program, std::vector<std::string> const& arguments) = 0;
    // Whether the desktop has a program that opens folders (a file manager), so that offering to
    // open one makes sense.
    virtual bool opens_folders() { return true; }
};

// The desktop's own: GIO's default handlers, the file manager's ShowItems on the session bus,
// posix_spawnp.
Opener& system_opener();

}  // namespace zorv_platform
