// Where the bytes of a table go, in order; a failure ends the table.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "search/common/io_error.h"

namespace sorvik {

using SSTableSink = std::function<std::expected<void, IoError>(std::span<const std::uint8_t>)>;

// Appends to a vector, which must outlive the sink.
inline SSTableSink sstable_vector_sink(std::vector<std::uint8_t>& out) {
  return [&out](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  };
}

}  // namespace sorvik
