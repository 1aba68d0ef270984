/*
 * Turns the text of an HTTP date into Unix seconds, and a Retry-After value into a number of
 * seconds to wait. parse_http_date splits the text into words, drops a leading weekday and tells
 * the accepted forms apart by the number of words left; each form then hands its fields in one
 * common order to date_moment, which checks them and does the arithmetic. Whatever does not fit
 * yields no value rather than a guess. The words are views into the caller's text, so nothing here
 * outlives the call.
 */
#include "core/http/http_date.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace zorv_core::http {

namespace {

// Outside these years no server means a real moment, and within them no step below can overflow;
// the steps are checked all the same.
constexpr std::int64_t MinDateYear = 1;
constexpr std::int64_t MaxDateYear = 9999;
// The longest accepted form has six words, weekday included; a ninth word makes the split fail.
constexpr std::size_t MaxDateWords = 8;

bool is_date_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower_word(std::string_view text)
{
    std::string out{text};
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Plain digits only (no sign, no spaces), at most `most` of them.
std::optional<std::uint64_t> date_digits(std::string_view text, std::size_t most)
{
    // The callers ask for at most four digits, so the sum below cannot overflow.
    if (text.empty() || text.size() > most) return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool date_is_weekday(std::string_view word)
{
    static constexpr std::array<std::string_view, 7> shortNames = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static constexpr std::array<std::string_view, 7> longNames = {"monday", "tuesday",  "wednesday", "thursday",
                                                                  "friday", "saturday", "sunday"};
    auto const name = lower_word(word);
    return std::find(shortNames.begin(), shortNames.end(), name) != shortNames.end() ||
           std::find(longNames.begin(), longNames.end(), name) != longNames.end();
}

// Only the three-letter names count, so "November" is no month. The result runs from 1 to 12.
std::optional<unsigned> date_month_number(std::string_view word)
{
    static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
    auto const name = lower_word(word);
    auto const it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<unsigned>(it - names.begin() + 1);
}

bool date_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1..12, because it indexes the table directly.
unsigned date_days_in_month(std::int64_t y, unsigned m)
{
    static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && date_leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian); the caller keeps the year within
// MinDateYear..MaxDateYear, the month within 1..12 and the day within its month.
std::int64_t date_days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is counted from March, which puts the leap day at its very end: January and
    // February belong to the year before. For 1994-11-06 the year stays 1994, the era is 4 and the
    // year of the era 394.
    y -= m <= 2;
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    auto const yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. The shifted month runs from 0 for March to 11 for February; adding -3
    // wraps in unsigned arithmetic and still comes out right. For 6 November the shifted month is
    // 8, (153 * 8 + 2) / 5 is 245, and the day adds 5, giving 250.
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1994-11-06 this is 584388 + 144155 - 719468 = 9075.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The words of a date, split at white space and commas; false past MaxDateWords.
struct DateWords {
    std::array<std::string_view, MaxDateWords> at{};
    std::size_t first = 0;
    std::size_t count = 0;

    // The bounds check covers the array and not count, so callers look at count before they read a
    // word.
    [[nodiscard]] std::string_view operator[](std::size_t i) const { return at.at(first + i); }
    void drop_first()
    {
        ++first;
        --count;
    }
};

bool split_date_words(std::string_view text, DateWords& words)
{
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (is_date_space(text[i]) || text[i] == ',')) ++i;
        std::size_t const start = i;
        while (i < text.size() && !is_date_space(text[i]) && text[i] != ',') ++i;
        // Separators at the end of the text leave an empty word, which is not stored.
        if (i == start) continue;
        if (words.count == MaxDateWords) return false;
        words.at.at(words.count++) = text.substr(start, i - start);
    }
    return true;
}

// "08:49:37" or "08:49": two digits each.
std::optional<std::int64_t> date_seconds_of_day(std::string_view clock)
{
    std::array<std::uint64_t, 3> hms{0, 0, 0};
    for (std::size_t part = 0; part < 3; ++part) {
        if (clock.empty()) {
            // Only the seconds may be missing; a clock without minutes is refused.
            if (part == 2) break;
            return std::nullopt;
        }
        auto const colon = clock.find(':');
        auto const value = date_digits(clock.substr(0, colon), 2);
        // date_digits also takes a single digit, so the length is checked as well: "8:49" is no
        // clock.
        if (!value || clock.substr(0, colon).size() != 2) return std::nullopt;
        hms[part] = *value;
        clock = colon == std::string_view::npos ? std::string_view{} : clock.substr(colon + 1);
        // A colon must be followed by another part, so "08:49:" fails here. A fourth part, as in
        // "08:49:37:00", is still left after the loop and fails there.
        if (colon != std::string_view::npos && clock.empty()) return std::nullopt;
    }
    if (!clock.empty() || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;  // 60: a leap second
    return static_cast<std::int64_t>(hms[0] * 3600 + hms[1] * 60 + hms[2]);
}

// The zone's offset east of UTC, in seconds.
std::optional<std::int64_t> date_zone_offset(std::string_view word)
{
    auto const zone = lower_word(word);
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        // Read as one number and split by 100: "+0230" gives 230, so 2 hours and 30 minutes, 9000
        // seconds.
        auto const hhmm = date_digits(std::string_view{zone}.substr(1), 4);
        if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
        auto const offset = static_cast<std::int64_t>((*hhmm / 100) * 3600 + (*hhmm % 100) * 60);
        return zone[0] == '-' ? -offset : offset;
    }
    if (zone == "gmt" || zone == "ut" || zone == "utc" || zone == "z") return 0;
    static constexpr std::array<std::pair<std::string_view, int>, 8> zones = {
        {{"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}}};
    auto const it = std::find_if(zones.begin(), zones.end(), [&](auto const& z) { return z.first == zone; });
    if (it == zones.end()) return std::nullopt;
    return std::int64_t{it->second} * 3600;
}

struct DateFields {
    std::string_view day, month, year, clock, zone;
};

// Month and year are settled first, because the highest valid day depends on both: 29 February
// passes for 2000 and fails for 1994.
std::optional<std::int64_t> date_moment(DateFields const& f)
{
    auto const m = date_month_number(f.month);
    auto const year = date_digits(f.year, 4);
    // date_digits lets one and three digits through, so the length is checked here: "994" is no
    // year.
    if (!m || !year || (f.year.size() != 2 && f.year.size() != 4)) return std::nullopt;
    auto y = static_cast<std::int64_t>(*year);
    if (f.year.size() == 2) y += y < 50 ? 2000 : 1900;  // obsolete two-digit years
    if (y < MinDateYear || y > MaxDateYear) return std::nullopt;
    auto const day = date_digits(f.day, 2);
    if (!day || *day < 1 || *day > date_days_in_month(y, *m)) return std::nullopt;
    auto const of_day = date_seconds_of_day(f.clock);
    auto const offset = date_zone_offset(f.zone);
    if (!of_day || !offset) return std::nullopt;

    std::int64_t seconds = 0;
    // The offset is subtracted because a zone east of UTC is ahead of it: 08:49:37 +0200 is
    // 06:49:37 UTC. For 6 November 1994 08:49:37 GMT the sum is 9075 * 86400 + 31777 = 784111777.
    if (__builtin_mul_overflow(date_days_from_civil(y, *m, static_cast<unsigned>(*day)), std::int64_t{86400},
                               &seconds) ||
        __builtin_add_overflow(seconds, *of_day, &seconds) || __builtin_sub_overflow(seconds, *offset, &seconds)) {
        return std::nullopt;
    }
    return seconds;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text)
{
    if (text.size() > MaxDateText) return std::nullopt;
    DateWords w;
    if (!split_date_words(text, w) || w.count == 0) return std::nullopt;
    auto const starts_with_letter = [](std::string_view word) {
        auto const c = word.front();
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    // The weekday is dropped without a comparison with the date. A month name in first place is no
    // weekday and stays, as the four-word form needs it.
    if (starts_with_letter(w[0]) && date_is_weekday(w[0])) w.drop_first();
    auto const count = w.count;
    if (count == 0) return std::nullopt;
    if (count == 5 && !starts_with_letter(w[0])) return date_moment({w[0], w[1], w[2], w[3], w[4]});  // 06 Nov 1994 …
    if (count == 3) {  // 06-Nov-94 08:49:37 GMT
        auto const date = w[0];
        auto const first = date.find('-');
        // The date must hold exactly two dashes; without a first one, its "not found" value is
        // carried on so that one test covers both.
        auto const second = first == std::string_view::npos ? first : date.find('-', first + 1);
        if (second == std::string_view::npos || date.find('-', second + 1) != std::string_view::npos)
            return std::nullopt;
        return date_moment(
            {date.substr(0, first), date.substr(first + 1, second - first - 1), date.substr(second + 1), w[1], w[2]});
    }
    if (count == 4 && date_month_number(w[0]))
        return date_moment({w[1], w[0], w[3], w[2], "GMT"});  // Nov  6 08:49:37 1994
    return std::nullopt;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view text, std::int64_t now_unix_seconds)
{
    while (!text.empty() && is_date_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_date_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // The "+" is set aside only for the digit test; a lone "+" leaves no digits and goes on to the
    // date reader, which refuses it.
    auto const number = text.front() == '+' ? text.substr(1) : text;
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t value = 0;
        for (char const c : number) {
            // A number beyond 64 bits gives no answer and is not tried as a date.
            if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
                __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
                return std::nullopt;
            }
        }
        return value;
    }
    auto const when = parse_http_date(text);
    if (!when) return std::nullopt;
    // A moment that has passed, or is right now, means no wait, and the difference below is
    // therefore positive before its cast to unsigned.
    if (*when <= now_unix_seconds) return 0;
    std::int64_t left = 0;
    if (__builtin_sub_overflow(*when, now_unix_seconds, &left)) return std::nullopt;
    return static_cast<std::uint64_t>(left);
}

}  // namespace zorv_core::http
