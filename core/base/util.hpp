// The shared rules by which files are named on the local disk, and the small text rules they
// rest on. Every place that turns outside text into a file name passes it through
// `sanitize_file_name`; a partial file is always `part_path` of its target; when the target is
// already taken, `free_file_path` finds the name to use instead.
//
// The name rules are Windows' rules kept as portable text rules: the same names are refused on
// every platform, so a download list moves between systems unchanged. Paths are compared with
// their letter case significant, as the file systems here compare them.
//
// Texts are UTF-8. None of these functions fails: every input yields a result.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace zorv_core::util {

// ---------------------------------------------------------------------------------------------
// Text rules

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// True for the format characters that show nothing yet change how the text around them shows or
// reads: the bidirectional controls and marks (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F,
// U+061C), the soft hyphen, the zero-width space, word joiner and no-break space, the invisible
// operators, the deprecated format controls, the interlinear annotation marks, tag characters and
// the like. The zero-width joiner and non-joiner are not among them: scripts and emoji need them.
bool is_invisible_format(char32_t c);
// The text without White_Space code points at either end.
std::string_view trim_white_space(std::string_view text);
// The text without the ASCII white space (space, tab, LF, VT, FF, CR) at either end: the
// trimming that protocol fields such as HTTP header values take, where Unicode spaces are data.
std::string_view trim_spaces(std::string_view text);
// A decimal number that is the whole text: ASCII digits only (no sign, no white space), at least
// one. None for anything else and for a value that `T` cannot hold: too large is refused, never
// wrapped or clamped, and leading zeros are read as zeros.
template <class T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) std::optional<T> parse_digits(std::string_view text)
{
    T value{};
    auto const* const end = text.data() + text.size();
    // For an unsigned type from_chars takes no sign and no space, so "stopped at the end without
    // an error" means digits only.
    auto const [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}
// An unsigned decimal number, with an optional leading "+" and ASCII white space around it;
// none for anything else, a value past 64 bits included. How protocol fields are read.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
// True when every byte is visible ASCII, a space or a tab: a protocol value that can be taken
// as text without decoding.
bool visible_ascii(std::string_view text);
// True when the text holds a code point that is not White_Space.
bool has_non_white_space(std::string_view text);
// The text with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The two alphabets of base64 (RFC 4648): "+/" for the 62nd and 63rd letters, or "-_".
enum class Base64Alphabet { standard, url_safe };
// The bytes of base64 text, read strictly so that one byte string has exactly one encoding:
// nothing outside the alphabet, no set bits in the unused low bits of the last letter, and the
// closing '=' present, or with `padding_optional` either present or left off. None otherwise.
std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                         bool padding_optional = false);
// One code point read from UTF-8 text.
struct Utf8Char {
    char32_t code_point = 0;  // U+FFFD when not valid
    std::size_t length = 1;   // bytes taken; for an ill-formed sequence, its maximal subpart
    bool valid = false;
};
// Decodes the code point that starts at byte `at` (which must be inside the text). An
// ill-formed sequence takes its maximal subpart, the longest prefix that could still begin a
// well-formed sequence and at least one byte: the unit that a lossy reading turns into one
// U+FFFD, as the WHATWG Encoding Standard's decoder does.
Utf8Char decode_utf8(std::string_view text, std::size_t at);
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes read as UTF-8, each maximal ill-formed sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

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

// `"` `*` `/` `:` `<` `>` `?` `\` `|`, the characters below U+0020 and U+007F become `_`.
std::string replace_forbidden_chars(std::string_view text);
// A name that Windows accepts as one path component, at most `MaxFileNameBytes` long, never
// empty, never a reserved device name, never ending in a dot or space or starting with a dot,
// and holding no invisible format character (`is_invisible_format`; they are removed, so that a
// right-to-left override cannot make "\u202Egpj.exe" show as "exe.jpg").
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
// Whether `path` may be given to the download `leave_out`: nothing is at the path, nothing is
// at its partial path, and no other download targets it. Runs in that order and stops at the
// first test that fails. A path whose entry cannot be read counts as having nothing there.
bool is_free_path(DownloadTargets const& downloads, std::uint64_t leave_out, std::filesystem::path const& path);
// A free target path in `folder` for `name`: the name itself, else "stem (n).ext" for the
// first free n from 1 to 9999 (extension lower-cased), else the name behind 8 random
// hexadecimal digits and "-", untested.
std::filesystem::path free_file_path(DownloadTargets const& downloads, std::uint64_t own_id,
                                     std::filesystem::path const& folder, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Identifiers

// `count` random bytes from the system's generator, written as 2 * count lower-case hex digits
// (each byte high nibble first). Every random identifier and token comes from here.
std::string random_hex(std::size_t count);

// ---------------------------------------------------------------------------------------------
// Patterns

// Whether the whole text matches the pattern, both fully lower-cased (Unicode, root locale).
// `*` stands for any run of characters, the empty one included; `?` for exactly one.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace zorv_core::util
