/*
 * Builds the ffmpeg arguments that limit which protocols and demuxers an input may use, and
 * recognises in ffmpeg's error text that such a limit stopped it. The functions share no state and
 * touch no files: names go in as strings, and options or sentences come out. One prefix ties two
 * of them together, since the name that listed_input makes is what input_options later tests for.
 */
#include "core/media/input_guard.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

namespace zorv_core::media::input_guard {

namespace text = zorv_core::text;
using records::ContainerKind;

namespace {
constexpr std::string_view ListedPrefix = "concatf:";
}

std::string listed_input(std::string_view list_file) { return std::string{ListedPrefix} + std::string{list_file}; }

std::string list_line(std::string_view path)
{
    // "file:" keeps a name with a colon from reading as a protocol; a backslash makes the byte
    // after it plain text, a line break and a quote included.
    std::string line = "file:";
    // Worst case: a backslash before each byte of the path, plus the line break; line.size()
    // already counts "file:".
    line.reserve(line.size() + path.size() * 2 + 1);
    for (char const c : path) {
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) line.push_back('\\');
        line.push_back(c);
    }
    line.push_back('\n');
    return line;
}

std::string_view demuxer_of(ContainerKind container)
{
    switch (container) {
    case ContainerKind::Ts: return "mpegts";
    case ContainerKind::Fmp4: return "mp4";
    case ContainerKind::Webm: return "matroska";
    case ContainerKind::Adts: return "aac";
    case ContainerKind::Mp3: return "mp3";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets compilers
    // warn when a new container is not handled above.
    return "mpegts";
}

bool is_loopback_http(std::string_view input)
{
    constexpr std::string_view Prefix = "http://127.0.0.1";
    if (!input.starts_with(Prefix)) return false;
    auto const rest = input.substr(Prefix.size());
    // The host ends here: "http://127.0.0.1.example.com/" is another machine.
    return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

std::vector<std::string> input_options(std::string_view input, std::optional<ContainerKind> format)
{
    // A name that matches none of the tests falls through to "file". "http" needs "tcp" beneath
    // it, and "concatf" needs "file" for the list and the files it names.
    std::string const protocols = input == StandardInput            ? "pipe"
                                  : is_loopback_http(input)         ? "http,tcp"
                                  : input.starts_with(ListedPrefix) ? "concatf,file"
                                                                    : "file";
    std::vector<std::string> options{"-protocol_whitelist", protocols, "-format_whitelist",
                                     std::string{format ? demuxer_of(*format) : MediaDemuxers}};
    if (format) options.insert(options.end(), {"-f", std::string{demuxer_of(*format)}});
    return options;
}

std::optional<std::string> refusal(std::string_view errors)
{
    // ffmpeg writes "[hls @ 0x55d0c0ffee00] Format not on whitelist 'mov,...'" and
    // "[http @ 0x...] Protocol 'http' not on whitelist 'file'!".
    auto line_at = [errors](std::size_t at) {
        // On the first line rfind finds nothing and the line starts at 0. Without a closing line
        // break, npos minus start is still past the end, so substr stops at the end of the text.
        auto const begin = errors.rfind('\n', at);
        auto const start = begin == std::string_view::npos ? 0 : begin + 1;
        return errors.substr(start, errors.find('\n', at) - start);
    };
    // This search must come first: its phrase contains "not on whitelist", which the search below
    // would also match.
    if (auto const at = errors.find("Format not on whitelist"); at != std::string_view::npos) {
        auto const line = line_at(at);
        auto const open = line.find('[');
        auto const mark = line.find(" @ ");
        std::string_view name = "unknown";
        // For "[hls @ 0x55" open is 0 and mark is 4, which gives "hls". Requiring open < mark
        // keeps the unsigned length from wrapping.
        if (open != std::string_view::npos && mark != std::string_view::npos && open < mark)
            name = line.substr(open + 1, mark - open - 1);
        return fmt::format(
            "the file is in a format that is not read ({}): a playlist or a list of other files "
            "would send the reader to what it names",
            text::utf8_lossy(name));
    }
    if (auto const at = errors.find("not on whitelist"); at != std::string_view::npos) {
        auto const line = line_at(at);
        auto const open = line.find("Protocol '");
        std::string_view name = "unknown";
        if (open != std::string_view::npos) {
            // 10 is the length of "Protocol '", so the name runs from there to the next quote, or
            // to the end of the line if there is none.
            auto const rest = line.substr(open + 10);
            name = rest.substr(0, rest.find('\''));
        }
        return fmt::format("the file names an address that is not opened ({})", text::utf8_lossy(name));
    }
    return std::nullopt;
}

}  // namespace zorv_core::media::input_guard
