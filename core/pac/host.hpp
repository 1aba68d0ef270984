// The name lookups and the local address that proxy auto-config scripts ask the host for.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_core::pac {

// A lookup that the resolver has not answered by then counts as failed (an empty list): a
// script's evaluation must not hang on a dead name server.
inline constexpr std::chrono::seconds LookupLimit{5};

// IPv4 dotted; IPv6 in the RFC 5952 form (lower case, the longest run of two or more zero
// groups as "::", the first one on a tie), an IPv4-mapped address as "::ffff:a.b.c.d". Unlike
// inet_ntop, an IPv4-compatible address (::1.2.3.4) is written in hexadecimal.
std::string format_address(boost::asio::ip::address const& address);

// The resolver's addresses as the scripts see them: IPv4 before IPv6 (each family in the
// resolver's order), an address equal to the one before it dropped, scope ids dropped.
std::vector<std::string> order_addresses(std::vector<boost::asio::ip::address> const& found);

// Addresses of a name or literal: white space and surrounding brackets are taken off, a literal
// is answered without a lookup, a name asks the system's resolver (no cache of our own). Empty
// when nothing resolves, the text is empty, or `limit` passes.
std::vector<std::string> lookup_addresses(std::string_view text, std::chrono::milliseconds limit = LookupLimit);

// The address of the interface that would carry traffic to the Internet; "127.0.0.1" when
// there is none. Sends nothing.
std::string my_ip_address();

}  // namespace zorv_core::pac
