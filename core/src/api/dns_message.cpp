/*
 * Encodes one-question DNS queries, decodes replies into a DnsMessage, and picks the addresses for
 * a name out of the answers. Decoding goes through Reader, a cursor over the reply bytes. Each of
 * its reads checks the bytes left and returns an error instead of reading past the end. Names are
 * read by following labels and backward compression pointers. decode_dns_message keeps only
 * answer-section records, and dns_answer_addresses walks CNAME chains among them before collecting
 * A and AAAA records as text.
 */
#include "core/src/api/dns_message.h"

#include <arpa/inet.h>

#include <algorithm>

namespace orvel::core::api {
namespace {

// Six 16-bit fields: id, flags and the four section counts. decode_dns_message checks this length
// up front, which is why its header reads are not checked one by one.
constexpr std::size_t kHeaderBytes = 12;
// More questions than this in a reply is not something a resolver sends.
constexpr std::size_t kMaxQuestions = 16;

// Appends v big-endian, so 0x0100 becomes the bytes 0x01 0x00.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// A cursor over a reply that it views through a span and does not copy, so the bytes must outlive
// the Reader. pos_ never passes the size, because it moves only after has() has confirmed the
// bytes; this also keeps the subtraction in has() from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t pos() const { return pos_; }
  bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }

  base::Result<std::uint16_t> u16() {
    if (!has(2)) return truncated();
    // Big-endian, so the bytes 0x12 0x34 give 0x1234.
    const std::uint16_t v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // The high half is read first, so the bytes 00 00 0E 10 give a TTL of 3600.
  base::Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
  }
  base::Result<std::span<const std::uint8_t>> take(std::size_t n) {
    if (!has(n)) return truncated();
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Reads a name at the current position and moves past it (past the first
  // pointer when there is one).
  base::Result<std::string> name() {
    auto r = name_at(pos_);
    if (!r) return std::unexpected(r.error());
    pos_ = r->second;
    return std::move(r->first);
  }

  // A name starting at `at` (used for CNAME targets inside rdata, which may
  // point anywhere earlier in the message).
  base::Result<std::pair<std::string, std::size_t>> name_at(std::size_t at) const {
    std::string out;
    // Counts each length byte, the label bytes and the final zero, the same measure
    // encode_dns_query limits to 255. Pointer bytes are not counted, so a name assembled through
    // pointers is still bounded by what it spells.
    std::size_t wire_bytes = 0;
    std::size_t cursor = at;
    std::size_t end_after = 0;  // where reading continues after the name
    bool jumped = false;
    for (;;) {
      if (cursor >= bytes_.size()) return base::make_error("DNS name runs past the message");
      const std::uint8_t len = bytes_[cursor];
      if ((len & 0xc0) == 0xc0) {
        if (cursor + 1 >= bytes_.size()) return base::make_error("DNS name runs past the message");
        const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | bytes_[cursor + 1];
        // Only backward pointers: every jump lowers the cursor, so the
        // chain ends.
        if (target >= cursor) return base::make_error("DNS name pointer does not point backwards");
        // Only the first pointer sets where reading resumes, since later pointers lie inside
        // earlier names. Example: at offset 20 the bytes 03 'f' 'o' 'o' C0 0C spell foo and then
        // jump to offset 12; reading resumes at 26 whatever the name at 12 holds.
        if (!jumped) end_after = cursor + 2;
        jumped = true;
        cursor = target;
        continue;
      }
      // Top bits 01 or 10 are label types this decoder does not read.
      if ((len & 0xc0) != 0) return base::make_error("DNS name has an unknown label type");
      wire_bytes += 1 + len;
      if (wire_bytes > kDnsMaxNameBytes) return base::make_error("DNS name is longer than 255 bytes");
      // A zero length ends the name; when no pointer was met, reading resumes on the byte just
      // after it.
      if (len == 0) {
        if (!jumped) end_after = cursor + 1;
        break;
      }
      if (cursor + 1 + len > bytes_.size()) return base::make_error("DNS name runs past the message");
      // Labels are joined with dots and no final dot, so the root name decodes to an empty string.
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(bytes_.data() + cursor + 1), len);
      cursor += 1 + len;
    }
    return std::pair{std::move(out), end_after};
  }

 private:
  static std::unexpected<base::Error> truncated() { return base::make_error("DNS message is truncated"); }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Folds case for ASCII letters only. ranges::equal also fails on different lengths, so
// "Example.COM" matches "example.com" but not "example.com.".
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Called only for A and AAAA records, which decode_dns_message has already checked to hold 4 or 16
// bytes, so the size picks the family. An empty result means inet_ntop failed, and the caller
// skips that record.
std::string address_text(const DnsRecord& r) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = r.data.size() == 4 ? AF_INET : AF_INET6;
  if (!::inet_ntop(family, r.data.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace

// Example: id 0x1234, "a.b" and kA give the 12-byte header, then 01 'a' 01 'b' 00, then 00 01 for
// the type and 00 01 for class IN.
base::Result<std::string> encode_dns_query(std::uint16_t id, std::string_view name, DnsType type) {
  // Only one final dot is dropped, so "a.b.." still ends in a dot and fails below as an empty
  // label.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return base::make_error("DNS name is empty");
  std::string out;
  put_u16(out, id);
  put_u16(out, 0x0100);  // a standard query, recursion desired
  // One question; the answer, authority and additional counts are zero.
  put_u16(out, 1);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  // Starts at 1 for the closing zero byte, so "a.b" measures 1 + 2 + 2 = 5.
  std::size_t wire_bytes = 1;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty()) return base::make_error("DNS name has an empty label");
    if (label.size() > kDnsMaxLabelBytes) return base::make_error("DNS label is longer than 63 bytes");
    wire_bytes += 1 + label.size();
    if (wire_bytes > kDnsMaxNameBytes) return base::make_error("DNS name is longer than 255 bytes");
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    // A dot with nothing after it is an empty label, for example the dot left at the end of
    // "a.b.." after one was removed.
    if (dot != std::string_view::npos && name.empty()) return base::make_error("DNS name has an empty label");
  }
  out.push_back('\0');
  put_u16(out, static_cast<std::uint16_t>(type));
  put_u16(out, kDnsClassIn);
  return out;
}

base::Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> bytes) {
  // With at least 12 bytes present the six header reads below cannot fail, so their results are
  // dereferenced directly.
  if (bytes.size() < kHeaderBytes) return base::make_error("DNS message is shorter than its header");
  Reader in(bytes);
  DnsMessage msg;
  const std::uint16_t id = *in.u16();
  const std::uint16_t flags = *in.u16();
  const std::uint16_t qdcount = *in.u16();
  const std::uint16_t ancount = *in.u16();
  const std::uint16_t nscount = *in.u16();
  const std::uint16_t arcount = *in.u16();
  msg.id = id;
  // QR is the top bit, TC is bit 9 and the rcode is the low four bits, as in the flags layout in
  // the header.
  msg.is_response = (flags & 0x8000) != 0;
  msg.truncated = (flags & 0x0200) != 0;
  msg.rcode = static_cast<std::uint8_t>(flags & 0x000f);
  // Checked before any question is read, so a count over 16 fails even when the bytes would hold
  // that many.
  if (qdcount > kMaxQuestions) return base::make_error("DNS message has too many questions");

  for (std::uint16_t i = 0; i < qdcount; ++i) {
    DnsQuestion q;
    auto name = in.name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    auto type = in.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = in.u16();
    if (!klass) return std::unexpected(klass.error());
    q.type = *type;
    q.klass = *klass;
    msg.questions.push_back(std::move(q));
  }

  // Every record takes at least 11 bytes, so the counts cannot ask for more
  // records than the bytes left could hold; records are read one at a time
  // and the vector grows only with what is really there.
  const std::size_t records = std::size_t{ancount} + nscount + arcount;
  for (std::size_t i = 0; i < records; ++i) {
    DnsRecord r;
    auto name = in.name();
    if (!name) return std::unexpected(name.error());
    auto type = in.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = in.u16();
    if (!klass) return std::unexpected(klass.error());
    auto ttl = in.u32();
    if (!ttl) return std::unexpected(ttl.error());
    auto rdlength = in.u16();
    if (!rdlength) return std::unexpected(rdlength.error());
    // Kept so a CNAME target can be read again against the whole message, since its pointers count
    // from the message start.
    const std::size_t rdata_at = in.pos();
    auto rdata = in.take(*rdlength);
    if (!rdata) return std::unexpected(rdata.error());
    // Authority and additional records are parsed only to check their lengths and move past them.
    // Only the first ancount records are kept.
    if (i >= ancount) continue;
    r.name = std::move(*name);
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    if (r.type == static_cast<std::uint16_t>(DnsType::kA) && rdata->size() != 4) {
      return base::make_error("DNS A record does not hold 4 bytes");
    }
    if (r.type == static_cast<std::uint16_t>(DnsType::kAaaa) && rdata->size() != 16) {
      return base::make_error("DNS AAAA record does not hold 16 bytes");
    }
    if (r.type == static_cast<std::uint16_t>(DnsType::kCname)) {
      auto target = in.name_at(rdata_at);
      if (!target) return std::unexpected(target.error());
      // The target must end exactly where the rdata does. When the name uses a pointer, that end
      // is two bytes after the pointer, so extra bytes after the name fail here.
      if (target->second != rdata_at + *rdlength) {
        return base::make_error("DNS CNAME record length does not match its name");
      }
      r.data = std::move(target->first);
    } else {
      // Every other type, including types this decoder does not interpret, keeps its rdata bytes
      // unchanged.
      r.data.assign(reinterpret_cast<const char*>(rdata->data()), rdata->size());
    }
    msg.answers.push_back(std::move(r));
  }
  return msg;
}

// min_ttl is only ever lowered and never reset, so the caller must start it at an upper bound;
// lookup passes kLongestTtl.
std::vector<std::string> dns_answer_addresses(const DnsMessage& message, std::string_view name,
                                              std::uint32_t& min_ttl) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // owners is the chain from name through its aliases. Its last entry is the name that the next
  // CNAME must be owned by.
  std::vector<std::string> owners{std::string(name)};
  // Each pass adds at most one alias; a chain cannot be longer than the
  // records that spell it.
  for (std::size_t pass = 0; pass < message.answers.size(); ++pass) {
    bool grew = false;
    for (const auto& r : message.answers) {
      if (r.type != static_cast<std::uint16_t>(DnsType::kCname) || r.klass != kDnsClassIn) continue;
      if (!same_name(r.name, owners.back())) continue;
      // A target already in the chain ends the chain, so a loop a → b → a adds b and then stops.
      if (std::ranges::any_of(owners, [&](const std::string& o) { return same_name(o, r.data); })) continue;
      owners.push_back(r.data);
      // The alias's TTL counts too, because the addresses were reached through it.
      min_ttl = std::min(min_ttl, r.ttl);
      grew = true;
      break;
    }
    if (!grew) break;
  }
  std::vector<std::string> out;
  for (const auto& r : message.answers) {
    const bool address = r.type == static_cast<std::uint16_t>(DnsType::kA) ||
                         r.type == static_cast<std::uint16_t>(DnsType::kAaaa);
    if (!address || r.klass != kDnsClassIn) continue;
    // Addresses owned by any name in the chain are kept in message order, not in chain order.
    if (std::ranges::none_of(owners, [&](const std::string& o) { return same_name(o, r.name); })) continue;
    auto text = address_text(r);
    if (text.empty()) continue;
    min_ttl = std::min(min_ttl, r.ttl);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace orvel::core::api
