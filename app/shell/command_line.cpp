/*
 * Turns argument lists and links into add requests and hands them to an OutsideAdds. parse_args
 * walks a list once and fills a LaunchArgs, unpacking links through parse_deep_link on the way;
 * second_start runs it on a later start's list and picks an action from the result.
 * add_from_outside expands a LaunchArgs through add_requests and passes on one request per
 * address. No state is kept between calls: the folder, name and referer in a LaunchArgs apply to
 * all its addresses.
 */
#include "app/shell/command_line.hpp"

#include "app/shell/i18n.hpp"
#include "core/base/url.hpp"

#include <algorithm>

namespace zorv_lib::shell {
namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of UTF-8 text pass through
// intact.
std::string ascii_lower(std::string_view text)
{
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string form_decode(std::string_view text)
{
    std::string spaced{text};
    // Plus signs go first: after decoding, a "+" that came from "%2B" would become a space too.
    // "a+b%2Bc" gives "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return zorv_core::url::percent_decode(spaced);
}

bool is_web_address(std::string_view text)
{
    auto const lower = ascii_lower(text.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("ftp://");
}

}  // namespace

bool is_deep_link(std::string_view text) { return ascii_lower(text.substr(0, 7)) == "zorv://"; }

std::optional<DeepLink> parse_deep_link(std::string_view text)
{
    auto const parsed = zorv_core::url::parse(text);
    if (!parsed) return std::nullopt;
    auto query = parsed->query().value_or(std::string_view{});
    std::optional<std::string> url;
    std::optional<std::string> referer;
    while (!query.empty()) {
        auto const amp = query.find('&');
        auto const piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto const equals = piece.find('=');
        auto const key = form_decode(piece.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::string{} : form_decode(piece.substr(equals + 1));
        if (key == "url") {
            url = std::move(value);
        } else if (key == "referer" || key == "referrer") {
            referer = std::move(value);
        }
    }
    if (!url) return std::nullopt;
    return DeepLink{std::move(*url), std::move(referer)};
}

LaunchArgs parse_args(std::span<std::string const> args)
{
    LaunchArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto const& arg = args[i];
        bool const has_next = i + 1 < args.size();
        // An option with a value at the end of the list clears the field (--add adds nothing).
        auto const value = [&]() -> std::optional<std::string> {
            if (!has_next) return std::nullopt;
            // Moves the loop's own index, so the value is not looked at again as an argument; call
            // this at most once per option.
            return args[++i];
        };
        if (arg == "--add" || arg == "/d" || arg == "-d") {
            if (auto url = value()) out.urls.push_back(std::move(*url));
        } else if (arg == "--dir" || arg == "/p") {
            out.dir = value();
        } else if (arg == "--name" || arg == "/f") {
            out.name = value();
        } else if (arg == "--referer") {
            out.referer = value();
        } else if (arg == "--silent" || arg == "/n") {
            out.silent = true;
        } else if (arg == "--queue" || arg == "/a") {
            out.queue = true;
        } else if (arg == "--start-queue" || arg == "/s") {
            out.start_queue = true;
        } else if (arg == "--background" || arg == "--minimized" || arg == "/onboot") {
            out.background = true;
        } else if (is_deep_link(arg)) {
            if (auto link = parse_deep_link(arg)) {
                out.urls.push_back(std::move(link->url));
                // Replaces an earlier --referer, and a later one replaces this; a link without a
                // referer leaves the field alone.
                if (link->referer) out.referer = std::move(link->referer);
            }
        } else if (is_web_address(arg)) {
            out.urls.push_back(arg);
        }
    }
    return out;
}

SecondStart second_start(std::span<std::string const> argv)
{
    auto const args = argv.empty() ? argv : argv.subspan(1);
    // Decided by the prefix alone, before any parsing: a lone link that does not parse still gets
    // this action, with empty args.
    if (args.size() == 1 && is_deep_link(args[0])) return {SecondStart::Action::deep_link, {}};
    auto parsed = parse_args(args);
    // Tested before the background flag, so "--background --start-queue" still starts the queue.
    if (!parsed.urls.empty() || parsed.start_queue) return {SecondStart::Action::add, std::move(parsed)};
    if (parsed.background) return {SecondStart::Action::nothing, std::move(parsed)};
    return {SecondStart::Action::show_main, std::move(parsed)};
}

std::vector<zorv_core::adds::AddRequest> add_requests(LaunchArgs const& args)
{
    std::vector<zorv_core::adds::AddRequest> out;
    for (auto const& url : args.urls) {
        zorv_core::adds::AddRequest request;
        request.url = url;
        request.file_name = args.name;
        request.save_dir = args.dir;
        request.referer = args.referer;
        if (args.queue) {
            request.queue_id = "main";
            request.start_now = false;
        } else {
            request.start_now = true;
        }
        out.push_back(std::move(request));
    }
    return out;
}

zorv::Expected<void> add_from_outside(LaunchArgs const& args, std::string_view source, OutsideAdds& adds)
{
    bool const direct = args.silent || args.queue;
    for (auto& request : add_requests(args)) {
        // Copied because the request is moved away before the error text needs the address.
        auto const url = request.url;
        if (auto added = adds.add(std::move(request), direct, source); !added) {
            adds.report_error(i18n::tr_args(i18n::tr("Cannot add {url}: {error}"),
                                            {{"url", url}, {"error", i18n::tr(added.error())}}));
        }
    }
    // Comes after the loop, so the additions have been handed over before the queue starts.
    if (args.start_queue) return adds.start_main_queue();
    return {};
}

}  // namespace zorv_lib::shell
