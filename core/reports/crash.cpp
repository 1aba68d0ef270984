/*
 * Turns the message, place and thread name of a crash into a report without personal data, and
 * keeps such reports as small JSON files until they are read back. `build_report` scrubs each text
 * and then cuts it to its limit; `write_pending` stores the result under a name that begins with
 * its time, and `list_pending` and `read_pending` find and check it later. Writer and reader rely
 * on the same limits and on the ".json" ending. The only shared state is the two compiled
 * patterns, and a failure in matching gives a fixed token instead of the raw text.
 */
#include "core/reports/crash.hpp"

#include "core/base/json_codecs.hpp"
#include "core/base/regex.hpp"
#include "platform/program.hpp"
#include "platform/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace zorv_core::crash {
namespace {

using regex::Code;

// The extensions of the program's own sources.
#define ZORV_SOURCE_EXTENSION "(?:cpp|hpp|h)"

// Seven kinds of personal data, leftmost match first, then the first alternative at that place.
constexpr char const* CategoryPattern =
    R"((?i)(?P<url>\b[a-z][a-z0-9+.\-]*://[^\s)\]'"`<>]*))"
    R"(|(?P<email>[a-z0-9._%+\-]+@[a-z0-9\-]+(?:\.[a-z0-9\-]+)+))"
    R"(|(?P<pre>^|[\s(\['"`=,;:{<])(?P<path>(?:[a-z]:[\\/]|\\\\|~[\\/]|/)[^\s'"`<>|)\]},;]*))"
    R"(|(?P<win>[^\s'"`<>|()\[\]{},;]*\\[^\s'"`<>|()\[\]{},;]*))"
    R"(|(?P<source>\b[\w.\-]+(?:/[\w.\-]+)*\.)" ZORV_SOURCE_EXTENSION R"(\b(?::\d+){0,2}))"
    R"(|(?P<ip>\b\d{1,3}(?:\.\d{1,3}){3}\b|\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b))"
    R"(|(?P<domain>\b(?:[a-z0-9](?:[a-z0-9\-]*[a-z0-9])?\.)+[a-z][a-z0-9\-]{1,23}\b))";

// Splits "core/a.cpp:12:5" into file "core/a.cpp" and pos ":12:5"; pos may be empty. Unlike the
// category pattern it is case-sensitive, so "A.CPP" is no source position and ends as "<path>".
constexpr char const* LocationPattern = R"(^(?P<file>.+\.)" ZORV_SOURCE_EXTENSION R"()(?P<pos>(?::\d+){0,2})$)";

// Both patterns are compiled at first use and shared; a null one (it could not be compiled)
// means nothing unscrubbed ever leaves: texts become "<redacted>", paths "<path>".
Code const& category()
{
    static Code const code = regex::compile(CategoryPattern, regex::Utf);
    return code;
}

Code const& location_pattern()
{
    // With DOTALL the dot also matches a line break, so a file name that contains one is still
    // taken whole.
    static Code const code = regex::compile(LocationPattern, regex::Utf | PCRE2_DOTALL);
    return code;
}

// The text of a named group of the last match; none when the group did not take part.
std::optional<std::string_view> group(pcre2_code const* code, pcre2_match_data* match, std::string_view subject,
                                      char const* name)
{
    int const number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name));
    if (number < 0) return std::nullopt;
    return regex::group(match, subject, static_cast<std::size_t>(number));
}

// Replaces the control characters of U+0000…U+001F and U+007F…U+009F by spaces (the latter
// are two bytes in UTF-8: C2 80…C2 9F).
std::string without_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            // One space for each control character keeps neighbouring words apart;
            // `collapse_spaces` later removes the surplus.
            out += ' ';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The pair gives one space and its second byte is skipped, since a lone continuation
            // byte would be broken UTF-8. Other characters led by C2, such as C2 A0, are copied
            // unchanged.
            out += ' ';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Joins the non-empty pieces between spaces with one space, so spaces at both ends vanish too: "
// a  b " becomes "a b". Only the plain space counts as a separator, which is enough once
// `without_controls` has replaced tabs and line breaks.
std::string collapse_spaces(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const space = text.find(' ', i);
        auto const piece = text.substr(i, space == std::string_view::npos ? std::string_view::npos : space - i);
        if (!piece.empty()) {
            if (!out.empty()) out += ' ';
            out += piece;
        }
        if (space == std::string_view::npos) break;
        i = space + 1;
    }
    return out;
}

// Judges by the text alone, not by the running platform, so a drive path is recognised everywhere.
// Expects backslashes already turned into slashes; "C:x" counts as absolute as well.
bool is_absolute(std::string_view path)
{
    if (path.empty()) return false;
    if (path[0] == '/') return true;
    return path.size() >= 2 && static_cast<unsigned char>(path[0]) < 0x80 && path[1] == ':';
}

}  // namespace

// A relative path comes back with only its slashes changed. For an absolute one the last place of
// a marker counts: "/home/u/core/reports/a.cpp" becomes "core/reports/a.cpp", while
// "/usr/src/x.cpp", which has no marker, becomes "<path>/x.cpp".
std::string scrub_path(std::string_view raw)
{
    std::string path{raw};
    std::replace(path.begin(), path.end(), '\\', '/');
    // The compiler's own library headers keep their place below the include folder.
    if (auto const at = path.find("/include/c++/"); at != std::string::npos) {
        // Skips the 9 characters of "/include/", so "/usr/include/c++/13/vector" becomes
        // "c++/13/vector". This comes before the marker search, which would otherwise reduce such
        // a header to its last component.
        return path.substr(at + std::string_view{"/include/"}.size());
    }
    if (!is_absolute(path)) return path;
    // The source tree's folders: the libraries first, then the application.
    for (std::string_view const marker : {"/core/", "/platform/", "/app/"}) {
        if (auto const at = path.rfind(marker); at != std::string::npos) return path.substr(at + 1);
    }
    auto const slash = path.rfind('/');
    return "<path>/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Drops colons and full stops that belong to the sentence around the path, as in "core/a.cpp:12:",
// because the pattern must match up to the end. They are not put back.
std::string scrub_location(std::string_view text)
{
    while (!text.empty() && (text.back() == ':' || text.back() == '.')) text.remove_suffix(1);
    auto const* code = location_pattern().get();
    if (code == nullptr) return "<path>";
    regex::Match const match = regex::match_data(code);
    if (!match) return "<path>";
    if (regex::find(code, match.get(), text) < 0) return "<path>";
    auto const file = group(code, match.get(), text, "file").value_or("");
    auto const pos = group(code, match.get(), text, "pos").value_or("");
    auto shortened = scrub_path(file);
    // Here a file outside the known folders loses its name and line too: "D:\work\x.cpp:7" gives
    // "<path>", although `scrub_path` alone would keep "x.cpp".
    if (shortened.starts_with("<path>")) return "<path>";
    return shortened + std::string{pos};
}

// Walks the text from match to match, copying what lies between and replacing each match by its
// kind. For example, "open /home/u/core/a.cpp:12: failed" becomes "open core/a.cpp:12 failed".
std::string scrub_text(std::string_view input)
{
    auto const text = without_controls(input);
    auto const* code = category().get();
    if (code == nullptr) return "<redacted>";
    regex::Match const match = regex::match_data(code);
    if (!match) return "<redacted>";
    std::string_view const subject{text};
    std::string out;
    PCRE2_SIZE from = 0;
    while (from <= subject.size()) {
        int const rc = regex::find(code, match.get(), subject, from);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        // Any other matching error discards the part already built, since the rest of the text
        // could not be checked.
        if (rc < 0) return "<redacted>";
        auto const* vector = pcre2_get_ovector_pointer(match.get());
        auto const begin = vector[0];
        auto const end = vector[1];
        out.append(subject.substr(from, begin - from));
        auto const matched = subject.substr(begin, end - begin);
        // An address, and anything the pattern matched without naming a group, becomes "<url>".
        if (group(code, match.get(), subject, "email")) {
            out += "<email>";
        } else if (auto path = group(code, match.get(), subject, "path")) {
            // The character before the path, such as a quote or a space, is part of the match and
            // must be written back.
            out += group(code, match.get(), subject, "pre").value_or("");
            out += scrub_location(*path);
        } else if (auto win = group(code, match.get(), subject, "win")) {
            out += scrub_location(*win);
        } else if (group(code, match.get(), subject, "source")) {
            // A relative source name stays readable. Its alternative stands before the domain one,
            // which would otherwise take "crash.cpp" for a host name.
            out += matched;
        } else if (group(code, match.get(), subject, "ip")) {
            out += "<ip>";
        } else {
            out += "<url>";
        }
        if (end == begin) {
            // An empty match (cannot happen with these alternatives, but never loop on one).
            if (end < subject.size()) out += subject[end];
            from = end + 1;
        } else {
            from = end;
        }
    }
    // After an empty match at the very end `from` is one past the size, where `substr` would
    // throw.
    if (from < subject.size()) out.append(subject.substr(from));
    return collapse_spaces(out);
}

// Cuts only at code point starts, so no character is split. With limit 4, "abcdef" keeps 3
// characters beside the mark: "abc…", or "…def" with `keep_tail`.
std::string truncate_chars(std::string_view text, std::size_t limit, bool keep_tail)
{
    // Code point starts: bytes that are not UTF-8 continuation bytes.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    if (starts.size() <= limit) return std::string{text};
    // Must come before the subtraction below, which would wrap around for 0.
    if (limit == 0) return {};
    std::size_t const kept = limit - 1;
    if (keep_tail) return "…" + std::string{text.substr(starts[starts.size() - kept])};
    return std::string{text.substr(0, starts[kept])} + "…";
}

PendingCrash build_report(std::string_view message, std::optional<Location> const& location,
                          std::optional<std::string> const& thread, std::string version, std::int64_t at)
{
    PendingCrash report;
    report.app = std::move(version);
    // Scrubbed before it is cut: a cut first could leave half an address that the pattern no
    // longer recognises.
    report.crash.message = truncate_chars(scrub_text(message), MaxMessage);
    // The tail is kept because the file name, line and column stand at the end.
    report.crash.location =
        location ? truncate_chars(fmt::format("{}:{}:{}", scrub_path(location->file), location->line, location->column),
                                  MaxLocation, true)
                 : "unknown";
    auto name = thread ? truncate_chars(scrub_text(*thread), MaxThread) : std::string{};
    // `read_pending` refuses an empty thread name, so a missing one, or one with nothing left
    // after scrubbing, gets a fixed word.
    report.crash.thread = name.empty() ? "unnamed" : std::move(name);
    report.crash.at = at;
    return report;
}

std::string record_id(zorv_platform::RandomSource const& source, std::uint32_t process_id)
{
    std::array<unsigned char, 4> id{};
    // Padded to the same width as the random form: process 1234 gives "000004d2".
    if (!zorv_platform::try_fill_random(id, source)) return fmt::format("{:08x}", process_id);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3]);
}

bool write_pending(std::filesystem::path const& folder, PendingCrash const& report,
                   zorv_platform::RandomSource const& source)
{
    try {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error || list_pending(folder).size() >= MaxPending) return false;
        auto const name = fmt::format("{}-{}", report.crash.at, record_id(source, zorv_platform::process_id()));
        auto const temporary = folder / (name + ".json.tmp");
        {
            // The inner block closes the stream before the rename, which some systems refuse for
            // an open file.
            std::ofstream out{temporary, std::ios::binary | std::ios::trunc};
            out << json::to_text(report);
            // Flushed before the check, because a failed write of buffered bytes would otherwise
            // show only when the stream closes, unnoticed.
            out.flush();
            if (!out) {
                std::filesystem::remove(temporary, error);
                return false;
            }
        }
        // The final name appears only once the content is complete, so `list_pending` never offers
        // a half-written report.
        std::filesystem::rename(temporary, folder / (name + ".json"), error);
        if (error) {
            std::filesystem::remove(temporary, error);
            return false;
        }
        return true;
    } catch (...) {
        // Nothing may escape: the caller is a crashing thread.
        return false;
    }
}

std::vector<std::filesystem::path> list_pending(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    std::filesystem::directory_iterator it{folder, error};
    if (error) return found;
    // `increment` reports through `error` where `++` would throw. A failure midway ends the
    // listing with the files found so far.
    for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
        if (error) break;
        auto const name = it->path().filename().string();
        auto const dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
        found.push_back(it->path());
    }
    // Text order is time order while the leading seconds have equally many digits; within one
    // second the id decides.
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// Counts code points as `truncate_chars` does, so a text cut to its limit, "…" included, passes
// the check in `read_pending`.
std::size_t char_count(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Two or three groups of decimal digits joined by dots, nothing else.
bool release_version(std::string_view text)
{
    int groups = 0;
    std::size_t digits = 0;
    for (char const c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    // The last group has no dot after it: "1.2.3" counts two at the dots and the third here.
    // "1..2" and "1.2." fail earlier for lack of digits.
    ++groups;
    return groups == 2 || groups == 3;
}

}  // namespace

std::optional<PendingCrash> read_pending(std::filesystem::path const& file)
{
    std::ifstream in{file, std::ios::binary};
    if (!in) return std::nullopt;
    std::string const text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (in.bad()) return std::nullopt;
    auto report = json::from_text<PendingCrash>(text);
    if (!report) return std::nullopt;
    auto const& crash = report->crash;
    auto const location = char_count(crash.location);
    auto const thread = char_count(crash.thread);
    // Repeats the limits `build_report` keeps, because the file may have changed on disk. An empty
    // message is accepted; an empty location or thread is not.
    bool const valid = release_version(report->app) && crash.kind == "panic" &&
                       char_count(crash.message) <= MaxMessage && location >= 1 && location <= MaxLocation &&
                       thread >= 1 && thread <= MaxThread && crash.at >= 1;
    if (!valid) return std::nullopt;
    return std::move(*report);
}

}  // namespace zorv_core::crash
