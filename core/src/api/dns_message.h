// The DNS message codec that the encrypted resolver speaks over HTTPS and
// TLS: it builds one-question queries and reads the answers out of replies.
//
// A message, all integers big-endian:
//
//   message   := header question{qdcount} record{ancount} record{nscount}
//                record{arcount}
//   header    := id:u16 flags:u16 qdcount:u16 ancount:u16 nscount:u16
//                arcount:u16
//   flags     := qr:1 opcode:4 aa:1 tc:1 rd:1 ra:1 z:3 rcode:4   (high bit first)
//   question  := name type:u16 class:u16
//   record    := name type:u16 class:u16 ttl:u32 rdlength:u16 rdata[rdlength]
//   name      := label* (0x00 | pointer)
//   label     := len:u8 (1..63) byte[len]
//   pointer   := 0b11 offset:14          (an earlier position in the message)
//
// A name spells at most 255 bytes on the wire. The decoder reads replies
// from a server we do not control: it checks every length against the
// bytes present, follows only pointers that point backwards (so a chain of
// them always ends), and reports an error for anything malformed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvel::core::api {

enum class DnsType : std::uint16_t { kA = 1, kCname = 5, kAaaa = 28 };
inline constexpr std::uint16_t kDnsClassIn = 1;

inline constexpr std::size_t kDnsMaxNameBytes = 255;
inline constexpr std::size_t kDnsMaxLabelBytes = 63;

// Builds a query for one name (dotted, a final dot optional) with recursion
// desired. Fails on an empty label, a label over 63 bytes or a name over
// 255 wire bytes.
base::Result<std::string> encode_dns_query(std::uint16_t id, std::string_view name, DnsType type);

struct DnsQuestion {
  std::string name;  // dotted, without the final dot, as it came
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::string data;  // A: 4 bytes, AAAA: 16 bytes, CNAME: the dotted target; else raw
};

struct DnsMessage {
  std::uint16_t id = 0;
  bool is_response = false;
  bool truncated = false;
  std::uint8_t rcode = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;  // the answer section only; the rest is checked and skipped
};

base::Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> bytes);

// The addresses for `name` among the answers: A and AAAA records of class
// IN owned by the name or by a name a CNAME chain from it reaches, in the
// order they came, as text ("192.0.2.1", "2001:db8::1"). `min_ttl` receives
// the smallest TTL among the records used.
std::vector<std::string> dns_answer_addresses(const DnsMessage& message, std::string_view name,
                                              std::uint32_t& min_ttl);

}  // namespace orvel::core::api
