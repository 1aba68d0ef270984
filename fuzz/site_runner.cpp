// What the yt-dlp runner reads from outside: a failed run's error output (the message shown to the
// user, and whether it asked for a program it is not given), the first bytes of a file it wrote
// (their container), the browser's cookie text
// (turned into a cookie file for the run), addresses (the known-site test) and the headers and
// addresses written to the run's options and batch files.
// Arbitrary bytes must give one clean line, a cookie file whose every line has the file's seven
// fields, one of the fixed sentences or none, an options file that yt-dlp splits back into exactly the arguments
// meant, and a batch file of one whole address or none.
#include "fuzz/fuzz_target.hpp"

#include "core/base/text.hpp"
#include "core/media/records.hpp"
#include "core/media/site.hpp"
#include "core/media/site_task.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The options file split as yt-dlp splits it (Python's shlex in POSIX mode, with comments): white
// space between words, "#" outside quotes ends the word and comments out its line, single
// quotes take everything up to the next one, a backslash outside quotes takes the next character,
// double quotes take backslash escapes of '"' and '\\'. None when a quote is left open.
std::optional<std::vector<std::string>> options_words(std::string_view text)
{
    std::vector<std::string> words;
    std::optional<std::string> word;
    auto const is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        if (is_space(c)) {
            if (word) words.push_back(std::move(*word));
            word.reset();
        } else if (c == '#') {
            if (word) words.push_back(std::move(*word));
            word.reset();
            at = std::min(text.size(), text.find('\n', at));
        } else if (c == '\'') {
            auto const end = text.find('\'', at + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word = word.value_or("") + std::string{text.substr(at + 1, end - at - 1)};
            at = end;
        } else if (c == '\\') {
            if (at + 1 == text.size()) return std::nullopt;
            word = word.value_or("") + text[++at];
        } else if (c == '"') {
            std::string quoted;
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) ++at;
                quoted += text[at];
            }
            if (at == text.size()) return std::nullopt;
            word = word.value_or("") + quoted;
        } else {
            word = word.value_or("") + c;
        }
    }
    if (word) words.push_back(std::move(*word));
    return words;
}

}  // namespace

ZORV_FUZZ_TARGET(site_runner)
{
    namespace site = zorv_core::media::site;
    using zorv::fuzz::require;
    auto const text = zorv::fuzz::text_of(data);

    // A program yt-dlp wanted: only an "ERROR:" line names one, and the sentence is ours alone.
    if (auto const withheld = site::withheld_program_text(text)) {
        require(text.find("ERROR:") != std::string_view::npos, "only an error line names a program");
        require(withheld->starts_with("yt-dlp would hand this video to ") &&
                    withheld->ends_with("; Zorv does not download it") && withheld->find('\n') == std::string::npos,
                "the sentence is one of ours");
    }
    if (auto const kind = site::sniffed_container(text)) {
        require(!text.empty(), "no container in nothing");
        require(*kind != zorv_core::media::records::ContainerKind::Ts || static_cast<unsigned char>(text[0]) == 0x47,
                "MPEG-TS only behind its sync byte");
    }

    auto const error = site::ytdlp_error(text);
    using Kind = zorv_core::media::records::MediaError::Kind;
    require(error.kind() == Kind::Other || error.kind() == Kind::Encrypted, "an error output is Other or Encrypted");
    auto const& message = error.text();
    require(message.find('\n') == std::string::npos, "the message is one line");
    require(zorv_core::text::is_valid_utf8(message), "the message is UTF-8");
    require(message == "yt-dlp failed" || zorv_core::text::utf8_lossy(text).find(message) != std::string::npos,
            "the message is a part of the output");

    auto const cookies = site::cookie_file_text({.host = "page.example", .cookies = std::string{text}});
    if (!cookies.empty()) {
        std::string_view rest = cookies;
        require(rest.starts_with("# Netscape HTTP Cookie File\n"), "the file starts with its header");
        rest.remove_prefix(rest.find('\n') + 1);
        require(!rest.empty() && rest.ends_with('\n'), "at least one cookie line, each ended");
        while (!rest.empty()) {
            auto const line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(line.size() + 1);
            require(std::count(line.begin(), line.end(), '\t') == 6, "seven fields a line");
            require(line.starts_with(".page.example\tTRUE\t/\tFALSE\t0\t"), "every line is for the page's host");
            require(std::none_of(line.begin(), line.end(),
                                 [](char c) {
                                     auto const byte = static_cast<unsigned char>(c);
                                     return (byte < 0x20 && c != '\t') || byte == 0x7F;
                                 }),
                    "no control character in a line");
        }
    }

    // The input's first line is a header's value and the rest a proxy address.
    auto const newline = text.find('\n');
    auto const value = text.substr(0, newline);
    auto const proxy = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    site::YtdlpOptions const options{.headers = {{"Referer", std::string{value}}}, .proxy = std::string{proxy}};
    std::vector<std::string> meant{"--add-header", "Referer:" + std::string{value}};
    if (!proxy.empty() && proxy.find('@') == std::string_view::npos)
        meant.insert(meant.end(), {"--proxy", std::string{proxy}});
    auto const words = options_words(site::ytdlp_options_text(options));
    require(words.has_value(), "the options file closes every quote");
    require(*words == meant, "the options file gives back exactly the arguments meant");

    auto const batch = site::ytdlp_batch_text({.address = std::string{text}});
    if (!batch.empty()) {
        require(batch == std::string{text} + "\n", "the batch file is the address and its line end");
        require(std::none_of(text.begin(), text.end(),
                             [](char c) {
                                 auto const byte = static_cast<unsigned char>(c);
                                 return byte <= 0x20 || byte == 0x7F;
                             }),
                "the address yt-dlp reads holds no space and no control character");
        require(text.front() != '#' && text.front() != ';' && text.front() != ']', "the address is no comment line");
    }

    if (site::is_site_url(text)) {
        // An address is read as the URL standard reads it: without the tabs and line breaks
        // inside it, so "htt\nps:..." is a web address as well.
        auto lowered = zorv_core::text::ascii_lower(text);
        std::erase_if(lowered, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
        require(lowered.find("http") != std::string::npos, "only web addresses are video pages");
    }
}
