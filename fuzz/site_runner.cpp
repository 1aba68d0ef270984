// What the yt-dlp runner reads from outside: a failed run's error output (the message shown to the
// user), the browser's cookie text (turned into a cookie file for the run) and addresses (the
// known-site test). Arbitrary bytes must give one clean line, a cookie file whose every line has
// the file's seven fields, and a plain yes or no.
#include "fuzz/fuzz_target.hpp"

#include "core/base/util.hpp"
#include "core/media/site.hpp"

#include <algorithm>
#include <string>
#include <string_view>

ZORV_FUZZ_TARGET(site_runner)
{
    namespace site = zorv_core::media::site;
    using zorv::fuzz::require;
    auto const text = zorv::fuzz::text_of(data);

    auto const error = site::ytdlp_error(text);
    using Kind = zorv_core::media::records::MediaError::Kind;
    require(error.kind() == Kind::Other || error.kind() == Kind::Encrypted, "an error output is Other or Encrypted");
    auto const& message = error.text();
    require(message.find('\n') == std::string::npos, "the message is one line");
    require(zorv_core::util::is_valid_utf8(message), "the message is UTF-8");
    require(message == "yt-dlp failed" || zorv_core::util::utf8_lossy(text).find(message) != std::string::npos,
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

    if (site::is_site_url(text)) {
        auto const trimmed = zorv_core::util::ascii_lower(text);
        require(trimmed.find("http") != std::string::npos, "only web addresses are video pages");
    }
}
