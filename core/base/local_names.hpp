// The shared rules by which files are named on the local disk. Every place that turns outside
// text into a file name passes it through `sanitize_file_name`; a partial file is always
// `part_path` of its target; when the target is already taken, `free_file_path` finds the name
// to use instead.
//
// The name rules are Windows' rules kept as portable text rules: the same names are refused on
// every platform, so a download list moves between systems unchanged. Paths are compared with
// their letter case significant, as the file systems here compare them.
//
// Texts are UTF-8. None of these functions fails: every input yields a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorv_core::local_names {

// ---------------------------------------------------------------------------------------------
// File names

// What a name becomes when sanitising leaves nothing of it.
inline constexpr std::string_view FallbackFileName = "download";
// The longest file name, in UTF-8 bytes, that `sanitize_file_name` gives.
inline constexpr std::size_t MaxFileNameBytes = 200;
// Appended to a target path to name its partial file.
inline constexpr std::string_view PartSuffix = ".zorvpart";
// Appended to a target path to name a stream download's work folder.
inline constexpr std::string_view WorkFolderSuffix = ".zorvpart.d";

// `"` `*` `/` `:` `<` `>` `?` `\` `|`, the controls (C0 below U+0020, U+007F, C1 from U+0080 to
// U+009F) and the line and paragraph separators U+2028 and U+2029 become `_`, one for each
// character. Bytes that are not UTF-8 stay as they are.
std::string replace_forbidden_chars(std::string_view text);
// A name that Windows accepts as one path component, at most `MaxFileNameBytes` long, never
// empty, never a reserved device name, never ending in a dot or space or starting with a dot,
// and holding no invisible character (`text::is_invisible_format`: they are removed, so that a
// right-to-left override cannot make "\u202Egpj.exe" show as "exe.jpg", and a Hangul filler
// cannot make two names that read alike). Every name that reaches the disk passes here: a
// server's, a page's, an address's and one the user typed.
std::string sanitize_file_name(std::string_view name);
// The extension of the last component (after the last `/` or `\`), without its dot and with
// A-Z lower-cased; empty when there is none (no dot, or a dot only at either end).
std::string file_extension(std::string_view path_or_name);

// ---------------------------------------------------------------------------------------------
// Paths

// The partial file of a target: its path text followed by ".zorvpart".
std::filesystem::path part_path(std::filesystem::path const& target);
// The folder joined with a name by "/", with none added when the folder already ends in one.
// The name is appended as text, so it never replaces the folder.
std::filesystem::path join_path(std::filesystem::path const& folder, std::string_view name);
// Whether two paths name the same path, compared component by component with the letter case
// significant: repeated separators, a final separator and "." components make no difference.
// The disk is not consulted.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b);
// The text that `same_path` compares: equal for two paths exactly when `same_path` holds, so it
// may key a table of paths.
std::string path_key(std::filesystem::path const& path);
std::string path_key(std::string_view text);
// The key of `join_path(folder, name)`, without making the path.
std::string path_key(std::string_view folder, std::string_view name);

// Whether anything is at the path: a file, a folder, a link (not followed, so a dangling link
// counts). An entry that cannot be read counts as nothing.
bool entry_exists(std::filesystem::path const& path);

// What the free-path search needs of the download manager. The manager implements it; it must
// be callable without the manager's downloads lock held, and takes that lock by itself.
class DownloadTargets {
public:
    // No download is left out of the test.
    static constexpr std::uint64_t NoDownload = 0;

    // Whether some unfinished download other than `leave_out` will write to `path`: its folder
    // and file name, joined, equal the path under `same_path`.
    virtual bool path_in_use(std::uint64_t leave_out, std::filesystem::path const& path) const = 0;

protected:
    ~DownloadTargets() = default;
};

// Whether something other than a regular file sits at `path`: a symbolic link (followed or not),
// a folder, a FIFO, a device. The program never writes a file of its own over such an entry.
bool is_foreign_entry(std::filesystem::path const& path);

// The highest number a free name is given before the random prefix takes over.
inline constexpr int MaxNameNumber = 9999;

// Whether `path` may be given to the download `leave_out`: nothing is at the path, nothing is
// at its partial path, and no other download targets it. Runs in that order and stops at the
// first test that fails. A path whose entry cannot be read counts as having nothing there.
bool is_free_path(DownloadTargets const& downloads, std::uint64_t leave_out, std::filesystem::path const& path);
// A free target path in `folder` for `name`: the name itself, else "stem (n).ext" for the
// first free n from 1 to `MaxNameNumber` (extension lower-cased), else the name behind 8 random
// hexadecimal digits and "-", untested.
std::filesystem::path free_file_path(DownloadTargets const& downloads, std::uint64_t own_id,
                                     std::filesystem::path const& folder, std::string_view name);
// The free target path for a download whose own name `name` was found taken as its file moved
// there. A name that `free_file_path` numbered ("report (1).bin") goes on in the numbers of the
// name it was made from, so the next one is "report (2).bin" and never "report (1) (1).bin"; the
// unnumbered name is not tried again, since it was taken when the number was chosen. Any other
// name is searched as `free_file_path` searches it.
std::filesystem::path next_free_path(DownloadTargets const& downloads, std::uint64_t own_id,
                                     std::filesystem::path const& folder, std::string_view name);

}  // namespace zorv_core::local_names
