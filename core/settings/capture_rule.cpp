/*
 * Decides whether a download is taken over and words the refusal. `judge` returns the first
 * objection it meets, and `refusal_text` turns that verdict into a sentence. The lookups search
 * the constant tables that `table` also exports as JSON, so a change to a table reaches both.
 */
#include "core/settings/capture_rule.hpp"

#include "core/base/filename.hpp"
#include "core/base/util.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorv_core::capture_rule {

namespace {

template <std::size_t N>
json::Value texts(std::array<std::string_view, N> const& entries)
{
    json::Value list = json::Value::array();
    for (auto const entry : entries) list.push_back(std::string{entry});
    return list;
}

}  // namespace

bool fetches_scheme(std::string_view scheme)
{
    // Only the argument is folded, because the entries of `Schemes` are already lower-case:
    // "HTTPS" matches "https".
    auto const lower = util::ascii_lower(scheme);
    return std::find(Schemes.begin(), Schemes.end(), lower) != Schemes.end();
}

// A missing type is not a web page. The prefix test lets parameters follow, as in "text/html;
// charset=utf-8".
bool names_web_page(std::optional<std::string_view> type) { return type && type->starts_with(WebPageType); }

bool takes_type(std::vector<std::string> const& listed, std::string_view extension)
{
    if (extension.empty()) return false;
    if (std::find(StreamManifests.begin(), StreamManifests.end(), extension) != StreamManifests.end()) return true;
    return std::find(listed.begin(), listed.end(), extension) != listed.end();
}

Verdict judge(settings::Settings const& settings, Facts const& facts)
{
    if (names_web_page(facts.mime)) return Verdict::web_page;
    if (!takes_type(settings.capture_extensions, util::file_extension(facts.name))) return Verdict::file_type;
    // Compared as bytes, so that a minimum near the top of the range cannot wrap round.
    if (facts.size && *facts.size / 1024 < settings.capture_min_size_kb) return Verdict::too_small;
    // An unknown size ends here too. The division rounds down, so with a minimum of 1 a file of
    // 1023 bytes counts as 0 and is too small, while 1536 bytes counts as 1 and passes.
    return Verdict::take;
}

std::string refusal_text(Verdict verdict, std::string_view name)
{
    switch (verdict) {
    case Verdict::take: return {};
    case Verdict::web_page: return std::string{WebPageRefusal};
    case Verdict::file_type: {
        auto const extension = util::file_extension(name);
        return fmt::format("Zorv does not take {} files", extension.empty() ? std::string{name} : "." + extension);
    }
    case Verdict::too_small: return "the file is smaller than Zorv's capture minimum";
    }
    // Reached only by a value outside the four enumerators.
    return {};
}

json::Value table()
{
    json::Value rule = json::Value::object();
    rule["schemes"] = texts(Schemes);
    rule["scriptExtensions"] = texts(filename::ScriptExtensions);
    rule["streamManifests"] = texts(StreamManifests);
    rule["webPageType"] = std::string{WebPageType};
    return rule;
}

}  // namespace zorv_core::capture_rule
