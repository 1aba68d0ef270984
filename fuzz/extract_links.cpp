// The site grabber's link extraction, fed arbitrary page text (the first byte chooses the page's
// address). Whatever the markup, every link is an absolute http or https address in its
// serialised form, none comes twice, and a page gives at most MaxLinksPerPage of them. The same
// text goes through the tokenizer's report of its tokens, read as HTML and as XML: every piece
// of text, comment and CDATA is a part of the text read, in order and without overlap, tag
// names and attribute names are lower case, and no tag has two attributes of one name.
#include "fuzz/fuzz_target.hpp"

#include "core/html/html.hpp"

#include "core/base/url.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

class MarkupChecks final : public zorv_core::html::MarkupVisitor {
public:
    explicit MarkupChecks(std::string_view text) : text_(text) {}

    void text(std::string_view raw) override { piece(raw); }
    void comment(std::string_view raw) override { piece(raw); }
    void cdata(std::string_view raw) override { piece(raw); }
    void start_tag(zorv_core::html::MarkupTag const& tag) override
    {
        lower(tag.name);
        std::unordered_set<std::string_view> names;
        for (auto const& attribute : tag.attributes) {
            lower(attribute.name);
            zorv::fuzz::require(names.insert(attribute.name).second, "no tag has two attributes of one name");
        }
    }
    void end_tag(std::string_view name) override { lower(name); }

private:
    void piece(std::string_view raw)
    {
        if (raw.empty()) return;
        auto const begin = static_cast<std::size_t>(raw.data() - text_.data());
        zorv::fuzz::require(raw.data() >= text_.data() && begin + raw.size() <= text_.size(),
                            "a piece of text is a part of the text read");
        zorv::fuzz::require(begin >= done_, "pieces come in order, without overlap");
        done_ = begin + raw.size();
    }

    static void lower(std::string_view name)
    {
        for (char const c : name) zorv::fuzz::require(c < 'A' || c > 'Z', "names are lower case");
    }

    std::string_view text_;
    std::size_t done_ = 0;
};

}  // namespace

ZORV_FUZZ_TARGET(extract_links)
{
    namespace html = zorv_core::html;
    namespace url = zorv_core::url;
    using zorv::fuzz::require;
    static constexpr std::array<std::string_view, 4> ExtractLinksPages = {
        "https://example.com/dir/page.html", "http://example.com:8080/", "https://[::1]/a/b?q=1#f",
        "http://xn--bcher-kva.example/%7Euser/index.htm"};
    if (data.empty()) return;
    auto const page = url::parse(ExtractLinksPages[data[0] % ExtractLinksPages.size()]);
    require(page.has_value(), "the page address parses");
    auto const links = html::extract_links(*page, zorv::fuzz::text_of(data.subspan(1)));
    require(links.size() <= html::MaxLinksPerPage, "at most MaxLinksPerPage links");
    std::unordered_set<std::string_view> seen;
    for (auto const& link : links) {
        auto const parsed = url::parse(link);
        require(parsed.has_value(), "a link parses on its own");
        require(parsed->href() == link, "a link is in its serialised form");
        require(parsed->scheme() == "http" || parsed->scheme() == "https", "a link is http or https");
        require(seen.insert(link).second, "each link comes once");
    }
    auto const text = zorv::fuzz::text_of(data.subspan(1));
    for (auto const markup : {html::Markup::html, html::Markup::xml}) {
        MarkupChecks checks{text};
        html::read_markup(text, markup, checks);
    }
}
