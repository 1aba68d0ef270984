// The listing of a ZIP archive (end record, ZIP64 records, central directory), fed arbitrary
// bytes as the whole archive: once from a source that gives every byte asked for, once from one
// whose answers end early, as a server's body may. The reader asks for at most three ranges, all
// inside the archive and within its bounds, and what it lists fits the directory it read.
#include "fuzz/fuzz_target.hpp"

#include "core/adds/zippreview.hpp"
#include "core/base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <limits>
#include <optional>
#include <string>

namespace {

namespace zippreview = zorv_core::zippreview;
using zorv::fuzz::require;

class FuzzZipSource final : public zippreview::ZipSource {
public:
    FuzzZipSource(std::string_view bytes, bool short_answers) : bytes_{bytes}, short_answers_{short_answers} {}

    std::uint64_t size() const override { return bytes_.size(); }

    zorv_core::rt::Task<zorv::Expected<std::string>> read(std::uint64_t offset, std::uint64_t length) override
    {
        ++reads;
        require(reads <= 3, "at most three reads per listing");
        require(offset <= bytes_.size() && length <= bytes_.size() - offset, "a read stays inside the archive");
        require(length <= zippreview::MaxDirectoryBytes, "a read stays within the directory bound");
        auto const given = short_answers_ ? length / 2 : length;
        co_return std::string{bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(given))};
    }

    int reads = 0;

private:
    std::string_view bytes_;
    bool short_answers_;
};

void check_name(std::string const& name)
{
    require(zorv_core::text::is_valid_utf8(name), "a listed name is UTF-8");
    require(name.size() <= zippreview::MaxNameBytes, "a listed name fits its bound");
    require(zippreview::bound_name(name) == name, "a bound name stays as it is");
}

void list_once(std::string_view bytes, bool short_answers)
{
    FuzzZipSource source{bytes, short_answers};
    std::optional<zorv::Expected<zippreview::ZipListing>> result;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [&]() -> zorv_core::rt::Task<void> { result = co_await zippreview::read_listing(source); },
        boost::asio::detached);
    io.run();
    require(result.has_value(), "the listing ends without waiting");
    if (!*result) {
        require(!(*result).error().empty(), "a refused archive says why");
        return;
    }
    auto const& listing = **result;
    require(listing.entries.size() <= bytes.size() / 46, "each entry stands on a directory record");
    require(zorv_core::text::is_valid_utf8(listing.comment), "the comment is UTF-8");
    std::uint64_t total = 0;
    for (auto const& entry : listing.entries) {
        check_name(entry.name);
        if (entry.is_dir) continue;
        total = entry.size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + entry.size;
    }
    require(listing.total_size == total, "the total is the sum of the files' sizes");
}

}  // namespace

ZORV_FUZZ_TARGET(zip_listing)
{
    auto const bytes = zorv::fuzz::text_of(data);
    list_once(bytes, false);
    list_once(bytes, true);
    for (bool const flag : {false, true}) {
        auto const decoded = zippreview::decode_name(bytes, flag);
        require(zorv_core::text::is_valid_utf8(decoded), "a decoded name is UTF-8");
        check_name(zippreview::bound_name(decoded));
    }
}
