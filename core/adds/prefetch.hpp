// The check made before a download that the browser started is taken over: the program asks for
// the address itself, the way a download would, and hands it back to the browser if what comes
// back is an HTML page rather than the file (a login or error page, typically). A slow server
// never makes it refuse: when the limit (3.5 s) passes before the check decided, the download is
// taken over.
//
//   auto checked = co_await adds::prefetch_browser_download(env, request);
//   if (!checked) leave_to_browser(checked.error());   // e.g. WebPageInsteadOfFile
//
// Only plain HTTP addresses are asked for; FTP, video-site pages and streams pass unchecked. A
// file-transfer link is only resolved through the service, never fetched. The answer's body is
// never read.
#pragma once

#include "core/adds/probe.hpp"
#include "core/base/rt.hpp"
#include "core/settings/capture_rule.hpp"
#include "platform/expected.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_core::adds {

// What the browser told about a download it started.
struct BrowserDownload {
    std::string url;
    std::optional<std::string> file_name{};
    std::optional<std::string> referrer{};
    std::optional<std::string> cookies{};
    std::optional<std::string> user_agent{};
    std::optional<std::map<std::string, std::string>> headers{};
    std::optional<std::string> post_data{};  // only for a POST
    std::optional<std::string> mime{};       // the type the browser saw
    // The browser could not tell what the download is (Firefox names it late): the server's
    // answer decides by the capture rules, and a slow answer leaves it to the browser.
    bool check = false;
};

inline constexpr std::string_view WebPageInsteadOfFile = "the server sent Zorv a web page instead of the file";
inline constexpr std::string_view LinkToAPage = capture_rule::WebPageRefusal;
inline constexpr std::string_view NoAnswerInTime = "the server did not answer in time";
inline constexpr std::chrono::milliseconds PrefetchLimit{3500};

// What the check learnt: in a `check`, the name the server's answer gives the file
// (Content-Disposition, else the address that answered), which the download is to take.
struct Prefetched {
    std::optional<std::string> file_name{};
};

// Success when the program may take the download over. In a `check` the answer must also pass
// the capture rule (capture_rule::judge) with the name it gives the file, its size and its type,
// whatever the browser expected. `limit` is for tests.
rt::Task<zorv::Expected<Prefetched>> prefetch_browser_download(ProbeEnv env, BrowserDownload request,
                                                               std::chrono::milliseconds limit = PrefetchLimit);

// Whether the browser expected a web page: its type starts with "text/html", or the file name's
// extension is html, htm or xhtml.
bool browser_expects_page(BrowserDownload const& request);

}  // namespace zorv_core::adds
