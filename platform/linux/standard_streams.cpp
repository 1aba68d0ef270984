#include "platform/standard_streams.hpp"

#include "platform/os_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace zorv_platform {

namespace asio = boost::asio;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

zorv::Unexpected<std::string> stream_failure(boost::system::error_code const& ec)
{
    if (ec == asio::error::operation_aborted) return zorv::unexpected(std::string{"cancelled"});
    return zorv::unexpected(os_error_text(ec.value()));
}

// A copy of the descriptor, so that closing the stream leaves 0 and 1 themselves in place. The
// copy shares the open file, and with it the non-blocking mode that Asio switches on.
zorv::Expected<int> copy_of(int descriptor, char const* name)
{
    int const copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return zorv::unexpected(os_error_text(std::string{"cannot use the "} + name, errno));
    return copy;
}

}  // namespace

struct StandardStreams::Impl {
    asio::posix::stream_descriptor input;
    asio::posix::stream_descriptor output;
};

zorv::Expected<StandardStreams> StandardStreams::open(asio::any_io_executor executor)
{
    // A browser that closes its end of our output would otherwise end the process with SIGPIPE at
    // the next write, before it could say anything.
    ::signal(SIGPIPE, SIG_IGN);
    auto input = copy_of(STDIN_FILENO, "standard input");
    if (!input) return zorv::unexpected(std::move(input).error());
    auto output = copy_of(STDOUT_FILENO, "standard output");
    if (!output) {
        ::close(*input);
        return zorv::unexpected(std::move(output).error());
    }
    // Asio takes each descriptor over here; one that epoll cannot watch (a regular file, /dev/null)
    // is used with plain reads and writes, which never wait on such files anyway.
    auto impl = std::make_unique<Impl>(
        Impl{asio::posix::stream_descriptor{executor}, asio::posix::stream_descriptor{executor}});
    boost::system::error_code ec;
    impl->input.assign(*input, ec);
    if (ec) {
        ::close(*input);
        ::close(*output);
        return zorv::unexpected("cannot use the standard input: " + os_error_text(ec.value()));
    }
    impl->output.assign(*output, ec);
    if (ec) {
        ::close(*output);
        return zorv::unexpected("cannot use the standard output: " + os_error_text(ec.value()));
    }
    return StandardStreams{std::move(impl)};
}

StandardStreams::StandardStreams(std::unique_ptr<Impl> impl) noexcept : impl_{std::move(impl)} {}
StandardStreams::StandardStreams(StandardStreams&&) noexcept = default;
StandardStreams& StandardStreams::operator=(StandardStreams&&) noexcept = default;
StandardStreams::~StandardStreams() = default;

asio::awaitable<zorv::Expected<std::size_t>> StandardStreams::read_input(std::span<char> buffer)
{
    auto [ec, n] = co_await impl_->input.async_read_some(asio::buffer(buffer.data(), buffer.size()), as_result);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return stream_failure(ec);
    co_return n;
}

asio::awaitable<zorv::Expected<void>> StandardStreams::write_output(std::string_view bytes)
{
    auto [ec, n] = co_await asio::async_write(impl_->output, asio::buffer(bytes.data(), bytes.size()), as_result);
    if (ec) co_return stream_failure(ec);
    co_return zorv::Expected<void>{};
}

}  // namespace zorv_platform
