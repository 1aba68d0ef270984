// The URL parser. Map of this file:
//   1. character classes and the percent-encode sets
//   2. host parsing: IPv6, IPv4 (with its hex and octal number forms), opaque hosts, domains
//      through ICU's UTS #46
//   3. the parsing state machine, working on a mutable Record
//   4. serialising a Record into an immutable Url, and the Url getters
//   5. site patterns, which the categories match addresses against
//
// Ill-formed UTF-8 input reads as U+FFFD through text::utf8_lossy.
//
// The state machine walks bytes, not code points: every character that steers it is ASCII,
// and every percent-encode set encodes all bytes above 0x7E, so encoding a code point and
// encoding its UTF-8 bytes one by one give the same text.
#include "core/base/url.hpp"

#include "core/base/text.hpp"

#include "platform/log.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

namespace zorv_core::url {

namespace {

// -------------------------------------------------------------------------------------------
// 1. Character classes and percent-encode sets

constexpr int Eof = -1;

// These classifiers take int so that Eof (-1) and any byte value from 0 to 255 can be passed
// without a cast. A byte above 0x7F or the end marker falls outside all the ranges and simply
// answers false, and the result does not depend on the C locale.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

using text::hex_value;

using ByteSet = std::array<bool, 256>;

// Builds the lookup tables at compile time, one 256-entry table per set, indexed by the
// enumerator's value. Being evaluated as a constant, an index outside the eight slots would stop
// the build.
constexpr std::array<ByteSet, 8> make_encode_sets()
{
    std::array<ByteSet, 8> sets{};
    // Copies the source table as it stands at the moment of the call and adds to it. The calls
    // below must therefore run from the smallest set outwards: deriving path before query is
    // filled would lose the entries of query without any error.
    auto derive = [&sets](EncodeSet set, EncodeSet from, std::string_view more) {
        auto& target = sets[static_cast<int>(set)];
        target = sets[static_cast<int>(from)];
        for (char ch : more) target[static_cast<unsigned char>(ch)] = true;
    };
    auto& c0 = sets[static_cast<int>(EncodeSet::c0_control)];
    // Marks C0 controls, DEL and all bytes from 0x80 up. Every other set starts from this one, so
    // non-ASCII bytes are encoded in all of them.
    for (int b = 0; b < 256; ++b) c0[b] = b < 0x20 || b > 0x7E;
    derive(EncodeSet::fragment, EncodeSet::c0_control, " \"<>`");
    derive(EncodeSet::query, EncodeSet::c0_control, " \"#<>");
    derive(EncodeSet::special_query, EncodeSet::query, "'");
    // '^' stays as written in paths, as the Web Platform Tests data we hold to expects;
    // revisions of the standard after it encode it there too.
    derive(EncodeSet::path, EncodeSet::query, "?`{}");
    // '%' is absent from this set and from those it builds on, so an escape already written in the
    // input, such as "%41", passes through unchanged and is not encoded twice. The component set
    // below does add '%', since there the bytes are plain data.
    derive(EncodeSet::userinfo, EncodeSet::path, "/:;=@[\\]^|");
    derive(EncodeSet::component, EncodeSet::userinfo, "$%&+,");
    derive(EncodeSet::form_urlencoded, EncodeSet::component, "!'()~");
    return sets;
}

constexpr auto EncodeSets = make_encode_sets();

void encode_byte(std::string& out, unsigned char byte, EncodeSet set)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    // Must come before the table test: a space is also marked in this table and would otherwise
    // come out as "%20". A literal '+' is in the set through component and becomes "%2B", so the
    // two stay distinct in form data.
    if (set == EncodeSet::form_urlencoded && byte == ' ') {
        out += '+';
    } else if (EncodeSets[static_cast<int>(set)][byte]) {
        out += '%';
        // High nibble first, in upper case: byte 0xE9 becomes "%E9".
        out += Hex[byte >> 4];
        out += Hex[byte & 0xF];
    } else {
        out += static_cast<char>(byte);
    }
}

void encode_into(std::string& out, std::string_view bytes, EncodeSet set)
{
    for (char ch : bytes) encode_byte(out, static_cast<unsigned char>(ch), set);
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// -------------------------------------------------------------------------------------------
// 2. Hosts

struct Host {
    // The kind separates "no host at all" from a host that is present but empty, which the text
    // alone cannot show.
    HostKind kind = HostKind::none;
    std::string text;  // serialised: IPv6 in brackets, IPv4 dotted
};

using HostResult = zorv::Expected<Host>;

HostResult host_error(char const* sentence) { return zorv::unexpected(std::string{sentence}); }

// Characters no host may contain; a domain further refuses C0 controls, '%' and DEL.
bool is_forbidden_host_byte(unsigned char c)
{
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c)
{
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Reads the text between the brackets into eight 16-bit groups. `group` is the next slot to fill,
// and `compress` remembers the slot just after the "::", if there was one. Groups are stored left
// to right as they are read, and those after the "::" are moved to the right end once the total is
// known. Anything malformed gives none.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in)
{
    std::array<std::uint16_t, 8> address{};
    int group = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Reading past the end yields Eof instead of touching memory, so the look-ahead below needs no
    // bounds checks of its own. The cast to unsigned char keeps byte 0xFF from looking like Eof.
    auto at = [&in](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : Eof; };

    // A leading colon is valid only as half of a "::". The single-colon handling in the loop
    // expects a group before it, so this case is taken up front.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" uses up one slot itself, so it stands for at least one zero group. The slot
        // keeps its initial zero.
        compress = ++group;
    }
    while (at(p) != Eof) {
        if (group == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would make the lengths of both zero runs ambiguous, so only one is
            // accepted.
            if (compress) return std::nullopt;
            ++p;
            compress = ++group;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits, which keeps the value within 16 bits. A fifth digit is left
        // unread and then refused below, because neither a colon nor the end follows the group.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two groups.
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal belong to a decimal number. Step back over them
            // and read them again in base 10.
            p -= static_cast<std::size_t>(length);
            // The dotted form needs two free groups, so it can start at group 6 at the latest.
            if (group > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != Eof) {
                std::optional<unsigned> part;
                if (numbers_seen > 0) {
                    if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    auto const digit = static_cast<unsigned>(at(p) - '0');
                    if (!part) {
                        part = digit;
                    } else if (*part == 0) {
                        return std::nullopt;  // no leading zeros
                    } else {
                        part = *part * 10 + digit;
                    }
                    if (*part > 255) return std::nullopt;
                    ++p;
                }
                address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++group;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something: "1:" is refused here, while the second
            // colon of "1::" is picked up by the next turn of the loop.
            if (at(p) == Eof) return std::nullopt;
        } else if (at(p) != Eof) {
            return std::nullopt;
        }
        address[group] = static_cast<std::uint16_t>(value);
        ++group;
    }
    if (compress) {
        // Moves the groups read after the "::" to the end, last one first. For "1::2" the groups
        // are 1, 0, 2 with compress at 2 and group at 3, so there is one swap: slot 7 takes the 2
        // from slot 2, and the slots between stay zero.
        int swaps = group - *compress;
        group = 7;
        while (group != 0 && swaps > 0) {
            std::swap(address[group], address[*compress + swaps - 1]);
            --group;
            --swaps;
        }
    } else if (group != 8) {
        // Without a "::" nothing may fill gaps, so exactly eight groups are required.
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(std::array<std::uint16_t, 8> const& address)
{
    // The first longest run of two or more zero groups becomes "::".
    int best_start = -1;
    // Starting at 1 means that a lone zero group does not qualify and is written as "0". The
    // strict comparison below keeps the first of two runs of equal length.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // After an earlier group one colon has already been written, so one more completes the
            // "::". At the very start both are needed. 2001:db8:0:0:0:0:0:1 becomes
            // "[2001:db8::1]", and seven zeros and a 1 become "[::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        unsigned const v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned const digit = (v >> shift) & 0xF;
            // Drops leading zeros within a group, but the last digit is written even when it is
            // zero, so a zero group still shows as "0".
            if (digit == 0 && !started && shift != 0) continue;
            started = true;
            out += Hex[digit];
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// A part of a dotted IPv4 address: decimal, "0x" hex or "0" octal. Values are capped well
// above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in)
{
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        // A bare "0x" leaves an empty rest, and the loop below then yields 0. That is why
        // "example.0x" counts as ending in a number.
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t Cap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char ch : in) {
        int const digit = hex_value(static_cast<unsigned char>(ch));
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        // Capping at each step keeps the arithmetic inside 64 bits however long the digits run:
        // the largest intermediate value is 2^40 * 16 + 15. Clamping cannot turn a bad value into
        // a good one, because the cap itself is over every limit that parse_ipv4 tests.
        value = std::min(Cap, value * radix + static_cast<unsigned>(digit));
    }
    return value;
}

// Whether the last label of a domain is a number, which makes the whole host an IPv4 address
// (or an error): "1.2.3.4", "0x7f.1", "example.0x".
bool ends_in_a_number(std::string_view domain)
{
    if (domain.empty()) return false;
    // One trailing dot is the root label and does not count as the last label, so "1.2.3.4." is
    // still taken as an address.
    if (domain.back() == '.') domain.remove_suffix(1);
    auto const dot = domain.rfind('.');
    std::string_view const last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return is_digit(ch); })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Turns one to four dotted numbers into a 32-bit address. With fewer than four, the last one
// spreads over the remaining bytes: "1.2.3" gives 1 << 24, 2 << 16 and 3, which is 1.2.0.3. An
// empty part in the middle is refused, because parse_ipv4_number gives none for it.
std::optional<std::uint32_t> parse_ipv4(std::string_view in)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto const dot = in.find('.', start);
        parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Forgives a single trailing dot. The size test keeps at least one part in the list, so
    // numbers.back() below has an element to read.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto const n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills all the bytes the earlier parts left: 5 - count of them.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The UTS #46 processor with the options browsers use: Bidi and joiner checks on,
// nontransitional, STD3 rules off. Hyphen and DNS-length checks are off too; ICU cannot turn
// those off, so their error bits are ignored below instead.
UIDNA const* uts46()
{
    // Opened on first use and kept until the program ends; initialisation of a local static is
    // thread-safe. A failure is kept too: the null pointer is not retried, and the message is
    // logged once.
    static std::unique_ptr<UIDNA, IdnaCloser> const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        if (U_FAILURE(status)) {
            zorv::log::target("zorv_core::url")->error("ICU has no UTS #46 processor: {}", u_errorName(status));
            return std::unique_ptr<UIDNA, IdnaCloser>{};
        }
        return std::unique_ptr<UIDNA, IdnaCloser>{opened};
    }();
    return idna.get();
}

constexpr std::uint32_t IgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                            UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                            UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Whether some dot-separated label starts with "xn--" (any case).
bool has_ace_label(std::string_view domain)
{
    // The "<=" lets the loop look at the empty label after a final dot. The exit is the break on
    // the last label.
    for (std::size_t start = 0; start <= domain.size();) {
        auto const dot = domain.find('.', start);
        auto const label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
            label[3] == '-') {
            return true;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// Turns a percent-decoded host into its lower-case ASCII form, or none if it is not acceptable.
// Plain ASCII names skip ICU, so they still work when the processor could not be opened; names
// with non-ASCII characters or an "xn--" label then fail. The result is not empty and holds no
// forbidden domain byte.
std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    std::string result;
    if (is_ascii(domain) && !has_ace_label(domain)) {
        // UTS #46 on plain ASCII without punycode labels only lowers the case.
        result.reserve(domain.size());
        for (char ch : domain) result += to_lower(static_cast<unsigned char>(ch));
    } else {
        UIDNA const* idna = uts46();
        // ICU takes 32-bit lengths. Limiting the input to a quarter of that range keeps both it
        // and the doubled buffer size below convertible without overflow.
        if (idna == nullptr || domain.size() > std::numeric_limits<int32_t>::max() / 4) return std::nullopt;
        result.resize(std::max<std::size_t>(domain.size() * 2, 64));
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t const length =
                uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                       static_cast<int32_t>(result.size()), &info, &status);
            // On overflow ICU reports the length it needs, so the second attempt has a buffer that
            // fits. A second overflow counts as a failure in the test below.
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.resize(static_cast<std::size_t>(length));
                continue;
            }
            // A bad label does not set `status`; ICU reports it in info.errors. Both have to be
            // tested, with the tolerated bits masked out.
            if (U_FAILURE(status) || (info.errors & ~IgnoredIdnaErrors) != 0) return std::nullopt;
            // Cuts the buffer to what ICU wrote. The zero bytes left behind it would otherwise be
            // found by the forbidden-byte check and every such name refused.
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    if (result.empty()) return std::nullopt;
    if (std::any_of(result.begin(), result.end(),
                    [](char ch) { return is_forbidden_domain_byte(static_cast<unsigned char>(ch)); })) {
        return std::nullopt;
    }
    return result;
}

HostResult parse_opaque_host(std::string_view in)
{
    if (std::any_of(in.begin(), in.end(),
                    [](char ch) { return is_forbidden_host_byte(static_cast<unsigned char>(ch)); })) {
        return host_error("URL host contains a forbidden character");
    }
    // Control and non-ASCII bytes are percent-encoded, while letter case and existing escapes stay
    // as they are. '%' is not a forbidden host byte, so "a%2Fb" is accepted here although a domain
    // would refuse it.
    Host host{in.empty() ? HostKind::empty : HostKind::opaque, {}};
    encode_into(host.text, in, EncodeSet::c0_control);
    return host;
}

// `opaque` is set for the hosts of non-special URLs, which are kept as written.
HostResult parse_host(std::string_view in, bool opaque)
{
    // Brackets mean IPv6 for special and non-special schemes alike, so this comes before the
    // opaque case. A lone "[" fails the closing test, which keeps the substr length below from
    // wrapping around.
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return host_error("URL host is not a valid IPv6 address");
        auto const address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address) return host_error("URL host is not a valid IPv6 address");
        return Host{HostKind::ipv6, serialise_ipv6(*address)};
    }
    if (opaque) return parse_opaque_host(in);

    // The order matters: escapes are decoded first, then ill-formed bytes replaced, then the name
    // mapped. The number test below sees the mapped name, so "0X7F.1" is recognised as "0x7f.1"
    // and becomes 127.0.0.1.
    auto const ascii = domain_to_ascii(text::utf8_lossy(percent_decode(in)));
    if (!ascii) return host_error("URL host is not a valid domain name");
    if (ends_in_a_number(*ascii)) {
        auto const address = parse_ipv4(*ascii);
        if (!address) return host_error("URL host is not a valid IPv4 address");
        return Host{HostKind::ipv4, serialise_ipv4(*address)};
    }
    return Host{HostKind::domain, *ascii};
}

// -------------------------------------------------------------------------------------------
// 3. The state machine

struct Record {
    // Lower case and without the colon. Still empty while the scheme is being read, in which case
    // special() is false.
    std::string scheme;
    std::string username;
    std::string password;
    // Unset and empty differ: a set host, even an empty one, is written with "//" before it, and
    // an unset one is not.
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    bool opaque_path = false;
    std::string opaque;             // the path when opaque_path
    std::vector<std::string> path;  // the segments otherwise
    // Set but empty means that a bare "?" was written; the serialised URL keeps it. The fragment
    // follows the same rule with "#".
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special(scheme); }
};

// Takes a finished Url apart again so that the parser can use it as a base. The parts are already
// encoded and normalised; they are copied as they are and not encoded a second time.
Record to_record(Url const& url)
{
    Record r;
    r.scheme = url.scheme();
    r.username = url.username();
    r.password = url.password();
    if (url.host_kind() != HostKind::none) r.host = Host{url.host_kind(), std::string{url.hostname()}};
    r.port = url.port_number();
    r.opaque_path = url.has_opaque_path();
    if (r.opaque_path) {
        r.opaque = url.pathname();
    } else if (auto path = url.pathname(); !path.empty()) {
        // A segment never holds a '/', so the segments come back exactly.
        path.remove_prefix(1);
        // "/a/b/" loses its first slash and splits into "a", "b" and an empty last segment. That
        // empty segment stands for the trailing slash and must be kept, since shorten_path removes
        // it when a relative reference is resolved.
        for (;;) {
            auto const slash = path.find('/');
            r.path.emplace_back(path.substr(0, slash));
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    }
    if (auto q = url.query()) r.query = std::string{*q};
    if (auto f = url.fragment()) r.fragment = std::string{*f};
    return r;
}

bool is_windows_drive_letter(std::string_view s)
{
    // Accepts "C|" as well as "C:". The path state rewrites the bar to a colon when the segment is
    // stored, which is why shorten_path can test for the normalised form alone.
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool starts_with_windows_drive_letter(std::string_view s)
{
    // The letter pair must be a whole segment: "C:/x" and "C:" qualify, "C:x" does not.
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a holds.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// An encoded dot counts as a dot. The path encode set leaves '%' alone, so "%2e" reaches the
// buffer exactly as it was typed, in either case.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s)
{
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

void shorten_path(Record& url)
{
    // A file URL keeps its drive letter: "file:///C:/.." stays at "C:".
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Names follow the part of the URL being read. Control moves forward through them, apart from two
// deliberate rewinds in run_parser: when a supposed scheme turns out not to be one, and when the
// end of the authority shows where the host starts.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

zorv::Expected<Record> failure(char const* sentence) { return zorv::unexpected(std::string{sentence}); }

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string clean_input(std::string_view raw)
{
    auto const is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
    while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
    // Tabs and newlines go before the UTF-8 check and before the state machine runs, so no state
    // has to expect them. Text that is ASCII skips the lossy conversion.
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (char ch : raw) {
        if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
    }
    return is_ascii(cleaned) ? cleaned : text::utf8_lossy(cleaned);
}

// Runs the state machine over the cleaned input and fills a Record, or returns the first error.
// `base` may be null; the states that use it without a test are reached only after no_scheme or
// scheme has found it set. `buffer` collects the part being read, and each state that finishes a
// part must leave it empty for the next, except where file_host hands a drive letter on to path.
zorv::Expected<Record> run_parser(std::string_view raw, Record const* base)
{
    std::string const input = clean_input(raw);
    // Signed, because p is stepped back and can reach -1 before the loop's increment brings it to
    // 0.
    auto const n = static_cast<std::ptrdiff_t>(input.size());
    auto const at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? static_cast<unsigned char>(input[i]) : Eof; };
    auto const remaining_starts_with = [&](std::ptrdiff_t p, char ch) { return at(p + 1) == ch; };

    Record url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // Every turn handles one byte, or Eof once p reaches the end, and then moves on. A state that
    // wants its successor to see the same byte does --p to cancel the increment, so "--p" below
    // means "read this again in the new state".
    for (std::ptrdiff_t p = 0;; ++p) {
        int const c = at(p);
        // Taken before the switch, so it reflects the scheme as it was when the turn began. States
        // that assign the scheme have to ask url.special() again afterwards.
        bool const special = url.special();
        // The characters that end an authority, host or port part.
        bool const ends_authority = c == Eof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

        switch (state) {
        case State::scheme_start:
            if (is_alpha(c)) {
                buffer += to_lower(c);
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --p;
            }
            break;

        case State::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += to_lower(c);
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                // A moved-from string has an unspecified value, so it is cleared explicitly before
                // it is reused.
                buffer.clear();
                if (url.scheme == "file") {
                    // No slash is required after "file:"; the file state sorts out the slashes,
                    // the host and the base itself.
                    state = State::file;
                } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
                    state = State::special_relative_or_authority;
                } else if (url.special()) {
                    state = State::special_authority_slashes;
                } else if (remaining_starts_with(p, '/')) {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    state = State::opaque_path;
                }
            } else {
                // No scheme after all: start again from the first character.
                buffer.clear();
                state = State::no_scheme;
                // The increment brings this to 0. For example "foo/bar" is read as a scheme up to
                // the slash, then taken from the start again as a relative path.
                p = -1;
            }
            break;

        case State::no_scheme:
            if (base == nullptr) return failure("URL has no scheme and no base URL");
            if (base->opaque_path && c != '#')
                return failure("URL has no scheme and its base URL cannot have relative URLs");
            // A base with an opaque path, such as "mailto:x", has no segments to resolve against.
            // Only a fragment can be replaced on it, and the test above has already refused
            // everything else.
            if (base->opaque_path) {
                url.scheme = base->scheme;
                url.opaque_path = true;
                url.opaque = base->opaque;
                url.query = base->query;
                url.fragment.emplace();
                state = State::fragment;
            } else {
                state = base->scheme == "file" ? State::file : State::relative;
                --p;
            }
            break;

        case State::special_relative_or_authority:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::relative:
            // Set first, because the backslash test on the next line depends on it. `special`
            // still holds the answer for the empty scheme and cannot be used here.
            url.scheme = base->scheme;
            if (c == '/' || (url.special() && c == '\\')) {
                state = State::relative_slash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                // At Eof no branch is taken, so an empty reference keeps the base's path and query
                // but not its fragment, which is not copied.
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != Eof) {
                    url.query.reset();
                    // Drops the last segment of the base, the part after its final slash: "c"
                    // against "/a/b" leaves "a", and the path state then adds "c" to give "/a/c".
                    shorten_path(url);
                    state = State::path;
                    --p;
                }
            }
            break;

        case State::relative_slash:
            if (special && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                // A single slash replaces the path and keeps the authority of the base. The path
                // and query of the base are left out on purpose.
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::path;
                --p;
            }
            break;

        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            if (c == '/' && remaining_starts_with(p, '/')) {
                ++p;
            } else {
                --p;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;

        case State::authority:
            if (c == '@') {
                // Only the last '@' ends the credentials; earlier ones belong to them.
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char ch : buffer) {
                    // The first ':' over all the credentials splits the name from the password;
                    // later ones are part of the password and become "%3A". The flag outlives the
                    // buffer, so it still holds when another '@' follows.
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    encode_byte(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                                EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (ends_authority) {
                if (at_sign_seen && buffer.empty()) return failure("URL has credentials but no host");
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::host:
            // Colons inside brackets belong to an IPv6 address. Without the flag "[::1]" would be
            // cut at its first colon.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return failure("URL has a port but no host");
                auto host = parse_host(buffer, !special);
                if (!host) return zorv::unexpected(std::move(host).error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (ends_authority) {
                --p;
                if (special && buffer.empty()) return failure("URL has no host");
                auto host = parse_host(buffer, !special);
                if (!host) return zorv::unexpected(std::move(host).error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (ends_authority) {
                if (!buffer.empty()) {
                    // The buffer holds digits only: the one refusal is a port past 65535.
                    auto const port = text::parse_digits<std::uint16_t>(buffer);
                    if (!port) return failure("URL port is out of range");
                    // default_port gives none for schemes without a default, and that compares
                    // unequal to any number, so those schemes keep whatever port was written.
                    if (default_port(url.scheme) == *port) {
                        url.port.reset();
                    } else {
                        url.port = *port;
                    }
                    buffer.clear();
                }
                state = State::path_start;
                --p;
            } else {
                return failure("URL port is not a number");
            }
            break;

        case State::file:
            url.scheme = "file";
            // A file URL has a host even when none is written, so it serialises with "//". The
            // branches below replace it when the base or the input supplies one.
            url.host = Host{HostKind::empty, {}};
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base != nullptr && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != Eof) {
                    url.query.reset();
                    // A reference that starts with its own drive letter is absolute as far as the
                    // path goes: "D:/y" written after "file:" must not be placed under the "C:" of
                    // the base.
                    if (starts_with_windows_drive_letter(std::string_view{input}.substr(p))) {
                        url.path.clear();
                    } else {
                        shorten_path(url);
                    }
                    state = State::path;
                    --p;
                }
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(std::string_view{input}.substr(p)) && !base->path.empty() &&
                        is_normalized_windows_drive_letter(base->path[0])) {
                        url.path.push_back(base->path[0]);
                    }
                }
                state = State::path;
                --p;
            }
            break;

        case State::file_host:
            if (c == Eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/x": the drive letter is the first path segment, not a host;
                    // the path state picks it up from the buffer.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.host = Host{HostKind::empty, {}};
                    state = State::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return zorv::unexpected(std::move(host).error());
                    if (host->text == "localhost") host = Host{HostKind::empty, {}};
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::path_start:
            if (special) {
                state = State::path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != Eof) {
                state = State::path;
                if (c != '/') --p;
            }
            break;

        case State::path: {
            bool const slash = c == '/' || (special && c == '\\');
            if (c == Eof || slash || c == '?' || c == '#') {
                // The dot segments are resolved while reading, so a stored path has none left to
                // resolve. When one ends the path, an empty segment is added to keep the trailing
                // slash: "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c".
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash) url.path.emplace_back();
                } else {
                    // Only the first segment of a file URL can be a drive letter. "C|" is stored
                    // as "C:", the form that shorten_path looks for.
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                    url.path.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                }
            } else {
                encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::path);
            }
            break;
        }

        case State::opaque_path:
            if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != Eof) {
                // No segments here, so slashes and dots are plain text, and only control and
                // non-ASCII bytes are encoded.
                encode_byte(url.opaque, static_cast<unsigned char>(c), EncodeSet::c0_control);
            }
            break;

        case State::query:
            if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != Eof) {
                // Special schemes also encode the apostrophe. A further '?' needs no handling and
                // stays as part of the query.
                encode_byte(*url.query, static_cast<unsigned char>(c),
                            special ? EncodeSet::special_query : EncodeSet::query);
            }
            break;

        case State::fragment:
            if (c != Eof) encode_byte(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
            break;
        }

        // Tested after the state has run, so Eof itself is handled once. A state that stepped back
        // at the end has made p smaller than n, and the loop goes on until some state accepts Eof.
        if (p >= n) break;
    }
    return url;
}

}  // namespace

// -------------------------------------------------------------------------------------------
// 4. Serialising, and the getters

struct UrlWriter {
    static zorv::Expected<Url> write(Record const& r)
    {
        Url url;
        std::string& out = url.href_;
        auto const mark = [&out] { return static_cast<std::uint32_t>(out.size()); };

        out = r.scheme;
        url.scheme_end_ = mark();
        out += ':';
        if (r.host) {
            out += "//";
            url.username_begin_ = mark();
            out += r.username;
            // The password range starts out empty and is widened below only when there is one,
            // which leaves its ':' outside both ranges.
            url.username_end_ = url.password_begin_ = url.password_end_ = mark();
            if (!r.password.empty()) {
                out += ':';
                url.password_begin_ = mark();
                out += r.password;
                url.password_end_ = mark();
            }
            if (!r.username.empty() || !r.password.empty()) {
                out += '@';
            } else {
                // Without credentials no '@' is written, and all four offsets collapse to the
                // point where the host begins.
                url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = mark();
            }
            url.host_begin_ = mark();
            out += r.host->text;
            url.host_end_ = url.port_end_ = mark();
            if (r.port) {
                out += ':';
                out += std::to_string(*r.port);
                url.port_end_ = mark();
            }
            url.host_kind_ = r.host->kind;
        } else {
            url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = mark();
            url.host_begin_ = url.host_end_ = url.port_end_ = mark();
            // "/." keeps a path that starts with an empty segment from reading as a host.
            if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) out += "/.";
        }
        url.port_ = r.port;
        url.opaque_path_ = r.opaque_path;

        url.path_begin_ = mark();
        if (r.opaque_path) {
            out += r.opaque;
        } else {
            for (auto const& segment : r.path) {
                out += '/';
                out += segment;
            }
        }
        // The offsets of query and fragment point at their '?' and '#'. When a part is absent its
        // offset equals the next one, which is how the getters tell "absent" from "present but
        // empty".
        url.query_begin_ = mark();
        if (r.query) {
            out += '?';
            out += *r.query;
        }
        url.fragment_begin_ = mark();
        if (r.fragment) {
            out += '#';
            out += *r.fragment;
        }
        // The offsets are 32-bit; no real address comes near this.
        if (out.size() > std::numeric_limits<std::uint32_t>::max())
            return zorv::unexpected(std::string{"URL is too long"});
        return url;
    }
};

std::string percent_encode(std::string_view bytes, EncodeSet set)
{
    std::string out;
    out.reserve(bytes.size());
    encode_into(out, bytes, set);
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hexadecimal digits after it is kept as it is, so decoding does not
        // fail. "%41%4" gives "A%4". The result is raw bytes and may be ill-formed UTF-8;
        // parse_host repairs it afterwards.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "file" is named separately because it is special without having a default port.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string_view Url::search() const
{
    // Includes the '?'. A lone "?" has length 1 and gives an empty text, the same as no query;
    // query() is the getter that keeps the two apart.
    return fragment_begin_ - query_begin_ > 1 ? view(query_begin_, fragment_begin_) : std::string_view{};
}

std::string_view Url::hash() const
{
    auto const end = static_cast<std::uint32_t>(href_.size());
    return end - fragment_begin_ > 1 ? view(fragment_begin_, end) : std::string_view{};
}

std::optional<std::string_view> Url::query() const
{
    // Equal offsets mean that no '?' was written. A bare "?" gives an empty view instead of none,
    // which to_record depends on to carry it over.
    if (query_begin_ == fragment_begin_) return std::nullopt;
    return view(query_begin_ + 1, fragment_begin_);
}

std::optional<std::string_view> Url::fragment() const
{
    if (fragment_begin_ == href_.size()) return std::nullopt;
    return view(fragment_begin_ + 1, static_cast<std::uint32_t>(href_.size()));
}

// None is still possible: a scheme without a default port and no port in the address.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme()); }

std::string Url::origin() const
{
    auto const s = scheme();
    if (s == "blob") {
        // A blob URL carries the origin of the http(s) URL it was made under.
        auto inner = parse(pathname());
        // The scheme is tested before the recursion, so a blob inside a blob gives "null" and the
        // recursion goes no deeper than one level.
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        std::string out{s};
        out += "://";
        out += host();
        return out;
    }
    // "null" is the text for an origin that cannot be compared; file URLs and unknown schemes get
    // it.
    return "null";
}

zorv::Expected<Url> parse(std::string_view input)
{
    auto record = run_parser(input, nullptr);
    if (!record) return zorv::unexpected(std::move(record).error());
    return UrlWriter::write(*record);
}

zorv::Expected<Url> parse(std::string_view input, Url const& base)
{
    // The copy lives until the parser returns; run_parser only borrows it and copies the parts it
    // takes over.
    Record const base_record = to_record(base);
    auto record = run_parser(input, &base_record);
    if (!record) return zorv::unexpected(std::move(record).error());
    return UrlWriter::write(*record);
}

zorv::Expected<Url> parse(std::string_view input, std::string_view base)
{
    auto base_url = parse(base);
    // The prefix tells the caller which of the two texts was refused, since both go through the
    // same parser and share its messages.
    if (!base_url) return zorv::unexpected("base URL: " + std::move(base_url).error());
    return parse(input, *base_url);
}

// -------------------------------------------------------------------------------------------
// 5. Site patterns

bool site_matches(std::string_view pattern, Url const& address)
{
    std::string_view rest = text::trim_white_space(pattern);
    if (rest.empty()) {
        return false;
    }
    for (std::string_view const scheme : {"http://", "https://", "ftp://"}) {
        while (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
        }
    }
    std::string const site = text::ascii_lower(rest);
    std::string const host = text::ascii_lower(address.hostname());
    if (site.find('/') != std::string::npos) {
        return text::wildcard_match(site + "*", host + std::string(address.pathname()));
    }
    if (site.find_first_of("*?") != std::string::npos) {
        return text::wildcard_match(site, host);
    }
    return host == site ||
           (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.');
}

std::vector<Url> parse_urls(std::vector<std::string> const& texts)
{
    std::vector<Url> urls;
    for (auto const& text : texts) {
        // Entries that do not parse are left out without a message, so the result can be shorter
        // than the input and positions need not correspond. Order and duplicates are kept.
        if (auto parsed = parse(text::trim_white_space(text))) {
            urls.push_back(std::move(*parsed));
        }
    }
    return urls;
}

}  // namespace zorv_core::url
