#include "app/shell/windows.hpp"

#include "app/shell/page_events.hpp"
#include "core/base/text.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/log.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zorv_lib::shell {
namespace desktop = zorv_platform::desktop;

namespace {

auto const& windows_log() { return zorv::log::logger<"zorv_lib::windows">(); }

// How long a player's page may go without answering before its process is ended. Well beyond
// the longest the page itself blocks (loading the media registry takes about a second).
constexpr std::chrono::seconds PlayerPageAnswerLimit{5};

// How long after it was first shown a window that asks something is presented again: a window
// manager that files a new window it did not focus beneath the focused one has mapped it by then.
constexpr std::chrono::milliseconds PresentAgainAfter{250};

std::string_view kind_of(std::string_view label) { return label.substr(0, label.find('-')); }

constexpr std::array<WindowKind, 6> Kinds{{
    {.kind = "fileinfo", .title = "Download File Info", .width = 560, .height = 230, .always_on_top = true},
    {.kind = "links", .title = "Download Links", .width = 780, .height = 540, .always_on_top = true},
    {.kind = "progress", .title = "Download", .width = 580, .height = 440},
    {.kind = "complete", .title = "Download Complete", .width = 560, .height = 160, .always_on_top = true},
    {.kind = "playready", .title = "Ready to play", .width = 480, .height = 120, .always_on_top = true},
    {.kind = "player", .title = "Play while downloading", .width = 900, .height = 540, .maximizable = true},
}};

}  // namespace

std::optional<WindowKind> window_kind(std::string_view kind)
{
    auto const found = std::find_if(Kinds.begin(), Kinds.end(), [&](WindowKind const& k) { return k.kind == kind; });
    if (found == Kinds.end()) return std::nullopt;
    return *found;
}

bool asks_decision(std::string_view kind) { return kind == "fileinfo" || kind == "links"; }

std::pair<int, int> cascade_position(std::optional<std::pair<int, int>> previous, std::pair<int, int> size,
                                     desktop::ScreenArea const& area)
{
    if (!previous) {
        return std::pair{area.x + std::max(0, (area.width - size.first) / 2),
                         area.y + std::max(0, (area.height - size.second) / 2)};
    }
    int x = previous->first + CascadeStep;
    int y = previous->second + CascadeStep;
    if (x + size.first > area.x + area.width || x < area.x) x = area.x;
    if (y + size.second > area.y + area.height || y < area.y) y = area.y;
    return std::pair{x, y};
}

std::optional<int> top_inside(desktop::ScreenArea const& frame, int grows_by, desktop::ScreenArea const& area)
{
    int const bottom = frame.y + frame.height + std::max(0, grows_by);
    int const limit = area.y + area.height;
    if (bottom <= limit) return std::nullopt;
    int const top = std::max(area.y, frame.y - (bottom - limit));
    if (top == frame.y) return std::nullopt;
    return top;
}

void keep_inside(desktop::WebWindow& window, int grows_by)
{
    if (window.is_maximized() || window.is_fullscreen()) return;
    auto const area = window.work_area();
    if (!area) return;
    auto const frame = window.frame();
    if (auto const top = top_inside(frame, grows_by, *area)) window.move(frame.x, *top);
}

bool counts_towards_limit(std::string_view kind)
{
    return kind == "progress" || kind == "complete" || kind == "playready";
}

std::pair<int, int> minimum_size(WindowKind const& kind)
{
    return {std::min(kind.width, 420), kind.kind == "player" ? 300 : 100};
}

std::string window_label(std::string_view kind, std::uint64_t id)
{
    return std::string{kind} + "-" + std::to_string(id);
}

std::string window_route(std::string_view kind, std::uint64_t id)
{
    return std::string{kind} + "/" + std::to_string(id);
}

std::optional<std::uint64_t> label_id(std::string_view label, std::string_view kind)
{
    if (label.size() <= kind.size() + 1 || !label.starts_with(kind) || label[kind.size()] != '-') return std::nullopt;
    auto digits = label.substr(kind.size() + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    return zorv_core::text::parse_digits<std::uint64_t>(digits);
}

struct Windows::Entry {
    std::unique_ptr<desktop::WebWindow> window;
    std::string label;
    bool placed = false;            // shown once: it has its place on the screen
    std::uint64_t placed_turn = 0;  // when, counted across the windows
    bool waiting = false;           // built, its page has not reported yet
    std::uint64_t fallback_timer = 0;
    int page_restarts = 0;  // times its page was loaded again after its process ended
    bool held = false;      // would have shown while reveals were held
    // The standby page whose web process this player's page took: kept until that page shows,
    // so that the process cannot end between the two.
    std::unique_ptr<desktop::WebWindow> standby;
};

Windows::Windows(PageAddress page_address, WindowTimes times) : page_address_{std::move(page_address)}, times_{times} {}

Windows::~Windows()
{
    *alive_ = false;
    for (auto& [label, entry] : windows_) desktop::cancel_timer(entry->fallback_timer);
}

zorv::Expected<void> Windows::open(std::string_view kind_name, std::uint64_t id)
{
    auto const kind = window_kind(kind_name);
    if (!kind) return zorv::unexpected("unknown window kind " + std::string{kind_name});
    desktop::WindowOptions options;
    options.label = window_label(kind->kind, id);
    options.url = page_address_(window_route(kind->kind, id));
    options.title = translate(kind->title);
    options.width = kind->width;
    options.height = kind->height;
    std::tie(options.min_width, options.min_height) = minimum_size(*kind);
    options.maximizable = kind->maximizable;
    options.always_on_top = kind->always_on_top;
    // The player starts playing with sound as soon as its media is there, without a click.
    options.autoplay = kind->kind == "player";
    // A player's page is reloaded when its process ends; one that hangs in a media decoder is
    // ended for that, rather than left frozen.
    bool const takes_standby =
        kind->kind == "player" && standby_ && standby_->exists() && find(options.label) == nullptr;
    if (kind->kind == "player") {
        options.end_unanswering_page_after = PlayerPageAnswerLimit;
        // The standby's process has its media support loaded already; it runs this one page.
        if (takes_standby) options.process_group = standby_group_;
    } else {
        options.process_group = std::string{SharedWebProcess};
    }
    if (counts_towards_limit(kind->kind) && find(options.label) == nullptr) {
        while (limited_count() >= PerDownloadWindowLimit) {
            if (destroy_one_closed()) continue;
            windows_log()->info("window {} not opened: {} download windows are open already", options.label,
                                limited_count());
            return zorv::unexpected(std::string{TooManyWindows});
        }
    }
    auto const label = options.label;
    auto opened = open_window(std::move(options));
    if (opened && takes_standby) {
        if (auto found = windows_.find(label); found != windows_.end()) {
            windows_log()->info("window {} takes the standby page's web process", label);
            found->second->standby = std::move(standby_);
        }
    }
    return opened;
}

zorv::Expected<void> Windows::open_page(std::string label, std::string const& route, std::string title, int width,
                                        int height)
{
    desktop::WindowOptions options;
    options.label = std::move(label);
    options.url = page_address_(route);
    options.title = std::move(title);
    options.width = width;
    options.height = height;
    return open_window(std::move(options));
}

zorv::Expected<void> Windows::open_window(desktop::WindowOptions options)
{
    auto const label = options.label;
    if (auto found = windows_.find(label); found != windows_.end() && found->second->window->exists()) {
        // Revealed now: its pending fallback must not reveal it again after a later close.
        reveal(*found->second);
        return {};
    }
    auto window = desktop::WebWindow::create(options);
    if (!window) {
        windows_log()->error("cannot open window {}: the window could not be built", label);
        return zorv::unexpected(std::string{"the window could not be built"});
    }
    auto entry = std::make_unique<Entry>();
    entry->window = std::move(window);
    entry->label = label;
    entry->waiting = true;
    auto* raw = entry.get();
    raw->window->on_close_request = [this, label] {
        if (!is_visible(label)) return false;
        if (on_user_close) on_user_close(label);
        close(label);
        return true;
    };
    raw->window->on_destroyed = [this, label, alive = alive_] {
        if (!*alive) return;
        windows_log()->info("window {} closed", label);
        auto found = windows_.find(label);
        if (found == windows_.end()) return;
        desktop::cancel_timer(found->second->fallback_timer);
        // The window object is still inside its own signal; let it go at the loop's next turn.
        desktop::post_to_main([gone = std::shared_ptr<Entry>(std::move(found->second))] {});
        windows_.erase(found);
    };
    raw->window->on_page_process_gone = [this, label, alive = alive_] {
        // Inside the view's own signal: the window may be closed, so act at the loop's next turn.
        desktop::post_to_main([this, label, alive] {
            if (*alive) page_process_gone(label);
        });
    };
    raw->fallback_timer = desktop::run_after(times_.ready_fallback, [this, label, alive = alive_] {
        if (!*alive) return;
        if (auto found = windows_.find(label); found != windows_.end() && found->second->waiting) {
            found->second->fallback_timer = 0;
            reveal(*found->second);
        }
    });
    auto const [width, height] = raw->window->size();
    windows_.insert_or_assign(label, std::move(entry));
    windows_log()->info("opened window {} ({}x{})", label, width, height);
    return {};
}

void Windows::reveal(Entry& entry)
{
    desktop::cancel_timer(entry.fallback_timer);
    entry.fallback_timer = 0;
    entry.waiting = false;
    // The player's page runs in the standby's process now: the standby page may go.
    if (entry.standby) desktop::post_to_main([gone = std::shared_ptr<desktop::WebWindow>(std::move(entry.standby))] {});
    if (holding_) {
        entry.held = true;
        return;
    }
    bool const first = !entry.placed;
    if (first) place(entry);
    auto const kind = kind_of(entry.label);
    bool const decision_open = std::any_of(windows_.begin(), windows_.end(), [&](auto const& item) {
        auto const& other = *item.second;
        return &other != &entry && asks_decision(kind_of(other.label)) && other.window->exists() &&
               other.window->is_visible();
    });
    if (!asks_decision(kind) && decision_open) {
        // A window that only reports goes behind the ones that ask, which keep the focus.
        entry.window->show_without_focus();
        raise_decisions(&entry);
        return;
    }
    entry.window->show();
    if (asks_decision(kind) && first) {
        desktop::run_after(PresentAgainAfter, [this, label = entry.label, alive = alive_] {
            if (!*alive) return;
            if (auto* window = find(label); window != nullptr && window->is_visible()) window->show();
        });
    }
}

void Windows::place(Entry& entry)
{
    entry.placed = true;
    entry.placed_turn = ++placed_turns_;
    // The player centres itself at its video's size.
    if (label_id(entry.label, "player")) return;
    // The place asked for the last one: a window just shown may not know its own place yet.
    std::optional<std::pair<int, int>> previous;
    if (auto* last = find(last_placed_); last != nullptr && last->is_visible()) previous = last_position_;
    auto const area = entry.window->work_area();
    if (!area) return;
    auto [width, height] = entry.window->size();
    if (auto const kind = window_kind(kind_of(entry.label)))
        std::tie(width, height) = std::pair{kind->width, std::max(kind->height, height)};
    // Its page grows it to its content, which may happen only after it is placed: as tall as the
    // tallest of its kind on screen has grown.
    for (auto const& [label, other] : windows_) {
        if (other.get() == &entry || kind_of(label) != kind_of(entry.label)) continue;
        if (other->window->exists() && other->window->is_visible()) {
            height = std::max(height, other->window->size().second);
        }
    }
    // The frame the window manager puts around it, as around the last one shown: the window's
    // bottom edge is the frame's.
    if (auto* last = find(last_placed_); last != nullptr && last->is_visible()) {
        auto const frame = last->frame();
        auto const [own_width, own_height] = last->size();
        width += std::max(0, frame.width - own_width);
        height += std::max(0, frame.height - own_height);
    }
    auto const at = cascade_position(previous, {width, height}, *area);
    entry.window->move(at.first, at.second);
    last_placed_ = entry.label;
    last_position_ = at;
}

void Windows::raise_decisions(Entry const* except)
{
    // In the order they first showed, so that the newest stays on top as it was.
    std::vector<Entry*> asking;
    for (auto& [label, entry] : windows_) {
        if (entry.get() == except || !asks_decision(kind_of(label))) continue;
        if (entry->window->exists() && entry->window->is_visible()) asking.push_back(entry.get());
    }
    std::ranges::sort(asking, {}, &Entry::placed_turn);
    for (auto* entry : asking) entry->window->show();
}

void Windows::hold_reveals(bool hold)
{
    holding_ = hold;
    if (hold) return;
    for (auto& [label, entry] : windows_) {
        if (!entry->held) continue;
        entry->held = false;
        if (entry->window->exists()) reveal(*entry);
    }
}

void Windows::page_ready(std::string const& label)
{
    if (auto found = windows_.find(label); found != windows_.end() && found->second->waiting) {
        reveal(*found->second);
    }
}

void Windows::page_process_gone(std::string const& label)
{
    auto found = windows_.find(label);
    auto const player = label_id(label, "player");
    auto const kind = std::string_view{label}.substr(0, label.find('-'));
    if ((!player && !counts_towards_limit(kind)) || found == windows_.end() || !found->second->window->exists()) {
        return;
    }
    auto& entry = *found->second;
    if (entry.page_restarts++ == 0) {
        windows_log()->warn("window {}: its page ended; loading it again", label);
        entry.window->reload();
        return;
    }
    windows_log()->warn("window {}: its page ended again; closing it", label);
    close(label);
    if (player && on_player_failed) on_player_failed(*player);
}

std::size_t Windows::limited_count() const
{
    return static_cast<std::size_t>(std::count_if(windows_.begin(), windows_.end(), [](auto const& item) {
        auto const& label = item.first;
        return item.second->window->exists() &&
               counts_towards_limit(std::string_view{label}.substr(0, label.find('-')));
    }));
}

bool Windows::destroy_one_closed()
{
    for (auto& [label, entry] : windows_) {
        if (!entry->window->exists() || entry->waiting || entry->held || entry->window->is_visible()) continue;
        if (!counts_towards_limit(std::string_view{label}.substr(0, label.find('-')))) continue;
        // destroy() erases the entry through on_destroyed: nothing of the loop is used after it.
        entry->window->destroy();
        return true;
    }
    return false;
}

void Windows::close(std::string const& label)
{
    auto found = windows_.find(label);
    if (found == windows_.end() || !found->second->window->exists()) return;
    auto& entry = *found->second;
    // A window closed before its page rendered must not be revealed by the fallback.
    desktop::cancel_timer(entry.fallback_timer);
    entry.fallback_timer = 0;
    entry.waiting = false;
    entry.held = false;
    // Reopened within the delay, the same window is a new player with its one reload again.
    entry.page_restarts = 0;
    if (auto const player = label_id(label, "player")) {
        entry.window->emit(page_event::PlayerClosing.name, "null");
        if (on_player_closed) on_player_closed(*player);
    }
    entry.window->hide();
    destroy_later(label);
}

void Windows::destroy_later(std::string const& label)
{
    desktop::run_after(times_.destroy_delay, [this, label, alive = alive_] {
        if (!*alive) return;
        auto found = windows_.find(label);
        // Shown again meanwhile (reopened): it stays.
        if (found == windows_.end() || found->second->window->is_visible()) return;
        found->second->window->destroy();
    });
}

void Windows::warm_player()
{
    if (ending_ || (standby_ && standby_->exists())) return;
    desktop::WindowOptions options;
    options.label = std::string{PlayerStandbyLabel};
    options.url = page_address_(std::string{PlayerStandbyLabel});
    // A group of its own, which only the player window that takes it joins.
    standby_group_ = "player-standby-" + std::to_string(++standby_turns_);
    options.process_group = standby_group_;
    options.autoplay = true;
    standby_ = desktop::WebWindow::create(options);
    if (!standby_) {
        windows_log()->warn("the player's standby page could not be built");
        return;
    }
    // A standby whose process ended is of no use; the next player window starts its own.
    standby_->on_page_process_gone = [this, alive = alive_, made = standby_.get()] {
        desktop::post_to_main([this, alive, made] {
            if (*alive && standby_.get() == made) standby_.reset();
        });
    };
    windows_log()->info("made the player's standby page");
}

desktop::WebWindow* Windows::player_standby() { return standby_ && standby_->exists() ? standby_.get() : nullptr; }

desktop::WebWindow* Windows::find(std::string const& label)
{
    auto found = windows_.find(label);
    return found != windows_.end() && found->second->window->exists() ? found->second->window.get() : nullptr;
}

bool Windows::is_visible(std::string const& label)
{
    auto* window = find(label);
    return window != nullptr && window->is_visible();
}

bool Windows::any_visible()
{
    return std::any_of(windows_.begin(), windows_.end(), [](auto const& item) {
        return item.second->window->exists() && item.second->window->is_visible();
    });
}

void Windows::emit_all(std::string_view event, std::string_view payload_json)
{
    for (auto& [label, entry] : windows_) {
        if (entry->window->exists()) entry->window->emit(event, payload_json);
    }
}

void Windows::destroy_all()
{
    // No standby for a player that will not come.
    ending_ = true;
    standby_.reset();
    // destroy() runs on_destroyed, which erases from the map: take the windows out first.
    auto all = std::move(windows_);
    windows_.clear();
    for (auto& [label, entry] : all) {
        desktop::cancel_timer(entry->fallback_timer);
        if (entry->window->exists()) entry->window->destroy();
    }
}

}  // namespace zorv_lib::shell
