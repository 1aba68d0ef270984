/*
 * Checks how pac writes addresses as text, orders them and looks them up. Formatting and ordering
 * start from parsed asio addresses, while lookup takes raw text and answers a failure with an
 * empty list. The answers for localhost and for the machine's own address depend on the system, so
 * those checks accept more than one value.
 */
#include "core/pac/host.hpp"

#include <gtest/gtest.h>

#include <array>

namespace pac = zorv_core::pac;
namespace asio = boost::asio;

TEST(PacHost, writesAddressesInTheirShortestStandardForm)
{
    struct Case {
        char const* address;
        char const* expected;
    };
    static constexpr std::array cases{
        Case{"10.0.0.1", "10.0.0.1"},
        Case{"::", "::"},
        Case{"::1", "::1"},
        Case{"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
        Case{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
        Case{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
        Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs wins
        Case{"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        Case{"::1.2.3.4", "::102:304"},          // IPv4-compatible: hexadecimal, unlike inet_ntop
        Case{"fe80::1:0:0:0", "fe80::1:0:0:0"},  // equal runs: the first
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(pac::format_address(asio::ip::make_address(c.address)), c.expected);
    }
}

TEST(PacHost, ordersResolvedAddressesIpv4First)
{
    auto a = [](char const* text) { return asio::ip::make_address(text); };
    auto scoped = asio::ip::make_address_v6("fe80::1");
    // The scope id makes this address unequal to plain fe80::1, so the two merge below only if the
    // id is dropped before neighbours are compared.
    scoped.scope_id(3);
    // IPv4 moves to the front, but each family keeps the order it came in.
    EXPECT_EQ(pac::order_addresses({a("::1"), a("10.0.0.1"), a("::2"), a("10.0.0.2")}),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::1", "::2"}));
    // Equal neighbours once (after the reorder), scope ids dropped.
    EXPECT_EQ(pac::order_addresses({a("10.0.0.1"), a("::1"), a("10.0.0.1"), scoped, a("fe80::1")}),
              (std::vector<std::string>{"10.0.0.1", "::1", "fe80::1"}));
    EXPECT_TRUE(pac::order_addresses({}).empty());
}

TEST(PacHost, looksUpLiteralsWithoutTheResolverAndNamesWithIt)
{
    struct Case {
        char const* text;
        std::vector<std::string> expected;
    };
    // Outer blanks and brackets, even doubled ones, are stripped first; if nothing is left, the
    // answer is an empty list.
    std::array const cases{
        Case{" 10.1.2.3\t", {"10.1.2.3"}},
        Case{"[::1]", {"::1"}},
        Case{"[[::ffff:10.0.0.1]]", {"::ffff:10.0.0.1"}},
        Case{"", {}},
        Case{" [] ", {}},
        Case{"no-such-host.invalid", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pac::lookup_addresses(c.text), c.expected);
    }
    auto local = pac::lookup_addresses("localhost");
    ASSERT_FALSE(local.empty());
    EXPECT_TRUE(local.front() == "127.0.0.1" || local.front() == "::1") << local.front();
}

TEST(PacHost, myIpAddressAlwaysAnswers)
{
    auto const address = pac::my_ip_address();
    // With an error code, a malformed answer fails the assertion below instead of throwing.
    boost::system::error_code error;
    auto parsed = asio::ip::make_address(address, error);
    ASSERT_FALSE(error) << address;
    EXPECT_FALSE(parsed.is_unspecified());
}
