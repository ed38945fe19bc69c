// The value texts of typed fields as a query writes them: each parser
// takes the whole text and answers the value or the query parser's error
// for that field type.
//
//   u64   ["+"] digit+                      i64  ["+" | "-"] digit+
//   f64   ["+" | "-"] (decimal | "inf" | "infinity" | "nan")   any letter case
//         decimal := (digit+ ["." digit*] | "." digit+) [("e" | "E") ["+" | "-"] digit+]
//   bool  "true" | "false"
//   ip    dotted IPv4 (kept as ::ffff:a.b.c.d) | IPv6 text form
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "search/src/query/query_parser_error.h"
#include "search/src/schema/term.h"

namespace sorvik {

std::expected<std::uint64_t, ParseIntError> parse_u64_text(std::string_view text);
std::expected<std::int64_t, ParseIntError> parse_i64_text(std::string_view text);
// Correctly rounded; out-of-range magnitudes give an infinity or zero.
std::expected<double, ParseFloatError> parse_f64_text(std::string_view text);
std::expected<bool, ParseBoolError> parse_bool_text(std::string_view text);
// Nothing when the whole text is no address.
std::optional<Ipv6Addr> parse_ip_text(std::string_view text);

}  // namespace sorvik
