/*
 * Decides whether a manifest's update applies to the running version and shapes the texts and
 * limits around it. read_manifest takes the JSON apart, ranks its version through compare_versions
 * and yields an Offer, an empty result or an error text. update_info later parses the manifest
 * text carried in that Offer a second time, for the changelog and date. Announcements keeps the
 * last announced version and its time behind its own mutex; the other functions work from their
 * arguments, and the caller passes in the time.
 */
#include "app/shell/updater.hpp"

#include "core/base/json_value.hpp"
#include "core/base/text.hpp"
#include "platform/log.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace zorv_lib::updater {
namespace {

namespace json = zorv_core::json;

auto const& updater_log() { return zorv::log::logger<"zorv_lib::updater">(); }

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

// A key made only of spaces or line breaks counts as blank.
bool can_update(std::string_view public_key) { return !trim(public_key).empty(); }

UpdateInfo update_info(std::string current, std::string version, std::optional<std::string> notes,
                       std::string_view manifest)
{
    // A manifest that does not parse is no error here: changelog and date stay null, and the
    // arguments still fill the rest.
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
    // Each round keeps the text before one address and drops the address with its brackets, so
    // "get failed for url (http...): timed out" becomes "get failed: timed out".
    std::string out;
    while (true) {
        auto const open = text.find("(http");
        if (open == std::string_view::npos) break;
        auto const close = text.find(')', open);
        if (close == std::string_view::npos) break;
        auto before = text.substr(0, open);
        // Blanks go first, because " for url" is matched only at the very end.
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
    // Only a third part of exactly "0" is dropped: "2.0.0" gives "2.0", while "2.1.3" and
    // "2.1.0-rc" stay whole.
    if (parts.size() == 3 && parts[2] == "0") return std::string{parts[0]} + "." + std::string{parts[1]};
    return std::string{version};
}

bool check_due(std::optional<WallClock::time_point> last, WallClock::time_point now)
{
    // Without the middle test, a clock set back would give a negative difference and hold off
    // checks until it had caught up with the old time plus an hour.
    return !last || now < *last || now - *last >= CheckEvery;
}

bool Announcements::claim(std::string const& version, WallClock::time_point now)
{
    std::lock_guard lock{mutex_};
    // Test and update share one lock, so two callers cannot both claim the same version. Only the
    // latest version is kept: after A and then B, A may be claimed again within the day. A
    // remembered time in the future does not block.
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

namespace {

// `pre` holds views into the parsed text, so a Version must not outlive it.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string_view> pre;
};

std::optional<std::uint64_t> number(std::string_view text)
{
    // Eighteen digits fit 64 bits, so the parse cannot overflow; longer texts count as no number.
    if (text.size() > 18) return std::nullopt;
    return zorv_core::text::parse_digits<std::uint64_t>(text);
}

std::vector<std::string_view> split(std::string_view text, char mark)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto const at = text.find(mark);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<Version> parse_version(std::string_view text)
{
    text = trim(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata is cut before the dash is looked for, so "1.2.0+a-b" reads as the release
    // 1.2.0 and not as a pre-release.
    text = text.substr(0, text.find('+'));
    Version out;
    if (auto const dash = text.find('-'); dash != std::string_view::npos) {
        out.pre = split(text.substr(dash + 1), '.');
        for (auto const id : out.pre) {
            auto const fine = [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            };
            // split gives an empty part for a trailing dash or a doubled dot, so "1.0.0-" is
            // refused here.
            if (id.empty() || !std::all_of(id.begin(), id.end(), fine)) return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto const core = split(text, '.');
    if (core.size() < 2 || core.size() > 3) return std::nullopt;
    auto const major = number(core[0]);
    auto const minor = number(core[1]);
    // A missing patch counts as 0, which makes "2.1" equal to "2.1.0".
    auto const patch = core.size() == 3 ? number(core[2]) : std::optional<std::uint64_t>{0};
    if (!major || !minor || !patch) return std::nullopt;
    out.major = *major;
    out.minor = *minor;
    out.patch = *patch;
    return out;
}

int order(auto const& a, auto const& b) { return a < b ? -1 : (b < a ? 1 : 0); }

zorv::Unexpected<std::string> manifest_error(std::string text)
{
    return zorv::unexpected("the update manifest " + std::move(text));
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b)
{
    auto const x = parse_version(a);
    auto const y = parse_version(b);
    if (!x || !y) return std::nullopt;
    if (int const c = order(std::tie(x->major, x->minor, x->patch), std::tie(y->major, y->minor, y->patch))) return c;
    // true sorts above false: for "2.1.0" against "2.1.0-rc.1" this is order(true, false), which
    // is 1, so the release is newer.
    if (x->pre.empty() || y->pre.empty()) return order(x->pre.empty(), y->pre.empty());
    for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
        auto const n = number(x->pre[i]);
        auto const m = number(y->pre[i]);
        // Two numbers compare by value, so "beta.2" is below "beta.11", where comparing characters
        // would say the opposite. A number against a word is always the lower one.
        int const c = n && m ? order(*n, *m) : (n ? -1 : (m ? 1 : order(x->pre[i], y->pre[i])));
        if (c != 0) return c;
    }
    return order(x->pre.size(), y->pre.size());
}

zorv::Expected<std::optional<Offer>> read_manifest(std::string_view manifest, std::string const& current,
                                                   std::string_view platform)
{
    auto const parsed = json::parse(manifest);
    if (!parsed || !parsed->is_object()) return manifest_error("is not a JSON object");
    auto const text = [](json::Value const& object, char const* key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto version = text(*parsed, "version");
    if (!version || !parse_version(*version)) return manifest_error("names no valid version");
    // The manifest's version has already parsed, so an empty result here can only come from
    // `current`.
    auto const newer = compare_versions(*version, current);
    if (!newer) return zorv::unexpected("the running version " + current + " cannot be compared");
    if (*newer < 0) {
        // A manifest that offers an older release is either a mistake or an attempt to bring back
        // the faults a newer one mended; either way it is worth a line for whoever reads the log.
        updater_log()->warn("updater: the manifest offers {}, older than the running {}; it is not installed", *version,
                            current);
    }
    // An equal or older version is a success without an offer, decided before the packages are
    // looked at: a missing platform entry matters only for a newer version.
    if (*newer <= 0) return std::optional<Offer>{};

    auto const platforms = parsed->find("platforms");
    if (platforms == parsed->end() || !platforms->is_object() || !platforms->contains(platform)) {
        return manifest_error("has no package for " + std::string{platform});
    }
    auto const& entry = (*platforms)[std::string{platform}];
    if (!entry.is_object()) return manifest_error("has no package for " + std::string{platform});
    auto url = text(entry, "url");
    auto signature = text(entry, "signature");
    if (!url || url->empty()) return manifest_error("names no package address for " + std::string{platform});
    // An unsigned package is never fetched: nothing could show that it is ours.
    if (!signature || trim(*signature).empty()) {
        return manifest_error("has no signature for the package of " + std::string{platform});
    }
    // The whole manifest text is copied along because update_info reads the changelog and date
    // from it; absent notes stay empty here and become "" there.
    return std::optional<Offer>{Offer{.current = current,
                                      .version = std::move(*version),
                                      .notes = text(*parsed, "notes"),
                                      .manifest = std::string{manifest},
                                      .url = std::move(*url),
                                      .signature = std::move(*signature)}};
}

UpdateInfo update_info(Offer const& offer)
{
    return update_info(offer.current, offer.version, offer.notes, offer.manifest);
}

}  // namespace zorv_lib::updater
