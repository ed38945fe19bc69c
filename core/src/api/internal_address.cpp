#include "core/src/api/internal_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace orvel::core::api {
namespace {

bool is_internal_ipv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)      // 0.0.0.0/8: unspecified, "this network"
         || in(0x7F000000, 8)   // 127.0.0.0/8: loopback
         || in(0x0A000000, 8)   // 10.0.0.0/8: private
         || in(0xAC100000, 12)  // 172.16.0.0/12: private
         || in(0xC0A80000, 16)  // 192.168.0.0/16: private
         || in(0xA9FE0000, 16)  // 169.254.0.0/16: link-local (cloud metadata services live here)
         || a == 0xFFFFFFFF;    // broadcast
}

bool is_internal_ipv6(const std::array<std::uint8_t, 16>& b) {
  const auto zero_until = [&b](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  const auto v4_at_end = [&b] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  };
  if (zero_until(15) && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible) reach the IPv4 address.
  if (zero_until(10) && b[10] == 0xFF && b[11] == 0xFF) return is_internal_ipv4(v4_at_end());
  if (zero_until(12)) return is_internal_ipv4(v4_at_end());
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7: unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10: link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;   // fec0::/10: the former site-local
  return false;
}

}  // namespace

bool is_internal_address(std::string_view address) {
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  if (address.empty() || address.size() > 100) return false;
  std::string text(address);
  if (text.find(':') != std::string::npos) {
    if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
    return is_internal_ipv6(bytes);
  }
  // inet_aton stops at a blank and takes what came before it: a host with
  // one is no address.
  if (text.find_first_of(" \t\r\n") != std::string::npos) return false;
  in_addr v4{};
  if (::inet_aton(text.c_str(), &v4) == 0) return false;
  return is_internal_ipv4(ntohl(v4.s_addr));
}

bool is_internal_host(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  while (lower.ends_with('.')) lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  return is_internal_address(lower);
}

}  // namespace orvel::core::api
