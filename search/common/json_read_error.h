// The error of the engine's JSON record readers: a message and the line and
// column (both 1-based) of the offending value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace sorvik {

struct JsonReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // message + " at line L column C"
  std::string to_string() const;
  // Error("message", line: L, column: C)
  std::string debug() const;
};

template <typename T>
using JsonRead = std::expected<T, JsonReadError>;

}  // namespace sorvik
