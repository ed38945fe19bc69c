// The byte-coded operations a column writer keeps per column while a
// segment is built, and the readers that replay them.
//
//   operation := meta payload[L]
//   meta      := kind (bits 7..6: 0 new row, 1 value) | L (bits 5..0)
//
//   new row r        r, LE, high zero bytes dropped          L 0..4
//   numerical value  type code, then I64 as zigzag and U64 as is (LE, high
//                    zero bytes dropped), F64 its 8 bit-pattern bytes
//   bool             one byte, 0 or 1
//   IP address       the 16 octets, network order
//   term id          the unordered id, LE, high zero bytes dropped
//
// Examples: new row 300 is 02 2C 01; U64 5 is 42 01 05; I64 -1 is
// 42 00 01; term id 0 is 40. Only the writer produces these lists, so a
// malformed operation on reading means corrupt memory and is fatal.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "search/columnar/column_type.h"

namespace sorvik {

using Ipv6Octets = std::array<std::uint8_t, 16>;

// One encoded operation: at most a meta byte and 16 payload bytes.
struct EncodedOperation {
  std::array<std::uint8_t, 17> bytes{};
  std::uint8_t len = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
};

EncodedOperation encode_new_row(std::uint32_t row);
EncodedOperation encode_numerical(NumericalValue value);
EncodedOperation encode_bool(bool value);
EncodedOperation encode_ip_addr(const Ipv6Octets& octets);
EncodedOperation encode_term_id(std::uint32_t id);

// A decoded operation: a new row, or a value whose payload the reader of
// the column's kind decodes.
struct ColumnOperation {
  bool is_new_row = false;
  std::uint32_t row = 0;                  // new row
  std::span<const std::uint8_t> payload;  // value
};

// Walks an operation list. next() is false at its end.
class ColumnOperationReader {
 public:
  explicit ColumnOperationReader(std::span<const std::uint8_t> ops) : ops_(ops) {}
  bool next(ColumnOperation& op);

 private:
  std::span<const std::uint8_t> ops_;
};

NumericalValue decode_numerical(std::span<const std::uint8_t> payload);
bool decode_bool(std::span<const std::uint8_t> payload);
Ipv6Octets decode_ip_addr(std::span<const std::uint8_t> payload);
std::uint32_t decode_term_id(std::span<const std::uint8_t> payload);

}  // namespace sorvik
