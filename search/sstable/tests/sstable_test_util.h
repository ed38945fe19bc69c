// What the sorted-table tests share: table images as byte vectors, keys as
// byte spans, and opening an image that must open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "search/sstable/sstable.h"

namespace sorvik::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> key_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class V = VoidValues>
SSTable<V> open(const Bytes& image) {
  auto table = SSTable<V>::open(FileSlice::from_bytes(OwnedBytes(image)));
  EXPECT_TRUE(table.has_value()) << table.error().display();
  return std::move(*table);
}

}  // namespace sorvik::testing
