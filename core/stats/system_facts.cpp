#include "core/stats/system_facts.hpp"

#include "core/base/text.hpp"

#include <fstream>

namespace zorv_core::stats {
namespace {

// A number group longer than this is no version; it also keeps the text short.
constexpr std::size_t MaxDigits = 9;

// The dotted decimal number at the start of `text` ("6.1.0" of "6.1.0-18-amd64"); empty when
// there is none. A dot not followed by a digit ends it.
std::string_view leading_version(std::string_view text)
{
    std::size_t end = 0;
    while (true) {
        std::size_t digits = 0;
        while (end + digits < text.size() && text[end + digits] >= '0' && text[end + digits] <= '9') ++digits;
        if (digits == 0 || digits > MaxDigits) return end == 0 ? std::string_view{} : text.substr(0, end - 1);
        end += digits;
        if (end >= text.size() || text[end] != '.' || end + 1 >= text.size() || text[end + 1] < '0' ||
            text[end + 1] > '9') {
            return text.substr(0, end);
        }
        ++end;  // past the dot
    }
}

// The start of a small system file: the kernel's release text is at most 64 bytes, more is
// never needed.
std::string read_text(char const* path)
{
    constexpr std::size_t Limit = 256;
    std::ifstream in{path, std::ios::binary};
    if (!in) return {};
    std::string text(Limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(Limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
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

std::optional<SystemFacts> facts_from(std::string_view kernel_release)
{
    auto const version = leading_version(text::trim_white_space(kernel_release));
    if (version.empty()) return std::nullopt;
    auto const major = version.substr(0, version.find('.'));
    if (major.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    SystemFacts facts;
    facts.os_version = std::string{version};
    facts.arch = std::string{build_arch()};
    return facts;
}

std::optional<SystemFacts> system_facts()
{
    // A function-local static is made once, and callers that arrive meanwhile wait for it.
    static std::optional<SystemFacts> const facts = [] {
        return facts_from(read_text("/proc/sys/kernel/osrelease"));
    }();
    return facts;
}

}  // namespace zorv_core::stats
