#include "app/shell/clipboard_watch.hpp"

#include "core/base/url.hpp"
#include "core/base/util.hpp"
#include "core/settings/capture_rule.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/main_loop.hpp"

#include <utility>

namespace zorv_lib::shell {
namespace {

namespace desktop = zorv_platform::desktop;
namespace util = zorv_core::util;

bool holds_white_space(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto const c = util::decode_utf8(text, at);
        if (util::is_white_space(c.code_point)) return true;
        at += c.length;
    }
    return false;
}

}  // namespace

std::optional<ClipboardOffer> clipboard_offer(std::string_view text, ClipboardSettings const& settings,
                                              bool service_locked, zorv_core::adds::SiteTest const& is_site_url)
{
    if (!settings.monitor || service_locked) return std::nullopt;
    auto const trimmed = util::trim_white_space(text);
    if (trimmed.empty() || trimmed.size() > MaxClipboardAddress) return std::nullopt;
    // One address and nothing else: two addresses on two lines are no offer.
    if (holds_white_space(trimmed)) return std::nullopt;
    auto const url = zorv_core::url::parse(trimmed);
    if (!url) return std::nullopt;
    if (!zorv_core::capture_rule::fetches_scheme(url->scheme())) return std::nullopt;

    ClipboardOffer offer{.url = std::string{trimmed}, .kind = std::nullopt};
    if (is_site_url && is_site_url(trimmed)) {
        offer.kind = zorv_core::store::DownloadKind::site;
        return offer;
    }
    // The address's path carries the file type; nothing tells a size or a type yet.
    if (!zorv_core::capture_rule::takes_type(settings.capture_extensions, util::file_extension(url->pathname()))) {
        return std::nullopt;
    }
    return offer;
}

ClipboardMonitor::ClipboardMonitor(std::uint64_t sequence, std::optional<std::string> text)
    : last_sequence_{sequence}, last_text_{text ? std::move(*text) : std::string{}}
{
}

void ClipboardMonitor::skip(std::uint64_t sequence)
{
    last_text_.clear();
    retries_ = 0;
    last_sequence_ = sequence;
}

std::optional<std::string> ClipboardMonitor::read(std::uint64_t sequence, std::optional<std::string> text)
{
    bool const readable = text && util::is_valid_utf8(*text);
    if (!readable) {
        // A picture (no text) will not turn into text: given up at once. A text that did not
        // convert may be the owner's passing fault: the same change is read again next time.
        if (!text || retries_ + 1 >= ClipboardReadLimit) {
            retries_ = 0;
            last_sequence_ = sequence;
        } else {
            ++retries_;
        }
        return std::nullopt;
    }
    retries_ = 0;
    last_sequence_ = sequence;
    if (*text == last_text_) return std::nullopt;
    last_text_ = *text;
    return std::move(*text);
}

// ---------------------------------------------------------------------------------------------

struct ClipboardWatch::State {
    Hooks hooks;
    std::chrono::milliseconds period{};
    std::optional<ClipboardMonitor> monitor;  // none until the first read answered
    bool reading = false;                     // a read is on its way; polls wait for it
    std::uint64_t timer = 0;
};

void ClipboardWatch::arm(std::shared_ptr<State> const& state)
{
    std::weak_ptr<State> weak = state;
    state->timer = desktop::run_after(state->period, [weak] { poll(weak); });
}

void ClipboardWatch::poll(std::weak_ptr<State> const& weak)
{
    auto state = weak.lock();
    if (!state) return;
    arm(state);
    if (!state->monitor || state->reading) return;
    auto const sequence = desktop::clipboard_sequence();
    if (!state->monitor->changed(sequence)) return;
    auto settings = state->hooks.settings();
    if (!settings.monitor) {
        state->monitor->skip(sequence);
        return;
    }
    state->reading = true;
    desktop::request_clipboard_text([weak, sequence, settings = std::move(settings)](std::optional<std::string> text) {
        auto state = weak.lock();
        if (!state) return;
        state->reading = false;
        auto fresh = state->monitor->read(sequence, std::move(text));
        if (!fresh) return;
        auto offer = clipboard_offer(*fresh, settings, state->hooks.locked(), state->hooks.is_site_url);
        if (offer) state->hooks.offer(std::move(*offer));
    });
}

ClipboardWatch::ClipboardWatch(Hooks hooks, std::chrono::milliseconds period) : state_{std::make_shared<State>()}
{
    state_->hooks = std::move(hooks);
    state_->period = period;
    desktop::watch_clipboard();
    // The text already there is read once, as the starting point; nothing is offered before it.
    auto const sequence = desktop::clipboard_sequence();
    std::weak_ptr<State> weak = state_;
    desktop::request_clipboard_text([weak, sequence](std::optional<std::string> text) {
        auto state = weak.lock();
        if (!state) return;
        if (text && !util::is_valid_utf8(*text)) text.reset();
        state->monitor.emplace(sequence, std::move(text));
    });
    arm(state_);
}

ClipboardWatch::~ClipboardWatch() { desktop::cancel_timer(state_->timer); }

}  // namespace zorv_lib::shell
