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
};

inline constexpr std::string_view WebPageInsteadOfFile = "the server sent Zorv a web page instead of the file";
inline constexpr std::chrono::milliseconds PrefetchLimit{3500};

// Success when the program may take the download over. `limit` is for tests.
rt::Task<zorv::Expected<void>> prefetch_browser_download(ProbeEnv env, BrowserDownload request,
                                                         std::chrono::milliseconds limit = PrefetchLimit);

// Whether the browser expected a web page: its type starts with "text/html", or the file name's
// extension is html, htm or xhtml.
bool browser_expects_page(BrowserDownload const& request);

}  // namespace zorv_core::adds
