/*
 * Turns a name or address literal into the address strings a script sees, and finds the local IPv4
 * address used for outgoing traffic. lookup_addresses strips its input, answers literals itself
 * and hands other text to a resolver call on a detached thread, waiting only up to a limit.
 * Resolved addresses pass through order_addresses, which formats each with format_address. A
 * failed or late lookup ends as an empty list, and a failed route query as the loopback address,
 * so neither reports an error.
 */
#include "core/pac/host.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zorv_core::pac {

namespace asio = boost::asio;

namespace {

// A blocking lookup that gives up after `limit`. getaddrinfo cannot be cancelled, so it runs on
// a thread of its own that finishes (and is forgotten) whenever the resolver answers.
std::optional<std::vector<asio::ip::address>> resolve_with_limit(std::string const& name,
                                                                 std::chrono::milliseconds limit)
{
    // Owned jointly by the caller and the lookup thread, since the thread may still write here
    // after the caller has timed out and returned.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        std::vector<asio::ip::address> found;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread{[shared, name] {
            std::vector<asio::ip::address> found;
            try {
                asio::io_context io;
                asio::ip::tcp::resolver resolver{io};
                boost::system::error_code error;
                auto results = resolver.resolve(name, "", error);
                if (!error) {
                    for (auto const& entry : results) found.push_back(entry.endpoint().address());
                }
            } catch (std::exception const&) {
                // An exception leaving a thread's function would end the process, so it becomes an
                // empty result, just as a resolver error does.
                found.clear();
            }
            std::lock_guard lock{shared->mutex};
            shared->found = std::move(found);
            shared->done = true;
            shared->done_changed.notify_all();
        }}.detach();
    } catch (std::system_error const&) {
        return std::nullopt;
    }
    std::unique_lock lock{shared->mutex};
    // The predicate covers spurious wake-ups and a lookup that finished before the wait began.
    // Null means too late; an empty list means the resolver answered with nothing.
    if (!shared->done_changed.wait_for(lock, limit, [&] { return shared->done; })) return std::nullopt;
    return std::move(shared->found);
}

}  // namespace

std::string format_address(asio::ip::address const& address)
{
    if (address.is_v4()) return address.to_v4().to_string();
    auto const v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return "::ffff:" + asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    }
    auto const bytes = v6.to_bytes();
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // The longest run of zero groups; a lone zero group is not shortened (RFC 5952 4.2.2).
    std::size_t best_start = 8;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater keeps the first of equal runs: 1:0:0:2:3:0:0:4 keeps the run at group 1
        // and becomes 1::2:3:0:0:4.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    // 8 is past the last group, so the output loop never reaches it and writes no double colon.
    if (best_length < 2) best_start = 8;
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment steps over the last group of the run.
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

std::vector<std::string> order_addresses(std::vector<asio::ip::address> const& found)
{
    std::vector<asio::ip::address> plain;
    plain.reserve(found.size());
    for (auto const& a : found) {
        if (a.is_v6()) {
            auto v6 = a.to_v6();
            // The scope id takes part in address equality, so one address seen through two
            // interfaces would otherwise survive the duplicate check below.
            v6.scope_id(0);
            plain.emplace_back(v6);
        } else {
            plain.push_back(a);
        }
    }
    std::stable_partition(plain.begin(), plain.end(), [](auto const& a) { return a.is_v4(); });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // Only neighbours are compared, after the partition: A, A, B gives A, B, while A, B, A
        // keeps all three.
        if (i > 0 && plain[i] == plain[i - 1]) continue;
        out.push_back(format_address(plain[i]));
    }
    return out;
}

std::vector<std::string> lookup_addresses(std::string_view text, std::chrono::milliseconds limit)
{
    text = text::trim_white_space(text);
    while (!text.empty() && text.front() == '[') text.remove_prefix(1);
    while (!text.empty() && text.back() == ']') text.remove_suffix(1);
    if (text.empty()) return {};
    std::string const name{text};
    boost::system::error_code error;
    if (auto v4 = asio::ip::make_address_v4(name, error); !error) return {format_address(v4)};
    if (auto v6 = asio::ip::make_address_v6(name, error); !error) return order_addresses({v6});
    auto found = resolve_with_limit(name, limit);
    if (!found) return {};
    return order_addresses(*found);
}

std::string my_ip_address()
{
    try {
        asio::io_context io;
        asio::ip::udp::socket socket{io};
        socket.open(asio::ip::udp::v4());
        socket.bind({asio::ip::address_v4::any(), 0});
        // Connecting a datagram socket only picks the route; no packet leaves.
        socket.connect({asio::ip::make_address_v4("8.8.8.8"), 80});
        // The system chooses the source address when the socket connects, so it can be read back
        // only after that step.
        auto const local = socket.local_endpoint().address();
        if (!local.is_unspecified()) return format_address(local);
    } catch (std::exception const&) {
        // no route, no socket: fall through to the loopback answer
    }
    return "127.0.0.1";
}

}  // namespace zorv_core::pac
