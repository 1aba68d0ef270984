/*
 * Reads a batch request from JSON and expands its pattern into addresses, in two separate steps.
 * parse_request checks only that the keys are there; expand judges the values. expand cuts the
 * pattern at its star, has letter_values or number_values make the texts for the gap, and joins
 * each text with the two halves. A refusal from any step is passed up unchanged as one sentence,
 * and nothing is kept between calls.
 */
#include "core/adds/batch.hpp"
#include "core/base/json_codecs.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace zorv_core::batch {
namespace {

// The request as read, telling absent keys from given ones.
struct RequestIn {
    std::optional<std::string> pattern{};
    std::optional<std::string> mode{};
    std::optional<std::string> from{};
    std::optional<std::string> to{};
    std::optional<std::uint32_t> width{};
};

constexpr auto json_record(json::Tag<RequestIn>)
{
    using R = RequestIn;
    return json::record<R>("BatchRequest", json::field<&R::pattern>("pattern"), json::field<&R::mode>("mode"),
                           json::field<&R::from>("from"), json::field<&R::to>("to"), json::field<&R::width>("width"));
}

// A decimal number with an optional leading '+', nothing else; none on overflow.
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    text = text::trim_white_space(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    return text::parse_digits<std::uint64_t>(text);
}

// Plain range checks keep the locale out of the answer.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first code point of the trimmed text as its UTF-8 bytes; empty when nothing is left.
std::string_view first_character(std::string_view text)
{
    text = text::trim_white_space(text);
    if (text.empty()) {
        return text;
    }
    std::size_t length = 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. For
    // "é", bytes C3 A9, the length becomes 2, and letter_values then refuses it for not being a
    // single byte.
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        ++length;
    }
    return text.substr(0, length);
}

// Only the first character of each end counts, so "abc" means "a". A range holds at most the 52
// ASCII letters, which is why MaxAddresses is not checked here.
zorv::Expected<std::vector<std::string>> letter_values(BatchRequest const& request)
{
    auto const from = first_character(request.from);
    if (from.empty()) {
        return zorv::unexpected(std::string("enter a start letter"));
    }
    auto const to = first_character(request.to);
    if (to.empty()) {
        return zorv::unexpected(std::string("enter an end letter"));
    }
    if (from.size() != 1 || to.size() != 1 || !is_ascii_letter(from[0]) || !is_ascii_letter(to[0])) {
        return zorv::unexpected(std::string("letters must be a\u2013z or A\u2013Z"));
    }
    // The ends may come in either order: "e" to "a" gives a, b, c, d, e.
    char const low = std::min(from[0], to[0]);
    char const high = std::max(from[0], to[0]);
    std::vector<std::string> values;
    for (char c = low; c <= high; ++c) {
        // Six signs lie between Z and a in ASCII. Skipping them makes "X" to "c" give X, Y, Z, a,
        // b, c.
        if (is_ascii_letter(c)) {
            values.emplace_back(1, c);
        }
    }
    return values;
}

zorv::Expected<std::vector<std::string>> number_values(BatchRequest const& request)
{
    auto const from = parse_number(request.from);
    if (!from) {
        return zorv::unexpected(std::string("the start must be a number"));
    }
    auto const to = parse_number(request.to);
    if (!to) {
        return zorv::unexpected(std::string("the end must be a number"));
    }
    std::uint64_t const low = std::min(*from, *to);
    std::uint64_t const high = std::max(*from, *to);
    // Comparing the difference avoids the overflow that adding 1 could cause at the largest
    // number. 1 to 1000 differs by 999 and passes; 0 to 1000 would be 1001 values and is refused.
    if (high - low >= MaxAddresses) {
        return zorv::unexpected(fmt::format("at most {} files per batch", MaxAddresses));
    }
    std::size_t const width = std::min(request.width, MaxWidth);
    std::vector<std::string> values;
    values.reserve(high - low + 1);
    // Counting by offset, so that a range ending at the largest number does not wrap.
    for (std::uint64_t offset = 0; offset <= high - low; ++offset) {
        // Zeros are filled in from the left up to the width and longer numbers are not cut: with
        // width 3, 7 becomes 007 and 1234 stays 1234.
        values.push_back(fmt::format("{:0>{}}", low + offset, width));
    }
    return values;
}

}  // namespace

zorv::Expected<BatchRequest> parse_request(std::string_view text)
{
    auto in = json::from_text<RequestIn>(text);
    if (!in) {
        return zorv::unexpected(in.error());
    }
    // The keys are tested in this order, so with several absent the error names the first of them.
    // The dereferences below rely on this loop having returned for an absent key.
    for (auto const& [present, name] :
         {std::pair{in->pattern.has_value(), "pattern"}, std::pair{in->mode.has_value(), "mode"},
          std::pair{in->from.has_value(), "from"}, std::pair{in->to.has_value(), "to"},
          std::pair{in->width.has_value(), "width"}}) {
        if (!present) {
            return zorv::unexpected(fmt::format("missing field `{}`", name));
        }
    }
    return BatchRequest{.pattern = std::move(*in->pattern),
                        .mode = std::move(*in->mode),
                        .from = std::move(*in->from),
                        .to = std::move(*in->to),
                        .width = *in->width};
}

zorv::Expected<std::vector<std::string>> expand(BatchRequest const& request)
{
    // Tested first, so an overlong pattern is turned away before it is scanned or copied.
    if (request.pattern.size() > MaxPatternBytes) {
        return zorv::unexpected(fmt::format("the address is longer than {} bytes", MaxPatternBytes));
    }
    auto const stars = std::count(request.pattern.begin(), request.pattern.end(), '*');
    if (stars == 0) {
        return zorv::unexpected(std::string("the address must contain a * wildcard"));
    }
    if (stars > 1) {
        return zorv::unexpected(std::string("use only one * wildcard"));
    }
    auto const star = request.pattern.find('*');
    // Both halves are views into request.pattern, so the request must stay unchanged until the
    // loop below is done.
    std::string_view const prefix = std::string_view(request.pattern).substr(0, star);
    std::string_view const suffix = std::string_view(request.pattern).substr(star + 1);

    auto values = request.mode == "letters" ? letter_values(request) : number_values(request);
    if (!values) {
        return zorv::unexpected(values.error());
    }
    std::vector<std::string> addresses;
    addresses.reserve(values->size());
    for (auto const& value : *values) {
        addresses.push_back(fmt::format("{}{}{}", prefix, value, suffix));
    }
    return addresses;
}

}  // namespace zorv_core::batch
