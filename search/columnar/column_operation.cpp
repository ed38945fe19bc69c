/*
 * Encodes the operations a column writer records, a new row or a value, into at most 17 bytes
 * each, and reads them back. Each operation starts with a meta byte holding the kind in its top
 * two bits and the payload length in its low six bits. set_meta writes that byte after the payload
 * is in place. Integers are stored little-endian with their high zero bytes dropped.
 * ColumnOperationReader splits a list into operations and leaves value payloads to the decoder of
 * the column's type.
 */
#include "search/columnar/column_operation.h"

#include <bit>
#include <cstring>

#include "base/panic.h"

namespace sorvik {
namespace {

constexpr std::uint8_t kNewRowKind = 0;
constexpr std::uint8_t kValueKind = 1;

// Appends v's little-endian bytes without its high zero bytes.
void put_compact(EncodedOperation& op, std::uint64_t v) {
  // The byte count is the significant bits rounded up to bytes: 300 has 9 bits, giving 2 bytes, 2C
  // 01. A 0 has no significant bits and gives an empty payload.
  const int n = (64 - std::countl_zero(v) + 7) / 8;
  for (int i = 0; i < n; ++i) op.bytes[op.len++] = static_cast<std::uint8_t>(v >> (8 * i));
}

void set_meta(EncodedOperation& op, std::uint8_t kind) {
  // len counts the meta byte, so len - 1 is the payload length, at most 16, which fits in six
  // bits.
  op.bytes[0] = static_cast<std::uint8_t>(kind << 6 | (op.len - 1));
}

std::uint64_t read_compact(std::span<const std::uint8_t> bytes, std::size_t max_len) {
  // A payload longer than max_len would shift bytes past the value being rebuilt.
  if (bytes.size() > max_len) orvel::base::panic("column operation payload longer than its value");
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

EncodedOperation encode_compact(std::uint8_t kind, std::uint32_t v) {
  EncodedOperation op;
  // Byte 0 is reserved for the meta byte, which set_meta fills in last.
  op.len = 1;
  put_compact(op, v);
  set_meta(op, kind);
  return op;
}

}  // namespace

EncodedOperation encode_new_row(std::uint32_t row) { return encode_compact(kNewRowKind, row); }

EncodedOperation encode_numerical(NumericalValue value) {
  EncodedOperation op;
  op.len = 1;
  op.bytes[op.len++] = static_cast<std::uint8_t>(value.type);
  switch (value.type) {
    case NumericalType::I64: {
      // Zigzag maps -1 to 1, 1 to 2 and -2 to 3, so small negative numbers also drop their high
      // bytes. The arithmetic >> 63 yields all ones for a negative value.
      const auto zigzag = (static_cast<std::uint64_t>(value.i64) << 1) ^ static_cast<std::uint64_t>(value.i64 >> 63);
      put_compact(op, zigzag);
      break;
    }
    case NumericalType::U64:
      put_compact(op, value.u64);
      break;
    case NumericalType::F64: {
      const auto bits = std::bit_cast<std::uint64_t>(value.f64);
      std::memcpy(op.bytes.data() + op.len, &bits, 8);
      op.len += 8;
      break;
    }
  }
  set_meta(op, kValueKind);
  return op;
}

EncodedOperation encode_bool(bool value) {
  EncodedOperation op;
  // The payload is the single byte at index 1.
  op.len = 2;
  op.bytes[1] = value ? 1 : 0;
  set_meta(op, kValueKind);
  return op;
}

EncodedOperation encode_ip_addr(const Ipv6Octets& octets) {
  EncodedOperation op;
  std::memcpy(op.bytes.data() + 1, octets.data(), 16);
  op.len = 17;
  set_meta(op, kValueKind);
  return op;
}

EncodedOperation encode_term_id(std::uint32_t id) { return encode_compact(kValueKind, id); }

bool ColumnOperationReader::next(ColumnOperation& op) {
  if (ops_.empty()) return false;
  const std::uint8_t meta = ops_[0];
  const std::uint8_t kind = meta >> 6;
  const std::size_t len = meta & 0x3F;
  // The kind and the length are both checked against the remaining bytes before any slicing.
  if (kind != kNewRowKind && kind != kValueKind) orvel::base::panic("Invalid op metadata byte");
  if (len > ops_.size() - 1) orvel::base::panic("column operation payload runs past its list");
  const auto payload = ops_.subspan(1, len);
  ops_ = ops_.subspan(1 + len);
  op.is_new_row = kind == kNewRowKind;
  if (op.is_new_row) {
    // A row fits in 4 bytes, and read_compact panics on more.
    op.row = static_cast<std::uint32_t>(read_compact(payload, 4));
  } else {
    op.payload = payload;
  }
  return true;
}

NumericalValue decode_numerical(std::span<const std::uint8_t> payload) {
  if (payload.empty()) orvel::base::panic("numerical column operation without its type byte");
  const auto rest = payload.subspan(1);
  const std::uint64_t u = read_compact(rest, 8);
  switch (payload[0]) {
    case 0:
      // Zigzag is undone so that 1 becomes 0 ^ all ones, which is -1, and 2 becomes 1.
      return NumericalValue::from_i64(static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1))));
    case 1:
      return NumericalValue::from_u64(u);
    case 2:
      // The 8 little-endian bytes rebuild the double's bit pattern.
      return NumericalValue::from_f64(std::bit_cast<double>(u));
    default:
      orvel::base::panic("invalid numerical type code in a column operation");
  }
}

bool decode_bool(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1) orvel::base::panic("bool column operation without its byte");
  // Any byte other than 1 reads as false.
  return payload[0] == 1;
}

Ipv6Octets decode_ip_addr(std::span<const std::uint8_t> payload) {
  if (payload.size() != 16) orvel::base::panic("IP-address column operation without its 16 bytes");
  Ipv6Octets out;
  std::memcpy(out.data(), payload.data(), 16);
  return out;
}

std::uint32_t decode_term_id(std::span<const std::uint8_t> payload) {
  return static_cast<std::uint32_t>(read_compact(payload, 4));
}

}  // namespace sorvik
