// The link readers of documents: ZIP-packaged office files, compound documents (.doc, .xls),
// PDF (annotations, text and Flate streams) and binary property lists, fed arbitrary bytes with
// the program's own limits. A damaged container may be refused with a reason, never read past or
// looped over, and whatever it gives are normalised web addresses, each once.
#include "fuzz/fuzz_target.hpp"
#include "fuzz/link_checks.hpp"

#include "core/adds/linkfile.hpp"
#include "core/base/text.hpp"

#include <array>
#include <string_view>

ZORV_FUZZ_TARGET(link_documents)
{
    namespace linkfile = zorv_core::linkfile;
    static constexpr std::array<std::string_view, 8> LinkDocumentNames = {
        "letter.docx", "book.xlsx", "paper.pdf", "old.doc", "old.xls", "text.odt", "list.plist", "slides.pptx"};
    if (data.empty()) return;
    auto const name = LinkDocumentNames[data[0] % LinkDocumentNames.size()];
    auto const bytes = zorv::fuzz::text_of(data.subspan(1));

    zorv::fuzz::require(zorv_core::text::is_valid_utf8(linkfile::decode_pdf_string(bytes)), "a PDF string is UTF-8");

    linkfile::NamedBytes const dropped{std::string{name}, bytes};
    auto const results = linkfile::read_files({&dropped, 1});
    zorv::fuzz::require(results.size() == 1, "one result per file");
    if (auto const* error = std::get_if<linkfile::ImportFileError>(&results.front())) {
        zorv::fuzz::require(error->kind == "unreadable" && error->name == name, "a refusal names the file");
        zorv::fuzz::require(
            error->message.starts_with(std::string{name} + ": ") && error->message.size() > name.size() + 2,
            "a refusal gives a reason");
        return;
    }
    auto const& file = std::get<linkfile::FileLinks>(results.front());
    bool const binary = bytes.starts_with("PK\x03\x04") || bytes.starts_with("%PDF-") || bytes.starts_with("bplist") ||
                        bytes.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    // Bytes without a container signature are read as text, and a text that looks like an ef2
    // list keeps its addresses as written.
    bool const list = !binary && zorv_core::text::trim_white_space(linkfile::decode_text(bytes)).starts_with('<');
    zorv::fuzz::check_links(file, !list);
}
