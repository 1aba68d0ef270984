// The names a server's answer gives a download, and the charset readers under them, fed arbitrary
// bytes. The input's lines are, in order, the Content-Disposition value, the address that
// answered, the address asked for and the Content-Type; the whole input is also a name to make
// safe and a text to decode under the label of its first line. A name that reaches the disk must
// be one harmless path component whatever the server sent, with no character that hides or
// reorders what it shows, and decoded text is always UTF-8.
#include "fuzz/fuzz_target.hpp"

#include "core/base/charset.hpp"
#include "core/base/filename.hpp"
#include "core/base/local_names.hpp"
#include "core/base/text.hpp"

#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace local_names = zorv_core::local_names;
namespace text = zorv_core::text;

void check_safe_name(std::string const& name)
{
    using zorv::fuzz::require;
    require(!name.empty(), "a file name is never empty");
    require(name != "." && name != "..", "a file name is not . or ..");
    require(name.size() <= local_names::MaxFileNameBytes, "a file name keeps to the length limit");
    require(text::is_valid_utf8(name), "a file name is UTF-8");
    require(name.find_first_of(std::string_view{"/\\\0", 3}) == std::string::npos,
            "a file name holds no separator and no NUL");
    require(local_names::replace_forbidden_chars(name) == name, "a file name holds no forbidden character");
    require(name.front() != '.', "a file name does not start with a dot");
    require(name.back() != '.' && name.back() != ' ', "a file name does not end in a dot or a space");
    require(local_names::sanitize_file_name(name) == name, "a safe name stays as it is");
    // Nothing that shows nothing yet turns or hides the text around it (Unicode's
    // Default_Ignorable_Code_Point set, asked of ICU here rather than of the code under test, but
    // the joiners that scripts and emoji need), and no control or line separator.
    for (std::size_t at = 0; at < name.size();) {
        auto const c = text::decode_utf8(name, at);
        auto const cp = c.code_point;
        bool const joiner = cp == 0x200C || cp == 0x200D;
        bool const ignorable = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
        require(joiner || !ignorable, "a file name holds no invisible character");
        bool const control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
        require(!control, "a file name holds no control and no line separator");
        at += c.length;
    }
}

// The input cut at its line breaks, at most `Count` pieces; a missing piece is none.
template <std::size_t Count>
std::array<std::optional<std::string_view>, Count> filename_fields(std::string_view text)
{
    std::array<std::optional<std::string_view>, Count> fields{};
    for (std::size_t i = 0; i < Count; ++i) {
        auto const newline = text.find('\n');
        fields[i] = text.substr(0, newline);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return fields;
}

}  // namespace

ZORV_FUZZ_TARGET(filename)
{
    namespace filename = zorv_core::filename;
    namespace charset = zorv_core::charset;
    using zorv::fuzz::require;
    auto const text = zorv::fuzz::text_of(data);
    auto const fields = filename_fields<4>(text);
    auto const disposition = *fields[0];
    auto const final_url = fields[1].value_or("");
    auto const requested_url = fields[2].value_or("");

    check_safe_name(local_names::sanitize_file_name(text));
    if (auto const name = filename::content_disposition_name(disposition)) check_safe_name(*name);
    check_safe_name(filename::name_from_url(final_url));
    check_safe_name(filename::file_name_for_response(disposition, final_url, requested_url, fields[3]));
    check_safe_name(filename::file_name_for_response(std::nullopt, final_url, requested_url, fields[3]));
    if (auto const extension = filename::extension_for_mime(fields[3].value_or(""))) {
        require(!extension->empty() && extension->find('.') == std::string_view::npos,
                "an extension is a word without its dot");
    }
    static_cast<void>(filename::unquote(disposition));

    // The charsets: whatever the bytes and the label, the text is UTF-8.
    auto const newline = text.find('\n');
    auto const bytes = newline == std::string_view::npos ? text : text.substr(newline + 1);
    require(text::is_valid_utf8(charset::decode(bytes, disposition)), "decoded text is UTF-8");
    require(text::is_valid_utf8(charset::decode_guessing(text)), "guessed text is UTF-8");
    require(text::is_valid_utf8(charset::utf16_to_utf8(text, true)), "UTF-16BE text is UTF-8");
    require(text::is_valid_utf8(charset::utf16_to_utf8(text, false)), "UTF-16LE text is UTF-8");
    auto const latin = charset::windows_1252_to_utf8(text);
    require(text::is_valid_utf8(latin), "windows-1252 text is UTF-8");
    if (text::is_valid_utf8(text)) {
        require(charset::decode_guessing(text) == (text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text),
                "UTF-8 text is read as it is");
    }
}
