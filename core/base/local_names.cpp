#include "core/base/local_names.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zorv_core::local_names {

namespace fs = std::filesystem;

namespace {

// The 32 device names Windows reserves in any folder, with or without an extension. The last
// three of the COM and LPT families end in the superscript digits U+00B9, U+00B2, U+00B3.
constexpr std::array<std::string_view, 32> ReservedDeviceNames = {
    "CON",         "PRN",         "AUX",         "NUL",  "CONIN$", "CONOUT$",     "COM0",        "COM1",
    "COM2",        "COM3",        "COM4",        "COM5", "COM6",   "COM7",        "COM8",        "COM9",
    "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT0", "LPT1",   "LPT2",        "LPT3",        "LPT4",
    "LPT5",        "LPT6",        "LPT7",        "LPT8", "LPT9",   "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3",
};

// Whether Windows would take the name for a device: its stem (the text before the first dot),
// without the spaces at its end and with A-Z upper-cased, is one of the reserved names.
bool is_reserved_device_name(std::string_view name)
{
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return std::find(ReservedDeviceNames.begin(), ReservedDeviceNames.end(), upper) != ReservedDeviceNames.end();
}

// Cuts a name longer than the limit to at most `MaxFileNameBytes`, removing whole code points.
// A short extension (1 to 12 bytes) survives in lower case; a longer one is cut with the rest.
// Dots and white space where the cut falls go too: Windows drops dots and spaces from the end of
// a name, and a name made safe again would lose the white space, so a safe name stays as it is.
std::string cap_file_name(std::string name)
{
    if (name.size() <= MaxFileNameBytes) {
        return name;
    }
    std::string const extension = file_extension(name);
    std::string suffix;
    if (!extension.empty() && extension.size() <= 12) {
        suffix = "." + extension;
    }
    std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
    std::size_t const budget = MaxFileNameBytes - suffix.size();
    std::size_t end = stem.size();
    while (end > budget) {
        end = text::previous_boundary(stem, end);
    }
    while (end > 1) {
        std::size_t const start = text::previous_boundary(stem, end);
        auto const last = text::decode_utf8(stem, start);
        bool const dropped = last.code_point == '.' || text::is_white_space(last.code_point);
        if (start == 0 || !last.valid || !dropped) {
            break;
        }
        end = start;
    }
    return std::string(stem.substr(0, end)) + suffix;
}

// The components that decide whether two paths are the same: the root, then every name,
// leaving out empty components (repeated or final separators) and ".".
std::vector<std::string_view> path_components(std::string const& text)
{
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '/') {
        parts.emplace_back("/");
    }
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        std::string_view const part = rest.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

bool entry_exists(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

// ---------------------------------------------------------------------------------------------
// File names

std::string replace_forbidden_chars(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char const c = text[at];
        auto const b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            // The C1 controls (one of them, U+009B, starts a terminal's escape sequence as ESC [
            // does) and the line and paragraph separators break a listing as the C0 ones do.
            auto const d = text::decode_utf8(text, at);
            auto const cp = d.code_point;
            bool const control = d.valid && ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029);
            if (control) {
                out.push_back('_');
            } else {
                out.append(text.substr(at, d.length));
            }
            at += d.length;
            continue;
        }
        bool const forbidden = b < 0x20 || b == 0x7F || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
                               c == '>' || c == '?' || c == '\\' || c == '|';
        out.push_back(forbidden ? '_' : c);
        ++at;
    }
    return out;
}

namespace {

// The text (valid UTF-8) without its invisible format characters.
std::string without_invisible_format(std::string text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto const d = text::decode_utf8(text, at);
        if (!text::is_invisible_format(d.code_point)) out.append(text, at, d.length);
        at += d.length;
    }
    return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view name)
{
    // Names are UTF-8 text; a stray byte would otherwise survive into the record and the disk.
    // The invisible controls go before anything is trimmed: one between dots or spaces would
    // otherwise keep them from going.
    std::string const safe = replace_forbidden_chars(without_invisible_format(text::utf8_lossy(name)));
    // Until nothing changes: taking the dots off can bare white space (". .name").
    std::string_view rest = safe;
    for (std::size_t before = std::string_view::npos; before != rest.size();) {
        before = rest.size();
        rest = text::trim_white_space(rest);
        while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) {
            rest.remove_suffix(1);
        }
        while (!rest.empty() && rest.front() == '.') {
            rest.remove_prefix(1);
        }
    }
    if (rest.empty()) {
        return std::string(FallbackFileName);
    }
    // Capped before the device names are looked at: the cut can leave one ("CON" and a long
    // run of spaces). Built by reserve and append: g++ 12 at -O3 takes assigning "_" and then
    // appending for an overlapping copy (-Wrestrict, GCC bug 105329).
    std::string capped = cap_file_name(std::string(rest));
    if (!is_reserved_device_name(capped)) {
        return capped;
    }
    std::string result;
    result.reserve(capped.size() + 1);
    result.push_back('_');
    result.append(capped);
    return cap_file_name(std::move(result));
}

std::string file_extension(std::string_view path_or_name)
{
    std::string_view name = path_or_name;
    if (auto const separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
        name.remove_prefix(separator + 1);
    }
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return text::ascii_lower(name.substr(dot + 1));
}

// ---------------------------------------------------------------------------------------------
// Paths

fs::path part_path(fs::path const& target) { return fs::path(target.native() + std::string(PartSuffix)); }

fs::path join_path(fs::path const& folder, std::string_view name)
{
    std::string text = folder.native();
    if (!text.empty() && text.back() != '/') {
        text += '/';
    }
    text += name;
    return fs::path(std::move(text));
}

bool same_path(fs::path const& a, fs::path const& b)
{
    return path_components(a.native()) == path_components(b.native());
}

std::string path_key(std::string_view text)
{
    // A name never holds the separator and is never empty, so joining the names with it keeps
    // them apart; the root stays in front as its own "/". No list of parts is made: this runs
    // for every download of a list as it loads.
    std::string key;
    key.reserve(text.size());
    if (!text.empty() && text.front() == '/') {
        key += '/';
    }
    bool first = true;
    while (!text.empty()) {
        auto const slash = text.find('/');
        std::string_view const part = text.substr(0, slash);
        if (!part.empty() && part != ".") {
            if (!first) {
                key += '/';
            }
            key += part;
            first = false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        text.remove_prefix(slash + 1);
    }
    return key;
}

std::string path_key(fs::path const& path) { return path_key(std::string_view{path.native()}); }

std::string path_key(std::string_view folder, std::string_view name)
{
    std::string text{folder};
    if (!text.empty() && text.back() != '/') {
        text += '/';
    }
    text += name;
    return path_key(std::string_view{text});
}

bool is_foreign_entry(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular;
}

bool is_free_path(DownloadTargets const& downloads, std::uint64_t leave_out, fs::path const& path)
{
    return !entry_exists(path) && !entry_exists(part_path(path)) && !downloads.path_in_use(leave_out, path);
}

namespace {

// "{stem} (n).{extension}", or "{stem} (n)" without an extension.
std::string numbered_name(std::string_view stem, int n, std::string_view extension)
{
    std::string numbered = std::string(stem) + " (" + std::to_string(n) + ")";
    if (!extension.empty()) {
        numbered += '.';
        numbered += extension;
    }
    return numbered;
}

// The first free numbered form of the stem, else `name` behind a random prefix, untested.
fs::path first_free_numbered(DownloadTargets const& downloads, std::uint64_t own_id, fs::path const& folder,
                             std::string_view stem, std::string_view extension, std::string_view name)
{
    for (int n = 1; n <= MaxNameNumber; ++n) {
        if (auto candidate = join_path(folder, numbered_name(stem, n, extension));
            is_free_path(downloads, own_id, candidate)) {
            return candidate;
        }
    }
    return join_path(folder, text::random_hex(4) + "-" + std::string(name));
}

// The stem of a name without its extension (the whole name when it has none).
std::string_view stem_of(std::string_view name, std::string_view extension)
{
    return extension.empty() ? name : name.substr(0, name.rfind('.'));
}

// The stem a numbered name was made from: "report" for the stem "report (12)"; none for a stem
// that is not of that form (no number, a number out of range or with a leading zero, nothing
// before it).
std::optional<std::string_view> unnumbered_stem(std::string_view stem)
{
    if (!stem.ends_with(')')) {
        return std::nullopt;
    }
    auto const open = stem.rfind(" (");
    if (open == std::string_view::npos || open == 0) {
        return std::nullopt;
    }
    auto const digits = stem.substr(open + 2, stem.size() - open - 3);
    if (digits.empty() || digits.front() == '0') {
        return std::nullopt;
    }
    int n = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc{} || end != digits.data() + digits.size() || n < 1 || n > MaxNameNumber) {
        return std::nullopt;
    }
    return stem.substr(0, open);
}

}  // namespace

fs::path free_file_path(DownloadTargets const& downloads, std::uint64_t own_id, fs::path const& folder,
                        std::string_view name)
{
    if (auto candidate = join_path(folder, name); is_free_path(downloads, own_id, candidate)) {
        return candidate;
    }
    std::string const extension = file_extension(name);
    return first_free_numbered(downloads, own_id, folder, stem_of(name, extension), extension, name);
}

fs::path next_free_path(DownloadTargets const& downloads, std::uint64_t own_id, fs::path const& folder,
                        std::string_view name)
{
    std::string const extension = file_extension(name);
    auto const stem = unnumbered_stem(stem_of(name, extension));
    if (!stem) {
        return free_file_path(downloads, own_id, folder, name);
    }
    return first_free_numbered(downloads, own_id, folder, *stem, extension, name);
}

}  // namespace zorv_core::local_names
