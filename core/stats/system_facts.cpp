#include "core/stats/system_facts.hpp"

#include "core/base/util.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace zorv_core::stats {
namespace {

// Values go into every report as they are, so only short words of a few plain characters pass:
// a changed os-release file can then never smuggle anything longer into a report.
bool plain_word(std::string_view text)
{
    if (text.empty() || text.size() > 40) return false;
    for (char const c : text) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// One value of an os-release file: KEY=value, the value maybe in single or double quotes.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key)
{
    std::istringstream lines{std::string{text}};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view view = util::trim_spaces(line);
        if (!view.starts_with(key) || view.size() <= key.size() || view[key.size()] != '=') continue;
        view.remove_prefix(key.size() + 1);
        if (view.size() >= 2 && (view.front() == '"' || view.front() == '\'') && view.back() == view.front()) {
            view = view.substr(1, view.size() - 2);
        }
        if (plain_word(view)) return std::string{view};
        return std::nullopt;
    }
    return std::nullopt;
}

std::string read_text(char const* path)
{
    std::ifstream in{path, std::ios::binary};
    if (!in) return {};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

}  // namespace

std::string_view build_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "other";
#endif
}

std::optional<SystemFacts> facts_from(std::string_view os_release_text, std::string_view kernel_release)
{
    auto const kernel = util::trim_white_space(kernel_release);
    if (!plain_word(kernel)) return std::nullopt;
    SystemFacts facts;
    facts.os_version = std::string{kernel};
    facts.os_release = os_release_value(os_release_text, "VERSION_ID");
    if (auto id = os_release_value(os_release_text, "ID")) facts.os_edition = util::ascii_lower(*id);
    facts.arch = std::string{build_arch()};
    return facts;
}

std::optional<SystemFacts> system_facts()
{
    // A function-local static is made once, and callers that arrive meanwhile wait for it.
    static std::optional<SystemFacts> const facts = [] {
        auto os_release = read_text("/etc/os-release");
        if (os_release.empty()) os_release = read_text("/usr/lib/os-release");
        return facts_from(os_release, read_text("/proc/sys/kernel/osrelease"));
    }();
    return facts;
}

}  // namespace zorv_core::stats
