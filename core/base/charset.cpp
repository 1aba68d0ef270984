/*
 * Turns bytes in a named or unknown encoding into UTF-8. A label is normalised and searched in a
 * sorted table that leads to an encoding entry, and the entry's decoder kind picks ICU, a small
 * built-in mapping or the lossy UTF-8 reading. Undeclared text takes another path that tries the
 * byte-order mark, then UTF-8 validity, then windows-1252, without using ICU converters. There is
 * no shared mutable state; a converter is opened and closed within each call that needs one.
 */
#include "core/base/charset.hpp"

#include "core/base/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace zorv_core::charset {

namespace {

// The Encoding Standard's labels over ICU's converters.

enum class Decoder {
    Utf8,
    Icu,
    Iso8859_16,    // not in ICU's data; decoded from the standard's index
    Replacement,   // encodings that must not be decoded: one U+FFFD for any input
    XUserDefined,  // bytes 0x80-0xFF as U+F780-U+F7FF
};

struct Encoding {
    std::string_view name;
    Decoder decoder;
    // Read only when decoder is Icu.
    char const* icu_name;
};

// Labels must stay sorted by label and in lower case, because find_encoding does a binary search
// with a lower-cased key.
struct Label {
    std::string_view label;
    // An index into Encodings, so reordering that table means renumbering the labels.
    std::uint8_t encoding;
};

#include "core/base/charset_labels.inc"

// UTF-8 must stay the first entry of Encodings; decode uses this index when it meets a UTF-8 mark.
constexpr std::uint8_t Utf8Encoding = 0;
// Both names must stay in Encodings exactly as spelled, since decode dereferences their lookup
// directly.
constexpr std::string_view Utf16BeName = "utf-16be";
constexpr std::string_view Utf16LeName = "utf-16le";

Encoding const* find_encoding_by_name(std::string_view name)
{
    for (auto const& e : Encodings) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// Narrower than std::isspace: vertical tab is not included, and the locale has no say.
bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The standard's "get an encoding": ASCII white space around the label is ignored, letter
// case does not matter.
Encoding const* find_encoding(std::string_view label)
{
    while (!label.empty() && is_ascii_white_space(label.front())) {
        label.remove_prefix(1);
    }
    while (!label.empty() && is_ascii_white_space(label.back())) {
        label.remove_suffix(1);
    }
    std::string const key = text::ascii_lower(label);
    auto const by_label = [](Label const& l, std::string const& k) { return l.label < k; };
    auto const it = std::lower_bound(std::begin(Labels), std::end(Labels), key, by_label);
    // lower_bound gives the first label not below the key, which may be the end or a different
    // label, so both checks are needed.
    if (it == std::end(Labels) || it->label != key) {
        return nullptr;
    }
    return &Encodings[it->encoding];
}

std::string to_utf8(icu::UnicodeString const& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ICU's own substitute is U+001A for converters whose byte substitute is SUB; the standard
// wants U+FFFD for every malformed or unmapped sequence.
void write_replacement_character(void const* /*context*/, UConverterToUnicodeArgs* args, char const* /*bytes*/,
                                 int32_t /*length*/, UConverterCallbackReason reason, UErrorCode* error)
{
    if (reason > UCNV_IRREGULAR) {
        return;  // reset, close and clone carry no input
    }
    // ICU calls in with error already set to the failure. It is cleared first, because the write
    // does nothing while it is set and the conversion would stop at this sequence.
    static constexpr UChar ReplacementCharacter = 0xFFFD;
    *error = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &ReplacementCharacter, 1, 0, error);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

std::string decode_with_icu(std::string_view bytes, char const* converter_name)
{
    UErrorCode error = U_ZERO_ERROR;
    ConverterPtr converter{ucnv_open(converter_name, &error)};
    if (U_FAILURE(error) || !converter) {
        // Every name in the table exists in ICU's data; should one ever go missing, reading
        // the bytes as UTF-8 still gives text rather than nothing.
        return text::utf8_lossy(bytes);
    }
    // The callback has to be in place before the next line, where the UnicodeString constructor
    // does the whole conversion. A failure to set it stays in error and ends in the same UTF-8
    // fallback.
    ucnv_setToUCallBack(converter.get(), write_replacement_character, nullptr, nullptr, nullptr, &error);
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), error);
    if (U_FAILURE(error)) {
        return text::utf8_lossy(bytes);
    }
    return to_utf8(text);
}

std::string decode_with(Encoding const& encoding, std::string_view bytes)
{
    switch (encoding.decoder) {
    case Decoder::Utf8: return text::utf8_lossy(bytes);
    case Decoder::Icu: return decode_with_icu(bytes, encoding.icu_name);
    case Decoder::Iso8859_16: {
        icu::UnicodeString text;
        for (char const c : bytes) {
            auto const b = static_cast<unsigned char>(c);
            // The table starts at byte 0x80, so 0xA1 reads entry 0x21, while ASCII bytes stand for
            // themselves.
            text.append(b < 0x80 ? static_cast<char16_t>(b) : Iso8859_16High[b - 0x80]);
        }
        return to_utf8(text);
    }
    case Decoder::Replacement: return bytes.empty() ? std::string{} : std::string{"\xEF\xBF\xBD"};
    case Decoder::XUserDefined: {
        icu::UnicodeString text;
        for (char const c : bytes) {
            auto const b = static_cast<unsigned char>(c);
            // Byte 0x80 gives 0xF780 and 0xFF gives 0xF7FF.
            text.append(static_cast<char16_t>(b < 0x80 ? b : 0xF780 + b - 0x80));
        }
        return to_utf8(text);
    }
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return text::utf8_lossy(bytes);
}

}  // namespace

std::string decode(std::string_view bytes, std::string_view label)
{
    if (label.empty() || label == "utf-8" || label == "utf8") {
        return text::utf8_lossy(bytes);
    }
    Encoding const* encoding = find_encoding(label);
    if (encoding == nullptr) {
        return text::utf8_lossy(bytes);
    }
    // A byte-order mark outranks the label (the standard's "decode", BOM sniffing).
    if (auto const mark = byte_order_mark(bytes)) {
        // The bytes FF FE 41 00 under a label such as windows-1252 are read as UTF-16LE: two bytes
        // are dropped and 41 00 gives "A".
        Encoding const& marked = mark->encoding == Unicode::utf8      ? Encodings[Utf8Encoding]
                                 : mark->encoding == Unicode::utf16be ? *find_encoding_by_name(Utf16BeName)
                                                                      : *find_encoding_by_name(Utf16LeName);
        return decode_with(marked, bytes.substr(mark->length));
    }
    return decode_with(*encoding, bytes);
}

std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes)
{
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return ByteOrderMark{Unicode::utf8, 3};
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return ByteOrderMark{Unicode::utf16be, 2};
    }
    if (bytes.starts_with("\xFF\xFE")) {
        return ByteOrderMark{Unicode::utf16le, 2};
    }
    return std::nullopt;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian)
{
    std::string out;
    out.reserve(bytes.size());
    // Reads bytes i and i + 1, so callers check that both exist.
    auto const unit = [&](std::size_t i) -> char32_t {
        auto const a = static_cast<unsigned char>(bytes[i]);
        auto const b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? static_cast<char32_t>((a << 8) | b) : static_cast<char32_t>((b << 8) | a);
    };
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        char32_t const u = unit(at);
        at += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (at + 1 < bytes.size()) {
                char32_t const low = unit(at);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // The second unit is consumed only when it completes the pair. In D83D 0041
                    // the first unit becomes U+FFFD and 0041 is read again by the loop as "A".
                    at += 2;
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            text::append_utf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            text::append_utf8(out, 0xFFFD);
        } else {
            text::append_utf8(out, u);
        }
    }
    if (at < bytes.size()) {
        text::append_utf8(out, 0xFFFD);  // an odd byte at the end
    }
    return out;
}

std::string windows_1252_to_utf8(std::string_view bytes)
{
    static constexpr std::array<char16_t, 32> High = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char const ch : bytes) {
        auto const b = static_cast<unsigned char>(ch);
        // Byte 0x93 reads entry 19, U+201C; 0xE9 lies outside the table and becomes U+00E9.
        text::append_utf8(out, b >= 0x80 && b <= 0x9F ? High[b - 0x80] : b);
    }
    return out;
}

std::string decode_guessing(std::string_view bytes)
{
    if (auto const mark = byte_order_mark(bytes)) {
        std::string_view const rest = bytes.substr(mark->length);
        switch (mark->encoding) {
        case Unicode::utf8: return text::utf8_lossy(rest);
        case Unicode::utf16le: return utf16_to_utf8(rest, false);
        case Unicode::utf16be: return utf16_to_utf8(rest, true);
        }
    }
    // The validity test must come before windows-1252, which accepts any bytes: C3 A9 is valid and
    // stays as it is, while a lone E9 is not and becomes U+00E9.
    if (text::is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    return windows_1252_to_utf8(bytes);
}

}  // namespace zorv_core::charset
