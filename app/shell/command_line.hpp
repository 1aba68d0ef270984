// The program's command line, a later start's hand-over and the program's own links
// ("zorv://…?url=…&referer=…"): what each asks for, and the adding of the addresses they carry.
//
//   auto args = shell::parse_args(words);        // the arguments without the program path
//   shell::add_from_outside(args, "cli", adds);  // at the end of set-up
#pragma once

#include "core/adds/requests.hpp"
#include "platform/expected.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::shell {

struct LaunchArgs {
    std::vector<std::string> urls{};  // in argument order
    std::optional<std::string> dir{};
    std::optional<std::string> name{};
    std::optional<std::string> referer{};
    bool silent = false;
    bool queue = false;
    bool start_queue = false;
    bool background = false;  // no main window at start

    bool operator==(LaunchArgs const&) const = default;
};

// Options are compared byte for byte; an option with a value takes the next argument whatever
// it looks like. Links of the program's scheme and bare http, https and ftp addresses are
// addresses; anything else is ignored. Never fails.
LaunchArgs parse_args(std::span<std::string const> args);

// Whether the text begins with "zorv://", letters in any case.
bool is_deep_link(std::string_view text);

struct DeepLink {
    std::string url;
    std::optional<std::string> referer;
    bool operator==(DeepLink const&) const = default;
};
// The address (key `url`) and page (`referer` or `referrer`) of a link's query, form-decoded; the
// last of a repeated key wins. None without an address or when the link does not parse.
std::optional<DeepLink> parse_deep_link(std::string_view text);

// What a later start asks of the running program.
struct SecondStart {
    enum class Action {
        deep_link,  // its one argument is a link: the link's own path adds it
        add,        // addresses to add (or the main queue to start)
        show_main,
        nothing,  // a start in the background
    };
    Action action = Action::nothing;
    LaunchArgs args;
};
// `argv` is the later start's argument list with its program path first.
SecondStart second_start(std::span<std::string const> argv);

// The add requests of the addresses, in order.
std::vector<zorv_core::adds::AddRequest> add_requests(LaunchArgs const& args);

// Where the addresses of a start go.
class OutsideAdds {
public:
    virtual ~OutsideAdds() = default;
    // `direct`: added without a window (started unless it went into a queue); else the pending
    // addition's window asks first. `source` is "cli", "deeplink" or "clipboard".
    virtual zorv::Expected<void> add(zorv_core::adds::AddRequest request, bool direct, std::string_view source) = 0;
    virtual zorv::Expected<void> start_main_queue() = 0;
    // Shows an error to the user (a toast, and a notification while no window shows it).
    virtual void report_error(std::string message) = 0;
};

// Adds every address of `args`; a refused address is reported as "Cannot add {url}: {error}"
// (translated) and the next one is added. Then starts the main queue when asked; its result is
// the result of the call.
zorv::Expected<void> add_from_outside(LaunchArgs const& args, std::string_view source, OutsideAdds& adds);

}  // namespace zorv_lib::shell
