// Batch patterns: one address with a single `*`, expanded over a range of numbers or letters
// into the list of addresses the batch dialog shows and hands to a pending link list.
//
//   batch::expand({.pattern = "http://h/img_*.jpg", .mode = "numbers", .from = "1", .to = "3",
//                  .width = 3});   // http://h/img_001.jpg, http://h/img_002.jpg, http://h/img_003.jpg
//
// The expansion is pure: it reads nothing but its argument.
#pragma once

#include "core/base/json_record.hpp"
#include "platform/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv_core::batch {

// The most addresses one pattern gives.
inline constexpr std::size_t MaxAddresses = 1000;
// The longest pattern expanded: each of up to MaxAddresses addresses repeats it, so its length
// bounds the answer (8 MiB at most); far above any real address.
inline constexpr std::size_t MaxPatternBytes = 8192;
// Widths above this count as this.
inline constexpr std::uint32_t MaxWidth = 20;

struct BatchRequest {
    std::string pattern{};  // the address, with one `*` where the value goes
    std::string mode{};     // "letters" for a letter range; anything else counts numbers
    std::string from{};
    std::string to{};
    std::uint32_t width = 0;  // least digits of a number, filled with leading zeros; 0: none

    bool operator==(BatchRequest const&) const = default;
};

// The command's argument as JSON text: all five keys are required ("missing field `width`");
// other refusals are the JSON reader's.
zorv::Expected<BatchRequest> parse_request(std::string_view text);

// The addresses in ascending order of their values, or one sentence saying what is wrong.
zorv::Expected<std::vector<std::string>> expand(BatchRequest const& request);

}  // namespace zorv_core::batch
