/*
 * Tests the address parsers and formatters. parse_ipv6 yields eight groups, format_ipv6 prints
 * them in shortest form, and ipv6_bytes and ipv6_groups convert groups to bytes and back, so each
 * parsed case must round-trip. parse_ip_addr turns an IPv4 text into its IPv4-mapped IPv6 bytes,
 * which format_ip_addr prints back in dotted form.
 */
#include "base/ip_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::base {
namespace {

TEST(IpAddr, ParsesIpv6TextFormsAndFormatsTheShortest) {
  struct Case {
    std::string text, formatted;
  };
  // The longest run of zero groups becomes "::", and the first run is taken when two runs tie. A
  // lone zero group is written as 0, as "1:2:3:4:5:6:7::" shows.
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},              // the longest run
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},          // one zero group stays
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"fe80::0001", "fe80::1"},
  };
  for (const auto& c : cases) {
    auto groups = parse_ipv6(c.text);
    ASSERT_TRUE(groups) << c.text;
    EXPECT_EQ(format_ipv6(*groups), c.formatted) << c.text;
    EXPECT_EQ(ipv6_groups(ipv6_bytes(*groups)), *groups) << c.text;
  }
}

TEST(IpAddr, RefusesMalformedAddresses) {
  const char* const ipv6[] = {"", ":", ":1", "1:", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                              "12345::", "::g", "::1.2.3", "::1.2.3.04", "::256.0.0.1", "1:2:3:4:5:6:7:1.2.3.4",
                              "[::1]"};
  for (const char* t : ipv6) EXPECT_FALSE(parse_ipv6(t)) << t;
  const char* const ipv4[] = {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.4 ", "0x1.2.3.4",
                              "1..2.3", "1.2.3.", "1234.1.1.1", "-1.2.3.4"};
  for (const char* t : ipv4) EXPECT_FALSE(parse_ipv4(t)) << t;
  EXPECT_FALSE(parse_ip_addr("localhost"));
}

TEST(IpAddr, Ipv4BecomesItsMappedIpv6Address) {
  const Ipv4Octets expected{192, 0, 2, 255};
  EXPECT_EQ(parse_ipv4("192.0.2.255"), expected);
  EXPECT_EQ(parse_ipv4("0.0.0.0"), (Ipv4Octets{0, 0, 0, 0}));
  const Ipv6Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 255};
  EXPECT_EQ(parse_ip_addr("192.0.2.255"), mapped);
  EXPECT_EQ(parse_ip_addr("::ffff:192.0.2.255"), mapped);
  const Ipv6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(parse_ip_addr("::1"), loopback);

  EXPECT_EQ(format_ip_addr(mapped), "::ffff:192.0.2.255");
  EXPECT_EQ(format_ip_addr(loopback), "::1");
  // The byte just before ffff is 1 instead of 0, so this is not the mapped form. The address
  // therefore prints as plain hex groups, with 192.0 becoming c000.
  const Ipv6Bytes almost_mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 255};
  EXPECT_EQ(format_ip_addr(almost_mapped), "::1:ffff:c000:2ff");
}

}  // namespace
}  // namespace orvel::base
