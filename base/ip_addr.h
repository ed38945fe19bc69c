// IP address texts.
//
// IPv6 in its standard text forms: eight groups of one to four hex digits,
// one run of groups shortened to "::", and the last two groups optionally
// written as a dotted IPv4 address ("::ffff:192.0.2.1"). IPv4 as four
// dotted decimal numbers 0-255. Leading zeros in an IPv4 number are refused
// rather than guessed at: "010" reads as 8 to some parsers and 10 to others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base {

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Groups = std::array<std::uint16_t, 8>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;  // network order

// The whole text as an IPv6 address, nothing when it is not one.
std::optional<Ipv6Groups> parse_ipv6(std::string_view text);
// The whole text as a dotted IPv4 address, nothing when it is not one.
std::optional<Ipv4Octets> parse_ipv4(std::string_view text);
// An IPv4 or IPv6 address; IPv4 comes back as its IPv4-mapped IPv6
// address (::ffff:a.b.c.d).
std::optional<Ipv6Bytes> parse_ip_addr(std::string_view text);

// The shortest text: lower-case hex, leading zeros dropped, the first
// longest run of two or more zero groups written "::"; no brackets.
std::string format_ipv6(const Ipv6Groups& groups);
// The same, except that an IPv4-mapped address ends in its dotted IPv4
// address ("::ffff:192.0.2.1"), as the address it stands for reads.
std::string format_ip_addr(const Ipv6Bytes& bytes);

Ipv6Bytes ipv6_bytes(const Ipv6Groups& groups);
Ipv6Groups ipv6_groups(const Ipv6Bytes& bytes);

}  // namespace orvel::base
