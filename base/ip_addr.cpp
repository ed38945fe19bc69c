/*
 * Reads and writes IP address texts. parse_ipv6 fills groups left to right, notes where "::"
 * stood, and at the end moves the groups written after it to the end of the array. parse_ipv4
 * reads strict dotted decimal; parse_ip_addr tries it first and places the result in the
 * IPv4-mapped layout. The formatters turn bytes into groups and compress the longest zero run.
 * ipv6_bytes and ipv6_groups convert between the two forms, high byte first.
 */
#include "base/ip_addr.h"

#include <utility>

#include "base/text.h"

namespace orvel::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Ipv6Groups> parse_ipv6(std::string_view in) {
  Ipv6Groups address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };

  // A leading "::" reserves group 0 as zero and marks group 1 as where the groups after the gap
  // begin; a lone leading ':' is refused.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++group;
    compress = group;
  }
  while (!eof()) {
    if (group == 8) return std::nullopt;
    // A ':' here follows a group's own separator, so it is the second colon of "::"; a second "::"
    // is refused.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++group;
      compress = group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      // The last two groups as a dotted IPv4 address.
      if (length == 0) return std::nullopt;
      // The digits just read as hex are read again as decimal. The dotted part fills two groups,
      // so it may start no later than group 6.
      p -= length;
      if (group > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p; else return std::nullopt;
        }
        if (eof() || !is_digit(at(p))) return std::nullopt;
        while (!eof() && is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          // A number that began with 0 may take no further digit, so "01" fails.
          if (!ipv4_part) ipv4_part = number;
          else if (*ipv4_part == 0) return std::nullopt;
          else ipv4_part = *ipv4_part * 10 + number;
          if (*ipv4_part > 255) return std::nullopt;
          ++p;
        }
        // Numbers shift into the current group a byte at a time: "192.0" makes 192 * 256 + 0 =
        // 0xC000.
        address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *ipv4_part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The dotted loop ran to the end of the text, so nothing follows it.
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  if (compress) {
    // Example: "1::2" leaves 1 and 2 in groups 0 and 2 with compress 2; one swap moves the 2 to
    // group 7 and leaves zeros between.
    std::size_t swaps = group - *compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[*compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return std::nullopt;
  }
  return address;
}

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
  Ipv4Octets octets{};
  std::size_t p = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p >= text.size() || text[p] != '.') return std::nullopt;
      ++p;
    }
    const std::size_t start = p;
    unsigned value = 0;
    while (p < text.size() && is_digit(text[p]) && p - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[p] - '0');
      ++p;
    }
    const std::size_t digits = p - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
  }
  if (p != text.size()) return std::nullopt;
  return octets;
}

std::optional<Ipv6Bytes> parse_ip_addr(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) {
    Ipv6Bytes mapped{};
    mapped[10] = 0xFF;
    mapped[11] = 0xFF;
    for (std::size_t i = 0; i < 4; ++i) mapped[12 + i] = (*v4)[i];
    return mapped;
  }
  if (auto v6 = parse_ipv6(text)) return ipv6_bytes(*v6);
  return std::nullopt;
}

std::string format_ipv6(const Ipv6Groups& a) {
  // The first longest run of two or more zero groups is compressed.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) { best_start = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // The group before the run has already written its ':', so a run after group 0 adds one colon.
    // For example, 1,0,0,2,0,0,0,3 gives "1:0:0:2::3".
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string group;
    unsigned v = a[i];
    // Digits are prepended lowest first; the do-while writes "0" for a zero group.
    do { group.insert(group.begin(), hex_digit(v % 16)); v /= 16; } while (v != 0);
    out += group;
    if (i != 7) out += ':';
  }
  return out;
}

std::string format_ip_addr(const Ipv6Bytes& b) {
  // An address counts as mapped only when bytes 0-9 are zero and bytes 10-11 are 0xFF.
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (std::size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (!mapped) return format_ipv6(ipv6_groups(b));
  return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
         std::to_string(b[15]);
}

Ipv6Bytes ipv6_bytes(const Ipv6Groups& groups) {
  Ipv6Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return bytes;
}

Ipv6Groups ipv6_groups(const Ipv6Bytes& bytes) {
  Ipv6Groups groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return groups;
}

}  // namespace orvel::base
