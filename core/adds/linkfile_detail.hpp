// Pieces shared by the link reader's source files: the compiled patterns and the small text
// decoders. Not for use outside core/adds.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::linkfile::detail {

// A PCRE2 pattern compiled once, with limits on each match attempt.
class Pattern {
public:
    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::vector<std::optional<std::string_view>> groups;  // group 1 first; none when it took no part
    };

    // `utf`: the pattern and subjects are UTF-8 with Unicode-aware classes; otherwise bytes.
    Pattern(char const* source, bool utf);
    ~Pattern();
    Pattern(Pattern const&) = delete;
    Pattern& operator=(Pattern const&) = delete;

    // Calls `visit` for each match, left to right without overlap, while it returns true. With
    // `utf` the subject must be valid UTF-8.
    void for_each(std::string_view subject, std::function<bool(Match const&)> const& visit) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Pattern const& address_pattern();   // an http, https or ftp address in text
Pattern const& scheme_pattern();    // "http://", "https://" or "ftp://", any case
Pattern const& pdf_link_pattern();  // "/URI <hex digits>", over bytes

}  // namespace zorv_core::linkfile::detail
