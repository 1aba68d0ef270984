#include "app/shell/updater.hpp"

#include "core/base/json.hpp"
#include "platform/log.hpp"

#include <algorithm>
#include <vector>

namespace zorv_lib::updater {
namespace {

namespace json = zorv_core::json;

constexpr std::chrono::seconds CheckEvery{3600};
constexpr std::chrono::hours AnnounceOnceIn{24};

std::string_view trim(std::string_view text)
{
    auto const space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool can_update(std::string_view public_key) { return !trim(public_key).empty(); }

UpdateInfo update_info(std::string current, std::string version, std::optional<std::string> notes,
                       std::string_view manifest)
{
    UpdateInfo info{.current = std::move(current), .version = std::move(version), .notes = notes.value_or("")};
    auto const parsed = json::parse(manifest);
    if (parsed && parsed->is_object()) {
        auto const text = [&](char const* key) -> std::optional<std::string> {
            auto found = parsed->find(key);
            if (found == parsed->end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        info.changelog = text("changelog");
        info.date = text("pub_date");
    }
    return info;
}

std::string error_text(std::string_view text)
{
    std::string out;
    while (true) {
        auto const open = text.find("(http");
        if (open == std::string_view::npos) break;
        auto const close = text.find(')', open);
        if (close == std::string_view::npos) break;
        auto before = text.substr(0, open);
        while (!before.empty() && (before.back() == ' ' || before.back() == '\t' || before.back() == '\n')) {
            before.remove_suffix(1);
        }
        if (before.ends_with(" for url")) before.remove_suffix(8);
        out += before;
        text.remove_prefix(close + 1);
    }
    out += text;
    return out;
}

std::string short_version(std::string_view version)
{
    std::vector<std::string_view> parts;
    std::string_view rest = version;
    while (true) {
        auto const dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() == 3 && parts[2] == "0") return std::string{parts[0]} + "." + std::string{parts[1]};
    return std::string{version};
}

bool check_due(std::optional<WallClock::time_point> last, WallClock::time_point now)
{
    return !last || now < *last || now - *last >= CheckEvery;
}

bool Announcements::claim(std::string const& version, WallClock::time_point now)
{
    std::lock_guard lock{mutex_};
    if (last_ && last_->first == version && last_->second <= now && now - last_->second < AnnounceOnceIn) {
        return false;
    }
    last_ = std::pair{version, now};
    return true;
}

void Announcements::remember(std::string const& version, WallClock::time_point now)
{
    std::lock_guard lock{mutex_};
    last_ = std::pair{version, now};
}

void start_loop(std::string_view public_key)
{
    if (!can_update(public_key)) {
        zorv::log::target("zorv_lib")
            ->warn("updater: no plugins.updater.pubkey in this build; automatic checks are off");
        return;
    }
    // A build with a key needs the manifest check and the package install, which this build does
    // not carry yet: it says so rather than pretending to check.
    zorv::log::target("zorv_lib")->warn("updater: this build cannot fetch updates yet; automatic checks are off");
}

}  // namespace zorv_lib::updater
