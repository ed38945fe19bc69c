/*
 * Checks the DNS wire codec: a query encoded byte for byte, names the encoder refuses, hand-built
 * replies decoded with name compression, and CNAME chains followed to addresses with a TTL
 * out-parameter. The helpers u16, name, header and record_head append big-endian fields to one
 * byte vector, so each test writes a message in wire order, field after field. Compression
 * pointers are written as a raw 0xc0 byte plus an offset the test works out from the vector's
 * size. Each malformed message is gathered as a case and must fail with one exact error text.
 */
#include "core/src/api/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::core::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends a 16-bit value high byte first, the network order every DNS field uses; 0x1234 becomes
// 0x12, 0x34.
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Writes a name as length-prefixed labels closed by a zero byte; {"v6", "test"} becomes 2 v 6 4 t
// e s t 0, nine bytes in all.
void name(Bytes& b, std::initializer_list<std::string> labels) {
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}

// A reply header: id 7, a response with recursion, the given counts.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint8_t rcode = 0) {
  Bytes b;
  u16(b, 7);
  // The rcode is ORed into the low bits of the flags word, so header(1, 0, 3) gives flags 0x8183.
  u16(b, static_cast<std::uint16_t>(0x8180 | rcode));
  u16(b, qd);
  u16(b, an);
  // No authority or additional records; only the question and answer counts vary between tests.
  u16(b, 0);
  u16(b, 0);
  return b;
}

// Writes what follows a record's owner name, which the caller appends first: type, class IN, the
// 32-bit TTL as two halves high first (300 gives 0x0000 then 0x012c) and the rdata length. The
// caller appends the rdata itself.
void record_head(Bytes& b, DnsType type, std::uint32_t ttl, std::uint16_t rdlength) {
  u16(b, static_cast<std::uint16_t>(type));
  u16(b, kDnsClassIn);
  u16(b, static_cast<std::uint16_t>(ttl >> 16));
  u16(b, static_cast<std::uint16_t>(ttl));
  u16(b, rdlength);
}

// forum.test A? answered by a CNAME to cdn.test (compressed) and an A
// record of cdn.test.
Bytes cname_reply() {
  Bytes b = header(1, 2);
  // The 12-byte header puts the name at 12: the "forum" label takes offsets 12 to 17 and the
  // "test" label starts at 18, where the CNAME data points below.
  name(b, {"forum", "test"});  // at offset 12
  // Question type A and class IN.
  u16(b, 1);
  u16(b, 1);
  // The CNAME's owner is a pointer to offset 12, that is forum.test.
  b.push_back(0xc0);
  b.push_back(12);
  // rdlength 6 covers the length byte, "cdn" and the two-byte pointer.
  record_head(b, DnsType::kCname, 300, 6);
  b.push_back(3);
  b.insert(b.end(), {'c', 'd', 'n'});
  b.push_back(0xc0);
  b.push_back(18);  // "test" of the question
  // Six bytes back from the end is the start of the CNAME data, offset 40 here (28 bytes of header
  // and question, 2 of owner pointer, 10 of record head), so the A record's owner resolves to
  // cdn.test.
  const std::size_t cdn_at = b.size() - 6;
  b.push_back(0xc0);
  b.push_back(static_cast<std::uint8_t>(cdn_at));
  record_head(b, DnsType::kA, 60, 4);
  b.insert(b.end(), {127, 0, 0, 9});
  return b;
}

TEST(DnsMessage, encodes_a_query_as_on_the_wire) {
  auto q = encode_dns_query(0x1234, "api.forum.example.", DnsType::kAaaa);
  ASSERT_TRUE(q) << q.error().message();
  // Id 0x1234, flags 0x0100 with only recursion desired, one question; the trailing dot adds no
  // empty label; type 0x1c is AAAA, class 1. The length is passed because the text holds zero
  // bytes, and the literal is split after hex escapes so the following letters, some of them hex
  // digits, are not read into the escape.
  const std::string expected("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                             "\x03" "api\x05" "forum\x07" "example\x00"
                             "\x00\x1c\x00\x01",
                             12 + 19 + 4);
  EXPECT_EQ(*q, expected);
}

TEST(DnsMessage, refuses_names_it_cannot_spell) {
  // 64 bytes, one over the label limit.
  const std::string long_label(64, 'a');
  std::string long_name;
  // Five labels of 60 bytes each pass the label rule but add up to 305 bytes, so only the
  // total-length rule can fire.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "DNS name is empty"},
      {".", "DNS name is empty"},
      {"a..b", "DNS name has an empty label"},
      {".a", "DNS name has an empty label"},
      {long_label + ".test", "DNS label is longer than 63 bytes"},
      {long_name, "DNS name is longer than 255 bytes"},
  };
  // A lone dot counts as an empty name, while a leading dot gives an empty first label; each case
  // must fail with exactly its text.
  for (const auto& c : cases) {
    auto q = encode_dns_query(1, c.name, DnsType::kA);
    ASSERT_FALSE(q) << c.name;
    EXPECT_EQ(q.error().message(), c.error) << c.name;
  }
}

TEST(DnsMessage, follows_a_compressed_cname_chain_to_the_address) {
  const Bytes reply = cname_reply();
  auto msg = decode_dns_message(reply);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->id, 7);
  EXPECT_TRUE(msg->is_response);
  ASSERT_EQ(msg->questions.size(), 1u);
  EXPECT_EQ(msg->questions[0].name, "forum.test");
  ASSERT_EQ(msg->answers.size(), 2u);
  // The CNAME data comes back as a dotted name with its pointer already followed.
  EXPECT_EQ(msg->answers[0].data, "cdn.test");
  std::uint32_t ttl = 86400;
  // The query name matches despite its case and trailing dot; the chain forum.test to cdn.test
  // leads to the A record, and the TTL slot, seeded with 86400, comes out as 60.
  EXPECT_EQ(dns_answer_addresses(*msg, "FORUM.test.", ttl), std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(ttl, 60u);
  // An address owned by a name outside the chain is not ours.
  ttl = 86400;
  EXPECT_TRUE(dns_answer_addresses(*msg, "other.test", ttl).empty());
}

TEST(DnsMessage, reads_ipv6_answers) {
  // No question at all: the answer is read right after the header.
  Bytes b = header(0, 1);
  name(b, {"v6", "test"});
  record_head(b, DnsType::kAaaa, 5, 16);
  b.insert(b.end(), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  auto msg = decode_dns_message(b);
  ASSERT_TRUE(msg) << msg.error().message();
  std::uint32_t ttl = 86400;
  // The sixteen bytes come out in the shortened IPv6 text form, the run of zero groups written as
  // ::.
  EXPECT_EQ(dns_answer_addresses(*msg, "v6.test", ttl), std::vector<std::string>{"2001:db8::1"});
}

TEST(DnsMessage, refuses_malformed_replies) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases;
  // Eleven bytes, one short of the 12-byte header.
  cases.push_back({"short header", Bytes(11, 0), "DNS message is shorter than its header"});
  {
    Bytes b = header(1, 0);
    // A label claims 5 bytes but only 2 follow.
    b.push_back(5);
    b.insert(b.end(), {'a', 'b'});
    cases.push_back({"label past the end", b, "DNS name runs past the message"});
  }
  {
    Bytes b = header(1, 0);
    // A pointer must lead strictly before its own offset; one at 12 aiming at 12 is refused with
    // the same text as a forward one.
    b.push_back(0xc0);
    b.push_back(12);  // points at itself
    u16(b, 1);
    u16(b, 1);
    cases.push_back({"pointer loop", b, "DNS name pointer does not point backwards"});
  }
  {
    Bytes b = header(1, 0);
    b.push_back(0xc0);
    // Offset 40 lies beyond the 14-byte message.
    b.push_back(40);
    cases.push_back({"forward pointer", b, "DNS name pointer does not point backwards"});
  }
  {
    Bytes b = header(1, 0);
    // 0x40 sets the top two bits to 01, which is neither a plain label (00) nor a pointer (11).
    b.push_back(0x40);
    cases.push_back({"unknown label type", b, "DNS name has an unknown label type"});
  }
  {
    Bytes b = header(0, 1);
    name(b, {"a"});
    // rdlength 5 on an A record, whose address must be exactly 4 bytes.
    record_head(b, DnsType::kA, 1, 5);
    b.insert(b.end(), {1, 2, 3, 4, 5});
    cases.push_back({"A of five bytes", b, "DNS A record does not hold 4 bytes"});
  }
  {
    Bytes b = header(0, 1);
    name(b, {"a"});
    // rdlength promises 4 bytes but only 2 remain.
    record_head(b, DnsType::kA, 1, 4);
    b.insert(b.end(), {1, 2});
    cases.push_back({"rdata past the end", b, "DNS message is truncated"});
  }
  {
    // The counts announce three answers but only one is written; the decoder fails reading the
    // second owner name, so the text is about the name, not the count.
    Bytes b = header(0, 3);
    name(b, {"a"});
    record_head(b, DnsType::kA, 1, 4);
    b.insert(b.end(), {1, 2, 3, 4});
    cases.push_back({"counts promise more records", b, "DNS name runs past the message"});
  }
  // Seventeen questions and no bytes after the header: the count is refused before any name is
  // read, else the error would be a name running past the end.
  cases.push_back({"too many questions", header(17, 0), "DNS message has too many questions"});
  {
    // Labels of 63 bytes chained by pointers, each adding to the name.
    Bytes b = header(5, 0);
    // Each question's name is a 63-byte label followed by a pointer to the previous question's
    // label, so question k spells k such labels; the fifth reaches 5 × 64 bytes, far past 255,
    // while every pointer still points backwards.
    std::size_t prev = 0;
    for (int i = 0; i < 5; ++i) {
      const std::size_t at = b.size();
      b.push_back(63);
      b.insert(b.end(), 63, 'x');
      if (i == 0) {
        b.push_back(0);
      } else {
        b.push_back(0xc0);
        b.push_back(static_cast<std::uint8_t>(prev));
      }
      u16(b, 1);
      u16(b, 1);
      prev = at;
      // Stops before an offset would no longer fit in the single low byte written after 0xc0.
      if (prev > 255) break;
    }
    cases.push_back({"name over 255 bytes through pointers", b, "DNS name is longer than 255 bytes"});
  }
  for (const auto& c : cases) {
    auto msg = decode_dns_message(c.bytes);
    ASSERT_FALSE(msg) << c.what;
    EXPECT_EQ(msg.error().message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace orvel::core::api
