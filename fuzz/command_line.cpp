// The command line, a later start's hand-over and the program's own links, fed arbitrary words
// (the input split at NUL bytes). Every address of a start is one of its words or the address of
// one of its links, each is added or reported once, and a link made of any address and page
// gives them back unchanged.
#include "fuzz/fuzz_target.hpp"

#include "app/shell/command_line.hpp"
#include "core/base/url.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace shell = zorv_lib::shell;
using zorv::fuzz::require;

// Refuses every address without "http" in front, as the adding code refuses what does not parse.
class CountingOutsideAdds final : public shell::OutsideAdds {
public:
    zorv::Expected<void> add(zorv_core::adds::AddRequest request, bool, std::string_view source) override
    {
        require(source == "cli", "the source is passed on");
        // Counted before the refusal below, so `added` is the number of calls, refused ones
        // included. The target compares it with the number of all addresses.
        ++added;
        if (!request.url.starts_with("http")) return zorv::unexpected(std::string{"the address does not parse"});
        return {};
    }
    zorv::Expected<void> start_main_queue() override
    {
        ++queue_starts;
        return {};
    }
    void report_error(std::string message) override
    {
        require(!message.empty(), "a reported error says something");
        ++reported;
    }
    std::size_t added = 0;
    std::size_t reported = 0;
    int queue_starts = 0;
};

// Splits at NUL bytes into at most 64 words; text after the 64th is dropped. Empty words are kept:
// "a", NUL gives "a" and "". Empty input gives one empty word, so the result is never empty, and
// the target's `words.front()` relies on that.
std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    while (words.size() < 64) {
        auto const end = text.find('\0');
        words.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

void check_round_trip(std::string const& address, std::string const& page)
{
    namespace url = zorv_core::url;
    // Both values are encoded so that a '&' or '=' inside them cannot end a parameter early: the
    // address "a&b=c" travels as "a%26b%3Dc".
    auto const link = "zorv://add?url=" + url::percent_encode(address, url::EncodeSet::form_urlencoded) +
                      "&referrer=" + url::percent_encode(page, url::EncodeSet::form_urlencoded);
    require(shell::is_deep_link(link), "a link of the scheme is one");
    auto const parsed = shell::parse_deep_link(link);
    require(parsed.has_value(), "a link with an address parses");
    require(parsed->url == address && parsed->referer == page, "a link gives back its address and page");
}

}  // namespace

ZORV_FUZZ_TARGET(command_line)
{
    auto const words = words_of(zorv::fuzz::text_of(data));
    auto const args = shell::parse_args(words);
    require(args.urls.size() <= words.size(), "no more addresses than words");
    for (auto const& address : args.urls) {
        // A repeated address passes here each time; only the total is bounded, by the check above.
        bool const given = std::find(words.begin(), words.end(), address) != words.end();
        bool const linked = std::any_of(words.begin(), words.end(), [&](std::string const& word) {
            if (!shell::is_deep_link(word)) return false;
            auto const link = shell::parse_deep_link(word);
            return link && link->url == address;
        });
        require(given || linked, "an address is a word or a link's address");
    }

    auto const requests = shell::add_requests(args);
    require(requests.size() == args.urls.size(), "one request per address");
    for (auto const& request : requests) {
        require(request.save_dir == args.dir && request.file_name == args.name && request.referer == args.referer,
                "a request carries the start's folder, name and page");
        require(request.start_now == !args.queue, "queued addresses wait for the queue");
    }
    CountingOutsideAdds adds;
    static_cast<void>(shell::add_from_outside(args, "cli", adds));
    auto const refused = static_cast<std::size_t>(std::count_if(
        args.urls.begin(), args.urls.end(), [](std::string const& address) { return !address.starts_with("http"); }));
    require(adds.added == args.urls.size() && adds.reported == refused, "each address is added or reported once");
    // One start at most, however many addresses there are and even when some or all were refused.
    require(adds.queue_starts == (args.start_queue ? 1 : 0), "the queue starts when asked");

    // `second_start` takes a whole argument list with the program's name in front, while
    // `parse_args` above got the words alone.
    std::vector<std::string> argv{"zorv"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto const second = shell::second_start(argv);
    // Any second word, even an empty one left by a trailing NUL, makes this false, and the start
    // must then not be answered as `deep_link`.
    bool const one_link = words.size() == 1 && shell::is_deep_link(words[0]);
    require((second.action == shell::SecondStart::Action::deep_link) == one_link, "a lone link goes its own way");
    if (!one_link) {
        // Compares two truth values, so it also fails when a start with neither addresses nor a
        // queue to start is answered with `add`.
        require((second.action == shell::SecondStart::Action::add) == (!args.urls.empty() || args.start_queue),
                "a later start adds when it has addresses or a queue to start");
    }

    // A single word leaves the page empty, and the empty page must come back as empty too.
    check_round_trip(words.front(), words.size() > 1 ? words[1] : std::string{});
}
